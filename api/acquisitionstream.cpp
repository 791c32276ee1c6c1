// Recording reader. A recording is the raw packet stream of one slot, cut at
// receive-buffer boundaries, so it may begin and end inside a packet and may
// join distant parts of the stream without a mark; the reader finds packets by
// their magic and header CRC alone.
// 64-bit file offsets also where off_t would otherwise be 32 bits.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include "acquisitionstream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "report.h"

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

// Moves the position forward, stopping at the largest offset.
void advance(QPStreamNavigator& navigator, uint64_t bytes) noexcept {
  navigator.position =
      navigator.position > std::numeric_limits<uint64_t>::max() - bytes ? std::numeric_limits<uint64_t>::max()
                                                                        : navigator.position + bytes;
}

bool sourceMatches(const QPStreamNavigator& navigator) noexcept {
  return packet_source(navigator.header.data()) == navigator.sourceFilter;
}

// Packets of a kind the base station sends: AP and LFP packets carry 384
// samples, ADC packets 32. A header announcing any other count is not read
// as samples (a caller sizes its buffers for these two).
bool packetKind(uint16_t count) noexcept { return count == 384 || count == 32; }

// Reads the current header's payload into the packet buffer; false when the
// file ends before the payload does (a packet still being appended, or cut by
// the end of the recording). Such a packet is not handed out: the position
// goes back before its header, so that a later read of a growing file finds
// it whole. The few bytes an unpack may read past the payload are zero.
bool readPayload(QPStreamNavigator& navigator, uint32_t length) noexcept {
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

// The next header whose payload fits the packet buffer. A header that passes
// its CRC but announces a longer payload than any packet kind has is a
// damaged one: only the header is passed over, and the search goes on from
// the byte after its start, so the packets its "payload" would cover are
// still found.
bool nextReadableHeader(QPStreamNavigator& navigator) noexcept {
  for (;;) {
    if (!streamnav_nextheader(navigator)) return false;
    if (streamnav_payloadlength(navigator) <= kStreamPacketBuffer) return true;
    navigator.position -= kHeaderSize - 1;
  }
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
    // since it was filled): fill it again from the position.
    navigator.windowStart = at;
    navigator.windowLength = readAt(navigator.file.get(), navigator.window.data(), navigator.window.size(), at);
    if (navigator.windowLength == 0) break;
  }
  return done;
}

bool streamnav_nextheader(QPStreamNavigator& navigator) noexcept {
  uint8_t* header = navigator.header.data();
  const size_t got = streamnav_read(navigator, header, kHeaderSize);
  if (got == 0) return false;
  if (got == kHeaderSize && packet_checkheader(header) == kHdrOk) return true;

  // Not a header where one was expected: search chunk by chunk from the same
  // place. Chunks follow each other without overlap.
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
  }
}

}  // namespace qp

using namespace qp;

extern "C" {

QPStatus streamOpenFile(const char* name, int8_t port, uint8_t subSource, QPStreamNavigator** navigator) {
  if (navigator == nullptr) return report("streamOpenFile", PARAMETER_INVALID);
  *navigator = nullptr;
  if (name == nullptr) return report("streamOpenFile", PARAMETER_INVALID);
  // A port outside 1-4 or a sub-source other than 0 or 1 would give a filter
  // that no packet of a port ever matches.
  if (port < 1 || port > 4) return report("streamOpenFile", WRONG_PORT);
  if (subSource > 1) return report("streamOpenFile", PARAMETER_INVALID);

  std::unique_ptr<QPStreamNavigator> made(new (std::nothrow) QPStreamNavigator());
  if (!made) return report("streamOpenFile", report("streamnav_Create", OUTOFMEMORY));
  report("streamnav_Create", SUCCESS);
  made->sourceFilter = static_cast<uint32_t>(port * 2 - 2) | subSource;

  // Read-only and without any lock, so the recorder may go on appending.
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    detailMessage("streamOpenFile: cannot open recording file %s: %s", name, std::strerror(errno));
    return report("streamOpenFile", FILE_IO_ERR);
  }
  made->file.reset(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    detailMessage("streamOpenFile: %s is not a recording file", name);
    return report("streamOpenFile", FILE_IO_ERR);
  }
  *navigator = made.release();
  return report("streamOpenFile", SUCCESS);
}

QPStatus streamClose(QPStreamNavigator* navigator) {
  std::unique_ptr<QPStreamNavigator> owned(navigator);
  owned.reset();
  return report("streamClose", SUCCESS);
}

QPStatus streamSetPos(QPStreamNavigator* navigator, uint64_t offset) {
  if (navigator == nullptr) return report("streamSetPos", PARAMETER_INVALID);
  navigator->position = offset;
  return report("streamSetPos", SUCCESS);
}

uint64_t streamTell(QPStreamNavigator* navigator) { return navigator != nullptr ? navigator->position : 0; }

QPStatus streamSeek(QPStreamNavigator* navigator, uint64_t offset, uint32_t* timestamp) {
  if (navigator == nullptr) return report("streamSeek", PARAMETER_INVALID);
  navigator->position = offset;
  if (!nextReadableHeader(*navigator)) return report("streamSeek", TIMESTAMPNOTFOUND);
  while (!sourceMatches(*navigator)) {
    advance(*navigator, streamnav_payloadlength(*navigator));
    if (!nextReadableHeader(*navigator)) return report("streamSeek", TIMESTAMPNOTFOUND);
  }
  if (streamnav_payloadlength(*navigator) == 0) return report("streamSeek", TIMESTAMPNOTFOUND);
  if (timestamp != nullptr) *timestamp = packet_timestamp(navigator->header.data());
  return report("streamSeek", SUCCESS);
}

QPStatus streamReadPacket(QPStreamNavigator* navigator, uint8_t* header, int16_t* samples, uint64_t maxSamples,
                          uint64_t* samplesRead) {
  if (samplesRead != nullptr) *samplesRead = 0;
  if (navigator == nullptr) return report("streamReadPacket", PARAMETER_INVALID);
  if (!nextReadableHeader(*navigator)) return STREAM_EOF;
  if (!readPayload(*navigator, streamnav_payloadlength(*navigator))) return STREAM_EOF;
  if (header != nullptr) std::memcpy(header, navigator->header.data(), kHeaderSize);
  if (samples == nullptr) return SUCCESS;
  const uint8_t* h = navigator->header.data();
  const size_t n = static_cast<size_t>(std::min<uint64_t>(packet_count(h), maxSamples));
  // Unpacked with the format byte as recorded: signed unless the base station
  // itself marked the samples unsigned.
  packet_unpack(packet_format(h), navigator->packet.data(), reinterpret_cast<uint16_t*>(samples), n);
  if (samplesRead != nullptr) *samplesRead = n;
  return SUCCESS;
}

int32_t streamRead(QPStreamNavigator* navigator, uint32_t* timestamps, int16_t* samples, int32_t wanted) {
  if (wanted < 1 || navigator == nullptr) return 0;
  auto* out = reinterpret_cast<uint16_t*>(samples);
  int32_t read = 0;
  while (read < wanted && nextReadableHeader(*navigator)) {
    const uint8_t* h = navigator->header.data();
    const uint32_t length = streamnav_payloadlength(*navigator);
    if (!sourceMatches(*navigator) || !packetKind(packet_count(h))) {
      advance(*navigator, length);
      continue;
    }
    if (!readPayload(*navigator, length)) break;
    if (timestamps != nullptr) *timestamps++ = packet_timestamp(h);
    if (out != nullptr) out += packet_unpack(packet_format(h), navigator->packet.data(), out, packet_count(h));
    ++read;
  }
  return read;
}

}  // extern "C"
