// The simulated stream of a configured probe: sites, gains, standby and the
// test modes shape the samples, the noise and test-signal levels let the
// self-tests' checks pass on a good probe and fail on a faulty one, and
// pattern content and unconfigured ports stay as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "packet_gen.h"
#include "probe_model.h"
#include "sim_probe_support.h"
#include "sim_stream_reader.h"
#include "simrig.h"
#include "uart_port.h"

namespace {

using qsim::Content;
using qsim::StreamGenerator;
using simtest::ChannelPlan;
using simtest::Plan;
using Frames = std::vector<std::vector<int16_t>>;

// Left out of the per-channel averages, which therefore divide by 383, and of the test-signal
// check. Where a test needs this channel at a given gain or in standby, it sets that by hand after
// Plan::all.
constexpr int kRefChannel = 191;

// Register values of the test modes.
constexpr uint8_t kRecord = 0x40;           // OP_MODE REC
constexpr uint8_t kRecordCalibrate = 0x60;  // REC and CAL
constexpr uint8_t kNoiseOpMode = 0x68;      // REC, CAL and TEST
// Both bits are needed for the tone: the mode table below also uses 0x80 alone, as pixel
// calibration with the oscillator off, and adds 0x10 to kChannelCal to feed the channels directly.
constexpr uint8_t kPixelOscillator = 0x90;  // CAL_MOD PIX_CAL and OSC_STDB
constexpr uint8_t kChannelCal = 0x40;       // CAL_MOD CH_CAL

// Fixed values of the self-tests that judge these samples.
constexpr double kNoiseUvPerCount = 0.732421875;
// Applied to samples taken at AP gain index 0. At this scale the accepted 5 to 9 mV peak to peak
// in judge() is about 213 to 384 counts.
constexpr double kSignalMvPerCount = 0.0234375;

// Picks one channel out of the tick-ordered frames as a time series. The index is not checked, so
// every frame must hold more than `channel` samples.
std::vector<double> column(const Frames& frames, int channel) {
  std::vector<double> x;
  x.reserve(frames.size());
  for (const auto& f : frames) x.push_back(f[static_cast<size_t>(channel)]);
  return x;
}

// Population deviation: the mean is removed and the sum is divided by n, not n - 1. The input must
// not be empty, since 0/0 would give NaN, and NaN compares false against both limits in judge().
double stddev(const std::vector<double>& x) {
  double m = 0, q = 0;
  for (double v : x) m += v;
  m /= static_cast<double>(x.size());
  for (double v : x) q += (v - m) * (v - m);
  return std::sqrt(q / static_cast<double>(x.size()));
}

// Needs at least one sample: for an empty vector both iterators are end() and must not be
// dereferenced.
double peakToPeak(const std::vector<double>& x) {
  const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  return *hi - *lo;
}

// Frequency from the sign changes over whole table periods (4096 ticks).
double frequencyHz(const std::vector<double>& x) {
  // A period has two sign changes, hence the division by 2, and 30000 is the sample rate. Over
  // 4096 samples, 328 changes are 164 periods, and 164 * 30000 / 4096 = 1201.17 Hz. One change
  // more or less moves the result by 3.66 Hz, which the 5 Hz tolerance of the mode test still
  // admits.
  int changes = 0;
  // Zero counts as positive, so 5, 0, -5 is one change and not two.
  for (size_t n = 1; n < x.size(); ++n) changes += (x[n] >= 0) != (x[n - 1] >= 0);
  return changes / 2.0 * 30000.0 / static_cast<double>(x.size());
}

// Joins one simulated probe to one generator. The generator asks for the probe through a callback,
// so register writes, a reset or a new signal made later show up in the next stream without
// attaching the probe again. The callback holds `this`, and `probe` is declared before `gen` so
// that it outlives it.
class SimProbeSignal : public ::testing::Test {
 protected:
  qsim::ProbeModel probe;
  StreamGenerator gen{7, Content::Signal};

  void SetUp() override {
    // A null pointer means the port has no probe; such ports keep the demonstration content, which
    // lets port 2 serve as the untouched neighbour.
    gen.setProbeSource([this](int port) -> const qsim::ProbeModel* { return port == 1 ? &probe : nullptr; });
  }
  // Uploads the channel plan, then writes OP_MODE (0x00) and CAL_MOD (0x02). Both mode registers
  // are written on every call, so a test can call this repeatedly and a call with the defaults
  // clears a calibration mode left by the one before. The probe is not reset in between.
  void configure(const Plan& plan, uint8_t opMode = kRecord, uint8_t calMode = 0) {
    simtest::uploadPlan([this](uint8_t reg, uint8_t value) { probe.write(reg, value); }, plan);
    probe.write(0x00, opMode);
    probe.write(0x02, calMode);
  }
  // The first `ticks` ticks of an acquisition on port 1.
  std::vector<uint8_t> stream(uint32_t ticks, uint32_t ports = 0b0001) {
    // Without the restart a second call would continue the acquisition. Starting over makes two
    // streams comparable tick by tick, which the bank test depends on.
    gen.restart();
    return simtest::generate(gen, ticks, ports);
  }
  Frames ap(uint32_t ticks) { return simtest::bandFrames(stream(ticks), 1, false); }
  // The LFP band has one frame per 12 ticks, against one per tick for AP, so lfp(1200) yields 100
  // frames. Callers that want n frames ask for 12 * n ticks.
  Frames lfp(uint32_t ticks) { return simtest::bandFrames(stream(ticks), 1, true); }
};

TEST_F(SimProbeSignal, UnconfiguredProbe_PortKeepsTheDemonstrationContent) {
  StreamGenerator plain{7, Content::Signal};
  // The reference is a second generator with the same seed and no probe source. It is restarted
  // for each comparison, as stream() does with `gen`, so both begin at the same tick.
  const auto before = [&] {
    plain.restart();
    return simtest::generate(plain, 240, 0b0011);
  };
  EXPECT_EQ(stream(240, 0b0011), before());

  configure(Plan{});
  const auto configured = stream(240, 0b0011), demo = before();
  // Only port 1 may change once its probe is configured. Port 2 is compared in both bands to show
  // that the probe does not leak into its neighbour.
  EXPECT_NE(simtest::bandFrames(configured, 1, false), simtest::bandFrames(demo, 1, false));
  EXPECT_EQ(simtest::bandFrames(configured, 2, false), simtest::bandFrames(demo, 2, false));
  EXPECT_EQ(simtest::bandFrames(configured, 2, true), simtest::bandFrames(demo, 2, true));

  probe.reset();  // power loss: the probe forgets its configuration
  EXPECT_EQ(stream(240, 0b0011), before());
}

TEST(SimProbeSignalPattern, PatternContent_StillEncodesPortChannelAndTick) {
  qsim::ProbeModel probe;
  StreamGenerator gen{7, Content::Pattern};
  gen.setProbeSource([&](int port) -> const qsim::ProbeModel* { return port == 1 ? &probe : nullptr; });
  Plan plan;
  // Standby would flatten every channel of a Signal stream, so if the probe had any influence on
  // Pattern content the comparison below would fail.
  plan.all({.banks = 2, .apGain = 6, .standby = true});
  simtest::uploadPlan([&](uint8_t reg, uint8_t value) { probe.write(reg, value); }, plan);
  const auto s = simtest::generate(gen, 48, 0b0001);
  size_t packets = 0;
  for (const simtest::Pkt& p : simtest::parse(s)) {
    const auto v = simtest::unpack(p);
    const bool isLfp = (p.status & qsim::kStatusLfp) != 0;
    for (int c = 0; c < 384; ++c) {
      const int16_t want = isLfp ? qsim::patternLfp(1, c, p.timestamp) : qsim::patternAp(1, c, p.timestamp);
      ASSERT_EQ(static_cast<int16_t>(v[static_cast<size_t>(c)]), want) << c << " at " << p.timestamp;
    }
    ++packets;
  }
  // 48 ticks carry 48 AP packets and, at one per 12 ticks, 4 LFP packets. The count also keeps the
  // loop from passing on an empty stream.
  EXPECT_EQ(packets, 48u + 4u);
}

TEST_F(SimProbeSignal, BankSwitch_ChangesTheSamplesAndTwoBanksGiveTheMeanOfTheirSites) {
  // `banks` is a bit mask, bit 0 for bank 0. Each run restarts the same generator, so the
  // amplifier noise is the same in all three recordings and only the selected sites differ.
  const auto framesWith = [&](uint8_t banks) {
    configure(Plan{}.all({.banks = banks, .apGain = 5}));
    return ap(600);
  };
  const Frames bank0 = framesWith(0b001), bank1 = framesWith(0b010), both = framesWith(0b011);
  ASSERT_EQ(bank0.size(), 600u);
  for (int c = 0; c < 384; ++c) {
    if (c == kRefChannel) continue;
    EXPECT_NE(column(bank0, c), column(bank1, c)) << c;
    // Same amplifier noise, sites shorted together: the mean of the two
    // inputs, within the rounding of three samples.
    for (size_t n = 0; n < both.size(); ++n) {
      // Comparing twice the mean avoids halving an odd sum. Each count is off by at most 0.5 from
      // rounding: the doubled sample contributes up to 1 and the two single ones 0.5 each, which
      // gives the limit of 2.
      const int twice = 2 * both[n][static_cast<size_t>(c)];
      ASSERT_LE(std::abs(twice - bank0[n][static_cast<size_t>(c)] - bank1[n][static_cast<size_t>(c)]), 2)
          << "channel " << c << " tick " << n;
    }
  }
  // Bank 2 exists for channels 0-191 only: an upper channel asked for it
  // has no site, like a channel without connection.
  configure(Plan{}.all({.banks = 0b100, .apGain = 5}));
  const Frames bank2 = ap(600);
  EXPECT_NE(column(bank2, 10), column(bank0, 10));
  configure(Plan{}.all({.banks = 0, .apGain = 5}));
  const Frames none = ap(600);
  // Channel 300 must match the run with no bank selected sample for sample, while channel 10,
  // which has a bank 2 site, must differ from it.
  EXPECT_EQ(column(bank2, 300), column(none, 300));
  EXPECT_NE(column(none, 10), column(bank2, 10));
}

TEST_F(SimProbeSignal, GainIndex_ScalesTheAmplitudeByTheGainOfItsIndex) {
  // Averages the deviation over 383 channels so that one channel's chance value matters little.
  // The LFP run asks for 12 * 600 ticks to get 600 frames.
  const auto rmsAt = [&](uint8_t apGain, uint8_t lfpGain, bool lfpBand) {
    configure(Plan{}.all({.banks = 1, .apGain = apGain, .lfpGain = lfpGain}));
    const Frames f = lfpBand ? lfp(12 * 600) : ap(2000);
    double sum = 0;
    for (int c = 0; c < 384; ++c)
      if (c != kRefChannel) sum += stddev(column(f, c));
    return sum / 383;
  };
  const double gains[] = {50, 125, 250, 500, 1000, 1500, 2000, 3000};
  const double at2000 = rmsAt(6, 0, false);
  double previous = 0;
  for (uint8_t index = 0; index < 8; ++index) {
    SCOPED_TRACE(static_cast<int>(index));
    const double rms = rmsAt(index, 0, false);
    EXPECT_GT(rms, previous);
    previous = rms;
    // Below index 2 the rounding to whole counts dominates.
    if (index >= 2) {
      // The tolerance is 3 % of the expected ratio: index 4 must give 1000 / 2000 = 0.5 within
      // 0.015.
      EXPECT_NEAR(rms / at2000, gains[index] / 2000.0, 0.03 * gains[index] / 2000.0);
    }
  }
  // LFP indices 6 and 3 stand for gains 2000 and 500, so the ratio is 4, again within 3 %.
  EXPECT_NEAR(rmsAt(4, 6, true) / rmsAt(4, 3, true), 4.0, 0.12);
}

// The live view turns a channel's counts into microvolts with the tool's
// rule at the channel's gain, the noise self-test with its constant at gain
// 2000. On channels that carry only amplifier noise (no site connected) both
// read the noise the simulated probe was made with.
TEST_F(SimProbeSignal, MicrovoltRule_ViewAndNoiseTestReadTheSameNoise) {
  const auto microvolts = [&](uint8_t apGain, double perCount) {
    configure(Plan{}.all({.banks = 0, .apGain = apGain}));
    const Frames f = ap(4096);
    double sum = 0;
    for (int c = 0; c < 384; ++c)
      if (c != kRefChannel) sum += stddev(column(f, c));
    return sum / 383 * perCount;
  };
  const double noiseTest = microvolts(6, kNoiseUvPerCount);
  const double view = microvolts(4, qp::probecfg::microvoltsPerCountOfIndex(4));  // init's AP gain, 1000
  EXPECT_NEAR(view / noiseTest, 1.0, 0.05);
  EXPECT_NEAR(noiseTest / qsim::ProbeSignal{}.apNoiseUv, 1.0, 0.05);
  // Exact equality is intended: the constant is 750 / 1024, which a double holds without rounding.
  EXPECT_EQ(qp::probecfg::microvoltsPerCountOfIndex(6), kNoiseUvPerCount);
}

TEST_F(SimProbeSignal, Standby_FlattensItsChannelsInBothBands) {
  Plan plan;
  plan.all({.banks = 1, .apGain = 6, .lfpGain = 6});
  for (int c = 0; c < 384; c += 2) plan.channels[static_cast<size_t>(c)].standby = true;
  configure(plan);
  const Frames a = ap(1200), l = lfp(1200);
  for (int c = 0; c < 384; ++c) {
    SCOPED_TRACE(c);
    if (c == kRefChannel) continue;
    if (c % 2 == 0) {
      EXPECT_EQ(peakToPeak(column(a, c)), 0.0);
      EXPECT_EQ(peakToPeak(column(l, c)), 0.0);
      // A peak-to-peak of 0 would also accept a constant offset, so the first sample pins the flat
      // AP level to 0.
      EXPECT_EQ(column(a, c).front(), 0.0);
    } else {
      EXPECT_GT(stddev(column(a, c)), 2.0);
      EXPECT_GT(stddev(column(l, c)), 2.0);
    }
  }
}

// Expected outcome for one pair of mode registers. `flat` is tested first and overrides both
// oscillator flags.
struct ModeCase {
  const char* name;
  uint8_t opMode, calMode;
  bool oscillatorOnSites;       // on channels with a connected site
  bool oscillatorOnChannel191;  // no site connected
  bool flat;
};

TEST_F(SimProbeSignal, TestModes_OscillatorReachesTheChannelsTheRegistersSay) {
  const ModeCase cases[] = {
      {"recording", kRecord, 0x00, false, false, false},
      {"oscillator on, no CAL", kRecord, kPixelOscillator, false, false, false},
      {"pixel calibration, oscillator off", kRecordCalibrate, 0x80, false, false, false},
      {"pixel calibration with oscillator", kRecordCalibrate, kPixelOscillator, true, false, false},
      {"channel calibration with oscillator", kRecordCalibrate, kChannelCal | 0x10, true, true, false},
      {"channel calibration, oscillator off", kNoiseOpMode, kChannelCal, false, false, false},
      {"REC clear", 0x20, kPixelOscillator, false, false, true},
  };
  for (const ModeCase& m : cases) {
    SCOPED_TRACE(m.name);
    configure(Plan{}.all({.banks = 1, .apGain = 0}), m.opMode, m.calMode);
    const Frames f = ap(4096);
    // A few channels stand for all, among them the first, the last and the one without a site.
    // Pixel calibration feeds the tone in through the sites and so misses channel 191; channel
    // calibration reaches it too.
    for (int c : {0, 1, 100, kRefChannel, 383}) {
      const double pp = peakToPeak(column(f, c));
      const bool expectOsc = c == kRefChannel ? m.oscillatorOnChannel191 : m.oscillatorOnSites;
      if (m.flat) {
        EXPECT_EQ(pp, 0.0) << c;
      } else if (expectOsc) {
        // The limits of 250 and 50 counts lie far apart, so a weak or partly coupled tone fails in
        // either branch.
        EXPECT_GT(pp, 250.0) << c;
        EXPECT_NEAR(frequencyHz(column(f, c)), 1201.2, 5.0) << c;
      } else {
        EXPECT_LT(pp, 50.0) << c;
      }
    }
  }
}

// The judgements of the noise and test-signal self-tests, applied to the
// samples of their test configurations.
struct Verdict {
  // Each field counts failing channels. The noise counts can reach 384, the signal count 383
  // because the reference channel is skipped there.
  int apNoiseFailures = 0, lfpNoiseFailures = 0, signalFailures = 0;
};

class SimProbeSelfTestLevels : public SimProbeSignal {
 protected:
  // Makes two recordings from the probe as it stands: noise in both bands at gain index 6, then
  // the oscillator tone at AP gain index 0. It leaves the probe in the second configuration, and
  // the next call sets everything it needs again.
  Verdict judge() {
    Verdict v;
    Plan noise;
    noise.all({.banks = 1, .apGain = 6, .lfpGain = 6});
    // The noise loop judges all 384 channels with the constant for gain index 6, so the reference
    // channel must have that gain as well.
    noise.channels[kRefChannel].apGain = noise.channels[kRefChannel].lfpGain = 6;
    configure(noise, kNoiseOpMode, kChannelCal);
    const Frames a = ap(6000), l = lfp(12 * 1000);
    for (int c = 0; c < 384; ++c) {
      const double apUv = stddev(column(a, c)) * kNoiseUvPerCount;
      const double lfpUv = stddev(column(l, c)) * kNoiseUvPerCount;
      v.apNoiseFailures += apUv < 3.5 || apUv > 7.5;
      v.lfpNoiseFailures += lfpUv < 5.0 || lfpUv > 15.0;
    }
    configure(Plan{}.all({.banks = 1, .apGain = 0}), kRecordCalibrate, kPixelOscillator);
    const Frames s = ap(4096);
    for (int c = 0; c < 384; ++c) {
      if (c == kRefChannel) continue;
      const std::vector<double> x = column(s, c);
      const double hz = frequencyHz(x), mvpp = peakToPeak(x) * kSignalMvPerCount;
      // The whole condition is one bool, so a channel adds at most 1 even when both frequency and
      // amplitude are out of range.
      v.signalFailures += hz < 1150 || hz > 1300 || mvpp < 5.0 || mvpp > 9.0;
    }
    return v;
  }
};

TEST_F(SimProbeSelfTestLevels, GoodProbe_PassesOnEveryChannel) {
  const Verdict v = judge();
  EXPECT_EQ(v.apNoiseFailures, 0);
  EXPECT_EQ(v.lfpNoiseFailures, 0);
  EXPECT_EQ(v.signalFailures, 0);
}

struct FaultCase {
  const char* name;
  std::function<void(qsim::ProbeSignal&)> fault;
  Verdict expected;
};

// The expected counts follow from judge()'s limits. A dead channel falls below both noise minimums
// and has no tone, so it fails all three checks. Amplifier noise of 10 uV exceeds 7.5 on all 384
// channels, yet is only about 0.43 count at the tone's gain and leaves that check alone. 1000 Hz
// is under 1150 and 3 mV under 5.
TEST_F(SimProbeSelfTestLevels, FaultyProbe_FailsTheChecksItsFaultConcerns) {
  const FaultCase cases[] = {
      {"noisy channel", [](qsim::ProbeSignal& s) { s.noiseScale[10] = 3.0f; }, {1, 1, 0}},
      {"dead channel", [](qsim::ProbeSignal& s) { s.signalScale[20] = 0.0f; }, {1, 1, 1}},
      {"noisy amplifiers", [](qsim::ProbeSignal& s) { s.apNoiseUv = 10.0; }, {384, 0, 0}},
      {"detuned oscillator", [](qsim::ProbeSignal& s) { s.oscillatorHz = 1000.0; }, {0, 0, 383}},
      {"weak oscillator", [](qsim::ProbeSignal& s) { s.oscillatorMvpp = 3.0; }, {0, 0, 383}},
  };
  for (const FaultCase& f : cases) {
    SCOPED_TRACE(f.name);
    // Starts from the default levels each time, so the fault of one case does not carry over into
    // the next.
    qsim::ProbeSignal signal;
    f.fault(signal);
    probe.setSignal(signal);
    const Verdict v = judge();
    EXPECT_EQ(v.apNoiseFailures, f.expected.apNoiseFailures);
    EXPECT_EQ(v.lfpNoiseFailures, f.expected.lfpNoiseFailures);
    EXPECT_EQ(v.signalFailures, f.expected.signalFailures);
  }
}

// A test of the library compares what it received with what the generator
// says the packets carried.
TEST_F(SimProbeSignal, SampleQuery_AnswersWhatThePacketsCarry) {
  configure(Plan{}.all({.banks = 2, .apGain = 6, .lfpGain = 3}));
  struct Case {
    Content content;
    uint8_t format;
  };
  for (const Case& c : {Case{Content::Signal, 0x91}, Case{Content::Signal, 0x00}, Case{Content::Signal, 0xB1},
                        Case{Content::Pattern, 0x91}}) {
    SCOPED_TRACE(static_cast<int>(c.format));
    // Content and format are set before the stream is made and stay unchanged while its packets
    // are compared, because the queries below answer for the generator's current settings.
    gen.setContent(c.content);
    gen.setFormat(c.format);
    const auto s = stream(30, 0b0011);  // port 1 configured, port 2 not
    size_t packets = 0;
    for (const simtest::Pkt& p : simtest::parse(s)) {
      const auto v = simtest::unpack(p);
      const int port = simtest::portOf(p);
      const bool isLfp = (p.status & qsim::kStatusLfp) != 0;
      for (int ch = 0; ch < 384; ++ch) {
        const int16_t want = isLfp ? gen.lfpSample(port, ch, p.timestamp) : gen.apSample(port, ch, p.timestamp);
        ASSERT_EQ(static_cast<int16_t>(v[static_cast<size_t>(ch)]), want) << port << "/" << ch << " at " << p.timestamp;
      }
      ++packets;
    }
    // Two ports, each with 30 AP packets; 30 ticks reach into a third group of 12, which makes 3
    // LFP packets.
    EXPECT_EQ(packets, 2u * (30 + 3));
  }
  EXPECT_THROW(gen.apSample(5, 0, 0), std::out_of_range);
  // Channels run from 0 to 383, so 384 is the first index that must be refused.
  EXPECT_THROW(gen.lfpSample(1, 384, 0), std::out_of_range);
}

// ---- In a station ---------------------------------------------------------------

TEST(SimProbeStation, StreamFollowsTheProbeUploadedThroughItsPort) {
  qsim::StationConfig config;
  config.content = Content::Signal;
  qsim::Station station(config);
  const uint32_t port2 = qsim::UartPort::portBase(2);
  const auto writeProbe = [&](uint8_t reg, uint8_t value) {
    // Each probe register write goes out as its own five-word block through port 2's transmit
    // register, and the receive FIFO is emptied before the next one.
    const uint32_t words[] = {0x79, 0xE0, reg, 1, value};
    station.writeBlock(port2 + qsim::UartPort::kUartTransmit, words);
    station.uart(2).clearReceiveFifo();
  };
  Plan plan;
  plan.all({.banks = 1, .standby = true});
  // flat() looks at every channel, so the reference channel has to be in standby too.
  plan.channels[kRefChannel].standby = true;
  simtest::uploadPlan(writeProbe, plan);
  writeProbe(0x00, kRecord);
  EXPECT_TRUE(station.probeConfiguration(2).channels[0].standby);
  EXPECT_EQ(station.probeChainImage(2, 3).size(), 306u);
  // uploadPlan accounts for the first 739 accesses and the OP_MODE write for the last. Port 1 must
  // have seen none of them.
  EXPECT_EQ(station.probeAccesses(2).size(), 6u + 121 + 306 + 306 + 1);
  EXPECT_TRUE(station.probeAccesses(1).empty());

  // Holds the station's lock from the restart to the last tick. It fetches the generator anew on
  // each call, since setStreamSeed replaces it and a kept reference would go stale.
  const auto framesOf = [&](int port) {
    auto lock = station.lock();
    std::vector<uint8_t> out;
    station.generator().restart();
    for (int t = 0; t < 100; ++t) station.generator().generateTick(0b0011, out);
    return simtest::bandFrames(out, port, false);
  };
  const auto flat = [](const Frames& f) {
    for (const auto& frame : f)
      for (int16_t v : frame)
        if (v != 0) return false;
    // No frames at all counts as not flat, so an empty stream cannot pass for a silent probe.
    return !f.empty();
  };
  EXPECT_TRUE(flat(framesOf(2)));
  EXPECT_FALSE(flat(framesOf(1)));  // not configured: the demonstration content
  station.setStreamSeed(3);         // a new generator still follows the probes
  EXPECT_TRUE(flat(framesOf(2)));

  // A dead probe through the station's control API.
  plan.all({.banks = 1});
  simtest::uploadPlan(writeProbe, plan);
  // Shows that the samples are live again before the fault is set, so the silence that follows
  // comes from signalScale and not from the earlier standby.
  EXPECT_FALSE(flat(framesOf(2)));
  qsim::ProbeSignal dead = station.probeSignal(2);
  dead.signalScale.fill(0.0f);
  station.setProbeSignal(2, dead);
  EXPECT_TRUE(flat(framesOf(2)));
}

}  // namespace
