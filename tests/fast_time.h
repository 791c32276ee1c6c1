// Runs the library's clock and the simulated rig's clock `factor` times as
// fast as the steady clock for the life of the object, so that tests of
// operations that wait seconds by design take a fraction of that; after
// each of its sleeps the library waits until the rig's streams have caught
// up with their clock.
//
// In lockstep, the rig's clock moves only while the library sleeps: after
// each sleep it runs up to the library's time, the streams generate what is
// due, and it stands still again until the next sleep. What the rig has
// produced then depends on library time alone, never on how fast the
// machine is: a capture that reads the electrode FIFO between two sleeps
// sees no block overwritten while it reads. Lockstep suits operations that
// wait for the stream by sleeping (the signal self-tests); a timed wait on a
// band FIFO would see no packet arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "frame/clock.h"
#include "simclock.h"
#include "simrig.h"

namespace qptest {

class FastTime {
 public:
  // A stream that cannot catch up within this much real time is broken, not slow.
  static constexpr std::chrono::seconds kCatchUpLimit{120};

  explicit FastTime(uint32_t factor, bool lockstep = false) {
    qp::clock::setSpeed(factor);
    qsim::setTimeSpeed(factor);
    if (lockstep) {
      qsim::freezeTime();
      rigBehind() = qp::clock::now().time_since_epoch() - qsim::SimClock::now().time_since_epoch();
      qp::clock::setSleepHook(lockstepHook);
    } else {
      // A library that sleeps sped-up time waits for a stream that cannot
      // keep pace on a busy machine, so the two clocks mean the same.
      qp::clock::setSleepHook([] { qsim::waitStreamsCaughtUp(kCatchUpLimit); });
    }
    lockstep_ = lockstep;
  }
  ~FastTime() {
    qp::clock::setSleepHook(nullptr);
    if (lockstep_) qsim::thawTime();
    qp::clock::setSpeed(1);
    qsim::setTimeSpeed(1);
  }
  FastTime(const FastTime&) = delete;
  FastTime& operator=(const FastTime&) = delete;

 private:
  // Library time minus rig time when both stand at the same moment.
  static std::chrono::steady_clock::duration& rigBehind() {
    static std::chrono::steady_clock::duration offset{};
    return offset;
  }

  // Called with library time standing still: the rig runs up to it, its
  // streams generate what is due, and it stops again.
  static void lockstepHook() {
    const auto due = qp::clock::now().time_since_epoch() - rigBehind();
    const auto limit = std::chrono::steady_clock::now() + kCatchUpLimit;
    qsim::thawTime();
    while (qsim::SimClock::now().time_since_epoch() < due && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    qsim::freezeTime();
    // Rig time now stands slightly past `due`: library time is behind by that much.
    rigBehind() = qp::clock::now().time_since_epoch() - qsim::SimClock::now().time_since_epoch();
    for (int d = 0; d < qsim::kDeviceCount; ++d)
      if (qsim::Station* s = qsim::station(d); s != nullptr) s->waitCaughtUp(kCatchUpLimit);
  }

  bool lockstep_ = false;
};

}  // namespace qptest
