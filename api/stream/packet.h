// Stream packet codec: the 16-byte packet header (magic, fields, CRC-16) and the
// unpacking of bit-packed sample payloads. Pure functions, no state besides the
// one-time choice of the fastest unpack routine this CPU runs.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace qp {

inline constexpr uint32_t kPacketMagic = 0xF00BABE1u;
inline constexpr size_t kHeaderSize = 16;

// Status values returned by packet_checkheader (same numbers as the library's status codes).
inline constexpr int32_t kHdrOk = 0, kHdrErrMagic = 35, kHdrErrCrc = 36;

// Format byte bits.
inline constexpr uint8_t kFormatPacked = 0x01;    // samples are bit-packed
inline constexpr uint8_t kFormatUnsigned = 0x02;  // no sign extension

// Header field offsets.
inline constexpr size_t kHdrOffMagic = 0;
inline constexpr size_t kHdrOffCount = 4;
inline constexpr size_t kHdrOffSequence = 6;
inline constexpr size_t kHdrOffFormat = 7;
inline constexpr size_t kHdrOffTimestamp = 8;
inline constexpr size_t kHdrOffStatus = 12;
inline constexpr size_t kHdrOffSource = 13;
inline constexpr size_t kHdrOffCrc = 14;

// Little-endian loads from any byte address (memcpy: no alignment or aliasing assumptions).
inline uint16_t load_le16(const uint8_t* p) noexcept {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
  return v;
}
inline uint32_t load_le32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline uint64_t load_le64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline void store_le16(uint8_t* p, uint16_t v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
  std::memcpy(p, &v, sizeof v);
}
inline void store_le32(uint8_t* p, uint32_t v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}

// Header field accessors; header points at the 16 header bytes.
inline uint32_t packet_magic(const uint8_t* header) noexcept { return load_le32(header + kHdrOffMagic); }
inline uint16_t packet_count(const uint8_t* header) noexcept { return load_le16(header + kHdrOffCount); }
inline uint8_t packet_sequence(const uint8_t* header) noexcept { return header[kHdrOffSequence]; }
inline uint8_t packet_format(const uint8_t* header) noexcept { return header[kHdrOffFormat]; }
inline uint32_t packet_timestamp(const uint8_t* header) noexcept { return load_le32(header + kHdrOffTimestamp); }
inline uint8_t packet_status(const uint8_t* header) noexcept { return header[kHdrOffStatus]; }
inline uint8_t packet_source(const uint8_t* header) noexcept { return header[kHdrOffSource]; }
inline uint16_t packet_crcfield(const uint8_t* header) noexcept { return load_le16(header + kHdrOffCrc); }

// Format byte decoding.
inline constexpr bool packet_ispacked(uint8_t format) noexcept { return (format & kFormatPacked) != 0; }
inline constexpr bool packet_isunsigned(uint8_t format) noexcept { return (format & kFormatUnsigned) != 0; }
// Sample width in bits (1..16); only meaningful for packed formats.
inline constexpr unsigned packet_samplewidth(uint8_t format) noexcept { return (format >> 4) + 1u; }

// Generic CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final XOR) over bytes
// in the order given. Check value for "123456789" is 0x29B1.
uint16_t crc16_ccitt_false(std::span<const uint8_t> data, uint16_t init = 0xFFFF) noexcept;

// CRC-16/CCITT-FALSE of header bytes 0..13 fed as seven little-endian 16-bit words, high byte first.
uint16_t packet_headercrc(const uint8_t* header) noexcept;

// 0, 35 (HDRERR_MAGIC) or 36 (HDRERR_CRC). Reads exactly 16 bytes; header may be unaligned.
int32_t packet_checkheader(const uint8_t* header) noexcept;

// Payload bytes a header announces, including the "+ 8 when not a multiple of 8" rule.
// Inline: the recording reader asks for it once per packet.
inline constexpr uint32_t packet_payloadlength(uint16_t count, uint8_t format) noexcept {
  uint32_t len = packet_ispacked(format) ? (packet_samplewidth(format) * uint32_t{count}) / 8u : 2u * count;
  if (len % 8u != 0) len += 8u;
  return len;
}

// Bytes packet_unpack reads for count samples of this format: 2 * ceil(count * W / 16) when packed,
// 2 * count otherwise. For some packed widths and counts this exceeds packet_payloadlength by 2
// (the last word straddles the announced end), so callers bounding a buffer should use this.
inline constexpr size_t packet_unpack_readlength(uint8_t format, size_t count) noexcept {
  if (!packet_ispacked(format)) return 2 * count;
  return 2 * ((count * packet_samplewidth(format) + 15) / 16);
}

// Unpacks count samples from payload (may be unaligned) with the format byte into dst (16-bit values,
// signed two's complement or unsigned per format bit 1); returns count. Never reads beyond
// packet_unpack_readlength(format, count) payload bytes and never writes beyond dst[count-1].
size_t packet_unpack(uint8_t format, const uint8_t* payload, uint16_t* dst, size_t count) noexcept;

// The plain bit-accumulator algorithm, kept as the portable reference and used for testing.
size_t packet_unpack_reference(uint8_t format, const uint8_t* payload, uint16_t* dst, size_t count) noexcept;

namespace detail {

using UnpackFn = size_t (*)(uint8_t format, const uint8_t* payload, uint16_t* dst, size_t count) noexcept;

// Every path handles every format byte with results identical to the reference; a SIMD path
// hands the formats and tail samples it has no vector code for to the portable path.
size_t unpack_portable(uint8_t format, const uint8_t* payload, uint16_t* dst, size_t count) noexcept;
#if defined(__x86_64__) || defined(__i386__)
#define QP_PACKET_HAVE_X86_PATHS 1
// Only call these when the CPU has the feature (see unpack_paths()).
size_t unpack_ssse3(uint8_t format, const uint8_t* payload, uint16_t* dst, size_t count) noexcept;
size_t unpack_avx2(uint8_t format, const uint8_t* payload, uint16_t* dst, size_t count) noexcept;
#endif

struct UnpackPath {
  const char* name;
  UnpackFn fn;
};

// The paths this CPU can run, reference first, then in increasing speed; the last one is what
// packet_unpack uses.
std::span<const UnpackPath> unpack_paths() noexcept;

// Header CRC through the plain 256-entry byte table (for comparison with the sliced table).
uint16_t packet_headercrc_bytewise(const uint8_t* header) noexcept;

}  // namespace detail
}  // namespace qp
