// The chassis backplane: the trigger lines 2-9 that every base station of
// one chassis shares. A line is one wire: what any station drives onto it
// reaches every station that listens to it.
//
// Two kinds of signal travel on the lines:
// - pulses (a software trigger routed to a line's output): each is kept with
//   the rig-clock time it was fired at; a station takes the pulses of other
//   stations when it next looks at its acquisition state (about every
//   millisecond while its stream is open) and starts its acquisition as of
//   the pulse's time, so every station the pulse starts counts its ticks from
//   the same instant;
// - the square waves of the stations' local sync generators routed to a
//   line's output (the sync master drives line 9): each station publishes
//   which lines its generator drives, with the generator's origin and half
//   period, and every station's packet sync generator computes the level of
//   the line it follows at each tick from them.
//
// Lock order: a station's lock, then the backplane's; the backplane never
// calls into a station.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "simclock.h"

namespace qsim {

class Backplane {
 public:
  static constexpr int kStations = 10;  // device indexes 0-9
  static constexpr size_t kPulseLog = 64;

  // What one station's local sync generator drives: lines as source bits
  // 0-7 (line 2 ... line 9).
  struct SyncDriver {
    uint32_t lines = 0;
    SimClock::time_point origin{};
    uint32_t halfPeriodMs = 0;  // 0: stopped (low)
  };
  struct Pulse {
    uint64_t sequence = 0;  // from 1
    SimClock::time_point at{};
    uint32_t lines = 0;
    int from = -1;
  };

  void publish(int station, const SyncDriver& driver);
  void withdraw(int station);
  std::array<SyncDriver, kStations> drivers() const;

  // Fires `lines` from `station` at `at`.
  void pulse(int station, uint32_t lines, SimClock::time_point at);
  // The newest pulse's sequence number (0: none yet).
  uint64_t lastPulse() const;
  // The pulses after `after` (oldest first; at most kPulseLog are kept),
  // into `out`; returns how many.
  size_t pulsesAfter(uint64_t after, std::array<Pulse, kPulseLog>& out) const;

 private:
  mutable std::mutex mutex_;
  std::array<SyncDriver, kStations> drivers_{};
  std::array<Pulse, kPulseLog> pulses_{};
  uint64_t sequence_ = 0;
};

// The level of a sync generator (starts low at its origin, toggles every
// half period) at `t`.
bool syncGeneratorLevel(const Backplane::SyncDriver& driver, SimClock::time_point t);

}  // namespace qsim
