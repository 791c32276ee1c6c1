/*
 * Library time and the waits measured in it: one shared scaled clock gives the time, and a wait
 * either blocks for the scaled real duration or, with an observer installed, only advances that
 * clock.
 */
#include "frame/clock.h"

#include <atomic>
#include <thread>

#include "frame/scaled_clock.h"

namespace qp::clock {
namespace {

ScaledClock libraryClock;
std::atomic<SleepHook> sleepHook{nullptr};
std::atomic<SleepObserver> sleepObserver{nullptr};

}  // namespace

TimePoint now() noexcept { return TimePoint(libraryClock.sinceEpoch()); }

Duration realDuration(Duration d) noexcept {
  if (d <= Duration::zero()) return Duration::zero();
  const Duration scaled = d / static_cast<Duration::rep>(libraryClock.speed());
  // Integer division can round a short wait down to nothing: 5 ticks at speed 10 give 0, raised
  // here to 1 so that a positive wait still sleeps.
  return scaled > Duration::zero() ? scaled : Duration(1);
}

void sleepFor(Duration d) noexcept {
  if (const SleepObserver observer = sleepObserver.load(std::memory_order_acquire); observer != nullptr) {
    if (d > Duration::zero()) libraryClock.advance(d);
    // Gets the unscaled duration, zero and negative ones included.
    observer(d);
  } else if (d > Duration::zero()) {
    std::this_thread::sleep_for(realDuration(d));
  }
  if (const SleepHook hook = sleepHook.load(std::memory_order_acquire); hook != nullptr) {
    // Library time stands still while the hook holds the library back.
    libraryClock.freeze();
    hook();
    libraryClock.thaw();
  }
}

// Release pairs with the acquire load in sleepFor; null removes the hook.
void setSleepHook(SleepHook hook) noexcept { sleepHook.store(hook, std::memory_order_release); }

void setSleepObserver(SleepObserver observer) noexcept { sleepObserver.store(observer, std::memory_order_release); }

void setSpeed(uint32_t factor) noexcept { libraryClock.setSpeed(factor); }

uint32_t speed() noexcept { return libraryClock.speed(); }

}  // namespace qp::clock
