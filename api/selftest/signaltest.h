// Signal-path self-tests: the building blocks (capture of AP samples into a
// channel-major array, magnitude spectra, spectral peaks) and the verdicts of
// the noise and test-signal checks, kept apart from the acquisition so that
// their bounds can be checked on exact figures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quilmarapi.h"
#include "probe/microvolts.h"
#include "stream/proberecord.h"

namespace qp {

inline constexpr uint32_t kSignalChannels = 384;
inline constexpr uint32_t kSignalElectrodes = 960;
inline constexpr uint32_t kReferenceChannel = 191;  // skipped by the per-channel loops
inline constexpr double kSampleRate = 30000.0;      // AP samples per second

// ---- Parallel bus pattern --------------------------------------------------------
inline constexpr int kPsbValues = 32;
inline constexpr uint16_t kPsbEven = 0x155;
inline constexpr uint16_t kPsbOdd = 0x2AA;
inline constexpr int kPsbFrames = 8;

// ---- Noise -------------------------------------------------------------------
// The microvolt rule at gain 2000, where the noise test reads its samples.
inline constexpr double kNoiseMicrovoltsPerCount = probecfg::kMicrovoltsPerCountAtReferenceGain;
inline constexpr double kApNoiseLowest = 3.5, kApNoiseHighest = 7.5;     // uV, inclusive
inline constexpr double kLfpNoiseLowest = 5.0, kLfpNoiseHighest = 15.0;  // uV, inclusive
inline constexpr int kApSets = 10, kLfpSets = 2;
inline constexpr int32_t kApSetSamples = 6000, kLfpSetSamples = 5000;
inline constexpr double kNoiseFailureShare = 0.2;  // failed / 384 above it fails the probe

// ---- Test signal ---------------------------------------------------------------
inline constexpr double kSignalMillivoltsPerCount = 0.0234375;
inline constexpr double kSignalLowestHz = 1150.0, kSignalHighestHz = 1300.0;  // inclusive
inline constexpr double kSignalLowestMv = 5.0, kSignalHighestMv = 9.0;        // inclusive, peak to peak
inline constexpr uint32_t kSignalSamples = 1024;
inline constexpr uint32_t kSignalPassPercentTimes100 = 86400;  // passed * 100 >= this
// The test signal's verdict: at least 90 % of the 960 electrodes (864 of
// them, the boundary included) passed.
constexpr bool signal_passes(uint32_t passed) noexcept {
  return uint64_t{passed} * 100 >= kSignalPassPercentTimes100;
}

// One electrode's figures (the record bistSignal hands out).
using SignalFigures = SignalStatistics;

// How long a capture or a statistics set may take beyond the duration of the
// data it waits for before the test gives up: data that have stopped
// arriving are not going to come.
inline constexpr auto kDataGrace = std::chrono::seconds(5);
// The library time that `samples` AP samples take on the stream, plus the grace.
std::chrono::milliseconds dataDeadline(uint64_t samples) noexcept;

// Replaces each block of n values (blockCount blocks one after the other) by
// its magnitude spectrum |X[k]| / n: radix-2 for powers of two, Bluestein for
// the other lengths. OUTOFMEMORY when a transform cannot have its working
// storage, PARAMETER_INVALID when the blocks do not fit the array.
[[nodiscard]] QPStatus magnitude_spectra(std::span<double> data, uint64_t n, uint64_t blockCount) noexcept;

// The largest of the bins 1 .. n/2 - 1 of a magnitude spectrum of n values
// (the first of equal maxima; the DC bin never competes), with its frequency
// refined by a parabola through it and its neighbours, at 30 kHz sampling.
struct Peak {
  double frequency;
  double magnitude;
};
// PARAMETER_INVALID for fewer than 4 values (no bin to search). A spectrum
// with no bin above zero has no peak: frequency and magnitude 0.
[[nodiscard]] QPStatus peak_detect(std::span<const double> spectrum, Peak& peak) noexcept;

// Captures samplesPerChannel AP samples of channels 0 .. channelCount - 1
// into out, channel-major ([c * samplesPerChannel + s]), from the probe's
// electrode blocks as they arrive. PARAMETER_INVALID for a channel count of 0
// or above 384 or an array too small; TIMEOUT (with a message saying how far
// it got) when the data stop arriving.
[[nodiscard]] QPStatus capture_data(const ProbeRecord& probe, std::span<double> out, uint64_t samplesPerChannel,
                      uint64_t channelCount) noexcept;

// Capture, spectra and each channel's peak; either output may be empty.
[[nodiscard]] QPStatus fft_peakdetect(const ProbeRecord& probe, std::span<double> frequencies, std::span<double> magnitudes,
                        uint64_t samplesPerChannel, uint64_t channelCount) noexcept;

// The 32 values of a PSB frame against the pattern: BIST_ERROR with the
// message of the last mismatch.
[[nodiscard]] QPStatus psb_check(std::span<const uint16_t, kPsbValues> frame) noexcept;

// The probe register writes that put the parallel bus into its test
// setting: 0x01 <- 0xD0, 0x02 .. 0x07 <- 0; the first failing write ends it.
[[nodiscard]] QPStatus psb_setregisters(const ProbeRecord& probe) noexcept;

// Noise verdict from the sums of the per-set standard deviations (in ADC
// counts) of every channel: AP over 10 sets, LFP over 2. Writes the
// out-of-bound lines and the summary; BIST_ERROR when more than 20 % of the
// channels fail in either band, with the counts and the first failing
// channels in the last-error text.
struct NoiseCount {
  int ap = 0;
  int lfp = 0;
};
[[nodiscard]] QPStatus noise_verdict(std::span<const double, kSignalChannels> apSums,
                       std::span<const double, kSignalChannels> lfpSums, NoiseCount& failed) noexcept;

// Test-signal verdict over the 960 electrodes' figures (scaled samples):
// writes the out-of-bound lines and answers the number of passing electrodes;
// below the pass mark the last-error text gives the count and the first
// failing electrodes with their figures.
uint32_t signal_verdict(std::span<const SignalFigures, kSignalElectrodes> figures) noexcept;
// Scales a row of raw samples to millivolts and fills minimum, maximum and
// mean (both extremes start from the first sample).
void signal_figures(std::span<double> row, SignalFigures& figures) noexcept;

}  // namespace qp
