// Debug and private exports: slot debug operations, emulation modes, stream
// start and stop, triggers, chain image reads and channel statistics.
#include "quilmarapi.h"

#include "lowlevel.h"
#include "pcieslot.h"
#include "report.h"
#include "settings.h"

using namespace qp;

extern "C" {

// ---- Slot debug operations ----------------------------------------------------------

void dbg_pcie_reset(void) {
  char text[32];
  std::snprintf(text, sizeof text, "pcie://device=%i", 0);
  int32_t error = 0;
  FpgaHandle device = DeviceApi_CreateObj(text, 2, &error);
  FpgaHandle access = nullptr;
  MmAccessApi_Create(&access);
  DeviceApi_CreateMmAccess(device, access, 0);
  MmAccessApi_Close(access, 1);
  MmAccessApi_Delete(&access);
  DeviceApi_Close(device, 1);
  DeviceApi_Delete(&device);
}

QPStatus dbg_openclose(uint8_t slot) {
  QPStatus st = pcie_open(slot, kNormalImageAddress);
  if (st != SUCCESS) return report("dbg_openclose", st);
  return report("dbg_openclose", pcie_close(slot));
}

QPStatus dbg_preventQBSCnormalboot(uint32_t flag) {
  registry().bootPrevention = flag;
  return report("dbg_preventQBSCnormalboot", SUCCESS);
}

QPStatus dbg_ICAPBoot(uint8_t slot, uint32_t imageAddress) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st == SUCCESS) st = ICAP_boot(*record, imageAddress);
  return report("dbg_ICAPBoot", st);
}

// ---- Triggers ---------------------------------------------------------------------------

// ---- Arming, streaming and emulation modes ---------------------------------------------

// ---- Channel statistics -----------------------------------------------------------------

}  // extern "C"
