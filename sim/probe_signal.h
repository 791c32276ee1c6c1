// What the channels of a configured probe deliver, in 10-bit ADC counts.
//
// Every electrode site has a signal of its own, made once from the seed:
// in the AP band background activity of about 6 uV rms with the spikes of
// the units near some sites (a unit shows on its site and, weaker, on the
// neighbouring ones), in the LFP band slow noise and an 8 Hz rhythm whose
// amplitude falls and reverses along the shank. Each channel adds amplifier
// noise of its own (ProbeSignal::apNoiseUv / lfpNoiseUv), so a channel
// without a connected site still shows noise.
//
// What reaches a channel's input, by the probe's registers:
//   OP_MODE REC clear                     nothing: every channel flat (0)
//   standby bit of the channel            flat (0), noise included
//   CAL set and CAL_MOD CH_CAL set        the headstage oscillator on every
//                                         channel, or a quiet input while
//                                         OSC_STDB is clear
//   CAL set and CAL_MOD PIX_CAL set       the oscillator (quiet without
//                                         OSC_STDB) on every channel with a
//                                         connected site; nothing on the others
//   otherwise                             the connected sites (the mean of
//                                         them when several banks are
//                                         connected); nothing without one
// The oscillator is above the LFP band: the LFP band carries only noise
// while it is applied. The input is multiplied by the gain of the channel's
// gain index and divided by the ADC step (ProbeSignal::adcUvPerCount), then
// by the channel's signalScale. The reference choice, the AP corner flag,
// the ADC trims and the connect board's gain correction do not change the
// samples.
//
// Tables are periodic: the AP band repeats every 4096 ticks, the LFP band
// every second (2500 LFP samples); the oscillator frequency is kept to whole
// cycles per 4096 ticks (steps of 7.3 Hz, 1201.2 Hz for the default).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "probe_model.h"
#include "signal_tools.h"

namespace qsim {

class ProbeSignalSource {
 public:
  static constexpr uint32_t kApTicks = 4096;
  static constexpr uint32_t kLfpSamples = 2500;

  // The site and noise tables are made here (about 10 M random numbers).
  explicit ProbeSignalSource(uint64_t seed);

  // Frame-major frames in 10-bit counts: out[n * 384 + c] is sample n of
  // channel c; out holds kApTicks (kLfpSamples) frames.
  void apFrames(const ProbeState& state, std::span<float> out) const;
  void lfpFrames(const ProbeState& state, std::span<float> out) const;

  // The oscillator frequency a probe's setting gives (whole cycles per table).
  static double oscillatorHz(double requestedHz);

  // The units of the AP band: the electrode site each sits on (it shows 45 %
  // of its trough on the sites numbered one below and above), its trough in
  // microvolts and its spikes per table, so its rate is spikes x 30000 /
  // kApTicks a second, the same in every table period.
  const std::vector<signal::Unit>& units() const { return units_; }

 private:
  enum class Input { Flat, Quiet, Sites, Oscillator };
  enum class Band { Ap, Lfp };

  static Input inputOf(const ProbeState& state, int channel);
  void frames(const ProbeState& state, Band band, std::span<float> out) const;

  // Frame-major, in microvolts: site tables 960 columns, noise tables 384
  // columns of unit rms.
  std::vector<float> siteAp_, siteLfp_, noiseAp_, noiseLfp_;
  std::vector<signal::Unit> units_;
};

}  // namespace qsim
