// Stream packet codec: header CRC and check, payload length, sample unpacking.
//
// Unpacking has three implementations that give identical results for every format byte:
//  - the reference bit accumulator (one 16-bit word at a time, as the base station packs them);
//  - a portable path: groups of 8 samples occupy exactly W bytes, so each group is read with
//    one or two unaligned 64-bit loads and every sample is a constant shift and mask away;
//    the sign extension is a shift pair, never a branch;
//  - x86 vector paths (SSSE3, AVX2) chosen once at run time from the CPU features.
// No path reads past the last payload byte the reference reads: the vector paths take their last
// full groups from a load that ends exactly at that byte, and the portable path finishes from a
// zero-padded copy of the remaining bytes. Each path has one routine per (width, signedness),
// picked from a table by the format byte, so shifts and masks are compile-time constants.
#include "stream/packet.h"

#include <algorithm>
#include <array>
#include <utility>

#if defined(QP_PACKET_HAVE_X86_PATHS)
#include <immintrin.h>
#endif

namespace qp {
namespace {

// ---------------------------------------------------------------------------------------------
// CRC-16/CCITT-FALSE tables

constexpr uint16_t kCrcPoly = 0x1021;

constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned r = v << 8;
    for (int b = 0; b < 8; ++b) r = (r & 0x8000u) ? (r << 1) ^ kCrcPoly : r << 1;
    t[v] = static_cast<uint16_t>(r);
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

constexpr uint16_t crc_update(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ byte) & 0xFFu]);
}
constexpr uint16_t crc_zero_byte(uint16_t crc) { return crc_update(crc, 0); }

// The header CRC covers a fixed 14-byte message, and the CRC is linear: the result is the
// contribution of the initial value run through 14 zero bytes, XORed with the contribution of
// each byte at its position (followed by the zero bytes after it). One 256-entry table per
// header byte makes the 14 lookups independent of each other (7 KB, stays in L1).
// Header bytes go in as words, high byte first: stream position of header byte h is h ^ 1.
constexpr size_t kCrcBytes = 14;

struct HeaderCrcTables {
  uint16_t init;                                          // 0xFFFF advanced through 14 zero bytes
  std::array<std::array<uint16_t, 256>, kCrcBytes> byte;  // indexed by header byte offset
};

constexpr HeaderCrcTables make_header_crc_tables() {
  HeaderCrcTables t{};
  uint16_t init = 0xFFFF;
  for (size_t i = 0; i < kCrcBytes; ++i) init = crc_zero_byte(init);
  t.init = init;
  for (unsigned v = 0; v < 256; ++v) {
    // Contribution of value v at stream position p: CRC (zero initial value) of v followed
    // by 13 - p zero bytes. Build from the last position backwards.
    uint16_t r = kCrcTable[v];
    for (size_t p = kCrcBytes; p-- > 0;) {
      t.byte[p ^ 1u][v] = r;
      r = crc_zero_byte(r);
    }
  }
  return t;
}
constexpr HeaderCrcTables kHeaderCrc = make_header_crc_tables();

// ---------------------------------------------------------------------------------------------
// Portable unpack

constexpr size_t kGroup = 8;  // 8 samples of W bits take exactly W bytes

template <unsigned W, bool Unsigned>
inline uint16_t finish_sample(uint64_t bits) noexcept {
  if constexpr (Unsigned) {
    return static_cast<uint16_t>(bits & ((uint64_t{1} << W) - 1));
  } else {
    // Move the sample's top bit to bit 63, then shift back arithmetically.
    const auto s = static_cast<int64_t>(bits << (64 - W)) >> (64 - W);
    return static_cast<uint16_t>(s);
  }
}

// Bytes a group read touches from the group's first byte: the whole group, and never less than
// one 64-bit load.
template <unsigned W>
constexpr size_t kPortableGroupRead = W < 8 ? 8 : W;

// Sample J of a group: bits J*W .. J*W+W-1 of the group's W bytes. Up to W = 8 one 64-bit load
// covers the group. Wider groups use a second load of the group's last 8 bytes; every sample lies
// wholly inside one of the two loads (for W <= 16, (J+1)*W <= 64 or (8-J)*W <= 64).
template <unsigned W, bool Unsigned, size_t J>
inline void group_sample(uint64_t lo, uint64_t hi, uint16_t* out) noexcept {
  constexpr unsigned first = static_cast<unsigned>(J) * W;
  if constexpr (W <= 8 || first + W <= 64) {
    out[J] = finish_sample<W, Unsigned>(lo >> first);
  } else {
    constexpr unsigned hi_base = (W - 8) * 8;  // bit of the group where hi starts
    static_assert(first >= hi_base);
    out[J] = finish_sample<W, Unsigned>(hi >> (first - hi_base));
  }
}

template <unsigned W, bool Unsigned, size_t... J>
inline void unpack_group(const uint8_t* g, uint16_t* out, std::index_sequence<J...>) noexcept {
  const uint64_t lo = load_le64(g);
  uint64_t hi = 0;
  if constexpr (W > 8) hi = load_le64(g + W - 8);
  (group_sample<W, Unsigned, J>(lo, hi, out), ...);
}

// limit: payload bytes that may be read (at least the bytes holding the count samples).
template <unsigned W, bool Unsigned>
size_t unpack_portable_w(const uint8_t* payload, uint16_t* dst, size_t count, size_t limit) noexcept {
  constexpr auto seq = std::make_index_sequence<kGroup>{};
  size_t i = 0;    // samples done
  size_t pos = 0;  // payload byte where sample i starts
  while (count - i >= kGroup && pos + kPortableGroupRead<W> <= limit) {
    unpack_group<W, Unsigned>(payload + pos, dst + i, seq);
    i += kGroup;
    pos += W;
  }
  if (i == count) return count;

  // Tail: fewer than two groups' worth of bytes remain before the read limit. Unpack whole
  // groups from a zero-padded copy and keep only the samples asked for.
  constexpr size_t kTailMax = 2 * kPortableGroupRead<W> + W;  // >= remaining bytes
  uint8_t buf[kTailMax + 2 * kPortableGroupRead<W>] = {};
  uint16_t tmp[(kTailMax * 8 / W + kGroup) / kGroup * kGroup] = {};
  const size_t remaining_bytes = std::min(limit - pos, kTailMax);
  const size_t remaining = count - i;
  std::memcpy(buf, payload + pos, remaining_bytes);
  for (size_t k = 0, gpos = 0; k < remaining; k += kGroup, gpos += W)
    unpack_group<W, Unsigned>(buf + gpos, tmp + k, seq);
  std::memcpy(dst + i, tmp, remaining * sizeof(uint16_t));
  return count;
}

size_t unpack_words(const uint8_t* payload, uint16_t* dst, size_t count, size_t /*limit*/) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, payload, count * sizeof(uint16_t));
  } else {
    for (size_t i = 0; i < count; ++i) dst[i] = load_le16(payload + 2 * i);
  }
  return count;
}

using PortableFn = size_t (*)(const uint8_t* payload, uint16_t* dst, size_t count, size_t limit) noexcept;

template <size_t... I>
constexpr std::array<PortableFn, 32> make_portable_table(std::index_sequence<I...>) {
  // Index: (W - 1) * 2 + unsigned bit. W = 16 is plain words whether signed or not.
  return {{(I / 2 == 15 ? &unpack_words : &unpack_portable_w<I / 2 + 1, (I % 2) != 0>)...}};
}
constexpr auto kPortableTable = make_portable_table(std::make_index_sequence<32>{});

inline PortableFn table_for(const std::array<PortableFn, 32>& table, uint8_t format) noexcept {
  if (!packet_ispacked(format)) return &unpack_words;
  return table[(packet_samplewidth(format) - 1) * 2 + (packet_isunsigned(format) ? 1 : 0)];
}

// ---------------------------------------------------------------------------------------------
// Vector paths

#if defined(QP_PACKET_HAVE_X86_PATHS)

// 16-bit lanes: sample j of a group gets the byte pair at (j*W)/8 in lane j; multiplying by
// 2^(16 - W - s) (s = (j*W) mod 8) puts its top bit at bit 15, then a shift right by 16 - W
// (arithmetic for signed) leaves the sample. Works when s + W <= 16 for every j of the group:
// W <= 10 and W = 12 (for W = 10 and 12 the offsets are even or multiples of 4).
struct Lane16Consts {
  bool usable;
  alignas(16) uint8_t shuffle[16];
  alignas(16) uint16_t mul[8];
};

constexpr std::array<Lane16Consts, 17> make_lane16() {
  std::array<Lane16Consts, 17> t{};
  for (unsigned w = 1; w <= 16; ++w) {
    Lane16Consts& c = t[w];
    c.usable = true;
    for (unsigned j = 0; j < 8; ++j) {
      const unsigned bit = j * w, off = bit / 8, s = bit % 8;
      if (s + w > 16) c.usable = false;
      c.shuffle[2 * j] = static_cast<uint8_t>(off);
      c.shuffle[2 * j + 1] = static_cast<uint8_t>(off + 1);
      c.mul[j] = static_cast<uint16_t>(s + w <= 16 ? 1u << (16 - w - s) : 0u);
    }
  }
  return t;
}
constexpr auto kLane16 = make_lane16();

// 32-bit lanes (AVX2, for W = 11, 13, 14, 15): samples 0-3 in the low 128-bit lane and 4-7 in
// the high lane, each taking the three bytes from (j*W)/8; a variable shift left by 32 - W - s
// puts the top bit at bit 31, a shift right by 32 - W leaves the sample.
struct Lane32Consts {
  alignas(32) uint8_t shuffle[32];
  alignas(32) uint32_t shl[8];
};

constexpr std::array<Lane32Consts, 17> make_lane32() {
  std::array<Lane32Consts, 17> t{};
  for (unsigned w = 1; w <= 16; ++w) {
    Lane32Consts& c = t[w];
    for (unsigned j = 0; j < 8; ++j) {
      const unsigned bit = j * w, off = bit / 8, s = bit % 8;
      const unsigned lane_base = (j / 4) * 16 + (j % 4) * 4;
      c.shuffle[lane_base + 0] = static_cast<uint8_t>(off);
      c.shuffle[lane_base + 1] = static_cast<uint8_t>(off + 1);
      c.shuffle[lane_base + 2] = static_cast<uint8_t>(off + 2);
      c.shuffle[lane_base + 3] = 0x80;  // zero
      c.shl[j] = 32 - w - s;
    }
  }
  return t;
}
constexpr auto kLane32 = make_lane32();

struct Progress {
  size_t samples;
  size_t bytes;
};

// Where the 16-byte load for the group at pos comes from. Normally the group's first byte; when
// that load would pass the read limit, the 16 bytes ending at the limit, with the shuffle indices
// moved up by the difference (delta). A full group's bytes all lie before the limit, so every
// index it needs stays inside the load. Indices that only fetch bits above a sample, which the
// shifts drop, may wrap (pshufb uses the low four bits); zeroing indices keep bit 7 set.
struct GroupLoad {
  const uint8_t* src;
  int delta;
};

inline bool group_load(const uint8_t* payload, size_t pos, size_t limit, GroupLoad& g) noexcept {
  if (pos + 16 <= limit) {
    g = {payload + pos, 0};
    return true;
  }
  if (limit < 16) return false;  // packet shorter than one load: portable path
  g = {payload + limit - 16, static_cast<int>(pos - (limit - 16))};
  return true;
}

// The 16-bit-lane helpers are written for SSSE3 and inlined into the AVX2 path too, where they
// compile to the VEX forms.
template <unsigned W, bool Unsigned>
__attribute__((target("ssse3"), always_inline)) inline __m128i lane16_convert(__m128i raw, __m128i shuf) noexcept {
  const __m128i mul = _mm_load_si128(reinterpret_cast<const __m128i*>(kLane16[W].mul));
  const __m128i v = _mm_mullo_epi16(_mm_shuffle_epi8(raw, shuf), mul);
  return Unsigned ? _mm_srli_epi16(v, 16 - W) : _mm_srai_epi16(v, 16 - W);
}

// Full groups from `from` on, 8 samples per step; stops at the first partial group.
template <unsigned W, bool Unsigned>
__attribute__((target("ssse3"), always_inline)) inline Progress lane16_groups(const uint8_t* payload, uint16_t* dst,
                                                                              size_t count, size_t limit,
                                                                              Progress from) noexcept {
  const __m128i shuf = _mm_load_si128(reinterpret_cast<const __m128i*>(kLane16[W].shuffle));
  size_t i = from.samples, pos = from.bytes;
  for (; count - i >= 8 && pos + 16 <= limit; i += 8, pos += W) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(payload + pos));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), lane16_convert<W, Unsigned>(raw, shuf));
  }
  GroupLoad g;
  for (; count - i >= 8 && group_load(payload, pos, limit, g); i += 8, pos += W) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.src));
    const __m128i s = _mm_add_epi8(shuf, _mm_set1_epi8(static_cast<char>(g.delta)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), lane16_convert<W, Unsigned>(raw, s));
  }
  return {i, pos};
}

template <unsigned W, bool Unsigned>
__attribute__((target("ssse3"))) size_t ssse3_unpack_w(const uint8_t* payload, uint16_t* dst, size_t count,
                                                       size_t limit) noexcept {
  const Progress done = lane16_groups<W, Unsigned>(payload, dst, count, limit, {0, 0});
  if (done.samples < count)
    unpack_portable_w<W, Unsigned>(payload + done.bytes, dst + done.samples, count - done.samples, limit - done.bytes);
  return count;
}

template <unsigned W, bool Unsigned>
__attribute__((target("avx2"), always_inline)) inline __m256i lane16_convert256(__m256i raw, __m256i shuf) noexcept {
  const __m256i mul = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kLane16[W].mul)));
  const __m256i v = _mm256_mullo_epi16(_mm256_shuffle_epi8(raw, shuf), mul);
  return Unsigned ? _mm256_srli_epi16(v, 16 - W) : _mm256_srai_epi16(v, 16 - W);
}

// Two groups (16 samples) per 256-bit vector. The first vectors take the low lane from pos and
// the high lane from pos + W. Once 16 - W bytes precede the group, one 32-byte load starting that
// far back puts the group in the top W bytes of the low lane and the next group at the start of
// the high lane. Either way a vector reads up to pos + W + 16.
template <unsigned W, bool Unsigned>
__attribute__((target("avx2"))) Progress avx2_lane16(const uint8_t* payload, uint16_t* dst, size_t count,
                                                     size_t limit) noexcept {
  constexpr size_t back = 16 - W;
  const __m256i shuf =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kLane16[W].shuffle)));
  const __m256i shuf_back = _mm256_add_epi8(
      shuf,
      _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi8(static_cast<char>(back))), _mm_setzero_si128(), 1));
  auto load_back = [payload](size_t at) __attribute__((target("avx2"), always_inline)) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(payload + at - back));
  };
  size_t i = 0, pos = 0;
  for (; count - i >= 16 && pos + W + 16 <= limit && pos < back; i += 16, pos += 2 * W) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(payload + pos));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(payload + pos + W));
    const __m256i raw = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), lane16_convert256<W, Unsigned>(raw, shuf));
  }
  // 32 samples per iteration keeps two independent chains in flight.
  for (; count - i >= 32 && pos + 3 * W + 16 <= limit; i += 32, pos += 4 * W) {
    const __m256i a = lane16_convert256<W, Unsigned>(load_back(pos), shuf_back);
    const __m256i b = lane16_convert256<W, Unsigned>(load_back(pos + 2 * W), shuf_back);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 16), b);
  }
  for (; count - i >= 16 && pos + W + 16 <= limit; i += 16, pos += 2 * W) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), lane16_convert256<W, Unsigned>(load_back(pos), shuf_back));
  }
  return lane16_groups<W, Unsigned>(payload, dst, count, limit, {i, pos});
}

template <unsigned W, bool Unsigned>
__attribute__((target("avx2"), always_inline)) inline __m256i lane32_group(const uint8_t* src, __m256i shuf) noexcept {
  const __m256i shl = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLane32[W].shl));
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m256i v = _mm256_sllv_epi32(_mm256_shuffle_epi8(_mm256_broadcastsi128_si256(raw), shuf), shl);
  return Unsigned ? _mm256_srli_epi32(v, 32 - W) : _mm256_srai_epi32(v, 32 - W);
}

template <unsigned W, bool Unsigned>
__attribute__((target("avx2"))) Progress avx2_lane32(const uint8_t* payload, uint16_t* dst, size_t count,
                                                     size_t limit) noexcept {
  const __m256i shuf = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLane32[W].shuffle));
  size_t i = 0, pos = 0;
  for (; count - i >= 16 && pos + W + 16 <= limit; i += 16, pos += 2 * W) {
    // Values fit in 16 signed bits for W <= 15, so the saturating pack is exact. The pack
    // interleaves 128-bit lanes (0-3, 8-11 | 4-7, 12-15); the permute restores the order.
    const __m256i a = lane32_group<W, Unsigned>(payload + pos, shuf);
    const __m256i b = lane32_group<W, Unsigned>(payload + pos + W, shuf);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8));
  }
  GroupLoad g;
  for (; count - i >= 8 && group_load(payload, pos, limit, g); i += 8, pos += W) {
    const __m256i s = _mm256_add_epi8(shuf, _mm256_set1_epi8(static_cast<char>(g.delta)));
    const __m256i a = lane32_group<W, Unsigned>(g.src, s);
    // Pack with itself: quadwords 0 and 2 hold samples 0-3 and 4-7.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, a), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm256_castsi256_si128(packed));
  }
  return {i, pos};
}

// The vector loops stop on a group boundary, which is byte aligned, so the rest is an
// independent unpack of the remaining samples. Its read limit is passed down from the whole
// packet: when the boundary falls on an odd byte, a limit recomputed from the remaining count
// alone would reach one byte too far.
template <unsigned W, bool Unsigned>
__attribute__((target("avx2"))) size_t avx2_unpack_w(const uint8_t* payload, uint16_t* dst, size_t count,
                                                     size_t limit) noexcept {
  Progress done;
  if constexpr (kLane16[W].usable)
    done = avx2_lane16<W, Unsigned>(payload, dst, count, limit);
  else
    done = avx2_lane32<W, Unsigned>(payload, dst, count, limit);
  if (done.samples < count)
    unpack_portable_w<W, Unsigned>(payload + done.bytes, dst + done.samples, count - done.samples, limit - done.bytes);
  return count;
}

// Per-format tables like the portable one; widths without vector code use the portable routine.
template <size_t... I>
constexpr std::array<PortableFn, 32> make_ssse3_table(std::index_sequence<I...>) {
  return {{(I / 2 == 15                 ? &unpack_words
            : kLane16[I / 2 + 1].usable ? &ssse3_unpack_w<I / 2 + 1, (I % 2) != 0>
                                        : &unpack_portable_w<I / 2 + 1, (I % 2) != 0>)...}};
}
template <size_t... I>
constexpr std::array<PortableFn, 32> make_avx2_table(std::index_sequence<I...>) {
  return {{(I / 2 == 15 ? &unpack_words : &avx2_unpack_w<I / 2 + 1, (I % 2) != 0>)...}};
}
constexpr auto kSsse3Table = make_ssse3_table(std::make_index_sequence<32>{});
constexpr auto kAvx2Table = make_avx2_table(std::make_index_sequence<32>{});

#endif  // QP_PACKET_HAVE_X86_PATHS

detail::UnpackFn select_unpack() noexcept {
#if defined(QP_PACKET_HAVE_X86_PATHS)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return &detail::unpack_avx2;
  if (__builtin_cpu_supports("ssse3")) return &detail::unpack_ssse3;
#endif
  return &detail::unpack_portable;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Header

uint16_t crc16_ccitt_false(std::span<const uint8_t> data, uint16_t init) noexcept {
  uint16_t crc = init;
  for (const uint8_t b : data) crc = crc_update(crc, b);
  return crc;
}

uint16_t packet_headercrc(const uint8_t* header) noexcept {
  // Fully unrolled: 14 independent loads and an XOR tree, no loop.
  return [header]<size_t... H>(std::index_sequence<H...>) {
    return static_cast<uint16_t>(kHeaderCrc.init ^ (kHeaderCrc.byte[H][header[H]] ^ ...));
  }
  (std::make_index_sequence<kCrcBytes>{});
}

int32_t packet_checkheader(const uint8_t* header) noexcept {
  if (packet_magic(header) != kPacketMagic) return kHdrErrMagic;
  if (packet_headercrc(header) != packet_crcfield(header)) return kHdrErrCrc;
  return kHdrOk;
}

// ---------------------------------------------------------------------------------------------
// Unpack

size_t packet_unpack_reference(uint8_t format, const uint8_t* payload, uint16_t* dst, size_t count) noexcept {
  if (!packet_ispacked(format)) {
    for (size_t i = 0; i < count; ++i) dst[i] = load_le16(payload + 2 * i);
    return count;
  }
  const unsigned w = packet_samplewidth(format);
  const uint32_t mask = (1u << w) - 1u;
  const bool sign_extend = !packet_isunsigned(format);
  uint32_t acc = 0;
  unsigned bits = 0;
  const uint8_t* next = payload;
  for (size_t i = 0; i < count; ++i) {
    if (bits < w) {
      acc |= uint32_t{load_le16(next)} << bits;
      next += 2;
      bits += 16;
    }
    uint32_t sample = acc & 0xFFFFu & mask;
    if (sign_extend && (sample & (1u << (w - 1))) != 0) sample |= 0xFFFFu & ~mask;
    dst[i] = static_cast<uint16_t>(sample);
    acc >>= w;
    bits -= w;
  }
  return count;
}

size_t packet_unpack(uint8_t format, const uint8_t* payload, uint16_t* dst, size_t count) noexcept {
  // Chosen on first use (thread-safe static initialisation), so callers from static
  // initialisers of other translation units also get a valid path.
  static const detail::UnpackFn fn = select_unpack();
  return fn(format, payload, dst, count);
}

namespace detail {

size_t unpack_portable(uint8_t format, const uint8_t* payload, uint16_t* dst, size_t count) noexcept {
  if (count == 0) return 0;
  return table_for(kPortableTable, format)(payload, dst, count, packet_unpack_readlength(format, count));
}

#if defined(QP_PACKET_HAVE_X86_PATHS)

size_t unpack_ssse3(uint8_t format, const uint8_t* payload, uint16_t* dst, size_t count) noexcept {
  if (count == 0) return 0;
  return table_for(kSsse3Table, format)(payload, dst, count, packet_unpack_readlength(format, count));
}

size_t unpack_avx2(uint8_t format, const uint8_t* payload, uint16_t* dst, size_t count) noexcept {
  if (count == 0) return 0;
  return table_for(kAvx2Table, format)(payload, dst, count, packet_unpack_readlength(format, count));
}

#endif  // QP_PACKET_HAVE_X86_PATHS

std::span<const UnpackPath> unpack_paths() noexcept {
  struct Paths {
    std::array<UnpackPath, 4> list{};
    size_t n = 0;
    Paths() noexcept {
      list[n++] = {"reference", &packet_unpack_reference};
      list[n++] = {"portable", &unpack_portable};
#if defined(QP_PACKET_HAVE_X86_PATHS)
      __builtin_cpu_init();
      if (__builtin_cpu_supports("ssse3")) list[n++] = {"ssse3", &unpack_ssse3};
      if (__builtin_cpu_supports("avx2")) list[n++] = {"avx2", &unpack_avx2};
#endif
    }
  };
  static const Paths paths;
  return {paths.list.data(), paths.n};
}

uint16_t packet_headercrc_bytewise(const uint8_t* header) noexcept {
  uint16_t crc = 0xFFFF;
  for (size_t k = 0; k < kCrcBytes; k += 2) {
    crc = crc_update(crc, header[k + 1]);
    crc = crc_update(crc, header[k]);
  }
  return crc;
}

}  // namespace detail
}  // namespace qp
