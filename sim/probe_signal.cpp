/*
 * Builds the simulated probe's samples from tables made once per seed and mixed on demand. The
 * constructor fills periodic site and noise tables for both bands, then adds spikes to the AP
 * sites and a rhythm to the LFP sites. A frame request resolves each channel's registers into a
 * route holding input, gain, noise level and connected sites, then walks the tables tick by tick
 * and writes counts. The tables do not change after construction, so the same probe state gives
 * the same frames again.
 */
#include "probe_signal.h"

#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "signal_tools.h"

namespace qsim {

namespace {

using signal::Rng;

// 30000 / 12 = 2500 samples a second, so the 2500-sample LFP table lasts exactly one second.
constexpr double kLfpRate = signal::kTickRate / 12.0;
constexpr auto kSites = static_cast<size_t>(probe::kElectrodes);
constexpr auto kChannels = static_cast<size_t>(probe::kChannels);

// The tissue around the sites.
constexpr double kSiteApRmsUv = 6.0;
constexpr int kUnits = 96;
constexpr double kUnitTroughUv = 100.0;
constexpr double kUnitRateHz = 8.0;
constexpr double kSiteLfpNoiseUv = 15.0;
constexpr double kLfpRhythmHz = 8.0;  // whole cycles per second: the LFP table is one second
constexpr double kLfpRhythmUv = 120.0;

// Random stream numbers (see signal::Rng), apart from the demonstration
// content's.
enum Stream : uint64_t { kSiteAp = 11, kSiteUnits, kSiteLfp, kSiteRhythm, kNoiseAp, kNoiseLfp };

// A frame-major table of `columns` columns, each column band-limited noise
// from its own random sequence.
std::vector<float> noiseTable(uint64_t seed, Stream stream, size_t columns, uint32_t ticks, double lowHz, double highHz,
                              double rate, double rms) {
  // Noise is made one column at a time because bandNoise works on a contiguous series. It is
  // stored with a stride of `columns`, so that frames can read all sites or channels of one tick
  // from a single contiguous row.
  std::vector<float> table(columns * ticks);
  std::vector<double> x(ticks);
  for (size_t c = 0; c < columns; ++c) {
    Rng rng(seed, stream, c);
    signal::bandNoise(x, rng, lowHz, highHz, rate, rms);
    for (uint32_t n = 0; n < ticks; ++n) table[n * columns + c] = static_cast<float>(x[n]);
  }
  return table;
}

}  // namespace

ProbeSignalSource::ProbeSignalSource(uint64_t seed)
    : siteAp_(noiseTable(seed, kSiteAp, kSites, kApTicks, 300.0, 7000.0, signal::kTickRate, kSiteApRmsUv)),
      siteLfp_(noiseTable(seed, kSiteLfp, kSites, kLfpSamples, 0.0, 30.0, kLfpRate, kSiteLfpNoiseUv)),
      noiseAp_(noiseTable(seed, kNoiseAp, kChannels, kApTicks, 300.0, 7000.0, signal::kTickRate, 1.0)),
      noiseLfp_(noiseTable(seed, kNoiseLfp, kChannels, kLfpSamples, 0.0, 300.0, kLfpRate, 1.0)) {
  Rng units(seed, kSiteUnits);
  units_ = signal::addUnits(siteAp_, probe::kElectrodes, kUnits, kUnitTroughUv, kUnitRateHz, units);
  // The rhythm falls off and reverses polarity from the tip (electrode 0)
  // to the top of the shank.
  Rng phase(seed, kSiteRhythm);
  // The random phase has its own stream, so drawing it does not shift the numbers of the noise or
  // the units.
  const double phase0 = 2.0 * std::numbers::pi * phase.uniform();
  for (uint32_t n = 0; n < kLfpSamples; ++n) {
    const double wave = std::sin(2.0 * std::numbers::pi * kLfpRhythmHz * n / kLfpSamples + phase0);
    for (size_t e = 0; e < kSites; ++e) {
      // The cosine runs from 1 at electrode 0 to -1 at electrode 959: +120 uV at the tip, almost
      // nothing near electrode 480, -120 uV at the top.
      const double amplitude = kLfpRhythmUv * std::cos(std::numbers::pi * static_cast<double>(e) / (kSites - 1));
      siteLfp_[n * kSites + e] += static_cast<float>(amplitude * wave);
    }
  }
}

double ProbeSignalSource::oscillatorHz(double requestedHz) {
  // For 1200 Hz, 1200 * 4096 / 30000 = 163.84 rounds to 164 cycles, which is 1201.17 Hz. Whole
  // cycles let the table repeat without a jump; a negative request becomes 0 Hz.
  const double cycles = std::max(0.0, std::round(requestedHz * kApTicks / signal::kTickRate));
  return cycles * signal::kTickRate / kApTicks;
}

// The order of the tests sets the priority: flat beats everything, CH_CAL beats PIX_CAL when both
// are set, and CAL with neither of them falls through to the sites.
ProbeSignalSource::Input ProbeSignalSource::inputOf(const ProbeState& state, int channel) {
  const ChannelSetting& ch = state.configuration.channels[static_cast<size_t>(channel)];
  if ((state.opMode & probe::kOpRecord) == 0 || ch.standby) return Input::Flat;
  const bool oscillator = (state.calMode & probe::kCalOscillator) != 0;
  const Input test = oscillator ? Input::Oscillator : Input::Quiet;
  if ((state.opMode & probe::kOpCalibrate) != 0) {
    if ((state.calMode & probe::kCalChannel) != 0) return test;
    if ((state.calMode & probe::kCalPixel) != 0) return ch.banks == 0 ? Input::Quiet : test;
  }
  return ch.banks == 0 ? Input::Quiet : Input::Sites;
}

void ProbeSignalSource::apFrames(const ProbeState& state, std::span<float> out) const { frames(state, Band::Ap, out); }

void ProbeSignalSource::lfpFrames(const ProbeState& state, std::span<float> out) const {
  frames(state, Band::Lfp, out);
}

void ProbeSignalSource::frames(const ProbeState& state, Band band, std::span<float> out) const {
  const bool ap = band == Band::Ap;
  const uint32_t ticks = ap ? kApTicks : kLfpSamples;
  // The size must match exactly: 4096 * 384 = 1572864 floats for AP, 2500 * 384 = 960000 for LFP.
  if (out.size() != size_t{ticks} * kChannels) throw std::length_error("probe signal: wrong frame buffer size");
  const std::vector<float>& site = ap ? siteAp_ : siteLfp_;
  const std::vector<float>& noise = ap ? noiseAp_ : noiseLfp_;
  const ProbeSignal& sig = state.signal;

  // The oscillator, in microvolts; only the AP band passes it.
  std::vector<float> oscillator(ticks, 0.0f);
  if (ap) {
    const double cycles = oscillatorHz(sig.oscillatorHz) * kApTicks / signal::kTickRate;
    // Millivolts peak to peak become microvolts peak: 8.75 mVpp gives 4375 uV.
    const double peakUv = sig.oscillatorMvpp * 1000.0 / 2.0;
    for (uint32_t n = 0; n < ticks; ++n)
      oscillator[n] = static_cast<float>(peakUv * std::sin(2.0 * std::numbers::pi * cycles * n / kApTicks));
  }

  // What each channel takes, then the frames in memory order.
  struct Route {
    Input input;
    float gain;     // counts per microvolt
    float noiseUv;  // amplifier noise
    uint32_t siteCount = 0;
    std::array<uint32_t, probe::kBanks> sites{};
  };
  // Routes are worked out once per call, which keeps register decoding out of the loop over every
  // tick and channel.
  std::array<Route, kChannels> routes{};
  for (size_t c = 0; c < kChannels; ++c) {
    const ChannelSetting& ch = state.configuration.channels[c];
    Route& r = routes[c];
    r.input = inputOf(state, static_cast<int>(c));
    if (r.input == Input::Flat) continue;
    const double gain = probe::kGains[ap ? ch.apGain : ch.lfpGain];
    // signalScale is folded into the gain, which later multiplies the noise too, so a scale of 0
    // silences the channel completely.
    r.gain = static_cast<float>(gain / sig.adcUvPerCount * sig.signalScale[c]);
    r.noiseUv = static_cast<float>((ap ? sig.apNoiseUv : sig.lfpNoiseUv) * sig.noiseScale[c]);
    for (uint32_t b = 0; b < probe::kBanks; ++b)
      if (ch.banks & (1u << b)) r.sites[r.siteCount++] = b * static_cast<uint32_t>(kChannels) + static_cast<uint32_t>(c);
  }
  for (uint32_t n = 0; n < ticks; ++n) {
    const float* siteRow = &site[n * kSites];
    const float* noiseRow = &noise[n * kChannels];
    float* outRow = &out[n * kChannels];
    for (size_t c = 0; c < kChannels; ++c) {
      const Route& r = routes[c];
      float in = 0.0f;
      switch (r.input) {
        case Input::Flat:
          outRow[c] = 0.0f;
          continue;
        case Input::Quiet:
          break;
        case Input::Oscillator:
          in = oscillator[n];
          break;
        case Input::Sites:
          // Sites is chosen only when a bank bit is set, so the mean has a site to divide by.
          // Channel 10 with banks 0 and 2 averages electrodes 10 and 778.
          for (uint32_t i = 0; i < r.siteCount; ++i) in += siteRow[r.sites[i]];
          in /= static_cast<float>(r.siteCount);
          break;
      }
      outRow[c] = r.gain * (in + r.noiseUv * noiseRow[c]);
    }
  }
}

}  // namespace qsim
