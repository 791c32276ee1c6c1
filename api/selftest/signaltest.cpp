/*
 * Turns raw probe samples into test verdicts. Captured packets are sorted into one row of doubles
 * per channel, each row is replaced by its magnitude spectrum, and the highest bin gives the
 * frequency of the signal. Separate checks judge the noise sums, the signal figures and the
 * parallel bus pattern against fixed bounds. Rows are changed in place, both by the scaling to
 * millivolts and by the transform, so callers must take what they need from a row before the next
 * stage. A failed noise or signal verdict also leaves a short summary as the last error text.
 */
#include "selftest/signaltest.h"

#include <algorithm>
#include <array>
#include <utility>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "frame/clock.h"
#include "frame/report.h"
#include "headstage/i2c.h"
#include "registers.h"
#include "selftest/fourier.h"
#include "stream/fifo.h"

namespace qp {
namespace {

constexpr auto kCapturePoll = std::chrono::milliseconds(10);
// The largest count of doubles whose size in bytes still fits size_t.
constexpr uint64_t kMaxDoubles = std::numeric_limits<size_t>::max() / sizeof(double);

// count1 * count2 doubles, or nothing when the product cannot be allocated.
bool fitsDoubles(uint64_t count1, uint64_t count2, uint64_t& product) noexcept {
  // Dividing the limit avoids a product that could wrap around. A zero count1 skips the division
  // and gives a product of 0. `product` is left unwritten when the answer is false.
  if (count1 != 0 && count2 > kMaxDoubles / count1) return false;
  product = count1 * count2;
  return true;
}

// The first few failing items of a verdict, for the last-error text that
// explains a failed test without the explanation lines.
class FirstFailures {
 public:
  // Takes printf arguments; the format attribute says 2 and 3 because `this` counts as the first
  // argument. Each call is counted, but only the first three are written to the text.
  void add(const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3))) {
    if (++count_ > kShown) return;
    // The item is appended behind what is there, with a separator unless it is the first. Both
    // writes are limited to the space left, so a long item is cut off and the text stays
    // terminated.
    const size_t used = std::strlen(text_.data());
    va_list args;
    va_start(args, fmt);
    std::snprintf(text_.data() + used, text_.size() - used, "%s", used == 0 ? "" : ", ");
    const size_t sep = std::strlen(text_.data());
    std::vsnprintf(text_.data() + sep, text_.size() - sep, fmt, args);
    va_end(args);
  }
  int count() const noexcept { return count_; }
  // "a, b, c" or "a, b, c, ..." when more failed.
  const char* text() noexcept {
    // Appends to the stored text, so call this once, after the last add(); a second call would add
    // another ", ...".
    if (count_ > kShown) {
      const size_t used = std::strlen(text_.data());
      std::snprintf(text_.data() + used, text_.size() - used, ", ...");
    }
    return text_.data();
  }

 private:
  static constexpr int kShown = 3;
  int count_ = 0;
  std::array<char, 256> text_{};
};

}  // namespace

using spectral::allocateDoubles;

std::chrono::milliseconds dataDeadline(uint64_t samples) noexcept {
  // The result is a duration that callers add to the current time. The + 1 makes up for the
  // fraction the division drops: 1024 samples give 34 + 1 = 35 ms, plus the grace period. The cap
  // of 2^40 ms, some 34 years, keeps huge sample counts within the signed millisecond type.
  const uint64_t ms = samples / 30 + 1;  // 30 samples per millisecond
  return std::chrono::duration_cast<std::chrono::milliseconds>(kDataGrace) +
         std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(ms, 1ull << 40)));
}

QPStatus magnitude_spectra(std::span<double> data, uint64_t n, uint64_t blockCount) noexcept {
  uint64_t total = 0;
  // The separate check of n matters when blockCount is 0: the product is then 0 and would pass for
  // any n.
  if (!fitsDoubles(n, blockCount, total) || total > data.size() || n > kMaxDoubles) return PARAMETER_INVALID;
  if (n == 0 || blockCount == 0) return SUCCESS;
  auto imaginary = allocateDoubles(n);
  if (!imaginary) return OUTOFMEMORY;
  const std::span<double> im(imaginary.get(), n);
  // A power of two shares no bit with its predecessor: 1024 & 1023 is 0, while 1000 & 999 is 992.
  // Other lengths go through bluestein, which accepts them.
  const bool powerOfTwo = (n & (n - 1)) == 0;
  for (uint64_t b = 0; b < blockCount; ++b) {
    const std::span<double> re = data.subspan(b * n, n);
    // The transform leaves its imaginary part in this shared array, so it is cleared for each
    // block; the input is real.
    std::fill(im.begin(), im.end(), 0.0);
    const bool done = powerOfTwo ? spectral::radix2(re, im) : spectral::bluestein(re, im);
    if (!done) return OUTOFMEMORY;
    // Overwrites the samples with the magnitudes. Dividing by n keeps the values comparable
    // between different block lengths.
    for (uint64_t k = 0; k < n; ++k) re[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]) / static_cast<double>(n);
  }
  return SUCCESS;
}

QPStatus peak_detect(std::span<const double> spectrum, Peak& peak) noexcept {
  const size_t n = spectrum.size();
  // Below four samples the search range 1 .. n/2 - 1 is empty. From four on, best + 1 is at most
  // n/2, so the neighbours read below are inside the spectrum.
  if (n < 4) return PARAMETER_INVALID;
  const size_t half = n / 2;
  size_t best = 0;
  double bestValue = 0.0;
  // Bin 0 is the constant part and is left out; the upper half mirrors the lower one for real
  // input. The strict comparison keeps the lowest of equal bins, and a bin that is not a number
  // never wins.
  for (size_t i = 1; i < half; ++i) {
    if (spectrum[i] > bestValue) {
      bestValue = spectrum[i];
      best = i;
    }
  }
  if (best == 0) {  // nothing above zero: no signal, no peak
    peak = {0.0, 0.0};
    return SUCCESS;
  }
  const double y0 = spectrum[best - 1], y1 = spectrum[best], y2 = spectrum[best + 1];
  // The parabola through the three bins has its top between them only when
  // it opens downwards; a DC bin above the peak's own height (best = 1) would
  // otherwise move it anywhere, or divide by zero.
  const double curvature = 2.0 * y1 - y0 - y2;
  // The offset moves the peak towards the higher neighbour. With heights 2, 4 and 3 the curvature
  // is 8 - 2 - 3 = 3 and the offset 1 / 6, so a peak in bin 100 is placed at 100.17. The magnitude
  // stays that of the bin itself.
  const double offset = curvature > 0.0 ? (y2 - y0) / (2.0 * curvature) : 0.0;
  peak.frequency = (offset + static_cast<double>(best)) * kSampleRate / static_cast<double>(n);
  peak.magnitude = y1;
  return SUCCESS;
}

// Stores the AP samples channel by channel: sample s of channel c goes to out[c *
// samplesPerChannel + s], so with 1024 samples per channel, sample 5 of channel 2 is at 2053. On a
// timeout the samples taken so far remain in `out`.
QPStatus capture_data(const ProbeRecord& probe, std::span<double> out, uint64_t samplesPerChannel,
                      uint64_t channelCount) noexcept {
  if (channelCount == 0 || channelCount > kSignalChannels) {
    detailMessage("bist_capturedata: channel count %llu outside 1..384", static_cast<unsigned long long>(channelCount));
    return PARAMETER_INVALID;
  }
  uint64_t total = 0;
  if (!fitsDoubles(samplesPerChannel, channelCount, total) || total > out.size()) return PARAMETER_INVALID;
  std::unique_ptr<ElectrodeDataBlock> block(new (std::nothrow) ElectrodeDataBlock);
  if (!block) return OUTOFMEMORY;
  if (samplesPerChannel == 0) return SUCCESS;
  Fifo* fifo = probe.electrodeFifo.get();
  if (fifo == nullptr) return NOT_OPEN;

  const auto deadline = clock::now() + dataDeadline(samplesPerChannel);
  uint64_t s = 0;
  for (;;) {
    uint8_t* cursor = reinterpret_cast<uint8_t*>(block.get());
    if (fifo_take(fifo, &cursor, 1) == 0) {
      // The time is checked only when the queue is empty, so packets that are already waiting are
      // still taken after the deadline.
      if (clock::now() >= deadline) {
        detailMessage("bist_capturedata: electrode data stopped arriving, %llu of %llu samples captured",
                      static_cast<unsigned long long>(s), static_cast<unsigned long long>(samplesPerChannel));
        return TIMEOUT;
      }
      clock::sleepFor(kCapturePoll);
      continue;
    }
    // A packet holds 12 AP frames of one value per channel. For 1024 samples, 85 packets give 1020
    // and the first four frames of the next give the rest; its other eight frames are dropped.
    for (int frame = 0; frame < 12; ++frame) {
      const int16_t* values = block->apFrames + frame * kSignalChannels;
      for (uint64_t c = 0; c < channelCount; ++c) out[c * samplesPerChannel + s] = static_cast<double>(values[c]);
      if (++s == samplesPerChannel) return SUCCESS;  // the rest of the block is not needed
    }
  }
}

QPStatus fft_peakdetect(const ProbeRecord& probe, std::span<double> frequencies, std::span<double> magnitudes,
                        uint64_t samplesPerChannel, uint64_t channelCount) noexcept {
  // Checked before the capture, so that a request that cannot give a peak does not first wait for
  // data.
  if (samplesPerChannel < 4) {
    detailMessage("bist_fftpeakdetect: %llu samples per channel leave no bin to search",
                  static_cast<unsigned long long>(samplesPerChannel));
    return PARAMETER_INVALID;
  }
  // An empty span means that the caller does not want that result; one that is given must hold a
  // value for each channel.
  if ((!frequencies.empty() && frequencies.size() < channelCount) ||
      (!magnitudes.empty() && magnitudes.size() < channelCount))
    return PARAMETER_INVALID;
  uint64_t total = 0;
  if (!fitsDoubles(samplesPerChannel, channelCount, total)) return OUTOFMEMORY;
  auto capture = allocateDoubles(total);
  if (!capture) return OUTOFMEMORY;
  const std::span<double> data(capture.get(), total);
  QPStatus st = capture_data(probe, data, samplesPerChannel, channelCount);
  if (st == SUCCESS) st = magnitude_spectra(data, samplesPerChannel, channelCount);
  if (st != SUCCESS) return st;
  for (uint64_t c = 0; c < channelCount; ++c) {
    Peak peak{};
    // Checked above: at least four samples per channel.
    (void)peak_detect(data.subspan(c * samplesPerChannel, samplesPerChannel), peak);
    if (!frequencies.empty()) frequencies[c] = peak.frequency;
    if (!magnitudes.empty()) magnitudes[c] = peak.magnitude;
  }
  return SUCCESS;
}

QPStatus psb_check(std::span<const uint16_t, kPsbValues> frame) noexcept {
  QPStatus st = SUCCESS;
  // Goes on after a mismatch, so that each wrong channel is reported and not just the first.
  for (int i = 0; i < kPsbValues; ++i) {
    const uint16_t expected = i % 2 == 0 ? kPsbEven : kPsbOdd;
    if (frame[i] != expected) {
      detailMessage("bistPSB failed: ADC channel %i read %4Xh, expected %4Xh", i, frame[i], expected);
      st = BIST_ERROR;
    }
  }
  return st;
}

QPStatus psb_setregisters(const ProbeRecord& probe) noexcept {
  // 0x01 and 0x02 go out as plain bridge writes, the rest through the probe
  // register accessor; each is logged the same way.
  constexpr std::array<std::pair<uint8_t, uint8_t>, 7> kWrites{
      {{0x01, 0xD0}, {0x02, 0x00}, {0x03, 0x00}, {0x04, 0x00}, {0x05, 0x00}, {0x06, 0x00}, {0x07, 0x00}}};
  // The choice below goes by position, not by register number, so reordering the table would
  // change which registers go out as plain writes.
  for (size_t i = 0; i < kWrites.size(); ++i) {
    const auto [reg, value] = kWrites[i];
    QPStatus st = SUCCESS;
    if (i < 2) {
      print(kProgress, "HS(%i.%i) W [%02Xh] <- %02Xh\r\n", probe.slot, probe.port, reg, value);
      st = qbsc_writeI2C(probe, reg::i2c::kProbe, reg, value, 0);
    } else {
      st = hs_writereg(probe, reg, value);
    }
    if (st != SUCCESS) return st;
  }
  return SUCCESS;
}

QPStatus noise_verdict(std::span<const double, kSignalChannels> apSums,
                       std::span<const double, kSignalChannels> lfpSums, NoiseCount& failed) noexcept {
  failed = {};
  FirstFailures apFirst, lfpFirst;
  for (uint32_t c = 0; c < kSignalChannels; ++c) {
    const double ap = apSums[c] / static_cast<double>(kApSets) * kNoiseMicrovoltsPerCount;
    const double lfp = lfpSums[c] * (1.0 / kLfpSets) * kNoiseMicrovoltsPerCount;
    // Comparisons with NaN are false, so without the isnan test such a channel would count as
    // good.
    if (ap < kApNoiseLowest || ap > kApNoiseHighest || std::isnan(ap)) {
      ++failed.ap;
      apFirst.add("ch%u %.2f uV", c, ap);
      print(kExplain, "ch%i.AP: noise %fuV out of bound [%f:%f]uV\r\n\r\n", c, ap, kApNoiseLowest, kApNoiseHighest);
    }
    if (lfp < kLfpNoiseLowest || lfp > kLfpNoiseHighest || std::isnan(lfp)) {
      ++failed.lfp;
      lfpFirst.add("ch%u %.2f uV", c, lfp);
      print(kExplain, "ch%i.LFP: noise %fuV out of bound [%f:%f]uV\r\n\r\n", c, lfp, kLfpNoiseLowest,
            kLfpNoiseHighest);
    }
  }
  const double apShare = failed.ap / static_cast<double>(kSignalChannels);
  const double lfpShare = failed.lfp / static_cast<double>(kSignalChannels);
  print(kExplain, "Channels failed: AP:%i (%f%%), LFP:%i (%f%%)\r\n\r\n", failed.ap, apShare * 100.0, failed.lfp,
        lfpShare * 100.0);
  // Either band alone can fail the probe. A share exactly at the limit still passes, and the share
  // is taken of all channels, the reference included.
  if (apShare > kNoiseFailureShare || lfpShare > kNoiseFailureShare) {
    setLastErrorMessage(
        "noise outside its bounds on more than %.0f%% of the channels: AP (%.1f..%.1f uV) on %i of %u channels%s%s%s, "
        "LFP (%.1f..%.1f uV) on %i%s%s%s",
        kNoiseFailureShare * 100.0, kApNoiseLowest, kApNoiseHighest, failed.ap, kSignalChannels,
        failed.ap > 0 ? " (" : "", apFirst.text(), failed.ap > 0 ? ")" : "", kLfpNoiseLowest, kLfpNoiseHighest,
        failed.lfp, failed.lfp > 0 ? " (" : "", lfpFirst.text(), failed.lfp > 0 ? ")" : "");
    print(kExplain, "Probe failed.\r\n\r\n");
    return BIST_ERROR;
  }
  print(kExplain, "Probe passed.\r\n\r\n");
  return SUCCESS;
}

void signal_figures(std::span<double> row, SignalFigures& figures) noexcept {
  // An empty row has no first sample to start the extremes from and would divide by zero in the
  // mean.
  if (row.empty()) {
    figures.minimum = figures.maximum = figures.mean = 0.0;
    return;
  }
  double sum = 0.0;
  // Scales the caller's row itself, so a second call on the same row would scale it twice, and a
  // spectrum taken from it afterwards is in millivolts.
  for (double& v : row) v *= kSignalMillivoltsPerCount;
  // Both extremes start from the first sample: a signal that stays below
  // zero has a negative maximum.
  figures.minimum = figures.maximum = row[0];
  for (const double v : row) {
    figures.minimum = std::min(figures.minimum, v);
    figures.maximum = std::max(figures.maximum, v);
    sum += v;
  }
  figures.mean = sum / static_cast<double>(row.size());
}

uint32_t signal_verdict(std::span<const SignalFigures, kSignalElectrodes> figures) noexcept {
  uint32_t passed = 0;
  FirstFailures first;
  for (uint32_t e = 0; e < kSignalElectrodes; ++e) {
    const SignalFigures& f = figures[e];
    // Peak to peak, so a constant offset of the signal does not count.
    const double amplitude = f.maximum - f.minimum;
    // Written as "inside the bounds" so that a figure that is not a number fails.
    if (!(f.frequency >= kSignalLowestHz && f.frequency <= kSignalHighestHz)) {
      first.add("electrode %u at %.1f Hz", e, f.frequency);
      print(kExplain, "electrode %i frequency (%fHz) out of bound.\r\n\r\n", e, f.frequency);
    } else if (!(amplitude >= kSignalLowestMv && amplitude <= kSignalHighestMv)) {
      first.add("electrode %u with %.2f mVpp", e, amplitude);
      print(kExplain, "electrode %i amplitude (%f) out of bound.\r\n\r\n", e, amplitude);
    } else {
      ++passed;
    }
  }
  // Compares whole numbers instead of percentages. The message rounds the needed count up: a limit
  // of 86401 would ask for 865 electrodes. The count itself is returned, and signal_test turns it
  // into pass or fail.
  if (passed * 100 < kSignalPassPercentTimes100)
    setLastErrorMessage("%u of %u electrodes inside %.0f..%.0f Hz and %.0f..%.0f mVpp, %u needed; outside: %s", passed,
                        kSignalElectrodes, kSignalLowestHz, kSignalHighestHz, kSignalLowestMv, kSignalHighestMv,
                        (kSignalPassPercentTimes100 + 99) / 100, first.text());
  return passed;
}

}  // namespace qp
