// Helpers of the headstage link tests: a slot opened at the lowest level with
// probe records made the way probe opening makes them, without link traffic.
#pragma once

#include "bus/pcieslot.h"
#include "headstage/i2c.h"
#include "stream/proberecord.h"
#include "test_support.h"
#include "uart_port.h"

namespace qptest {

class LowLevelProbe : public ::testing::Test {
 protected:
  static constexpr uint8_t kSlot = qptest::kSlot;
  static constexpr int kDevice = 0;

  void SetUp() override {
    ASSERT_EQ(qp::pcie_open(kSlot, qp::reg::flashmap::kNormalImage), SUCCESS);
    slot_ = qp::openSlot(kSlot);
    ASSERT_NE(slot_, nullptr);
    probe_ = makeProbe(1);
    ASSERT_NE(probe_, nullptr);
    qsim::clearCallRecord();
  }

  // A probe record on the port, marked open as openProbe leaves it.
  qp::ProbeRecord* makeProbe(int port) {
    qp::ProbeRecord* probe = nullptr;
    if (qp::pcie_createprobe(*slot_, port, probe) != SUCCESS) return nullptr;
    probe->flags |= qp::kProbeOpen;
    ++slot_->openProbeCount;
    return probe;
  }

  static qsim::UartPort& uart(int port = 1) { return qsim::station(kDevice)->uart(port); }
  static qsim::Headstage& headstage(int port = 1) { return uart(port).headstage(); }

  qp::SlotRecord* slot_ = nullptr;
  qp::ProbeRecord* probe_ = nullptr;
};

// Whether any register access reached the simulated rig since the record
// was cleared.
inline bool anyRegisterAccess() {
  for (const auto& c : qsim::callRecord())
    if (c.function.rfind("MmAccessApi_Read", 0) == 0 || c.function.rfind("MmAccessApi_Write", 0) == 0) return true;
  return false;
}

inline std::string readWholeFile(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

}  // namespace qptest
