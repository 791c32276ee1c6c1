/*
 * Keeps the stations' sync drivers and a ring of recent pulses under one mutex, and hands both out
 * as copies so that callers compute from them without holding the lock.
 */
#include "backplane.h"

namespace qsim {

void Backplane::publish(int station, const SyncDriver& driver) {
  if (station < 0 || station >= kStations) return;
  const std::lock_guard lock(mutex_);
  drivers_[static_cast<size_t>(station)] = driver;
}

// An empty driver has no line bits, so no listener selects it.
void Backplane::withdraw(int station) { publish(station, SyncDriver{}); }

std::array<Backplane::SyncDriver, Backplane::kStations> Backplane::drivers() const {
  const std::lock_guard lock(mutex_);
  return drivers_;
}

void Backplane::pulse(int station, uint32_t lines, SimClock::time_point at) {
  const std::lock_guard lock(mutex_);
  ++sequence_;
  // Pulse 65 lands in slot 1, overwriting pulse 1.
  pulses_[sequence_ % kPulseLog] = Pulse{sequence_, at, lines, station};
}

uint64_t Backplane::lastPulse() const {
  const std::lock_guard lock(mutex_);
  return sequence_;
}

size_t Backplane::pulsesAfter(uint64_t after, std::array<Pulse, kPulseLog>& out) const {
  const std::lock_guard lock(mutex_);
  // With 100 pulses fired and `after` 10, this starts at 37, skipping the overwritten 11-36.
  const uint64_t first = std::max<uint64_t>(after + 1, sequence_ >= kPulseLog ? sequence_ - kPulseLog + 1 : 1);
  size_t n = 0;
  for (uint64_t s = first; s <= sequence_; ++s) out[n++] = pulses_[s % kPulseLog];
  return n;
}

bool syncGeneratorLevel(const Backplane::SyncDriver& driver, SimClock::time_point t) {
  // A zero half period would divide by zero below.
  if (driver.halfPeriodMs == 0 || t < driver.origin) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(t - driver.origin).count();
  // With a 5 ms half period, 7 ms gives 1 (high), 12 ms gives 2 (low).
  return (elapsed / (int64_t{driver.halfPeriodMs} * 1000000)) % 2 == 1;
}

}  // namespace qsim
