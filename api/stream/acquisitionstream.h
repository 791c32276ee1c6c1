// Recording reader: the stream navigator that reads a recording file (the raw
// packet stream of one slot) packet by packet, finding headers again after
// damaged or partial data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "quilmarapi.h"
#include "stream/packet.h"

namespace qp {

// A file descriptor closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const noexcept { return fd_; }
  // Takes fd, closing the one held before.
  void reset(int fd) noexcept;

 private:
  int fd_ = -1;
};

// Bytes of the largest payload a packet read into the packet buffer may have;
// packets announcing more are passed over.
inline constexpr size_t kStreamPacketBuffer = 1024;
// The unpack of some packed widths reads up to 2 bytes past the announced
// payload (the last 16-bit word straddles its end); those bytes are zeroed.
inline constexpr size_t kStreamPacketSlack = 8;
// The header search reads chunks of this size.
inline constexpr size_t kStreamSearchChunk = 1040;
// Read-ahead window over the file, so a packet costs no system call.
inline constexpr size_t kStreamWindow = 256 * 1024;
// The window starts on a page of the file and of memory.
inline constexpr size_t kStreamWindowAlign = 4096;

}  // namespace qp

// The navigator handed to the application (opaque in the public header).
// The file position is a 64-bit byte offset kept here; every read is a
// positioned read of the file, so offsets beyond 4 GiB are exact and other
// openers may append to the file meanwhile.
struct QPStreamNavigator {
  qp::UniqueFd file;
  uint32_t sourceFilter = 0;
  std::array<uint8_t, qp::kHeaderSize> header{};  // the header found last
  uint64_t position = 0;
  // Read-ahead: the file's bytes [windowStart, windowStart + windowLength).
  uint64_t windowStart = 0;
  size_t windowLength = 0;
  alignas(qp::kStreamWindowAlign) std::array<uint8_t, qp::kStreamWindow> window{};
  std::array<uint8_t, qp::kStreamPacketBuffer + qp::kStreamPacketSlack> packet{};
};

namespace qp {

// Finds the next header that passes packet_checkheader at or after the file
// position; on success it is the navigator's current header and the position
// is just behind it. Every offset is tried, also across search chunks.
bool streamnav_nextheader(QPStreamNavigator& navigator) noexcept;

// Reads up to n bytes at the file position into destination and advances the
// position by the bytes read (fewer at the end of the file).
size_t streamnav_read(QPStreamNavigator& navigator, uint8_t* destination, size_t n) noexcept;

// The payload length of the current header, with the "+ 8" rule.
inline uint32_t streamnav_payloadlength(const QPStreamNavigator& navigator) noexcept {
  return packet_payloadlength(packet_count(navigator.header.data()), packet_format(navigator.header.data()));
}

// Moves the position forward, stopping at the largest offset.
void streamnav_advance(QPStreamNavigator& navigator, uint64_t bytes) noexcept;
// Whether the current header's source is the navigator's port and sub-source.
bool streamnav_sourcematches(const QPStreamNavigator& navigator) noexcept;
// Reads the current header's payload of `length` bytes into the packet
// buffer (the unpack slack behind it zero). False when the file ends inside
// the payload: the position is then back before the header.
bool streamnav_readpayload(QPStreamNavigator& navigator, uint32_t length) noexcept;
// The current header's payload of `length` bytes, the position moved behind
// it: where it lies in the read-ahead window when it is whole there and a
// reader wants no more than `readLength` <= length bytes of it (no copy),
// otherwise read into the packet buffer as streamnav_readpayload does, the
// bytes behind it zero. Null when the file ends inside the payload (the
// position is then back before the header). Valid until the next read.
const uint8_t* streamnav_payload(QPStreamNavigator& navigator, uint32_t length, size_t readLength) noexcept;
// The next header whose payload fits the packet buffer; a header announcing
// more is passed over alone, the search going on from its second byte.
bool streamnav_nextreadable(QPStreamNavigator& navigator) noexcept;
// streamnav_nextreadable and streamnav_payload in one: the next readable
// packet (its header the current one) and its payload, for a reader that
// unpacks `samples` = min(count, maxSamples) of it. Null at the end of the
// file or inside a cut packet, the position then as those two leave it.
const uint8_t* streamnav_nextpacket(QPStreamNavigator& navigator, uint64_t maxSamples, size_t& samples) noexcept;
// Packets of a kind the base station sends: AP and LFP packets carry 384
// samples, ADC packets 32.
constexpr bool streamnav_packetkind(uint16_t count) noexcept { return count == 384 || count == 32; }

// A navigator over the recording file `name` for one port (1-4) and
// sub-source (0-1), which the caller has checked: the navigator is made
// (reported under "streamnav_Create"), the file opened read-only. On failure
// nothing is left behind and navigator stays as it was.
[[nodiscard]] QPStatus streamnav_open(const char* name, int8_t port, uint8_t subSource, QPStreamNavigator*& navigator) noexcept;

}  // namespace qp
