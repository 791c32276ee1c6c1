// Exported self-test operations: each writes its entry line, looks up what
// it tests, runs the test module and reports its result under its own name.
#include "bus/pcieslot.h"
#include "bus/proberecord.h"
#include "frame/report.h"
#include "quilmarapi.h"
#include "selftest/linktest.h"

using namespace qp;

namespace {

// Looks up the probe, runs the test on it and reports the result under name.
template <class Test>
QPStatus onProbe(const char* name, uint8_t slot, uint8_t port, Test test) {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st == SUCCESS) st = test(*probe);
  return report(name, st);
}

}  // namespace

extern "C" {

QPStatus bistBS(uint8_t slot) {
  QP_PROGRESS("bistBS", "bistBS slot(%i)\r\n", slot);
  // A base station that is open already has passed this test.
  if (slot < kSlotCount && openSlot(slot) != nullptr) return report("bistBS", SUCCESS);
  const QPStatus st = openBS(slot);
  if (st != SUCCESS) return report("bistBS", st);
  closeBS(slot);  // the test is the open; a failing close is not its verdict
  return report("bistBS", SUCCESS);
}

QPStatus bistHB(uint8_t slot, uint8_t port) {
  QP_PROGRESS("bistHB", "bistHB slot(%i,%i)\r\n", slot, port);
  return onProbe("bistHB", slot, port, [](const ProbeRecord& probe) {
    double frequency = 0.0;
    return heartbeat_test(probe, frequency);
  });
}

QPStatus bistStartPRBS(uint8_t slot, uint8_t port) {
  QP_PROGRESS("bistStartPRBS", "bistStartPRBS slot(%i,%i)\r\n", slot, port);
  return onProbe("bistStartPRBS", slot, port, prbs_start);
}

QPStatus bistStopPRBS(uint8_t slot, uint8_t port, uint8_t* errors) {
  return onProbe("bistStopPRBS", slot, port, [errors](const ProbeRecord& probe) {
    return errors == nullptr ? PARAMETER_INVALID : prbs_stop(probe, *errors);
  });
}

QPStatus bistI2CMM(uint8_t slot, uint8_t port) {
  QP_PROGRESS("bistI2CMM", "port(%i;%i) bistI2CMM\r\n", slot, port);
  return onProbe("bistI2CMM", slot, port, i2c_registertest);
}

QPStatus bistEEPROM(uint8_t slot, uint8_t port) { return report("bistEEPROM", memory_test(slot, port)); }

}  // extern "C"
