// The library's clock and the rig's clock: sped up, library sleeps and timed
// waits take a fraction of their library time, and neither clock jumps when
// the speed changes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fast_time.h"
#include "frame/clock.h"
#include "simclock.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(Clock, SpedUp_SleepPassesItsLibraryTimeInAFractionOfRealTime) {
  qptest::FastTime fast(1000);
  const auto real0 = Steady::now();
  const auto lib0 = qp::clock::now();
  const auto rig0 = qsim::SimClock::now();
  qp::clock::sleepFor(3s);  // 3 ms of real time
  EXPECT_GE(qp::clock::now() - lib0, 3s);
  EXPECT_GE(qsim::SimClock::now() - rig0, 3s);
  EXPECT_LT(Steady::now() - real0, 1500ms);
}

TEST(Clock, SpedUp_TimedWaitEndsAfterItsLibraryTime) {
  qptest::FastTime fast(1000);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock hold(m);
  const auto lib0 = qp::clock::now();
  EXPECT_FALSE(qp::clock::waitFor(cv, hold, 2s, [] { return false; }));
  EXPECT_GE(qp::clock::now() - lib0, 2s);
}

TEST(Clock, SpeedChanges_TimeRunsOnWithoutJumps) {
  auto previous = qp::clock::now();
  auto previousRig = qsim::SimClock::now();
  for (uint32_t factor : {1000u, 1u, 50u, 0u, 1u}) {
    qp::clock::setSpeed(factor);
    qsim::setTimeSpeed(factor);
    const auto t = qp::clock::now();
    const auto r = qsim::SimClock::now();
    EXPECT_GE(t, previous);
    EXPECT_LT(t - previous, 1s);  // no jump by the new factor times the time since start
    EXPECT_GE(r, previousRig);
    EXPECT_LT(r - previousRig, 1s);
    previous = t;
    previousRig = r;
  }
  EXPECT_EQ(qp::clock::speed(), 1u);
  EXPECT_EQ(qsim::timeSpeed(), 1u);
}

TEST(Clock, RealTime_FollowsTheSteadyClock) {
  const auto before = Steady::now().time_since_epoch();
  const auto lib = qp::clock::now().time_since_epoch();
  const auto after = Steady::now().time_since_epoch();
  EXPECT_GE(lib, before);
  EXPECT_LE(lib, after);
}

}  // namespace
