// What the live view computes from every sample it reads: envelope rings
// (per bin of B samples the smallest and largest value of each channel, so
// that a page drawing one bin per pixel column misses no spike at any time
// span) and threshold crossings on the high-passed AP band with a robust
// noise estimate per channel.
//
// Both work on whole frames of all channels at once, frame-major, the way
// the electrode data blocks hold them; nothing here allocates per sample.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace qptool {

inline constexpr int kEnvelopeChannels = 384;

// Bins of `bin` consecutive frames: the first frame's tick and, per channel,
// the smallest and largest sample; the oldest bins are overwritten first.
class Envelope {
 public:
  Envelope(int bin, size_t capacity);
  void add(uint32_t tick, std::span<const int16_t> frame);
  int bin() const { return bin_; }
  uint64_t written() const { return written_; }
  // Where a reader at `cursor` goes on reading: at most the newest `limit`
  // bins are kept for it, the ones passed over are added to `skipped`.
  uint64_t oldestReadable(uint64_t cursor, size_t limit, uint64_t& skipped) const;
  uint32_t tick(uint64_t at) const { return ticks_[at % capacity_]; }
  int16_t low(uint64_t at, int channel) const { return lows_[offset(at, channel)]; }
  int16_t high(uint64_t at, int channel) const { return highs_[offset(at, channel)]; }
  size_t capacity() const { return capacity_; }

 private:
  size_t offset(uint64_t at, int channel) const {
    return (at % capacity_) * kEnvelopeChannels + static_cast<size_t>(channel);
  }
  int bin_;
  size_t capacity_;
  uint64_t written_ = 0;
  int filled_ = 0;  // frames in the open bin
  uint32_t openTick_ = 0;
  std::array<int16_t, kEnvelopeChannels> openLow_{}, openHigh_{};
  std::vector<uint32_t> ticks_;
  std::vector<int16_t> lows_, highs_;
};

// Adds `frames` frames (frame-major, at most kMaxMomentFrames) to each
// channel's sum of samples and sum of squares (for the RMS), in vector code:
// 32-bit sums over the frames, then added to the 64-bit ones.
inline constexpr size_t kMaxMomentFrames = 4096;  // 4096 x 512^2 < 2^31
void addMoments(const int16_t* __restrict in, size_t frames, int64_t* __restrict sum, int64_t* __restrict squares);

// Negative-going threshold crossings of every channel: the AP band passes a
// second-order 300 Hz high-pass as it arrives; a crossing is the first
// sample below -k x sigma, where sigma = median(|x|) / 0.6745 of the
// filtered channel over about the last second (robust against the spikes
// themselves), followed by a 1 ms dead time. No crossing is counted before
// the first estimate.
class SpikeDetector {
 public:
  static constexpr double kDefaultFactor = 4.5;
  static constexpr int kDeadFrames = 30;       // 1 ms at 30 kHz
  static constexpr int kNoiseEvery = 16;       // every 16th filtered sample feeds the estimate
  static constexpr int kNoiseSamples = 2048;   // about 1.1 s of them per channel
  static constexpr int kMinNoiseSamples = 512;

  explicit SpikeDetector(double factor = kDefaultFactor);
  void setFactor(double factor);
  double factor() const { return factor_; }

  // One AP frame of all channels; calls onCrossing(channel) for each crossing.
  template <class OnCrossing>
  void add(std::span<const int16_t> frame, OnCrossing&& onCrossing);

  // New noise estimates and thresholds from the samples kept since the last
  // call (at least kMinNoiseSamples per channel); false while too few.
  bool estimate();
  // The robust noise estimate per channel in counts, 0 before the first.
  std::span<const float> sigma() const { return sigma_; }

 private:
  void setThresholds();
  double factor_;
  float coefficients_[5];  // b0, b1, b2, a1, a2
  std::array<float, kEnvelopeChannels> y_{}, s1_{}, s2_{}, threshold_{}, sigma_{};
  std::array<uint8_t, kEnvelopeChannels> below_{}, dead_{}, fired_{};
  std::vector<float> magnitudes_;  // frame-major, kNoiseSamples frames
  std::vector<float> scratch_;
  int kept_ = 0;   // magnitudes kept per channel since the last estimate
  int phase_ = 0;  // frames until the next kept one
};

// The filter and the test of every channel run as passes over arrays that
// the compiler turns into vector code; only a frame with a crossing (rare)
// is looked at channel by channel.
void highPassFrame(const int16_t* __restrict in, float* __restrict y, float* __restrict s1, float* __restrict s2,
                   const float coefficients[5]);
bool crossFrame(const float* __restrict y, const float* __restrict threshold, uint8_t* __restrict below,
                uint8_t* __restrict dead, uint8_t* __restrict fired);

template <class OnCrossing>
void SpikeDetector::add(std::span<const int16_t> frame, OnCrossing&& onCrossing) {
  highPassFrame(frame.data(), y_.data(), s1_.data(), s2_.data(), coefficients_);
  if (crossFrame(y_.data(), threshold_.data(), below_.data(), dead_.data(), fired_.data()))
    for (size_t c = 0; c < kEnvelopeChannels; ++c)
      if (fired_[c] != 0) onCrossing(static_cast<int>(c));
  if (phase_ == 0) {
    const size_t slot = static_cast<size_t>(kept_ % kNoiseSamples);
    float* kept = &magnitudes_[slot * kEnvelopeChannels];
    for (size_t c = 0; c < kEnvelopeChannels; ++c) kept[c] = std::abs(y_[c]);
    ++kept_;
    phase_ = kNoiseEvery;
  }
  --phase_;
}

}  // namespace qptool
