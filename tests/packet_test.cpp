// Tests of the stream packet codec: header check and CRC, payload lengths, and sample
// unpacking on every path this CPU runs, checked against the reference bit accumulator and
// against an independent packer.
#include "stream/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace {

using Header = std::array<uint8_t, qp::kHeaderSize>;

constexpr Header kExampleHeader = {0xE1, 0xAB, 0x0B, 0xF0, 0x80, 0x01, 0x05, 0x91,
                                   0x45, 0x23, 0x01, 0x00, 0x00, 0x02, 0x3E, 0xC0};

// CRC of a header through the generic byte-serial CRC: words fed high byte first.
uint16_t header_crc_generic(const uint8_t* h) {
  std::array<uint8_t, 14> swapped{};
  for (size_t i = 0; i < swapped.size(); ++i) swapped[i] = h[i ^ 1u];
  return qp::crc16_ccitt_false(swapped);
}

// Every unpack path of this CPU except the reference, plus the dispatching entry point.
std::vector<qp::detail::UnpackPath> paths_under_test() {
  std::vector<qp::detail::UnpackPath> v;
  for (const auto& p : qp::detail::unpack_paths())
    if (p.fn != &qp::packet_unpack_reference) v.push_back(p);
  v.push_back({"packet_unpack", &qp::packet_unpack});
  return v;
}

// Independent packer: samples LSB first into 16-bit little-endian words, no gaps.
std::vector<uint8_t> pack_samples(const std::vector<uint16_t>& samples, unsigned width) {
  std::vector<uint8_t> out(2 * ((samples.size() * width + 15) / 16), 0);
  size_t bit = 0;
  for (uint16_t s : samples) {
    for (unsigned b = 0; b < width; ++b, ++bit) {
      if ((s >> b) & 1u) {
        const size_t word = bit / 16, in_word = bit % 16;
        out[2 * word + in_word / 8] |= static_cast<uint8_t>(1u << (in_word % 8));
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Header

TEST(PacketHeader, WorkedExample_PassesCheckAndDecodesFields) {
  const uint8_t* h = kExampleHeader.data();
  EXPECT_EQ(qp::packet_checkheader(h), qp::kHdrOk);
  EXPECT_EQ(qp::packet_headercrc(h), 0xC03E);
  EXPECT_EQ(qp::detail::packet_headercrc_bytewise(h), 0xC03E);
  EXPECT_EQ(qp::packet_magic(h), qp::kPacketMagic);
  EXPECT_EQ(qp::packet_count(h), 384);
  EXPECT_EQ(qp::packet_sequence(h), 5);
  EXPECT_EQ(qp::packet_format(h), 0x91);
  EXPECT_EQ(qp::packet_timestamp(h), 0x00012345u);
  EXPECT_EQ(qp::packet_status(h), 0);
  EXPECT_EQ(qp::packet_source(h), 2);
  EXPECT_EQ(qp::packet_crcfield(h), 0xC03E);
}

TEST(PacketHeader, AnyChangedByte_GivesMagicErrorForBytes0To3ElseCrcError) {
  for (size_t byte = 0; byte < qp::kHeaderSize; ++byte) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      Header h = kExampleHeader;
      h[byte] ^= flip;
      SCOPED_TRACE(testing::Message() << "byte " << byte << " xor " << int{flip});
      EXPECT_EQ(qp::packet_checkheader(h.data()), byte < 4 ? qp::kHdrErrMagic : qp::kHdrErrCrc);
    }
  }
}

TEST(PacketHeader, UnalignedHeader_PassesAndDecodes) {
  std::array<uint8_t, qp::kHeaderSize + 3> buf{};
  for (size_t off = 1; off < 4; ++off) {
    std::copy(kExampleHeader.begin(), kExampleHeader.end(), buf.begin() + static_cast<long>(off));
    EXPECT_EQ(qp::packet_checkheader(buf.data() + off), qp::kHdrOk) << "offset " << off;
    EXPECT_EQ(qp::packet_timestamp(buf.data() + off), 0x00012345u);
  }
}

TEST(Crc16CcittFalse, CheckString_Gives29B1) {
  constexpr std::string_view text = "123456789";
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  EXPECT_EQ(qp::crc16_ccitt_false({p, text.size()}), 0x29B1);
  EXPECT_EQ(qp::crc16_ccitt_false({}), 0xFFFF);
}

TEST(PacketHeader, RandomHeaders_SlicedCrcMatchesByteSerialCrc) {
  std::mt19937 rng(1234);
  for (int n = 0; n < 2000; ++n) {
    Header h{};
    for (auto& b : h) b = static_cast<uint8_t>(rng());
    const uint16_t expected = header_crc_generic(h.data());
    ASSERT_EQ(qp::packet_headercrc(h.data()), expected);
    ASSERT_EQ(qp::detail::packet_headercrc_bytewise(h.data()), expected);
    // With magic and CRC filled in the header passes.
    qp::store_le32(h.data(), qp::kPacketMagic);
    qp::store_le16(h.data() + qp::kHdrOffCrc, header_crc_generic(h.data()));
    ASSERT_EQ(qp::packet_checkheader(h.data()), qp::kHdrOk);
  }
}

// ---------------------------------------------------------------------------------------------
// Lengths

TEST(PacketLength, KnownKindsAndRemainderRule) {
  struct Case {
    uint16_t count;
    uint8_t format;
    uint32_t payload;
    size_t read;  // bytes the unpack reads
  };
  const Case cases[] = {
      {384, 0x91, 480, 480},                         // AP/LFP packet, occupies 496 bytes
      {32, 0x91, 40, 40},                            // ADC packet, occupies 56 bytes
      {32, 0x93, 40, 40},    {384, 0x00, 768, 768},  // unpacked, occupies 784 bytes
      {384, 0x90, 768, 768},                         // width bits ignored when not packed
      {32, 0x81, 44, 36},                            // 9-bit: L = 36, not a multiple of 8 -> 44
      {3, 0x00, 14, 6},                              // unpacked 6 bytes -> 14
      {57, 0x81, 64, 66},                            // 513 bits: L = 64 but the last word reaches byte 66
      {0, 0x91, 0, 0},       {65535, 0xF1, 131072 + 8 - 2, 131070},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " format " << int{c.format});
    EXPECT_EQ(qp::packet_payloadlength(c.count, c.format), c.payload);
    EXPECT_EQ(qp::packet_unpack_readlength(c.format, c.count), c.read);
  }
  EXPECT_EQ(qp::kHeaderSize + qp::packet_payloadlength(384, 0x91), 496u);
  EXPECT_EQ(qp::kHeaderSize + qp::packet_payloadlength(32, 0x91), 56u);
  EXPECT_EQ(qp::kHeaderSize + qp::packet_payloadlength(384, 0x00), 784u);
}

// ---------------------------------------------------------------------------------------------
// Unpack

TEST(PacketUnpack, FourTenBitSamples_SignedAndUnsigned_OnEveryPath) {
  const std::array<uint8_t, 6> payload = {0xFF, 0x07, 0xF0, 0x1F, 0x80, 0x00};  // 0x07FF 0x1FF0 0x0080
  struct Case {
    uint8_t format;
    std::array<uint16_t, 4> expected;
  };
  const Case cases[] = {
      {0x91, {0xFFFF, 1, 511, static_cast<uint16_t>(-512)}},
      {0x93, {1023, 1, 511, 512}},
  };
  auto paths = paths_under_test();
  paths.push_back({"reference", &qp::packet_unpack_reference});
  for (const auto& path : paths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << path.name << " format " << int{c.format});
      std::array<uint16_t, 5> dst{0, 0, 0, 0, 0xBEEF};
      EXPECT_EQ(path.fn(c.format, payload.data(), dst.data(), 4), 4u);
      EXPECT_EQ((std::array<uint16_t, 4>{dst[0], dst[1], dst[2], dst[3]}), c.expected);
      EXPECT_EQ(dst[4], 0xBEEF);
    }
  }
}

TEST(PacketUnpack, NotPacked_CopiesWordsUnchanged) {
  const std::array<uint8_t, 8> payload = {0xFF, 0xFF, 0x34, 0x12, 0x00, 0x80, 0x01, 0x00};
  const std::array<uint16_t, 4> expected = {0xFFFF, 0x1234, 0x8000, 0x0001};
  auto paths = paths_under_test();
  paths.push_back({"reference", &qp::packet_unpack_reference});
  for (const auto& path : paths) {
    for (uint8_t format : {uint8_t{0x00}, uint8_t{0x02}, uint8_t{0x90}, uint8_t{0xF2}}) {
      SCOPED_TRACE(testing::Message() << path.name << " format " << int{format});
      std::array<uint16_t, 4> dst{};
      EXPECT_EQ(path.fn(format, payload.data(), dst.data(), 4), 4u);
      EXPECT_EQ(dst, expected);
    }
  }
}

// Random samples of each width packed by an independent packer come back unchanged (unsigned) or
// sign-extended from their top bit (signed).
TEST(PacketUnpack, PackedRoundTrip_RecoversSamplesForEveryWidth) {
  std::mt19937 rng(99);
  auto paths = paths_under_test();
  paths.push_back({"reference", &qp::packet_unpack_reference});
  for (unsigned width = 1; width <= 16; ++width) {
    for (size_t count : {size_t{37}, size_t{384}}) {
      std::vector<uint16_t> samples(count);
      const uint32_t mask = (1u << width) - 1u;
      for (auto& s : samples) s = static_cast<uint16_t>(rng() & mask);
      const std::vector<uint8_t> payload = pack_samples(samples, width);
      for (bool is_unsigned : {false, true}) {
        const auto format = static_cast<uint8_t>(((width - 1) << 4) | 1u | (is_unsigned ? 2u : 0u));
        std::vector<uint16_t> expected(samples);
        if (!is_unsigned)
          for (auto& s : expected)
            if ((s >> (width - 1)) & 1u) s = static_cast<uint16_t>(s | ~mask);
        for (const auto& path : paths) {
          SCOPED_TRACE(testing::Message() << path.name << " format " << int{format} << " count " << count);
          std::vector<uint16_t> dst(count);
          path.fn(format, payload.data(), dst.data(), count);
          ASSERT_EQ(dst, expected);
        }
      }
    }
  }
}

// The fast paths against the reference for every format byte, with the payload unaligned and
// ending exactly at the end of its heap block (AddressSanitizer flags any read past the bytes the
// reference reads), and a guard after dst[count - 1].
TEST(PacketUnpack, EveryFormatAndCount_FastPathsEqualReferenceWithinReadLimit) {
  const size_t counts[] = {0,  1,  2,  3,  5,  7,  8,  9,  15,  16,  17,  23,  31,
                           32, 33, 47, 48, 49, 63, 64, 65, 100, 383, 384, 385, 1000};
  constexpr size_t kGuard = 16;
  constexpr uint16_t kGuardValue = 0xA5C3;
  std::mt19937 rng(7);
  const auto paths = paths_under_test();
  for (unsigned format = 0; format < 256; ++format) {
    const auto fmt = static_cast<uint8_t>(format);
    for (size_t count : counts) {
      const size_t limit = qp::packet_unpack_readlength(fmt, count);
      for (size_t offset : {size_t{0}, size_t{1}, size_t{3}}) {
        std::vector<uint8_t> block(offset + limit);
        for (auto& b : block) b = static_cast<uint8_t>(rng());
        const uint8_t* payload = block.data() + offset;

        std::vector<uint16_t> expected(count + kGuard, kGuardValue);
        ASSERT_EQ(qp::packet_unpack_reference(fmt, payload, expected.data(), count), count);
        for (const auto& path : paths) {
          SCOPED_TRACE(testing::Message() << path.name << " format 0x" << std::hex << format << std::dec << " count "
                                          << count << " offset " << offset);
          std::vector<uint16_t> dst(count + kGuard, kGuardValue);
          ASSERT_EQ(path.fn(fmt, payload, dst.data(), count), count);
          ASSERT_EQ(dst, expected);  // includes the untouched guard
        }
      }
    }
  }
}

// A full-size count on every path: the vector loops run long, and the tail starts on an odd byte
// for odd widths.
TEST(PacketUnpack, MaximumCount_FastPathsEqualReference) {
  std::mt19937 rng(3);
  const auto paths = paths_under_test();
  constexpr size_t count = 65535;
  for (uint8_t fmt :
       {uint8_t{0x11}, uint8_t{0x81}, uint8_t{0x91}, uint8_t{0x93}, uint8_t{0xA1}, uint8_t{0xE3}, uint8_t{0xF1}}) {
    std::vector<uint8_t> block(qp::packet_unpack_readlength(fmt, count) + 1);
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    std::vector<uint16_t> expected(count);
    qp::packet_unpack_reference(fmt, block.data() + 1, expected.data(), count);
    for (const auto& path : paths) {
      SCOPED_TRACE(testing::Message() << path.name << " format " << int{fmt});
      std::vector<uint16_t> dst(count);
      path.fn(fmt, block.data() + 1, dst.data(), count);
      ASSERT_EQ(dst, expected);
    }
  }
}

}  // namespace
