// The exported operations: status names, the probe log, version, bus scan,
// register access, base station and probe operations, identity records and
// the data reads. Their bodies call the modules beside this file.
#include "quilmarapi.h"

#include <cstring>

#include "lowlevel.h"
#include "pcieslot.h"
#include "report.h"
#include "settings.h"

using namespace qp;

namespace {

#define QP_STATUS_NAME_ENTRY(name, code) {code, #name},
struct StatusName {
  int32_t code;
  const char* name;
};
constexpr StatusName kStatusNames[] = {QP_STATUS_LIST(QP_STATUS_NAME_ENTRY)};
#undef QP_STATUS_NAME_ENTRY

// Library load and unload of the host process.
__attribute__((constructor)) void onLoad() { libraryLoad(); }
__attribute__((destructor)) void onUnload() { libraryUnload(); }

}  // namespace

extern "C" {

// ---- Status, diagnostics, version ----------------------------------------------

const char* qp_GetErrorMessage(int32_t code) {
  for (const StatusName& entry : kStatusNames)
    if (entry.code == code) return entry.name;
  return "[unknown error code]";
}

QPStatus setLog(uint8_t slot, uint8_t port, bool enable) {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("setLog", st);
  return report("setLog", probe_setlog(*probe, enable));
}

void getAPIVersion(uint8_t* major, uint8_t* minor) {
  if (major != nullptr) *major = 1;
  if (minor != nullptr) *minor = 20;
}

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

// ---- Base station open and close --------------------------------------------------

QPStatus closeBS(uint8_t slot) {
  if (!registry().scanned || slot >= kSlotCount || openSlot(slot) == nullptr) return report("closeBS", NOT_OPEN);
  return report("closeBS", pcie_close(slot));
}

// ---- Connect-board identity and temperatures --------------------------------------

// ---- Raw I2C, probe opening, headstage registers -----------------------------------

// ---- EEPROM identity records ------------------------------------------------------

// ---- Electrode data reads -----------------------------------------------------------

// ---- Recording ------------------------------------------------------------------------

QPStatus setFileStream(uint8_t slot, const char* name) {
  SlotRecord* record = slot < kSlotCount ? openSlot(slot) : nullptr;
  if (record == nullptr) return report("setFileStream", kStatusNotOpenUnnamed);
  return report("setFileStream", pcie_setfilestream(*record, name));
}

QPStatus enableFileStream(uint8_t slot, bool enable) {
  SlotRecord* record = slot < kSlotCount ? openSlot(slot) : nullptr;
  if (record == nullptr) return report("enableFileStream", kStatusNotOpenUnnamed);
  pcie_enablefilestream(*record, enable);
  return report("enableFileStream", SUCCESS);
}

}  // extern "C"
