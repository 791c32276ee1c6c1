// The exported operations: status names, the probe log, version, bus scan,
// register access, base station and probe operations, identity records and
// the data reads. Their bodies call the modules beside this file.
#include "quilmarapi.h"

#include <algorithm>
#include <cstring>

#include "lowlevel.h"
#include "pcieslot.h"
#include "report.h"
#include "settings.h"
#include "spi_flash.h"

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

}  // extern "C"

namespace qp {

// The record sits at the start of its own flash sector, so a write is one
// sector erase and one page program of the 40 bytes.
QPStatus readBSC_Data(uint8_t slot, BscDataRecord& record) noexcept {
  SlotRecord* open = nullptr;
  QPStatus st = slotLookup(slot, open);
  if (st != SUCCESS) return report("readBSC_Data", st);
  spi_context flash;
  qbsc_spi_init(*open, flash);  // a failed write shows in its own message; go on
  flash_reset(flash);
  st = flash_read(flash, kBscDataAddress, record);
  if (st != SUCCESS) return report("readBSC_Data", st);
  return SUCCESS;
}

QPStatus writeBSC_Data(uint8_t slot, const BscDataRecord& record) noexcept {
  SlotRecord* open = nullptr;
  QPStatus st = slotLookup(slot, open);
  if (st != SUCCESS) return report("writeBSC_Data", st);
  spi_context flash;
  qbsc_spi_init(*open, flash);
  flash_reset(flash);
  flash_eraseSector(flash, kBscDataAddress);
  st = flash_programPage(flash, kBscDataAddress, record);
  if (st != SUCCESS) return report("writeBSC_Data", st);
  return SUCCESS;
}

}  // namespace qp

namespace {

constexpr size_t kBscVersionOffset = 0;
constexpr size_t kBscSerialOffset = 8;
constexpr size_t kBscPartOffset = 16;
constexpr size_t kBscPartLength = 20;

constexpr uint32_t kBsTemperature = 0x80001200;
constexpr uint32_t kBscTemperature = 0x40001200;

// Reads the record, lets `change` replace its field and writes it back.
template <typename Change>
QPStatus updateBscData(uint8_t slot, Change change) {
  BscDataRecord record;
  QPStatus st = readBSC_Data(slot, record);
  if (st == SUCCESS) st = change(record);
  if (st == SUCCESS) st = writeBSC_Data(slot, record);
  return st;
}

// The sensor code is in bits 31-4; the conversion runs in single precision
// in this order.
QPStatus readTemperature(uint8_t slot, uint32_t address, float* celsius) {
  uint32_t value = 0;
  QPStatus st = readBSCMM(slot, address, &value);
  if (st == SUCCESS && celsius == nullptr) st = PARAMETER_INVALID;
  if (st == SUCCESS) {
    const auto code = static_cast<float>(value >> 4);
    *celsius = code * 503.975f * (1.0f / 4096.0f) - 273.15f;
  }
  return st;
}

}  // namespace

extern "C" {

QPStatus getBSCVersion(uint8_t slot, uint8_t* major, uint8_t* minor) {
  BscDataRecord record;
  QPStatus st = readBSC_Data(slot, record);
  if (st == SUCCESS && (major == nullptr || minor == nullptr)) st = PARAMETER_INVALID;
  if (st == SUCCESS) {
    *major = record[kBscVersionOffset];
    *minor = record[kBscVersionOffset + 1];
  }
  return report("getBSCVersion", st);
}

QPStatus setBSCVersion(uint8_t slot, uint8_t major, uint8_t minor) {
  return report("setBSCVersion", updateBscData(slot, [&](BscDataRecord& record) {
                  record[kBscVersionOffset] = major;
                  record[kBscVersionOffset + 1] = minor;
                  return SUCCESS;
                }));
}

QPStatus readBSCSN(uint8_t slot, uint64_t* serial) {
  BscDataRecord record;
  QPStatus st = readBSC_Data(slot, record);
  if (st == SUCCESS && serial == nullptr) st = PARAMETER_INVALID;
  if (st == SUCCESS) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) value |= uint64_t{record[kBscSerialOffset + i]} << (8 * i);
    *serial = value;
  }
  return report("readBSCSN", st);
}

QPStatus writeBSCSN(uint8_t slot, uint64_t serial) {
  return report("writeBSCSN", updateBscData(slot, [&](BscDataRecord& record) {
                  for (size_t i = 0; i < 8; ++i) record[kBscSerialOffset + i] = static_cast<uint8_t>(serial >> (8 * i));
                  return SUCCESS;
                }));
}

QPStatus readBSCPN(uint8_t slot, char* buffer, size_t length) {
  BscDataRecord record;
  QPStatus st = readBSC_Data(slot, record);
  if (st == SUCCESS && buffer == nullptr) st = PARAMETER_INVALID;
  if (st == SUCCESS) std::memcpy(buffer, record.data() + kBscPartOffset, std::min(length, kBscPartLength));
  return report("readBSCPN", st);
}

QPStatus writeBSCPN(uint8_t slot, const char* field) {
  return report("writeBSCPN", updateBscData(slot, [&](BscDataRecord& record) {
                  if (field == nullptr) return PARAMETER_INVALID;
                  std::memcpy(record.data() + kBscPartOffset, field, kBscPartLength);
                  return SUCCESS;
                }));
}

QPStatus getBSTemperature(uint8_t slot, float* celsius) {
  return report("getBSTemperature", readTemperature(slot, kBsTemperature, celsius));
}

QPStatus getBSCTemperature(uint8_t slot, float* celsius) {
  return report("getBSCTemperature", readTemperature(slot, kBscTemperature, celsius));
}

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
