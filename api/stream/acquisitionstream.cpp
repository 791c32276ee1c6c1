// Recording reader. A recording is the raw packet stream of one slot, cut at
// receive-buffer boundaries, so it may begin and end inside a packet and may
// join distant parts of the stream without a mark; the reader finds packets by
// their magic and header CRC alone.
// 64-bit file offsets also where off_t would otherwise be 32 bits.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include "stream/acquisitionstream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "frame/report.h"

namespace qp {

static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit");

UniqueFd::~UniqueFd() { reset(-1); }

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// Reads up to n bytes at offset, retrying interrupted and partial reads; 0 at
// the end of the file, on an error, or at an offset the system cannot address.
size_t readAt(int fd, uint8_t* destination, size_t n, uint64_t offset) noexcept {
  size_t done = 0;
  while (done < n) {
    if (offset > kMaxOffset - done) break;
    const ssize_t r = ::pread(fd, destination + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

}  // namespace

size_t streamnav_read(QPStreamNavigator& navigator, uint8_t* destination, size_t n) noexcept {
  size_t done = 0;
  while (done < n) {
    const uint64_t at = navigator.position;
    if (at >= navigator.windowStart && at < navigator.windowStart + navigator.windowLength) {
      const auto offset = static_cast<size_t>(at - navigator.windowStart);
      const size_t take = std::min(n - done, navigator.windowLength - offset);
      std::memcpy(destination + done, navigator.window.data() + offset, take);
      done += take;
      navigator.position += take;
      continue;
    }
    // Outside the window (or behind its end, where the file may have grown
    // since it was filled): fill it again from the page the position is in.
    // A read from a page boundary into the page-aligned window copies whole
    // pages out of the page cache.
    const uint64_t start = at & ~uint64_t{kStreamWindowAlign - 1};
    navigator.windowStart = start;
    navigator.windowLength = readAt(navigator.file.get(), navigator.window.data(), navigator.window.size(), start);
    if (navigator.windowLength <= at - start) {
      navigator.windowLength = 0;
      break;
    }
  }
  return done;
}

bool streamnav_nextheader(QPStreamNavigator& navigator) noexcept {
  uint8_t* header = navigator.header.data();
  const uint64_t from = navigator.position;
  if (from >= navigator.windowStart && from - navigator.windowStart + kHeaderSize <= navigator.windowLength) {
    // The usual case, a header where one is expected, inside the window:
    // checked in place.
    const uint8_t* there = navigator.window.data() + (from - navigator.windowStart);
    if (packet_checkheader(there) == kHdrOk) {
      std::memcpy(header, there, kHeaderSize);
      navigator.position += kHeaderSize;
      return true;
    }
  }
  const size_t got = streamnav_read(navigator, header, kHeaderSize);
  if (got == 0) return false;
  if (got == kHeaderSize && packet_checkheader(header) == kHdrOk) return true;

  // Not a header where one was expected: search chunk by chunk from the same
  // place. Each chunk begins at the first offset the one before could not
  // check (it overlaps that one by a header less a byte), so a header that
  // straddles two chunks is found as well.
  navigator.position -= got;
  std::array<uint8_t, kStreamSearchChunk> chunk;
  for (;;) {
    const size_t n = streamnav_read(navigator, chunk.data(), chunk.size());
    if (n < kHeaderSize) {
      if (n == 0) return false;
      continue;  // too short for a header; the next read ends the search
    }
    const uint8_t* const last = chunk.data() + (n - kHeaderSize);
    for (const uint8_t* at = chunk.data(); at <= last; ++at) {
      at = static_cast<const uint8_t*>(std::memchr(at, kPacketMagic & 0xFF, static_cast<size_t>(last - at) + 1));
      if (at == nullptr) break;
      if (packet_checkheader(at) == kHdrOk) {
        std::memcpy(header, at, kHeaderSize);
        // Back to just behind the header found.
        navigator.position -= static_cast<uint64_t>(chunk.data() + n - (at + kHeaderSize));
        return true;
      }
    }
    navigator.position -= kHeaderSize - 1;
  }
}

// Moves the position forward, stopping at the largest offset.
void streamnav_advance(QPStreamNavigator& navigator, uint64_t bytes) noexcept {
  navigator.position = navigator.position > std::numeric_limits<uint64_t>::max() - bytes
                           ? std::numeric_limits<uint64_t>::max()
                           : navigator.position + bytes;
}

bool streamnav_sourcematches(const QPStreamNavigator& navigator) noexcept {
  return packet_source(navigator.header.data()) == navigator.sourceFilter;
}

// Reads the current header's payload into the packet buffer; false when the
// file ends before the payload does (a packet still being appended, or cut by
// the end of the recording). Such a packet is not handed out: the position
// goes back before its header, so that a later read of a growing file finds
// it whole. The few bytes an unpack may read past the payload are zero.
bool streamnav_readpayload(QPStreamNavigator& navigator, uint32_t length) noexcept {
  const size_t got = streamnav_read(navigator, navigator.packet.data(), length);
  if (got < length) {
    navigator.position -= got + kHeaderSize;
    return false;
  }
  const size_t clear = std::min(navigator.packet.size(), size_t{length} + kStreamPacketSlack);
  std::fill(navigator.packet.begin() + static_cast<std::ptrdiff_t>(got),
            navigator.packet.begin() + static_cast<std::ptrdiff_t>(clear), uint8_t{0});
  return true;
}

const uint8_t* streamnav_payload(QPStreamNavigator& navigator, uint32_t length, size_t readLength) noexcept {
  const uint64_t at = navigator.position;
  const uint64_t windowEnd = navigator.windowStart + navigator.windowLength;
  if (readLength <= length && at >= navigator.windowStart && at <= windowEnd && windowEnd - at >= length) {
    // Inside the window and nothing read past the payload: no copy.
    navigator.position += length;
    return navigator.window.data() + (at - navigator.windowStart);
  }
  return streamnav_readpayload(navigator, length) ? navigator.packet.data() : nullptr;
}

const uint8_t* streamnav_nextpacket(QPStreamNavigator& navigator, uint64_t maxSamples, size_t& samples) noexcept {
  // The usual case in one step: a header where one is expected, its payload
  // whole in the window behind it, no byte read past the payload.
  const uint64_t from = navigator.position;
  if (from >= navigator.windowStart && from - navigator.windowStart + kHeaderSize <= navigator.windowLength) {
    const auto offset = static_cast<size_t>(from - navigator.windowStart);
    const uint8_t* there = navigator.window.data() + offset;
    if (packet_checkheader(there) == kHdrOk) {
      const uint8_t format = packet_format(there);
      const uint32_t length = packet_payloadlength(packet_count(there), format);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(packet_count(there), maxSamples));
      if (length <= kStreamPacketBuffer && packet_unpack_readlength(format, n) <= length &&
          navigator.windowLength - offset - kHeaderSize >= length) {
        std::memcpy(navigator.header.data(), there, kHeaderSize);
        navigator.position = from + kHeaderSize + length;
        samples = n;
        return there + kHeaderSize;
      }
    }
  }
  if (!streamnav_nextreadable(navigator)) return nullptr;
  const uint8_t* h = navigator.header.data();
  samples = static_cast<size_t>(std::min<uint64_t>(packet_count(h), maxSamples));
  return streamnav_payload(navigator, streamnav_payloadlength(navigator), packet_unpack_readlength(packet_format(h), samples));
}

// A header that passes its CRC but announces a longer payload than any packet
// kind has is a damaged one: only the header is passed over, and the search
// goes on from the byte after its start, so the packets its "payload" would
// cover are still found.
bool streamnav_nextreadable(QPStreamNavigator& navigator) noexcept {
  for (;;) {
    if (!streamnav_nextheader(navigator)) return false;
    if (streamnav_payloadlength(navigator) <= kStreamPacketBuffer) return true;
    navigator.position -= kHeaderSize - 1;
  }
}

QPStatus streamnav_open(const char* name, int8_t port, uint8_t subSource, QPStreamNavigator*& navigator) noexcept {
  std::unique_ptr<QPStreamNavigator> made(new (std::nothrow) QPStreamNavigator());
  if (!made) return report("streamnav_Create", OUTOFMEMORY);
  report("streamnav_Create", SUCCESS);
  made->sourceFilter = static_cast<uint32_t>(port * 2 - 2) | subSource;

  // Read-only and without any lock, so the recorder may go on appending.
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    detailMessage("streamOpenFile: cannot open recording file %s: %s", name, std::strerror(errno));
    return FILE_IO_ERR;
  }
  made->file.reset(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    detailMessage("streamOpenFile: %s is not a recording file", name);
    return FILE_IO_ERR;
  }
  navigator = made.release();
  return SUCCESS;
}

}  // namespace qp
