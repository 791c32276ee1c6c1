// Channel statistics of a probe's bands: the running values against a direct
// computation, start, stop, reset and target count, and the reads.
#include <cmath>
#include <functional>
#include <random>

#include "frame/settings.h"
#include "stream_support.h"
#include "test_support.h"

namespace {

using qptest::makePacketWith;

// Bits of the band mask that start, stop and reset take. They combine with |, so kLfp | kAdc is 5,
// and the literal 7 used further down addresses all three bands.
constexpr uint32_t kLfp = 1, kAp = 2, kAdc = 4;

// Direct two-pass statistics of one channel's samples.
struct Direct {
  double min, max, mean, stdev;
};
// x must hold at least one sample, because x[0] seeds both min and max. The deviation is the
// sample form, divided by n - 1: for 1, 2, 3 the mean is 2, the squared distances sum to 2, and
// the result is sqrt(2 / 2) = 1. A single sample yields 0 instead of dividing by zero.
Direct direct(const std::vector<double>& x) {
  Direct d{x[0], x[0], 0, 0};
  for (double v : x) {
    d.min = std::min(d.min, v);
    d.max = std::max(d.max, v);
    d.mean += v;
  }
  d.mean /= static_cast<double>(x.size());
  double ss = 0;
  // This needs a second pass, since the distances are taken from the finished mean.
  for (double v : x) ss += (v - d.mean) * (v - d.mean);
  d.stdev = x.size() > 1 ? std::sqrt(ss / static_cast<double>(x.size() - 1)) : 0.0;
  return d;
}

// 10-bit raw fields of the signed values.
std::vector<uint16_t> raw10(const std::vector<int>& values) {
  std::vector<uint16_t> raw(values.size());
  // The mask keeps the low ten bits of the two's complement value: -1 becomes 0x3FF and -512
  // becomes 0x200, while ADC values 0 to 1023 pass unchanged. A signed band's values must stay
  // within -512 to 511, or they would read back as other numbers.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint16_t>(values[i] & 0x3FF);
  return raw;
}

class Statistics : public testing::Test {
 protected:
  // No band is started here, so a test that wants counts calls Start itself. A failed assertion
  // keeps the test body from running, so the tests can use record and probe without checking them.
  void SetUp() override {
    record = qptest::openSmallSlot(2);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(qp::pcie_createprobe(*record, 1, probe), SUCCESS);
  }
  void TearDown() override { qp::pcie_close(2); }

  // One packet of port 1 with these signed sample values (384: AP, or LFP
  // with lfp set; 32: ADC, values taken unsigned).
  void feed(const std::vector<int>& values, bool lfp = false) {
    // The number of values sets the packet's sample count, and status 2 marks LFP. The timestamp
    // advances by one per packet whatever the band, so interleaved bands share one sequence.
    const auto p =
        makePacketWith({.timestamp = timestamp++, .status = static_cast<uint8_t>(lfp ? 2 : 0)}, raw10(values));
    // The tests read statistics right after feed returns, without waiting, so they depend on the
    // packet having been processed by then.
    qptest::ReceptionRig::feedTo(*record, p.bytes);
  }
  std::vector<int> randomValues(size_t n, int lo, int hi) {
    std::vector<int> v(n);
    // Both bounds are inclusive, so -512 to 511 covers the whole signed 10-bit range.
    for (auto& x : v) x = std::uniform_int_distribution<int>(lo, hi)(rng);
    return v;
  }
  std::vector<ChannelStatistics> readAp(int32_t first = 0, int32_t number = 384) {
    // number must not be negative here, because the cast would turn it into a huge size. Tests of
    // negative counts call the read functions directly.
    std::vector<ChannelStatistics> out(static_cast<size_t>(number));
    EXPECT_EQ(probeChannelStatistics_ReadAP(2, 1, out.data(), first, number), SUCCESS);
    return out;
  }

  qp::SlotRecord* record = nullptr;
  qp::ProbeRecord* probe = nullptr;
  uint32_t timestamp = 0;
  // The seed is fixed and each test gets a new fixture object, so a test sees the same values on
  // every run, whichever tests ran before it.
  std::mt19937 rng{7};
};

// Minimum and maximum are whole sample values and must match exactly. Mean and deviation get a
// small tolerance, because a running update rounds differently from the two-pass computation.
void expectMatches(const ChannelStatistics& s, const Direct& d, uint32_t channel, uint32_t count) {
  EXPECT_EQ(s.channel, channel);
  EXPECT_EQ(s.count, count);
  EXPECT_EQ(s.min, d.min) << "channel " << channel;
  EXPECT_EQ(s.max, d.max) << "channel " << channel;
  EXPECT_NEAR(s.mean, d.mean, 1e-9) << "channel " << channel;
  EXPECT_NEAR(s.stdev, d.stdev, 1e-9) << "channel " << channel;
}

TEST_F(Statistics, ApPackets_MatchADirectComputationOnEveryChannel) {
  ASSERT_EQ(probeChannelStatistics_Start(2, 1, kAp, 0), SUCCESS);
  std::vector<std::vector<int>> packets;
  for (int i = 0; i < 3; ++i) {
    packets.push_back(randomValues(384, -512, 511));
    // Set before feeding, so the kept copy and the packet agree.
    packets.back()[5] = i + 1;  // channel 5 carries 1, 2, 3
    feed(packets.back());
  }
  const auto stats = readAp();
  EXPECT_EQ(stats[5].count, 3u);
  EXPECT_EQ(stats[5].min, 1.0);
  EXPECT_EQ(stats[5].max, 3.0);
  EXPECT_DOUBLE_EQ(stats[5].mean, 2.0);
  EXPECT_DOUBLE_EQ(stats[5].stdev, 1.0);
  for (uint32_t c = 0; c < 384; ++c) {
    std::vector<double> x;
    for (const auto& p : packets) x.push_back(p[c]);
    expectMatches(stats[c], direct(x), c, 3);
  }
  // LFP and ADC were not started.
  ChannelStatistics lfp{};
  EXPECT_EQ(probeChannelStatistics_ReadLFP(2, 1, &lfp, 5, 1), SUCCESS);
  EXPECT_EQ(lfp.count, 0u);
  EXPECT_EQ(lfp.mean, 0.0);
}

TEST_F(Statistics, ManyPackets_StayCloseToTheDirectComputation) {
  ASSERT_EQ(probeChannelStatistics_Start(2, 1, kLfp | kAdc, 0), SUCCESS);
  std::vector<std::vector<int>> lfp, adc;
  // The two bands alternate, so each must keep its own count: 200 apiece, not 400.
  for (int i = 0; i < 200; ++i) {
    lfp.push_back(randomValues(384, -512, 511));
    feed(lfp.back(), true);
    adc.push_back(randomValues(32, 0, 1023));
    feed(adc.back());
  }
  std::vector<ChannelStatistics> l(384), a(32);
  EXPECT_EQ(probeChannelStatistics_ReadLFP(2, 1, l.data(), 0, 384), SUCCESS);
  EXPECT_EQ(probeChannelStatistics_ReadADC(2, 1, a.data(), 0, 32), SUCCESS);
  for (uint32_t c = 0; c < 384; ++c) {
    std::vector<double> x;
    for (const auto& p : lfp) x.push_back(p[c]);
    expectMatches(l[c], direct(x), c, 200);
  }
  for (uint32_t c = 0; c < 32; ++c) {
    std::vector<double> x;
    for (const auto& p : adc) x.push_back(p[c]);
    expectMatches(a[c], direct(x), c, 200);
  }
}

TEST_F(Statistics, OnePacket_StdevZeroAndMinMaxMeanEqualTheSample) {
  ASSERT_EQ(probeChannelStatistics_Start(2, 1, kAp, 0), SUCCESS);
  const auto values = randomValues(384, -512, 511);
  feed(values);
  const auto stats = readAp();
  for (uint32_t c = 0; c < 384; ++c) {
    EXPECT_EQ(stats[c].count, 1u);
    EXPECT_EQ(stats[c].stdev, 0.0);
    EXPECT_EQ(stats[c].min, values[c]);
    EXPECT_EQ(stats[c].max, values[c]);
    EXPECT_EQ(stats[c].mean, values[c]);
  }
}

TEST_F(Statistics, TargetCount_StopsTheBandAtTheFirstPacketBeyondIt) {
  ASSERT_EQ(probeChannelStatistics_Start(2, 1, kAp, 2), SUCCESS);
  feed(std::vector<int>(384, 10));
  feed(std::vector<int>(384, 20));
  feed(std::vector<int>(384, 300));  // switches the band off, not counted
  // The flag must already be off after the third packet, before the fourth arrives.
  EXPECT_EQ(probe->ap.statsEnabled.load(), 0);
  feed(std::vector<int>(384, 400));
  const auto stats = readAp();
  EXPECT_EQ(stats[0].count, 2u);
  EXPECT_EQ(stats[100].max, 20.0);
  // (10 + 20) / 2 = 15. Had the 300 been counted, the mean would be 110 and the maximum 300.
  EXPECT_DOUBLE_EQ(stats[100].mean, 15.0);
}

TEST_F(Statistics, StopKeepsTheValuesAndLaterPacketsChangeNothing) {
  ASSERT_EQ(probeChannelStatistics_Start(2, 1, kAp, 0), SUCCESS);
  for (int i = 0; i < 5; ++i) feed(randomValues(384, -512, 511));
  const auto before = readAp();
  // Makes sure there is something to preserve; otherwise the comparison below could pass on empty
  // statistics.
  EXPECT_EQ(before[0].count, 5u);
  ASSERT_EQ(probeChannelStatistics_Stop(2, 1, kAp), SUCCESS);
  feed(randomValues(384, -512, 511));
  const auto after = readAp();
  EXPECT_EQ(0, std::memcmp(before.data(), after.data(), before.size() * sizeof(ChannelStatistics)));
}

TEST_F(Statistics, ResetWhileRunning_RestartsFromTheNextPacket) {
  ASSERT_EQ(probeChannelStatistics_Start(2, 1, kAp, 0), SUCCESS);
  feed(std::vector<int>(384, -100));
  feed(std::vector<int>(384, 100));
  ASSERT_EQ(probeChannelStatistics_Reset(2, 1, kAp), SUCCESS);
  auto stats = readAp(0, 1);
  EXPECT_EQ(stats[0].count, 0u);
  EXPECT_EQ(stats[0].mean, 0.0);
  EXPECT_EQ(stats[0].stdev, 0.0);
  // 7 lies between the earlier -100 and 100, so a minimum or maximum surviving the reset would
  // show below. No new Start is made: the band has to be still running.
  feed(std::vector<int>(384, 7));
  stats = readAp(0, 1);
  EXPECT_EQ(stats[0].count, 1u);
  EXPECT_EQ(stats[0].min, 7.0);
  EXPECT_EQ(stats[0].max, 7.0);
  EXPECT_EQ(stats[0].mean, 7.0);
  feed(std::vector<int>(384, 9));
  stats = readAp(0, 1);
  EXPECT_EQ(stats[0].count, 2u);
  EXPECT_EQ(stats[0].max, 9.0);
  // For 7 and 9 the mean is 8 and the squared distances sum to 2; divided by n - 1 = 1 this leaves
  // sqrt(2).
  EXPECT_DOUBLE_EQ(stats[0].stdev, std::sqrt(2.0));
}

TEST_F(Statistics, ResetOfAStoppedBand_LeavesItStopped) {
  feed(std::vector<int>(384, 3));
  ASSERT_EQ(probeChannelStatistics_Reset(2, 1, kAp), SUCCESS);
  feed(std::vector<int>(384, 3));
  EXPECT_EQ(readAp(0, 1)[0].count, 0u);
}

TEST_F(Statistics, MaskSelectsTheBands) {
  ASSERT_EQ(probeChannelStatistics_Start(2, 1, kLfp | kAdc, 0), SUCCESS);  // mask 5
  EXPECT_EQ(probe->lfp.statsEnabled.load(), 1);
  EXPECT_EQ(probe->ap.statsEnabled.load(), 0);
  EXPECT_EQ(probe->adc.statsEnabled.load(), 1);
  // Each band gets its own value (AP 1, LFP 2, ADC 3), so a packet counted in the wrong band would
  // show in the mean.
  feed(std::vector<int>(384, 1));
  feed(std::vector<int>(384, 2), true);
  feed(std::vector<int>(32, 3));
  ChannelStatistics s{};
  EXPECT_EQ(probeChannelStatistics_ReadAP(2, 1, &s, 0, 1), SUCCESS);
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(probeChannelStatistics_ReadLFP(2, 1, &s, 0, 1), SUCCESS);
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.mean, 2.0);
  EXPECT_EQ(probeChannelStatistics_ReadADC(2, 1, &s, 31, 1), SUCCESS);
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.mean, 3.0);
  // The entry carries the channel number within the band, not its index in the caller's buffer,
  // which is 0 here.
  EXPECT_EQ(s.channel, 31u);

  // Bits above 2 are ignored; a mask of 0 does nothing.
  EXPECT_EQ(probeChannelStatistics_Stop(2, 1, 0xFFFFFFF8u), SUCCESS);
  EXPECT_EQ(probeChannelStatistics_Stop(2, 1, 0), SUCCESS);
  EXPECT_EQ(probe->lfp.statsEnabled.load(), 1);
  EXPECT_EQ(probeChannelStatistics_Stop(2, 1, kLfp | kAp | kAdc | 0x10), SUCCESS);
  EXPECT_EQ(probe->lfp.statsEnabled.load() + probe->adc.statsEnabled.load(), 0);
}

TEST_F(Statistics, ReadsOutsideTheBand_WriteWhatIsInRangeAndReturnWrongChannel) {
  ASSERT_EQ(probeChannelStatistics_Start(2, 1, kAp | kAdc, 0), SUCCESS);
  // Just one AP packet is fed, which is why entries written by the AP cases must have a count of
  // 1. The ADC and LFP cases are expected to write nothing.
  feed(randomValues(384, -512, 511));
  struct Case {
    const char* what;
    std::function<QPStatus(ChannelStatistics*)> read;
    QPStatus status;
    size_t written;
    uint32_t firstChannel;
  };
  // 380 + 10 reaches past channel 383, so four entries are written along with the error. A
  // negative first channel writes nothing, although -1 + 3 would touch channels 0 and 1. INT32_MAX
  // + 2 does not fit 32 bits, so an end computed that way would overflow.
  const Case cases[] = {
      {"AP 380 + 10", [](ChannelStatistics* o) { return probeChannelStatistics_ReadAP(2, 1, o, 380, 10); },
       WRONG_CHANNEL, 4, 380},
      {"AP 0 + 384", [](ChannelStatistics* o) { return probeChannelStatistics_ReadAP(2, 1, o, 0, 384); }, SUCCESS, 384,
       0},
      {"ADC from 32", [](ChannelStatistics* o) { return probeChannelStatistics_ReadADC(2, 1, o, 32, 1); },
       WRONG_CHANNEL, 0, 0},
      {"ADC number 0", [](ChannelStatistics* o) { return probeChannelStatistics_ReadADC(2, 1, o, 0, 0); }, SUCCESS, 0,
       0},
      {"ADC number -3", [](ChannelStatistics* o) { return probeChannelStatistics_ReadADC(2, 1, o, 0, -3); }, SUCCESS, 0,
       0},
      {"LFP from -1", [](ChannelStatistics* o) { return probeChannelStatistics_ReadLFP(2, 1, o, -1, 3); },
       WRONG_CHANNEL, 0, 0},
      {"ADC near the largest first",
       [](ChannelStatistics* o) { return probeChannelStatistics_ReadADC(2, 1, o, INT32_MAX, 2); }, WRONG_CHANNEL, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 400 entries leave at least 16 behind even the full 384-channel read, and the marker 0xDEAD
    // is no channel number, so an entry written beyond the expected ones is noticed.
    std::vector<ChannelStatistics> out(400);
    for (auto& s : out) s.channel = 0xDEAD;
    EXPECT_EQ(c.read(out.data()), c.status);
    for (size_t i = 0; i < out.size(); ++i) {
      if (i < c.written) {
        EXPECT_EQ(out[i].channel, c.firstChannel + i);
        EXPECT_EQ(out[i].count, 1u);
      } else {
        // Fatal, so an overrun is reported once instead of for each remaining entry.
        ASSERT_EQ(out[i].channel, 0xDEADu) << i;
      }
    }
  }
}

TEST_F(Statistics, Operations_LookUpTheProbeAndReportUnderTheirNames) {
  struct Case {
    const char* name;
    std::function<QPStatus()> call;
    QPStatus status;
  };
  ChannelStatistics s{};
  const Case cases[] = {
      {"probeChannelStatistics_Reset", [] { return probeChannelStatistics_Reset(12, 1, 7); }, WRONG_SLOT},
      {"probeChannelStatistics_Start", [] { return probeChannelStatistics_Start(3, 1, 7, 0); }, NOT_OPEN},
      {"probeChannelStatistics_Stop", [] { return probeChannelStatistics_Stop(2, 5, 7); }, WRONG_PORT},
      {"probeChannelStatistics_Stop", [] { return probeChannelStatistics_Stop(2, 0, 7); }, WRONG_PORT},
      {"probeChannelStatistics_ReadLFP", [&] { return probeChannelStatistics_ReadLFP(2, 2, &s, 0, 1); }, NOT_OPEN},
      {"probeChannelStatistics_ReadAP", [] { return probeChannelStatistics_ReadAP(2, 1, nullptr, 0, 1); },
       PARAMETER_INVALID},
      {"probeChannelStatistics_ReadADC", [&] { return probeChannelStatistics_ReadADC(2, 1, &s, 40, 1); },
       WRONG_CHANNEL},
      {"probeChannelStatistics_Start", [] { return probeChannelStatistics_Start(2, 1, 7, 0); }, SUCCESS},
  };
  dbg_setlevel(1);  // result lines on
  for (const Case& c : cases) {
    // Captured per case, so a line found belongs to this call and not to an earlier one with the
    // same name.
    testing::internal::CaptureStderr();
    // Not fatal, so the capture is still ended by the next statement when the status is wrong.
    EXPECT_EQ(c.call(), c.status) << c.name;
    const std::string lines = testing::internal::GetCapturedStderr();
    // The message text comes from the library's own lookup, so the check ties the line to the
    // status code without fixing the wording. It is searched for as a substring, which leaves room
    // for a prefix.
    const std::string result = std::string(c.name) + "(): return [" + qp_GetErrorMessage(c.status) + "] (code " +
                               std::to_string(c.status) + ")\r\n";
    EXPECT_NE(lines.find(result), std::string::npos) << lines;
    EXPECT_TRUE(qptest::hasLibraryLine(lines, c.name)) << lines;
  }
}

}  // namespace
