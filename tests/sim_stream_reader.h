// A reference reader of the simulated stream for the simulator's tests: a
// small parser, CRC and unpacker written from the packet format, apart from
// the generator's own code, so a mistake shared by generator and checker is
// unlikely.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "packet_gen.h"

namespace simtest {

inline uint16_t refCrcBitwise(const uint8_t* h) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < 14; ++i) {
    const uint8_t b = h[i ^ 1];  // words fed high byte first
    crc ^= static_cast<uint16_t>(b << 8);
    for (int k = 0; k < 8; ++k)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

inline uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline size_t refPayloadLength(uint8_t format, uint32_t count) {
  const uint32_t l = (format & 1) ? ((format >> 4) + 1u) * count / 8u : 2u * count;
  return l % 8 ? l + 8 : l;
}

struct Pkt {
  size_t offset;         // of the header in the stream
  size_t skippedBefore;  // bytes between the previous packet and this one
  uint16_t count;
  uint8_t sequence, format, status, source;
  uint32_t timestamp;
  bool crcOk;
  const uint8_t* payload;
  size_t size;  // header + payload
};

// Splits a stream into packets; bytes without a magic are skipped the way a
// receiver resynchronises (searching for the next magic).
inline std::vector<Pkt> parse(const std::vector<uint8_t>& s) {
  std::vector<Pkt> pkts;
  size_t pos = 0, skipped = 0;
  while (pos + 16 <= s.size()) {
    if (le32(&s[pos]) != qsim::kPacketMagic) {
      ++pos;
      ++skipped;
      continue;
    }
    Pkt p{};
    p.offset = pos;
    p.skippedBefore = skipped;
    p.count = le16(&s[pos + 4]);
    p.sequence = s[pos + 6];
    p.format = s[pos + 7];
    p.timestamp = le32(&s[pos + 8]);
    p.status = s[pos + 12];
    p.source = s[pos + 13];
    p.crcOk = refCrcBitwise(&s[pos]) == le16(&s[pos + 14]);
    p.payload = &s[pos + 16];
    p.size = 16 + refPayloadLength(p.format, p.count);
    if (pos + p.size > s.size()) break;
    pkts.push_back(p);
    pos += p.size;
    skipped = 0;
  }
  EXPECT_EQ(pos, s.size()) << "stream ends inside a packet";
  return pkts;
}

// Unpacks like the live receiver: format bit 1 forced by packet kind.
inline std::vector<uint16_t> unpack(const Pkt& p) {
  const uint8_t format = p.count == 32 ? (p.format | 0x02) : (p.format & ~0x02);
  std::vector<uint16_t> out(p.count);
  if (!(format & 1)) {
    for (size_t i = 0; i < p.count; ++i) out[i] = le16(p.payload + 2 * i);
    return out;
  }
  const unsigned w = (format >> 4) + 1u;
  const uint32_t mask = (1u << w) - 1u;
  uint32_t acc = 0;
  unsigned n = 0;
  const uint8_t* word = p.payload;
  for (size_t i = 0; i < p.count; ++i) {
    if (n < w) {
      acc |= uint32_t{le16(word)} << n;
      word += 2;
      n += 16;
    }
    uint32_t v = acc & 0xFFFF & mask;
    if (!(format & 2) && (v & (1u << (w - 1)))) v |= 0xFFFFu & ~mask;
    out[i] = static_cast<uint16_t>(v);
    acc >>= w;
    n -= w;
  }
  return out;
}

inline int portOf(const Pkt& p) { return ((p.source >> 1) & 3) + 1; }

inline std::vector<uint8_t> generate(qsim::StreamGenerator& g, uint32_t ticks, uint32_t mask = 0xF) {
  std::vector<uint8_t> s;
  for (uint32_t t = 0; t < ticks; ++t) g.generateTick(mask, s);
  return s;
}

// The AP (or LFP) frames of one port in a stream, as the receiver unpacks
// them (signed values).
inline std::vector<std::vector<int16_t>> bandFrames(const std::vector<uint8_t>& stream, int port, bool lfp) {
  std::vector<std::vector<int16_t>> frames;
  for (const Pkt& p : parse(stream)) {
    if (p.count != qsim::kChannelCount || portOf(p) != port || ((p.status & qsim::kStatusLfp) != 0) != lfp) continue;
    const std::vector<uint16_t> v = unpack(p);
    frames.emplace_back(v.begin(), v.end());
  }
  return frames;
}

}  // namespace simtest
