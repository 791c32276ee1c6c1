// Tests of the simulated rig's packet stream generator. The stream is read
// back with the reference reader of sim_stream_reader.h.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string_view>

#include "packet_gen.h"
#include "sim_stream_reader.h"

namespace {

using qsim::Content;
using qsim::StreamFault;
using qsim::StreamGenerator;

using simtest::generate;
using simtest::le16;
using simtest::le32;
using simtest::parse;
using simtest::Pkt;
using simtest::portOf;
using simtest::refCrcBitwise;
using simtest::refPayloadLength;
using simtest::unpack;

// ---- header and payload helpers ----------------------------------------

TEST(SimPacketHeader, WorkedExample_MatchesBytesAndCrc) {
  const auto h = qsim::makeHeader(
      {.count = 384, .sequence = 5, .format = 0x91, .timestamp = 0x00012345, .status = 0, .source = 2});
  // Multi-byte fields are little-endian: after the four fixed bytes, count 384 = 0x0180 is stored
  // as 80 01, then come sequence and format, and the timestamp is stored as 45 23 01 00. Status
  // and source follow, and the CRC 0xC03E ends the header as 3E C0.
  const std::array<uint8_t, 16> expected{0xE1, 0xAB, 0x0B, 0xF0, 0x80, 0x01, 0x05, 0x91,
                                         0x45, 0x23, 0x01, 0x00, 0x00, 0x02, 0x3E, 0xC0};
  EXPECT_EQ(h, expected);
  EXPECT_EQ(refCrcBitwise(h.data()), 0xC03E);

  constexpr std::string_view check = "123456789";
  // 0x29B1 is the well-known check value of CRC-16/CCITT-FALSE for this string, so the function is
  // also held to the standard and not just to the reference reader.
  EXPECT_EQ(qsim::crc16CcittFalse(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())), 0x29B1);
}

TEST(SimPacketHeader, PayloadLength_FollowsPackingAndPlusEightRule) {
  struct Case {
    uint8_t format;
    uint32_t count;
    uint32_t length;
  };
  // With an odd format the sample width is the high nibble plus one: 0x91 packs 10 bits, so 384
  // samples take 480 bytes. Even formats spend two bytes per sample. In the cases where the packed
  // size is no multiple of 8, eight bytes are added: 32 samples of 9 bits take 36 + 8 = 44, and 4
  // samples of 10 bits take 5 + 8 = 13.
  for (const Case& c : {Case{0x91, 384, 480}, Case{0x91, 32, 40}, Case{0x00, 384, 768}, Case{0x90, 32, 64},
                        Case{0x81, 32, 44}, Case{0xB1, 384, 576}, Case{0x91, 4, 13}}) {
    EXPECT_EQ(qsim::payloadLength(c.format, c.count), c.length) << std::hex << int{c.format} << " " << c.count;
  }
}

TEST(SimPacketHeader, PackSamples_TenBitExampleWords) {
  const std::array<uint16_t, 4> raw{0x3FF, 0x001, 0x1FF, 0x200};  // -1, 1, 511, -512
  // The 0xAA fill makes bytes that packSamples leaves untouched visible, so the loop below proves
  // that the padding is written as zeros.
  std::vector<uint8_t> dst(qsim::payloadLength(0x91, 4), 0xAA);
  qsim::packSamples(0x91, raw, dst);
  // Samples are packed from the lowest bit up. Sample 1 starts at bit 10, so the first word is
  // 0x3FF | 0x001 << 10 = 0x07FF. Sample 2 starts at bit 20, which is bit 4 of the second word:
  // 0x1FF << 4 = 0x1FF0. The top bit of sample 3 lands on bit 39, bit 7 of the third word.
  EXPECT_EQ(le16(&dst[0]), 0x07FF);
  EXPECT_EQ(le16(&dst[2]), 0x1FF0);
  EXPECT_EQ(le16(&dst[4]), 0x0080);
  for (size_t i = 6; i < dst.size(); ++i) EXPECT_EQ(dst[i], 0) << i;
}

// ---- stream structure ---------------------------------------------------

TEST(SimStreamGenerator, Stream_HeadersValidAndOrderedPerTick) {
  StreamGenerator g(3);
  g.setAdcInterval(5);
  const uint32_t mask = 0b1011;  // ports 1, 2 and 4
  const auto s = generate(g, 130, mask);
  const auto pkts = parse(s);

  size_t i = 0;
  for (uint32_t t = 0; t < 130; ++t) {
    struct Want {
      uint16_t count;
      uint8_t status;
    };
    // Within a tick the packet kind is the outer order and the port the inner one: AP for all
    // ports, then LFP every 12 ticks, then ADC at the set interval. Tick 0 therefore has 9 packets
    // here and tick 1 has 3.
    std::vector<Want> kinds{{384, 0}};
    if (t % 12 == 0) kinds.push_back({384, 0x02});
    if (t % 5 == 0) kinds.push_back({32, 0});
    for (const Want& k : kinds) {
      for (int port : {1, 2, 4}) {
        ASSERT_LT(i, pkts.size());
        const Pkt& p = pkts[i];
        EXPECT_TRUE(p.crcOk) << "packet " << i;
        EXPECT_EQ(p.skippedBefore, 0u);
        // One 8-bit counter numbers the packets of all ports and kinds together, so the sequence
        // is the stream index modulo 256.
        EXPECT_EQ(p.sequence, static_cast<uint8_t>(i)) << "packet " << i;
        EXPECT_EQ(p.timestamp, t);
        EXPECT_EQ(p.count, k.count);
        EXPECT_EQ(p.status, k.status);
        // Ports 1, 2 and 4 appear as sources 0, 2 and 6.
        EXPECT_EQ(p.source, (port - 1) * 2);
        EXPECT_EQ(p.format, 0x91);
        ++i;
      }
    }
  }
  // Nothing may follow the expected packets. The 130 ticks give 390 AP, 33 LFP and 78 ADC packets,
  // 501 in all, so the next sequence is 501 - 256 = 245.
  EXPECT_EQ(i, pkts.size());
  EXPECT_GT(pkts.size(), 256u) << "the sequence must have wrapped";
  EXPECT_EQ(g.packetsGenerated(), pkts.size());
  EXPECT_EQ(g.nextSequence(), static_cast<uint8_t>(pkts.size()));
  EXPECT_EQ(g.tick(), 130u);
}

TEST(SimStreamGenerator, Restart_TimestampsFromZeroSequenceContinues) {
  StreamGenerator g;
  generate(g, 7, 0b0001);
  // Seven ticks of one port make 7 AP packets and 1 LFP packet, so the sequence stands at 8 and
  // must not fall back to 0 on restart.
  const uint8_t seq = g.nextSequence();
  g.restart();
  EXPECT_EQ(g.tick(), 0u);
  const auto stream = generate(g, 2, 0b0001);
  const auto pkts = parse(stream);
  ASSERT_EQ(pkts.size(), 3u);  // AP and LFP of tick 0, AP of tick 1
  EXPECT_EQ(pkts[0].timestamp, 0u);
  EXPECT_EQ(pkts[0].sequence, seq);
  EXPECT_EQ(pkts[1].status, 0x02);
  EXPECT_EQ(pkts[2].timestamp, 1u);
}

// ---- pattern content ----------------------------------------------------

// Every sample of every packet, over more than one pattern period, equals the
// pattern function for its port, channel and tick.
TEST(SimStreamGenerator, PatternPayloads_UnpackToPatternValuesInEveryFormat) {
  for (uint8_t format : {uint8_t{0x91}, uint8_t{0x93}, uint8_t{0x00}, uint8_t{0xB1}, uint8_t{0x81}}) {
    SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << int{format});
    StreamGenerator g;
    g.setFormat(format);
    g.setAdcInterval(3);
    const auto s = generate(g, 1100);
    size_t checked = 0, wrong = 0;
    for (const Pkt& p : parse(s)) {
      ASSERT_TRUE(p.crcOk);
      ASSERT_EQ(p.format, format);
      const auto v = unpack(p);
      for (int c = 0; c < p.count; ++c) {
        uint16_t want;
        // The packet kind is told from its header: 32 samples mean ADC, status bit 0x02 means LFP,
        // and the rest is AP. AP and LFP patterns are signed and are cast to compare with the
        // 16-bit values from unpack.
        if (p.count == 32) {
          want = qsim::patternAdc(portOf(p), c, p.timestamp, format);
        } else if (p.status & 0x02) {
          want = static_cast<uint16_t>(qsim::patternLfp(portOf(p), c, p.timestamp, format));
        } else {
          want = static_cast<uint16_t>(qsim::patternAp(portOf(p), c, p.timestamp, format));
        }
        // The counter is touched only on a mismatch, so every error is counted while just the
        // first five per format are printed.
        if (v[c] != want && wrong++ < 5) {
          ADD_FAILURE() << "port " << portOf(p) << " tick " << p.timestamp << " count " << p.count << " status "
                        << int{p.status} << " channel " << c << ": " << v[c] << " != " << want;
        }
        ++checked;
      }
    }
    EXPECT_EQ(wrong, 0u);
    // The AP samples of four ports alone make 1100 * 4 * 384, so the strict comparison also
    // requires LFP or ADC samples to have been checked.
    EXPECT_GT(checked, 1100u * 4 * 384);
  }
}

TEST(SimStreamGenerator, PatternValues_FitTheSampleWidth) {
  for (uint8_t format : {uint8_t{0x91}, uint8_t{0x81}, uint8_t{0x31}}) {
    // The width is the high nibble plus one: 10, 9 and 4 bits for these formats. Signed samples of
    // 10 bits must lie in -512 to 511.
    const int w = (format >> 4) + 1;
    for (uint32_t t = 0; t < 2048; t += 5) {
      for (int c = 0; c < 384; c += 13) {
        // LFP is probed at t * 12 because LFP packets occur only on ticks that are multiples of
        // 12.
        const int ap = qsim::patternAp(2, c, t, format), lfp = qsim::patternLfp(2, c, t * 12, format);
        EXPECT_GE(ap, -(1 << (w - 1)));
        EXPECT_LT(ap, 1 << (w - 1));
        EXPECT_GE(lfp, -(1 << (w - 1)));
        EXPECT_LT(lfp, 1 << (w - 1));
      }
      // ADC samples are unsigned, so the whole width is available: up to 1023 at 10 bits.
      EXPECT_LT(qsim::patternAdc(3, 31, t, format), 1 << w);
    }
  }
}

// A sample put in the wrong place (port, channel, tick or band) must not look
// right: with the default 10-bit format the value at the wrong place differs.
TEST(SimStreamGenerator, PatternValues_DifferForWrongPortChannelTickOrBand) {
  // All ticks are multiples of 12, so both bands have a sample there. 1020 and 1032 lie on either
  // side of 1024, and the last one tests a large tick.
  for (uint32_t t : {0u, 12u, 1020u, 1032u, 77777u * 12}) {
    for (int port = 1; port <= 4; ++port) {
      std::array<bool, 1024> apSeen{}, lfpSeen{};
      for (int c = 0; c < 384; ++c) {
        // Without a format argument the default 10-bit pattern is used, which is why the tables
        // have 1024 entries.
        const int16_t ap = qsim::patternAp(port, c, t);
        const int16_t lfp = qsim::patternLfp(port, c, t);
        // Masking with 1023 turns a signed value into its 10-bit code, a valid index: -1 becomes
        // 1023 and -512 becomes 512.
        EXPECT_FALSE(apSeen[ap & 1023]) << "two AP channels share a value";
        EXPECT_FALSE(lfpSeen[lfp & 1023]) << "two LFP channels share a value";
        apSeen[ap & 1023] = lfpSeen[lfp & 1023] = true;
        EXPECT_NE(ap, lfp);
        EXPECT_NE(ap, qsim::patternAp(port, c, t + 1));
        // The neighbouring LFP sample is 12 ticks away, not one.
        EXPECT_NE(lfp, qsim::patternLfp(port, c, t + 12));
        for (int other = 1; other <= 4; ++other) {
          if (other == port) continue;
          EXPECT_NE(ap, qsim::patternAp(other, c, t));
          EXPECT_NE(lfp, qsim::patternLfp(other, c, t));
        }
      }
    }
  }
}

TEST(SimStreamGenerator, FormatChange_NextTickUsesNewPacking) {
  StreamGenerator g;
  std::vector<uint8_t> s;
  g.generateTick(0b0100, s);
  g.setFormat(0xB1);
  g.generateTick(0b0100, s);
  const auto pkts = parse(s);
  // Tick 0 gives AP and LFP and tick 1 only AP, so packet 2 is the first one in the new format.
  // Changing the format does not restart the ticks, hence tick 1 in the pattern below.
  ASSERT_EQ(pkts.size(), 3u);
  EXPECT_EQ(pkts[2].format, 0xB1);
  // A 16-byte header is followed by 384 samples of 12 bits, which is 576 bytes.
  EXPECT_EQ(pkts[2].size, 16u + 576u);
  const auto v = unpack(pkts[2]);
  for (int c : {0, 100, 383}) EXPECT_EQ(static_cast<int16_t>(v[c]), qsim::patternAp(3, c, 1, 0xB1));
}

TEST(SimStreamGenerator, AdcOverride_ReplacesAdcSamples) {
  StreamGenerator g(1, Content::Signal);
  g.setAdcInterval(1);
  std::array<uint16_t, 32> values{};
  // The two values are complementary 10-bit patterns, so each bit position changes between
  // neighbouring channels and a shifted sample shows up.
  for (int i = 0; i < 32; ++i) values[i] = i % 2 ? 0x2AA : 0x155;
  g.setAdcOverride(values);
  const auto stream = generate(g, 3, 0b0010);
  for (const Pkt& p : parse(stream)) {
    if (p.count != 32) continue;
    const auto v = unpack(p);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), values.begin()));
  }
  g.clearAdcOverride();
  const auto streamAfter = generate(g, 1, 0b0010);
  const auto after = parse(streamAfter);
  // ADC comes last within a tick, so with an interval of 1 the final packet is an ADC packet.
  ASSERT_EQ(after.back().count, 32);
  // Channel 0 held 0x155 under the override, so another value shows that generated samples are
  // back.
  EXPECT_NE(unpack(after.back())[0], 0x155);
}

// ---- faults -------------------------------------------------------------

class SimStreamFaults : public testing::Test {
 protected:
  // Six ticks of two ports give 14 packets: 0-3 are AP and LFP of tick 0, and 4-13 are AP pairs of
  // ticks 1 to 5. The packet indices in the fault tests count on this layout.
  static constexpr uint32_t kTicks = 6;
  // Must stay declared before cleanPkts_, which is parsed from it, because members are initialised
  // in declaration order.
  std::vector<uint8_t> clean_ = [] {
    StreamGenerator g(9);
    return generate(g, kTicks, 0b0011);
  }();
  std::vector<Pkt> cleanPkts_ = parse(clean_);

  std::vector<uint8_t> withFaults(std::initializer_list<StreamFault> faults, uint64_t* applied = nullptr) {
    // The seed, ticks and ports match those of clean_, so any difference between the streams comes
    // from the faults.
    StreamGenerator g(9);
    for (const auto& f : faults) g.addFault(f);
    auto s = generate(g, kTicks, 0b0011);
    if (applied) *applied = g.faultsApplied();
    return s;
  }
  // Positions where two equally long streams differ.
  static std::vector<size_t> diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<size_t> d;
    // Only the common length is compared, so callers check that the sizes agree first.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      if (a[i] != b[i]) d.push_back(i);
    return d;
  }
};

TEST_F(SimStreamFaults, CorruptByte_XorsOneByteAndAHeaderByteBreaksTheCrc) {
  // Offsets count from the start of the packet, header included. Offset 100 hits the payload,
  // which the CRC does not cover, while offset 9 is a timestamp byte and breaks the check of
  // packet 5. Offset 5000 lies beyond the 496 bytes of packet 6.
  uint64_t applied = 0;
  const auto s = withFaults({{.kind = StreamFault::Kind::CorruptByte, .packetIndex = 3, .offset = 100, .value = 0x5A},
                             {.kind = StreamFault::Kind::CorruptByte, .packetIndex = 5, .offset = 9, .value = 0x01},
                             {.kind = StreamFault::Kind::CorruptByte, .packetIndex = 6, .offset = 5000}},
                            &applied);
  ASSERT_EQ(s.size(), clean_.size());
  const auto d = diff(clean_, s);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], cleanPkts_[3].offset + 100);
  EXPECT_EQ(s[d[0]] ^ clean_[d[0]], 0x5A);
  EXPECT_EQ(d[1], cleanPkts_[5].offset + 9);
  EXPECT_EQ(applied, 2u) << "an offset beyond the packet changes nothing";
  const auto pkts = parse(s);
  for (size_t i = 0; i < pkts.size(); ++i) EXPECT_EQ(pkts[i].crcOk, i != 5) << i;
}

TEST_F(SimStreamFaults, BadCrc_OnlyThatPacketFailsTheCheck) {
  const auto s = withFaults({{.kind = StreamFault::Kind::BadCrc, .packetIndex = 2}});
  ASSERT_EQ(s.size(), clean_.size());
  for (size_t pos : diff(clean_, s)) {
    // The CRC occupies bytes 14 and 15 of the header, and nothing else may change.
    EXPECT_GE(pos, cleanPkts_[2].offset + 14);
    EXPECT_LT(pos, cleanPkts_[2].offset + 16);
  }
  const auto pkts = parse(s);
  for (size_t i = 0; i < pkts.size(); ++i) EXPECT_EQ(pkts[i].crcOk, i != 2) << i;
}

TEST_F(SimStreamFaults, InsertGarbage_AddsBytesWithoutMagicBeforeThePacket) {
  const auto s = withFaults({{.kind = StreamFault::Kind::InsertGarbage, .packetIndex = 4, .length = 300},
                             {.kind = StreamFault::Kind::InsertGarbage, .packetIndex = 0, .length = 3}});
  ASSERT_EQ(s.size(), clean_.size() + 303);
  // The 3 bytes put before packet 0 push packet 4 back by 3, so its own garbage starts there.
  // Clean bytes before it are shifted by 3, those from packet 4 on by 303.
  const size_t at = cleanPkts_[4].offset + 3;
  EXPECT_TRUE(std::equal(clean_.begin(), clean_.begin() + static_cast<long>(at - 3), s.begin() + 3));
  EXPECT_TRUE(
      std::equal(clean_.begin() + static_cast<long>(at - 3), clean_.end(), s.begin() + static_cast<long>(at + 300)));
  // 0xE1 is the first byte of a header, so garbage without it can never look like the start of a
  // packet.
  EXPECT_EQ(std::count(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + 300), 0xE1), 0);
  EXPECT_NE(std::count(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + 300), 0x00), 300)
      << "garbage is not all zeros";

  const auto pkts = parse(s);
  ASSERT_EQ(pkts.size(), cleanPkts_.size()) << "a receiver finds every packet again";
  EXPECT_EQ(pkts[0].skippedBefore, 3u);
  EXPECT_EQ(pkts[4].skippedBefore, 300u);
  for (const Pkt& p : pkts) EXPECT_TRUE(p.crcOk);
}

TEST_F(SimStreamFaults, DropPacket_LeavesASequenceGap) {
  uint64_t applied = 0;
  const auto s = withFaults({{.kind = StreamFault::Kind::DropPacket, .packetIndex = 5}}, &applied);
  EXPECT_EQ(applied, 1u);
  EXPECT_EQ(s.size(), clean_.size() - cleanPkts_[5].size);
  const auto pkts = parse(s);
  ASSERT_EQ(pkts.size(), cleanPkts_.size() - 1);
  EXPECT_EQ(pkts[4].sequence, 4);
  EXPECT_EQ(pkts[5].sequence, 6) << "the dropped packet used up sequence 5";
  // From the gap on, packet i of the faulty stream is packet i + 1 of the clean one.
  EXPECT_EQ(pkts[5].timestamp, cleanPkts_[6].timestamp);
}

TEST_F(SimStreamFaults, FaultForPastPacket_IsIgnoredAndClearRemovesPending) {
  StreamGenerator g(9);
  std::vector<uint8_t> s;
  g.generateTick(0b0011, s);  // packets 0-3
  g.addFault({.kind = StreamFault::Kind::DropPacket, .packetIndex = 1});
  g.addFault({.kind = StreamFault::Kind::DropPacket, .packetIndex = 6});
  g.clearFaults();
  // Tick 0 was generated above, so counting from 1 completes the same six ticks that clean_ holds.
  for (uint32_t t = 1; t < kTicks; ++t) g.generateTick(0b0011, s);
  EXPECT_EQ(s, clean_);
  EXPECT_EQ(g.faultsApplied(), 0u);
}

// ---- signal content -----------------------------------------------------

TEST(SimStreamGenerator, Signal_DeterministicPerSeedAndDiffersBetweenSeeds) {
  StreamGenerator a(42, Content::Signal), b(42, Content::Signal), c(43, Content::Signal);
  for (auto* g : {&a, &b, &c}) g->setAdcInterval(4);
  const auto sa = generate(a, 50), sb = generate(b, 50), sc = generate(c, 50);
  EXPECT_EQ(sa, sb);
  ASSERT_EQ(sa.size(), sc.size());
  EXPECT_NE(sa, sc);
  // Headers agree between seeds; only the samples differ.
  const auto pa = parse(sa), pc = parse(sc);
  ASSERT_EQ(pa.size(), pc.size());
  size_t samePayloads = 0;
  for (size_t i = 0; i < pa.size(); ++i) {
    EXPECT_TRUE(pa[i].crcOk);
    // The first 16 bytes are the whole header, CRC included.
    EXPECT_EQ(std::memcmp(&sa[pa[i].offset], &sc[pc[i].offset], 16), 0);
    // Adds 1 for each pair of equal payloads. The total must stay 0, so the seed has to affect AP,
    // LFP and ADC packets alike.
    samePayloads += std::memcmp(pa[i].payload, pc[i].payload, pa[i].size - 16) == 0;
  }
  EXPECT_EQ(samePayloads, 0u);
}

// Levels a demonstration relies on: AP noise near the configured rms on a
// quiet channel, ports not copies of each other, and the LFP rhythm at 8 Hz.
TEST(SimStreamGenerator, Signal_NoiseLevelAndLfpRhythm) {
  StreamGenerator g(5, Content::Signal);
  qsim::SignalLevels lv;
  // Spikes would raise the rms of channel 200 above the configured noise level.
  lv.spikingChannels = 0;
  g.setSignalLevels(lv);
  const auto stream = generate(g, 30000, 0b0011);  // one second, ports 1 and 2

  std::vector<double> ap1, ap2, lfp;
  for (const Pkt& p : parse(stream)) {
    const auto v = unpack(p);
    const int port = portOf(p);
    // No ADC interval is set here, so a packet without the LFP bit is AP. An ADC packet has 32
    // samples and no channel 200 to read.
    if (p.status & 0x02) {
      if (port == 1) lfp.push_back(static_cast<int16_t>(v[0]));
    } else {
      (port == 1 ? ap1 : ap2).push_back(static_cast<int16_t>(v[200]));
    }
  }
  ASSERT_EQ(ap1.size(), 30000u);
  // One LFP sample per 12 ticks: 30000 / 12 = 2500 for the second, which is the sample rate used
  // in the power calculation below.
  ASSERT_EQ(lfp.size(), 2500u);

  auto rms = [](const std::vector<double>& x) {
    double m = 0, q = 0;
    for (double v : x) m += v;
    // The mean is removed first, so a constant offset does not count as noise.
    m /= static_cast<double>(x.size());
    for (double v : x) q += (v - m) * (v - m);
    return std::sqrt(q / static_cast<double>(x.size()));
  };
  EXPECT_NEAR(rms(ap1), lv.apNoiseRms, 1.0);
  EXPECT_NE(ap1, ap2);

  // Power of the LFP of channel 0 at 8 Hz against neighbouring frequencies.
  auto power = [&](double hz) {
    double re = 0, im = 0;
    for (size_t n = 0; n < lfp.size(); ++n) {
      // Correlates the signal with a cosine and a sine of the given frequency; summing both
      // squares makes the result independent of the rhythm's phase.
      const double a = 2 * std::numbers::pi * hz * static_cast<double>(n) / 2500.0;
      re += lfp[n] * std::cos(a);
      im += lfp[n] * std::sin(a);
    }
    return re * re + im * im;
  };
  const double p8 = power(8);
  // The samples span exactly one second, so each whole frequency fits a whole number of cycles and
  // a pure 8 Hz tone adds nothing to the others. Power is squared amplitude, so a factor of 20
  // means about 4.5 times the amplitude.
  for (double hz : {4.0, 6.0, 12.0, 16.0, 40.0}) EXPECT_GT(p8, 20 * power(hz)) << hz;
}

}  // namespace
