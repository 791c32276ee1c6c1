// Microvolts at the amplifier input per ADC count: one rule for everything
// that turns counts into voltages (the live view, the export's sidecars, the
// simulated probe, the Python pictures). The noise self-test reads its
// samples at gain 2000 (index 6) and takes 0.732421875 uV per count there, so
// a count at gain G is 0.732421875 * 2000 / G uV; the AP and LFP bands share
// the gain table. Constants only, so that the library, the tool and the
// simulator agree by construction.
#pragma once

#include <array>
#include <cstdint>

namespace qp::probecfg {

// Gain of each gain index (0-7), AP and LFP alike.
inline constexpr std::array<int, 8> kGainOfIndex{50, 125, 250, 500, 1000, 1500, 2000, 3000};

inline constexpr double kMicrovoltsPerCountAtReferenceGain = 0.732421875;
inline constexpr double kReferenceGain = 2000.0;
// One count at gain 1: 1464.84375 uV.
inline constexpr double kMicrovoltsPerCountAtUnitGain = kMicrovoltsPerCountAtReferenceGain * kReferenceGain;

constexpr double microvoltsPerCount(double gain) { return kMicrovoltsPerCountAtUnitGain / gain; }
// 0 for an index outside the table (no gain known).
constexpr double microvoltsPerCountOfIndex(uint32_t index) {
  return index < kGainOfIndex.size() ? microvoltsPerCount(kGainOfIndex[index]) : 0.0;
}

static_assert(microvoltsPerCountOfIndex(6) == 0.732421875);

}  // namespace qp::probecfg
