// Building blocks of the simulated signals: a seeded random source that is
// the same on every platform, band-limited noise around a periodic table and
// extracellular spikes.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace qsim::signal {

inline constexpr double kTickRate = 30000.0;

// splitmix64: small, fast, and the same sequence on every platform, so a
// seed gives the same signal everywhere. `stream` and `sub` pick
// independent sequences of one seed.
class Rng {
 public:
  Rng(uint64_t seed, uint64_t stream, uint64_t sub = 0)
      : s_(seed ^ (stream * 0xD1B54A32D192ED03ull) ^ (sub * 0x8CB92BA72F3D8DD7ull)) {
    next();
  }
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // In (0, 1]: never 0, so log() is safe.
  double uniform() { return static_cast<double>((next() >> 11) + 1) * 0x1.0p-53; }
  double gauss() {
    if (hasSpare_) {
      hasSpare_ = false;
      return spare_;
    }
    const double r = std::sqrt(-2.0 * std::log(uniform()));
    const double a = 2.0 * std::numbers::pi * uniform();
    spare_ = r * std::sin(a);
    hasSpare_ = true;
    return r * std::cos(a);
  }

 private:
  uint64_t s_;
  double spare_ = 0.0;
  bool hasSpare_ = false;
};

// Fills x with gaussian noise of the given rms, band-limited by one-pole
// filters run around the periodic sequence (so it joins seamlessly where a
// table wraps): a high-pass at lowHz (none when 0) and a low-pass at highHz.
void bandNoise(std::vector<double>& x, Rng& rng, double lowHz, double highHz, double rate, double rms);

// Adds spikes of `units` units to a frame-major table of `columns` columns
// (frames.size() / columns ticks at 30 kHz, periodic): each unit sits on a
// column of its own, drawn at random, fires with exponential intervals and a
// 2 ms dead time at rateHz, with a trough of 0.6-1.2 times `amplitude`, and
// shows 45 % of it on the neighbouring columns. Says where each unit is and
// how many spikes it has in the table (so a reader knows its true rate:
// spikes per table length).
struct Unit {
  int column;
  double troughUv;
  int spikes;
};
std::vector<Unit> addUnits(std::span<float> frames, int columns, int units, double amplitude, double rateHz,
                           Rng& rng);

}  // namespace qsim::signal
