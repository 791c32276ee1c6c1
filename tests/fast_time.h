// Runs the library's clock and the simulated rig's clock `factor` times as
// fast as the steady clock for the life of the object, so that tests of
// operations that wait seconds by design take a fraction of that.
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
  }
  ~FastTime() {
    qp::clock::setSpeed(1);
    qsim::setTimeSpeed(1);
  }
  FastTime(const FastTime&) = delete;
  FastTime& operator=(const FastTime&) = delete;
};

}  // namespace qptest
