// The fields of a recorded packet's 16-byte header, as docs/RECORDING_FORMAT.md
// describes them (all multi-byte fields little-endian). The tool reads
// recordings through the library's reader; this only names the fields of the
// headers the reader hands out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qptool {

inline constexpr size_t kHeaderSize = 16;
inline constexpr uint8_t kStatusSync = 0x01;  // status bit 0: the sync input's level
inline constexpr uint8_t kStatusLfp = 0x02;  // status bit 1: the packet carries the LFP band

inline uint16_t headerCount(const uint8_t* h) { return static_cast<uint16_t>(h[4] | h[5] << 8); }
inline uint8_t headerFormat(const uint8_t* h) { return h[7]; }
inline uint32_t headerTimestamp(const uint8_t* h) {
  return static_cast<uint32_t>(h[8]) | static_cast<uint32_t>(h[9]) << 8 | static_cast<uint32_t>(h[10]) << 16 |
         static_cast<uint32_t>(h[11]) << 24;
}
inline uint8_t headerStatus(const uint8_t* h) { return h[12]; }
inline uint8_t headerSource(const uint8_t* h) { return h[13]; }

// Payload bytes behind the header: bit-packed samples of (format bits 7-4) + 1
// bits, or 16-bit words; a length that is not a multiple of 8 takes 8 bytes
// more.
inline uint64_t payloadLength(const uint8_t* h) {
  const uint8_t format = headerFormat(h);
  const uint32_t count = headerCount(h);
  const uint32_t length = (format & 0x01) != 0 ? ((format >> 4) + 1u) * count / 8 : 2 * count;
  return length % 8 == 0 ? length : length + 8;
}

}  // namespace qptool
