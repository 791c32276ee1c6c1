// Helpers of the self-test tests: a probe opened on the default rig with the
// library's and the rig's clocks running fast, and the simulated devices
// behind it.
#pragma once

#include <regex>
#include <string>

#include "connectboard.h"
#include "fast_time.h"
#include "nor_flash.h"
#include "test_support.h"
#include "uart_port.h"

namespace qptest {

class SelfTestRig : public ::testing::Test {
 protected:
  static constexpr uint8_t kSlot = qptest::kSlot;
  static constexpr uint8_t kPort = qptest::kPort;

  // Library and rig time run `speed` times as fast as real time, in
  // lockstep if asked (see fast_time.h).
  explicit SelfTestRig(uint32_t speed = 100, bool lockstep = false) : fast_(speed, lockstep) {}

  void SetUp() override {
    ASSERT_EQ(openProbe(kSlot, kPort), SUCCESS);
    qsim::clearCallRecord();
  }

  static qsim::Station& station() { return *qsim::station(0); }
  static qsim::Headstage& headstage(int port = kPort) { return station().uart(port).headstage(); }
  static qsim::ConnectBoard& connectBoard() { return station().connectBoard(); }

  // Runs `test` with the error stream captured below debug level 2 and
  // answers what it printed.
  template <class Test>
  static std::string printed(Test test) {
    dbg_setlevel(1);
    testing::internal::CaptureStderr();
    test();
    std::string lines = testing::internal::GetCapturedStderr();
    dbg_setlevel(2);
    return lines;
  }

  FastTime fast_;
};

}  // namespace qptest
