// The live view's work on every sample: envelope bins and threshold
// crossings with the robust noise estimate.
#include "view_signal.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using qptool::Envelope;
using qptool::kEnvelopeChannels;
using qptool::SpikeDetector;

std::vector<int16_t> frameOf(int16_t base) {
  std::vector<int16_t> f(kEnvelopeChannels);
  for (int c = 0; c < kEnvelopeChannels; ++c) f[static_cast<size_t>(c)] = static_cast<int16_t>(base + c);
  return f;
}

TEST(Envelope, BinsHoldTheExtremesOfEveryFrame_AndReadersSkipWhatWasOverwritten) {
  Envelope e(3, 4);
  // Frames 0..13 at ticks 100 + n: values (n * 7) % 10 - 5, plus the channel.
  for (int n = 0; n < 14; ++n) {
    const auto f = frameOf(static_cast<int16_t>((n * 7) % 10 - 5));
    e.add(static_cast<uint32_t>(100 + n), f);
  }
  ASSERT_EQ(e.written(), 4u);  // the 13th and 14th frames wait for the fifth bin
  uint64_t skipped = 0;
  EXPECT_EQ(e.oldestReadable(0, 100, skipped), 0u);
  EXPECT_EQ(skipped, 0u);
  for (uint64_t b = 0; b < 4; ++b) {
    int low = 99, high = -99;
    for (int n = static_cast<int>(3 * b); n < static_cast<int>(3 * b + 3); ++n) {
      low = std::min(low, (n * 7) % 10 - 5);
      high = std::max(high, (n * 7) % 10 - 5);
    }
    EXPECT_EQ(e.tick(b), 100 + 3 * b);
    for (int c : {0, 200, 383}) {
      EXPECT_EQ(e.low(b, c), low + c) << b;
      EXPECT_EQ(e.high(b, c), high + c) << b;
    }
  }
  e.add(114, frameOf(0));
  e.add(115, frameOf(0));  // bin 4 overwrites bin 0
  skipped = 0;
  EXPECT_EQ(e.oldestReadable(0, 100, skipped), 1u);
  EXPECT_EQ(skipped, 1u);
  EXPECT_EQ(e.oldestReadable(2, 2, skipped), 3u);  // at most the newest two
  EXPECT_EQ(skipped, 2u);
  EXPECT_EQ(e.tick(4), 112u);
}

// Two seconds of noise of 10 counts rms on every channel, with a spike of
// -120 counts every 1000 frames on channel 5 only.
struct Detected {
  std::vector<int> crossings = std::vector<int>(kEnvelopeChannels);
  float sigma5 = 0, sigma100 = 0;
};
Detected detect(double factor) {
  SpikeDetector d(factor);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 10.0f);
  std::vector<int16_t> frame(kEnvelopeChannels);
  Detected run;
  for (int n = 0; n < 60000; ++n) {
    for (int c = 0; c < kEnvelopeChannels; ++c) frame[static_cast<size_t>(c)] = static_cast<int16_t>(std::lround(noise(rng)));
    const int phase = n % 1000;
    if (phase >= 500 && phase < 505) frame[5] = static_cast<int16_t>(frame[5] - (phase == 502 ? 120 : 60));
    const bool counting = n >= 30000;
    d.add(frame, [&](int c) {
      if (counting) ++run.crossings[static_cast<size_t>(c)];
    });
    if (n == 29999) {
      EXPECT_TRUE(d.estimate());
    }
  }
  run.sigma5 = d.sigma()[5];
  run.sigma100 = d.sigma()[100];
  return run;
}

TEST(SpikeDetector, CountsEachSpikeOnce_NotTheNoise_ByARobustNoiseEstimate) {
  SpikeDetector fresh;
  EXPECT_FALSE(fresh.estimate()) << "too few samples";
  const Detected run = detect(SpikeDetector::kDefaultFactor);
  EXPECT_EQ(run.crossings[5], 30);  // one second, a spike every 1000 frames
  int others = 0;
  for (int c = 0; c < kEnvelopeChannels; ++c)
    if (c != 5) others += run.crossings[static_cast<size_t>(c)];
  // Gaussian noise passes -4.5 sigma at about 3.4e-6 of the samples.
  EXPECT_LT(others, 100);
  // The spikes (0.5 % of the samples) leave the median-based estimate alone.
  EXPECT_NEAR(run.sigma100, 10.0, 0.5);
  EXPECT_NEAR(run.sigma5, 10.0, 0.6);
  // Above the spikes' depth nothing crosses.
  EXPECT_EQ(detect(15.0).crossings[5], 0);
}

}  // namespace
