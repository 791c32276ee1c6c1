// The library's one clock. Every pause, poll deadline and timed wait of the
// library reads this clock and sleeps through it, so that a test can make
// library time run faster than the steady clock (a self-test that waits 30 s
// by design then takes a fraction of a second) without changing what the
// library does. Outside tests it is the steady clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qp::clock {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Library time now.
TimePoint now() noexcept;

// Sleeps for d of library time.
void sleepFor(Duration d) noexcept;

// The real duration that d of library time takes at the current speed (at
// least 1 ns for a positive d, so that a wait still yields).
Duration realDuration(Duration d) noexcept;

// Waits on cv, with lock held by the caller, until done() is true or d of
// library time has passed; answers done().
template <class Done>
bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d, Done done) {
  return cv.wait_for(lock, realDuration(d), done);
}

// Test hook: library time runs `factor` times as fast as the steady clock
// from now on (1, the default, is real time; 0 is taken as 1). Library time
// stays continuous across a change. Meant to be set while no operation of the
// library is waiting.
void setSpeed(uint32_t factor) noexcept;
uint32_t speed() noexcept;

// Test hook: called after every sleep of the library (null, the default:
// nothing), so that a test can hold the library back until a simulated rig
// has caught up with library time. Library time stands still meanwhile.
using SleepHook = void (*)();
void setSleepHook(SleepHook hook) noexcept;

// Test hook: while an observer is set, a sleep of the library does not wait:
// library time moves on by the sleep's length at once and the observer is
// told the length (null, the default: sleeps wait). A test counts a
// sequence's pauses so, and bounds that are counts of pauses are tried
// without waiting for them.
using SleepObserver = void (*)(Duration);
void setSleepObserver(SleepObserver observer) noexcept;

}  // namespace qp::clock
