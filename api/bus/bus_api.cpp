// The exported bus operations: the bus scan, register access and the slot
// debug operations.
#include "bus/pcieslot.h"
#include "frame/report.h"
#include "quilmarapi.h"

using namespace qp;

extern "C" {

// ---- Bus scan and registers ------------------------------------------------------

QPStatus scanPXI(uint32_t* mask) { return bus_scan(mask); }

QPStatus writeBSCMM(uint8_t slot, uint32_t address, uint32_t value) { return bus_writereg(slot, address, value); }

QPStatus readBSCMM(uint8_t slot, uint32_t address, uint32_t* value) { return bus_readreg(slot, address, value); }

// ---- Slot debug operations ----------------------------------------------------------

void dbg_pcie_reset(void) { pcie_devicereset(); }

// A slot already open with the normal image gives ALREADY_OPEN, and the early return leaves it
// open; pcie_close runs only after an open that succeeded.
QPStatus dbg_openclose(uint8_t slot) {
  QPStatus st = pcie_open(slot, reg::flashmap::kNormalImage);
  if (st != SUCCESS) return report("dbg_openclose", st);
  return report("dbg_openclose", pcie_close(slot));
}

QPStatus dbg_preventQBSCnormalboot(uint32_t flag) {
  // pcie_open reads this on the first open of a slot: a nonzero value skips ICAP_boot there. Slots
  // already marked configured are not affected.
  registry().bootPrevention = flag;
  return report("dbg_preventQBSCnormalboot", SUCCESS);
}

QPStatus dbg_ICAPBoot(uint8_t slot, uint32_t imageAddress) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  // The slot must already be open; a failed lookup skips the boot and its status is the one
  // reported.
  if (st == SUCCESS) st = ICAP_boot(*record, imageAddress);
  return report("dbg_ICAPBoot", st);
}

}  // extern "C"
