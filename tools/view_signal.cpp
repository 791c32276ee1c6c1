/*
 * Turns raw electrode frames into what the live page draws: running sums for the RMS, a ring of
 * per-bin extremes, and threshold crossings with a noise estimate. An Envelope gathers frames in
 * an open bin and copies it into the ring once full, where readers address bins by a running
 * number that the ring wraps. A SpikeDetector filters each frame, tests it against per-channel
 * thresholds and keeps some magnitudes, from which estimate() later derives those thresholds.
 * Filter, crossing and bin state carry over between calls, so frames must arrive in order. Nothing
 * here takes a lock.
 */
#include "view_signal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace qptool {

namespace {

// The bin's extremes widened by one frame; the arrays are apart (restrict),
// so that the compiler makes vector minima and maxima of it.
[[gnu::noinline]] void widen(int16_t* __restrict low, int16_t* __restrict high, const int16_t* __restrict in) {
  for (size_t c = 0; c < kEnvelopeChannels; ++c) {
    low[c] = std::min(low[c], in[c]);
    high[c] = std::max(high[c], in[c]);
  }
}

}  // namespace

// Frames beyond kMaxMomentFrames are dropped, not carried over, so a caller with a longer block
// must split it. The limit keeps the 32-bit squares from overflowing: 4096 samples of magnitude
// 512 add up to 2^30.
void addMoments(const int16_t* __restrict in, size_t frames, int64_t* __restrict sum, int64_t* __restrict squares) {
  std::array<int32_t, kEnvelopeChannels> s{}, q{};
  for (size_t f = 0; f < std::min(frames, kMaxMomentFrames); ++f) {
    const int16_t* __restrict frame = in + f * kEnvelopeChannels;
    for (size_t c = 0; c < kEnvelopeChannels; ++c) {
      const int32_t x = frame[c];
      s[c] += x;
      q[c] += x * x;
    }
  }
  for (size_t c = 0; c < kEnvelopeChannels; ++c) {
    sum[c] += s[c];
    squares[c] += q[c];
  }
}

void highPassFrame(const int16_t* __restrict in, float* __restrict y, float* __restrict s1, float* __restrict s2,
                   const float coefficients[5]) {
  const float b0 = coefficients[0], b1 = coefficients[1], b2 = coefficients[2], a1 = coefficients[3],
              a2 = coefficients[4];
  for (size_t c = 0; c < kEnvelopeChannels; ++c) {
    const float x = in[c];
    const float out = b0 * x + s1[c];
    // Takes the previous frame's s2, so it must run before s2 is overwritten.
    s1[c] = b1 * x - a1 * out + s2[c];
    s2[c] = b2 * x - a2 * out;
    y[c] = out;
  }
}

bool crossFrame(const float* __restrict y, const float* __restrict threshold, uint8_t* __restrict below,
                uint8_t* __restrict dead, uint8_t* __restrict fired) {
  uint8_t any = 0;
  for (size_t c = 0; c < kEnvelopeChannels; ++c) {
    const uint8_t now = y[c] < -threshold[c] ? 1 : 0;
    // Fires on the step from not below to below, outside the dead time. After a crossing the count
    // goes from 30 to 0 over the next 30 frames, so the 31st is the first that can fire again.
    const uint8_t fire = now & static_cast<uint8_t>(below[c] ^ 1) & static_cast<uint8_t>(dead[c] == 0 ? 1 : 0);
    // A crossing starts the dead time; it runs down otherwise.
    dead[c] = fire != 0 ? static_cast<uint8_t>(SpikeDetector::kDeadFrames) : static_cast<uint8_t>(dead[c] - (dead[c] != 0 ? 1 : 0));
    // Kept up during the dead time too, so a dip that began in it and outlasts it isn't counted
    // late.
    below[c] = now;
    fired[c] = fire;
    any |= fire;
  }
  return any != 0;
}

Envelope::Envelope(int bin, size_t capacity)
    : bin_(std::max(1, bin)),
      capacity_(capacity),
      ticks_(capacity),
      lows_(capacity * kEnvelopeChannels),
      highs_(capacity * kEnvelopeChannels) {}

void Envelope::add(uint32_t tick, std::span<const int16_t> frame) {
  if (filled_ == 0) {
    openTick_ = tick;
    std::copy_n(frame.begin(), kEnvelopeChannels, openLow_.begin());
    std::copy_n(frame.begin(), kEnvelopeChannels, openHigh_.begin());
  } else {
    widen(openLow_.data(), openHigh_.data(), frame.data());
  }
  // An unfinished bin stays invisible to readers, since written_ grows after the copy into the
  // ring.
  if (++filled_ < bin_) return;
  const size_t at = written_ % capacity_;
  ticks_[at] = openTick_;
  std::copy(openLow_.begin(), openLow_.end(), lows_.begin() + static_cast<std::ptrdiff_t>(at * kEnvelopeChannels));
  std::copy(openHigh_.begin(), openHigh_.end(), highs_.begin() + static_cast<std::ptrdiff_t>(at * kEnvelopeChannels));
  ++written_;
  filled_ = 0;
}

// With 1000 bins written, a capacity of 600 and a limit of 100, the oldest is 900: a cursor at 850
// adds 50 to skipped and resumes at 900. A cursor past the end is pulled back to written_.
uint64_t Envelope::oldestReadable(uint64_t cursor, size_t limit, uint64_t& skipped) const {
  const uint64_t oldest = written_ - std::min<uint64_t>(written_, std::min(capacity_, limit));
  if (cursor < oldest) {
    skipped += oldest - cursor;
    return oldest;
  }
  return std::min(cursor, written_);
}

SpikeDetector::SpikeDetector(double factor)
    : factor_(factor), magnitudes_(size_t{kEnvelopeChannels} * kNoiseSamples), scratch_(kNoiseSamples) {
  // Second-order Butterworth high-pass at 300 Hz for 30 kHz, by the bilinear
  // transform (direct form II transposed in add()).
  constexpr double kCornerHz = 300.0, kRate = 30000.0;
  const double k = std::tan(std::numbers::pi * kCornerHz / kRate);
  const double q = std::numbers::sqrt2 / 2;
  const double norm = 1.0 / (1.0 + k / q + k * k);
  coefficients_[0] = static_cast<float>(norm);
  // b0 + b1 + b2 is zero, so a constant offset of a channel is filtered out.
  coefficients_[1] = static_cast<float>(-2.0 * norm);
  coefficients_[2] = static_cast<float>(norm);
  coefficients_[3] = static_cast<float>(2.0 * (k * k - 1.0) * norm);
  coefficients_[4] = static_cast<float>((1.0 - k / q + k * k) * norm);
  // No sample is below minus infinity, which keeps every channel silent until the first estimate.
  threshold_.fill(std::numeric_limits<float>::infinity());
}

void SpikeDetector::setFactor(double factor) {
  factor_ = factor;
  setThresholds();
}

void SpikeDetector::setThresholds() {
  // A sigma of 0 would make every negative sample count as below, hence infinity.
  for (size_t c = 0; c < kEnvelopeChannels; ++c)
    threshold_[c] = sigma_[c] > 0 ? static_cast<float>(factor_) * sigma_[c] : std::numeric_limits<float>::infinity();
}

bool SpikeDetector::estimate() {
  // kept_ runs past kNoiseSamples when add() wraps around and overwrites the oldest magnitudes.
  const int n = std::min(kept_, kNoiseSamples);
  if (n < kMinNoiseSamples) return false;
  for (size_t c = 0; c < kEnvelopeChannels; ++c) {
    for (int i = 0; i < n; ++i) scratch_[static_cast<size_t>(i)] = magnitudes_[static_cast<size_t>(i) * kEnvelopeChannels + c];
    const auto middle = scratch_.begin() + n / 2;
    // Reorders its input, hence the scratch copy. A median of 2.698 gives sigma 4, and at factor
    // 4.5 a threshold of 18.
    std::nth_element(scratch_.begin(), middle, scratch_.begin() + n);
    sigma_[c] = static_cast<float>(*middle / 0.6745);
  }
  kept_ = 0;
  setThresholds();
  return true;
}

}  // namespace qptool
