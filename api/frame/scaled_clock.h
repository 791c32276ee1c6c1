// A steady clock that can be made to run a whole number of times as fast as
// std::chrono::steady_clock, continuously across speed changes. The library's
// clock is one; the simulated rig keeps one of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qp {

class ScaledClock {
 public:
  using Steady = std::chrono::steady_clock;

  // Time since the steady clock's epoch, scaled: anchor + (steady now -
  // steady anchor) * factor.
  Steady::duration sinceEpoch() const noexcept {
    if (frozen_.load(std::memory_order_acquire)) return Steady::duration(frozenAt_.load(std::memory_order_relaxed));
    const Steady::rep real = Steady::now().time_since_epoch().count();
    const uint32_t f = factor_.load(std::memory_order_acquire);
    const Steady::rep steadyAnchor = steadyAnchor_.load(std::memory_order_relaxed);
    const Steady::rep anchor = anchor_.load(std::memory_order_relaxed);
    return Steady::duration(anchor + (real - steadyAnchor) * static_cast<Steady::rep>(f));
  }

  // From now on the clock runs `factor` times as fast (0 is taken as 1); the
  // anchors move to the present so that the time read does not jump.
  void setSpeed(uint32_t factor) noexcept {
    if (factor == 0) factor = 1;
    const Steady::duration now = sinceEpoch();
    steadyAnchor_.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed);
    anchor_.store(now.count(), std::memory_order_relaxed);
    factor_.store(factor, std::memory_order_release);
  }

  uint32_t speed() const noexcept { return factor_.load(std::memory_order_acquire); }

  // Moves the clock on by d at once (the time read jumps by d).
  void advance(Steady::duration d) noexcept {
    anchor_.fetch_add(d.count(), std::memory_order_relaxed);
    frozenAt_.fetch_add(d.count(), std::memory_order_relaxed);
  }

  // Stops the clock where it is, until thaw() lets it run on from there.
  void freeze() noexcept {
    frozenAt_.store(sinceEpoch().count(), std::memory_order_relaxed);
    frozen_.store(true, std::memory_order_release);
  }
  void thaw() noexcept {
    steadyAnchor_.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed);
    anchor_.store(frozenAt_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    frozen_.store(false, std::memory_order_release);
  }

 private:
  std::atomic<uint32_t> factor_{1};
  std::atomic<Steady::rep> steadyAnchor_{0};
  std::atomic<Steady::rep> anchor_{0};
  std::atomic<bool> frozen_{false};
  std::atomic<Steady::rep> frozenAt_{0};
};

}  // namespace qp
