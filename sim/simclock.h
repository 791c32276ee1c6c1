// The simulated rig's clock: the steady clock, or a faster one while a test
// runs the rig's time ahead (qsim::setTimeSpeed). Everything in the rig that
// happens at a rate (stream ticks, sync edges, flash busy times) reads it, so
// a test that speeds up the library's clock by the same factor sees the rig
// keep pace with it.
#pragma once

#include <chrono>
#include <cstdint>

namespace qsim {

struct SimClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SimClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

}  // namespace qsim
