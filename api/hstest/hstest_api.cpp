// Exported operations of the headstage tester: each looks the probe up
// (inside the tester module), runs its test and reports the result under its
// own name.
#include <algorithm>

#include "bus/pcieslot.h"
#include "stream/proberecord.h"
#include "frame/report.h"
#include "hstest/tester.h"

using namespace qp;

namespace {

// A tester test holds its slot while it runs (a close on another thread
// waits for it) and reports under its name.
template <class Test>
QPStatus heldTest(const char* name, uint8_t slot, Test test) {
  const SlotHold hold(slot);
  return report(name, test());
}

}  // namespace

extern "C" {

QPStatus HST_Command(uint8_t slot, uint8_t port, uint32_t reg, uint32_t value) {
  // Only the low bytes reach the module: register 0x103 is register 0x03.
  return report("HST_Command", hst_command(slot, port, static_cast<uint8_t>(reg & 0xFF),
                                           static_cast<uint8_t>(value & 0xFF)));
}

QPStatus HST_ReadMemMap(uint8_t slot, uint8_t port, uint8_t* map) {
  if (map == nullptr) return report("HST_ReadMemMap", refuseMissingOutput(slot, port));
  HsMemMap bytes{};
  QPStatus st = hst_readMemMap(slot, port, bytes);
  if (st == SUCCESS) std::copy(bytes.begin(), bytes.end(), map);
  return report("HST_ReadMemMap", st);
}

QPStatus HSTestVDDA1V2(uint8_t slot, uint8_t port) {
  return heldTest("HSTestVDDA1V2", slot, [=] { return hst_testRail(slot, port, kHstVddA1V2); });
}
QPStatus HSTestVDDD1V2(uint8_t slot, uint8_t port) {
  return heldTest("HSTestVDDD1V2", slot, [=] { return hst_testRail(slot, port, kHstVddD1V2); });
}
QPStatus HSTestVDDA1V8(uint8_t slot, uint8_t port) {
  return heldTest("HSTestVDDA1V8", slot, [=] { return hst_testRail(slot, port, kHstVddA1V8); });
}
QPStatus HSTestVDDD1V8(uint8_t slot, uint8_t port) {
  return heldTest("HSTestVDDD1V8", slot, [=] { return hst_testRail(slot, port, kHstVddD1V8); });
}
QPStatus HSTestOscillator(uint8_t slot, uint8_t port) {
  return heldTest("HSTestOscillator", slot, [=] { return hst_testOscillator(slot, port); });
}
QPStatus HSTestMCLK(uint8_t slot, uint8_t port) {
  return heldTest("HSTestMCLK", slot, [=] { return hst_testMclk(slot, port); });
}
QPStatus HSTestPCLK(uint8_t slot, uint8_t port) {
  return heldTest("HSTestPCLK", slot, [=] { return hst_testPclk(slot, port); });
}
QPStatus HSTestPSB(uint8_t slot, uint8_t port) {
  return heldTest("HSTestPSB", slot, [=] { return hst_testPsb(slot, port); });
}
QPStatus HSTestI2C(uint8_t slot, uint8_t port) {
  return heldTest("HSTestI2C", slot, [=] { return hst_testI2c(slot, port); });
}
QPStatus HSTestNRST(uint8_t slot, uint8_t port) {
  return heldTest("HSTestNRST", slot, [=] { return hst_testNrst(slot, port); });
}
QPStatus HSTestREC_NRESET(uint8_t slot, uint8_t port) {
  return heldTest("HSTestREC_NRESET", slot, [=] { return hst_testRecNReset(slot, port); });
}

}  // extern "C"
