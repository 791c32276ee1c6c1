// Runs the library's clock and the simulated rig's clock `factor` times as
// fast as the steady clock for the life of the object, so that tests of
// operations that wait seconds by design take a fraction of that; after
// each of its sleeps the library waits until the rig's streams have caught
// up with their clock.
#pragma once

#include <cstdint>

#include "frame/clock.h"
#include "simrig.h"

namespace qptest {

class FastTime {
 public:
  explicit FastTime(uint32_t factor) {
    qp::clock::setSpeed(factor);
    qsim::setTimeSpeed(factor);
    // A library that sleeps sped-up time waits for a stream that cannot keep
    // pace on a busy machine, so the two clocks mean the same.
    qp::clock::setSleepHook([] { qsim::waitStreamsCaughtUp(std::chrono::seconds(5)); });
  }
  ~FastTime() {
    qp::clock::setSleepHook(nullptr);
    qp::clock::setSpeed(1);
    qsim::setTimeSpeed(1);
  }
  FastTime(const FastTime&) = delete;
  FastTime& operator=(const FastTime&) = delete;
};

}  // namespace qptest
