/*
 * Fills periodic tables with band-limited noise and lays spikes over them. Noise is drawn,
 * filtered around the table and then scaled to its rms, while spikes that run past the end
 * continue at the start. Both steps draw from the caller's Rng, so the order of calls is part of
 * what a seed reproduces. Tables must not be empty.
 */
#include "signal_tools.h"

#include <algorithm>
#include <numeric>

namespace qsim::signal {

namespace {

void highPassCircular(std::vector<double>& x, double cutoffHz, double rate) {
  const double rc = 1.0 / (2.0 * std::numbers::pi * cutoffHz);
  const double a = rc / (rc + 1.0 / rate);
  const std::vector<double> in = x;
  double y = 0.0, prev = in.back();
  // The first pass only settles the filter state; the second, which starts from the state at the
  // table's end, is stored. That makes the last sample run smoothly into the first.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t n = 0; n < in.size(); ++n) {
      y = a * (y + in[n] - prev);
      prev = in[n];
      if (pass == 1) x[n] = y;
    }
  }
}

void lowPassCircular(std::vector<double>& x, double cutoffHz, double rate) {
  const double dt = 1.0 / rate;
  const double rc = 1.0 / (2.0 * std::numbers::pi * cutoffHz);
  const double b = dt / (rc + dt);
  const std::vector<double> in = x;
  double y = 0.0;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t n = 0; n < in.size(); ++n) {
      y += b * (in[n] - y);
      if (pass == 1) x[n] = y;
    }
  }
}

void normaliseRms(std::vector<double>& x, double rms) {
  double mean = 0.0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  double sq = 0.0;
  for (double& v : x) {
    v -= mean;
    sq += v * v;
  }
  const double have = std::sqrt(sq / static_cast<double>(x.size()));
  // A constant table has no deviation to scale and becomes all zeros instead of dividing by zero.
  const double k = have > 0.0 ? rms / have : 0.0;
  for (double& v : x) v *= k;
}

// Extracellular spike shape, 40 ticks (1.3 ms): a sharp trough and a slower,
// smaller positive phase. Unit depth.
double spikeShape(int k) {
  // The trough is at tick 6, about -0.99, and the positive peak near tick 16, about 0.35.
  const double t1 = (k - 6) / 2.0, t2 = (k - 16) / 5.0;
  return -std::exp(-t1 * t1) + 0.35 * std::exp(-t2 * t2);
}
constexpr int kSpikeLength = 40;

}  // namespace

void bandNoise(std::vector<double>& x, Rng& rng, double lowHz, double highHz, double rate, double rms) {
  for (double& v : x) v = rng.gauss();
  if (lowHz > 0.0) highPassCircular(x, lowHz, rate);
  lowPassCircular(x, highHz, rate);
  normaliseRms(x, rms);
}

std::vector<Unit> addUnits(std::span<float> frames, int columns, int units, double amplitude, double rateHz,
                           Rng& rng) {
  std::vector<Unit> placed;
  const auto ticks = static_cast<uint32_t>(frames.size() / static_cast<size_t>(columns));
  const auto at = [&](uint32_t n, int c) -> float& {
    return frames[size_t{n} * static_cast<size_t>(columns) + static_cast<size_t>(c)];
  };
  std::vector<int> order(static_cast<size_t>(columns));
  std::iota(order.begin(), order.end(), 0);
  const int unitCount = std::clamp(units, 0, columns);
  for (int u = 0; u < unitCount; ++u) {
    // One step of a partial shuffle: the pick comes from the columns not used yet, so no two units
    // share one.
    std::swap(order[static_cast<size_t>(u)],
              order[static_cast<size_t>(u + static_cast<int>(rng.next() % static_cast<uint64_t>(columns - u)))]);
    const int c = order[static_cast<size_t>(u)];
    const double depth = amplitude * (0.6 + 0.6 * rng.uniform());
    // Skipped units have still used their random draws, but are missing from the result.
    if (rateHz <= 0.0 || depth == 0.0) continue;
    Unit& unit = placed.emplace_back(Unit{c, depth, 0});
    // Exponential intervals with a 2 ms dead time, laid around the table.
    double t = rng.uniform() * ticks;
    const double end = t + ticks;
    while (t < end) {
      ++unit.spikes;
      const auto start = static_cast<uint32_t>(t);
      for (int k = 0; k < kSpikeLength; ++k) {
        const uint32_t n = (start + static_cast<uint32_t>(k)) % ticks;
        const double s = depth * spikeShape(k);
        at(n, c) += static_cast<float>(s);
        if (c > 0) at(n, c - 1) += static_cast<float>(0.45 * s);
        if (c + 1 < columns) at(n, c + 1) += static_cast<float>(0.45 * s);
      }
      // 60 ticks are the 2 ms dead time. At 10 Hz the random part averages 3000 ticks, so the mean
      // interval is 3060.
      t += 60.0 - std::log(rng.uniform()) * kTickRate / rateHz;
    }
  }
  return placed;
}

}  // namespace qsim::signal
