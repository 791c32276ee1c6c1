// Signal-path self-tests on the simulated rig, whose probe delivers the
// signal its configuration asks for: each test passes on the healthy default
// probe and fails on a probe with the fault it looks for. The library's and
// the rig's clocks run fast, so the 30 s of settling take a second or so.
#include <array>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "frame/clock.h"
#include "probe/microvolts.h"
#include "selftest_support.h"

namespace {

using qptest::SelfTestRig;

// Twenty times real time, the rig in lockstep with the library: the rig's
// stream advances only while the library sleeps, so what a capture reads
// between its sleeps was generated for the configuration of the moment and
// stays in the FIFO while it reads, however busy the machine.
class SignalRig : public SelfTestRig {
 protected:
  explicit SignalRig(uint32_t speed = 20, bool lockstep = true, qsim::Content content = qsim::Content::Signal)
      : SelfTestRig(speed, lockstep), content_(content) {}
  void SetUp() override {
    station().setStreamContent(content_);
    SelfTestRig::SetUp();
    station().clearStreamStats();
    ASSERT_EQ(setSWTrigger(kSlot), SUCCESS);
    // The first receive, once the rig has made its probe's signal tables
    // (library sleeps move the rig's time on).
    for (int i = 0; i < 10000 && !station().waitReceives(1, std::chrono::milliseconds(0)); ++i)
      qp::clock::sleepFor(std::chrono::milliseconds(1));
    ASSERT_TRUE(station().waitReceives(1, std::chrono::milliseconds(0)));
  }
  void changeSignal(void (*change)(qsim::ProbeSignal&)) {
    qsim::ProbeSignal s = station().probeSignal(kPort);
    change(s);
    station().setProbeSignal(kPort, s);
  }
  static uint32_t dataMode() {
    auto hold = station().lock();
    return station().connectBoard().dataModeBits();
  }

 private:
  qsim::Content content_;
};

// ---- bistPSB --------------------------------------------------------------------

// In real time, with the rig's clock free: bistPSB waits for its ADC packets
// in the band read's timed wait, not by sleeping. The pattern content has no
// probe signal tables, so the mode change makes the rig remake nothing that
// takes real time (the PSB values replace the ADC samples in either content).
class PsbRig : public SignalRig {
 protected:
  PsbRig() : SignalRig(1, false, qsim::Content::Pattern) {}
};

TEST_F(PsbRig, BistPSB_HealthyBus_PassesAndRestoresTheDataMode) {
  const uint32_t before = dataMode();
  const std::string lines = printed([&] { EXPECT_EQ(bistPSB(kSlot, kPort), SUCCESS); });
  EXPECT_NE(lines.find("port(2;1) bist PSB\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("HS(2.1) W [01h] <- D0h\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("HS(2.1) W [07h] <- 00h\r\n"), std::string::npos) << lines;
  EXPECT_EQ(dataMode(), before);
}

TEST_F(PsbRig, BistPSB_OneFlippedValue_FailsNamingIt) {
  std::array<uint16_t, 32> flips{};
  flips[9] = 0x100;
  station().setPsbFlips(flips);
  EXPECT_EQ(bistPSB(kSlot, kPort), BIST_ERROR);
  EXPECT_EQ(qptest::lastError(), "bistPSB failed: ADC channel 9 read  3AAh, expected  2AAh");
}

TEST_F(PsbRig, BistPSB_NoFrame_FailsWithCountZeroAndRestoresTheDataMode) {
  const uint32_t before = dataMode();
  station().setTickBudget(0);  // the stream stays silent
  EXPECT_EQ(bistPSB(kSlot, kPort), BIST_ERROR);
  EXPECT_EQ(qptest::lastError(), "bistPSB failed: ADC channel readback returns 0 elements");
  EXPECT_EQ(dataMode(), before);
}

// ---- capture and peaks -------------------------------------------------------

TEST_F(SignalRig, CaptureData_ChannelCountOutOfRangeOrNoSamples) {
  std::vector<double> out(385 * 4, -1.0);
  EXPECT_EQ(bist_capturedata(kSlot, kPort, out.data(), 4, 0), PARAMETER_INVALID);
  EXPECT_EQ(bist_capturedata(kSlot, kPort, out.data(), 4, 385), PARAMETER_INVALID);
  qsim::clearCallRecord();
  EXPECT_EQ(bist_capturedata(kSlot, kPort, out.data(), 0, 384), SUCCESS);
  EXPECT_EQ(bist_capturedata(kSlot, kPort, nullptr, 0, 384), SUCCESS);
  EXPECT_EQ(out[0], -1.0);
  EXPECT_EQ(bist_fftpeakdetect(kSlot, kPort, nullptr, nullptr, 3, 384), PARAMETER_INVALID);
}

TEST_F(SignalRig, CaptureData_StreamStopped_TimesOutSayingHowFarItGot) {
  station().setTickBudget(0);
  ASSERT_TRUE(station().waitStreamIdle(std::chrono::seconds(10)));
  std::vector<ElectrodeDataBlock> old(64);
  for (uint64_t got = 1; got != 0;) ASSERT_EQ(readElectrodeData(kSlot, kPort, old.data(), &got, old.size()), SUCCESS);
  std::vector<double> out(1024 * 4);
  EXPECT_EQ(bist_capturedata(kSlot, kPort, out.data(), 1024, 4), TIMEOUT);
  EXPECT_EQ(qptest::lastError(), "bist_capturedata: electrode data stopped arriving, 0 of 1024 samples captured");
}

// The oscillator on every channel (CH_CAL): the peak detection finds its
// frequency on each channel.
TEST_F(SignalRig, FftPeakDetect_OscillatorOnEveryChannel_FindsItsFrequency) {
  ASSERT_EQ(qp_init(kSlot, kPort), SUCCESS);
  ASSERT_EQ(setTestSignal(kSlot, kPort, 1), SUCCESS);
  ASSERT_EQ(setCALMODE(kSlot, kPort, 1), SUCCESS);
  ASSERT_EQ(setOPMODE(kSlot, kPort, 1), SUCCESS);
  // Long enough for every block in the FIFO to come from the new setting.
  qp::clock::sleepFor(std::chrono::seconds(10));
  std::vector<double> frequency(8), magnitude(8);
  ASSERT_EQ(bist_fftpeakdetect(kSlot, kPort, frequency.data(), magnitude.data(), 1024, 8), SUCCESS);
  // Within the signal test's bounds: a capture from a FIFO that the stream
  // keeps overwriting may miss a block, which blurs the peak a little.
  for (int c = 0; c < 8; ++c) {
    EXPECT_GE(frequency[c], 1150.0) << c;
    EXPECT_LE(frequency[c], 1300.0) << c;
    EXPECT_GT(magnitude[c], 1.0) << c;
  }
  // Either output may be absent.
  EXPECT_EQ(bist_fftpeakdetect(kSlot, kPort, nullptr, magnitude.data(), 1024, 8), SUCCESS);
}

// ---- bistNoise ---------------------------------------------------------------------

TEST_F(SignalRig, BistNoise_HealthyProbe_Passes) {
  const std::string lines = [&] {
    dbg_setlevel(2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bistNoise(kSlot, kPort), SUCCESS);
    return testing::internal::GetCapturedStderr();
  }();
  EXPECT_NE(lines.find("BistNoise slot: 2, port: 1\r\n\r\n"), std::string::npos);
  EXPECT_NE(lines.find("30s\r\n"), std::string::npos);
  EXPECT_NE(lines.find("Probe passed.\r\n\r\n"), std::string::npos) << lines.substr(lines.size() - 400);
}

TEST_F(SignalRig, BistNoise_NoisyAndDeadChannels_FailsOverTheLimit) {
  changeSignal([](qsim::ProbeSignal& s) {
    for (int c = 0; c < 50; ++c) s.noiseScale[c] = 3.0f;       // noisy
    for (int c = 50; c < 80; ++c) s.signalScale[c] = 0.0f;     // dead
  });
  const std::string lines = printed([&] { EXPECT_EQ(bistNoise(kSlot, kPort), BIST_ERROR); });
  EXPECT_NE(lines.find("Probe failed.\r\n\r\n"), std::string::npos);
  EXPECT_NE(lines.find("ch0.AP: noise "), std::string::npos);
  EXPECT_NE(lines.find("ch79.AP: noise 0.000000uV"), std::string::npos);
}

// The live view shows a channel's AP RMS in microvolts by the tool's rule at
// the channel's gain; bistNoise reads the same channel at gain 2000 with its
// own constant. A noisy channel (over the bound, so bistNoise prints its
// figure) that carries amplifier noise alone, as a channel without an
// electrode does in the view, reads the same in both.
TEST_F(SignalRig, BistNoise_FigureAgreesWithTheViewsRmsOfTheSameChannel) {
  constexpr int kChannel = 10;
  changeSignal([](qsim::ProbeSignal& s) { s.noiseScale[kChannel] = 3.0f; });
  const std::string lines = printed([&] { EXPECT_EQ(bistNoise(kSlot, kPort), SUCCESS); });
  const std::string tag = "ch" + std::to_string(kChannel) + ".AP: noise ";
  const size_t at = lines.find(tag);
  ASSERT_NE(at, std::string::npos) << lines.substr(0, 400);
  const double noiseTest = std::stod(lines.substr(at + tag.size()));

  ASSERT_EQ(qp_init(kSlot, kPort), SUCCESS);  // the view's default set-up: AP gain 1000
  ASSERT_EQ(selectElectrode(kSlot, kPort, kChannel, 0xFF), SUCCESS);
  ASSERT_EQ(writeProbeConfiguration(kSlot, kPort, 1), SUCCESS);
  qp::clock::sleepFor(std::chrono::seconds(10));  // every block in the FIFO from the new setting
  uint32_t apGain = 0, lfpGain = 0;
  ASSERT_EQ(getGain(kSlot, kPort, kChannel, &apGain, &lfpGain), SUCCESS);
  constexpr int kSamples = 6000;
  std::vector<double> captured(kSamples * 16);
  ASSERT_EQ(bist_capturedata(kSlot, kPort, captured.data(), kSamples, 16), SUCCESS);
  const std::span<const double> x(captured.data() + kChannel * kSamples, kSamples);
  double mean = 0, square = 0;
  for (double v : x) mean += v / kSamples;
  for (double v : x) square += (v - mean) * (v - mean) / kSamples;
  const double view = std::sqrt(square) * qp::probecfg::microvoltsPerCountOfIndex(apGain);
  EXPECT_NEAR(view / noiseTest, 1.0, 0.05) << "view " << view << " uV, bistNoise " << noiseTest << " uV";
}

TEST_F(SignalRig, BistNoise_StreamStopsAfterSettling_TimesOut) {
  station().setTickBudget(30000 * 31);  // settling, then silence
  EXPECT_EQ(bistNoise(kSlot, kPort), TIMEOUT);
  EXPECT_NE(qptest::lastError().find("bistNoise: the channel statistics did not complete"), std::string::npos);
}

// ---- bistSignal --------------------------------------------------------------------

TEST_F(SignalRig, BistSignal_HealthyProbe_SetsThePassFlagAndTheFigures) {
  uint8_t pass = 0xEE;
  std::vector<SignalStatistics> figures(960);
  EXPECT_EQ(bistSignal(kSlot, kPort, &pass, figures.data()), SUCCESS);
  EXPECT_EQ(pass, 1);
  // One electrode of each bank: the oscillator's frequency and amplitude
  // (7 mVpp) within the test's bounds.
  for (size_t e : {0u, 500u, 900u}) {
    EXPECT_GE(figures[e].frequency, 1150.0) << e;
    EXPECT_LE(figures[e].frequency, 1300.0) << e;
    EXPECT_NEAR(figures[e].maximum - figures[e].minimum, 7.0, 1.0) << e;
  }
}

TEST_F(SignalRig, BistSignal_NeitherOutput_RunsTheWholeTest) {
  const std::string lines = printed([&] { EXPECT_EQ(bistSignal(kSlot, kPort, nullptr, nullptr), SUCCESS); });
  EXPECT_NE(lines.find("17.Configure the probe to the default settings"), std::string::npos);
}

TEST_F(SignalRig, BistSignal_DetunedOscillator_ClearsThePassFlag) {
  changeSignal([](qsim::ProbeSignal& s) { s.oscillatorHz = 1400.0; });
  uint8_t pass = 0xEE;
  EXPECT_EQ(bistSignal(kSlot, kPort, &pass, nullptr), SUCCESS);
  EXPECT_EQ(pass, 0);
}

}  // namespace

namespace {

TEST_F(SignalRig, BistSignal_DeadChannels_ClearThePassFlagAndShowFlat) {
  changeSignal([](qsim::ProbeSignal& s) {
    for (int c = 0; c < 40; ++c) s.signalScale[c] = 0.0f;  // 40 channels: 120 electrodes
  });
  uint8_t pass = 0xEE;
  std::vector<SignalStatistics> figures(960);
  EXPECT_EQ(bistSignal(kSlot, kPort, &pass, figures.data()), SUCCESS);
  EXPECT_EQ(pass, 0);
  EXPECT_EQ(figures[5].maximum - figures[5].minimum, 0.0);
  EXPECT_EQ(figures[384 + 5].maximum, figures[384 + 5].minimum);
}

}  // namespace
