#include "frame/clock.h"

#include <thread>

#include "frame/scaled_clock.h"

namespace qp::clock {
namespace {

ScaledClock libraryClock;

}  // namespace

TimePoint now() noexcept { return TimePoint(libraryClock.sinceEpoch()); }

Duration realDuration(Duration d) noexcept {
  if (d <= Duration::zero()) return Duration::zero();
  const Duration scaled = d / static_cast<Duration::rep>(libraryClock.speed());
  return scaled > Duration::zero() ? scaled : Duration(1);
}

void sleepFor(Duration d) noexcept {
  if (d > Duration::zero()) std::this_thread::sleep_for(realDuration(d));
}

void setSpeed(uint32_t factor) noexcept { libraryClock.setSpeed(factor); }

uint32_t speed() noexcept { return libraryClock.speed(); }

}  // namespace qp::clock
