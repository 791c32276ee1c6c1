// The exported bus operations: the bus scan, register access and the slot
// debug operations.
#include <cstdio>

#include "bus/bus_api.h"
#include "bus/pcieslot.h"
#include "frame/report.h"
#include "quilmarapi.h"

using namespace qp;

namespace qp {

QPStatus updateRegister(uint8_t slot, uint32_t address, uint32_t clear, uint32_t set) noexcept {
  uint32_t value = 0;
  QPStatus st = readBSCMM(slot, address, &value);
  if (st != SUCCESS) return st;
  return writeBSCMM(slot, address, (value & ~clear) | set);
}

QPStatus updateBit(uint8_t slot, uint32_t address, uint32_t bit, bool on) noexcept {
  return updateRegister(slot, address, bit, on ? bit : 0);
}

}  // namespace qp

extern "C" {

// ---- Bus scan and registers ------------------------------------------------------

QPStatus scanPXI(uint32_t* mask) {
  QP_PROGRESS("scanPXI", "scanPXI\r\n");
  pcie_scan(mask);
  return report("scanPXI", SUCCESS);
}

QPStatus writeBSCMM(uint8_t slot, uint32_t address, uint32_t value) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st == SUCCESS) st = pcie_writereg(*record, address, value);
  return report("writeBSCMM", st);
}

QPStatus readBSCMM(uint8_t slot, uint32_t address, uint32_t* value) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st == SUCCESS && value == nullptr) st = PARAMETER_INVALID;
  if (st == SUCCESS) st = pcie_readreg(*record, address, *value);
  return report("readBSCMM", st);
}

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
  QPStatus st = pcie_open(slot, reg::flashmap::kNormalImage);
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

}  // extern "C"
