// The exported operations: status names, the probe log, version, bus scan,
// register access, base station and probe operations, identity records and
// the data reads. Their bodies call the modules beside this file.
#include "quilmarapi.h"

#include <array>
#include <cstring>
#include <span>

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

// ---- EEPROM identity records: field layout and helpers -----------------------------

// Identity fields of the flex EEPROM (0xA0) and the headstage EEPROM (0xA4).
constexpr uint8_t kFlexEeprom = i2c::kFlexEeprom;
constexpr uint8_t kHsEeprom = i2c::kHsEeprom;
constexpr uint32_t kFlexSerialOffset = 0;
constexpr uint32_t kFlexVersionOffset = 10;
constexpr uint32_t kHsVersionOffset = 0;
constexpr uint32_t kHsSerialOffset = 10;
struct TextField {
  uint32_t offset;
  size_t width;
};
constexpr TextField kFlexPartNumber{20, 20};
constexpr TextField kProbePartNumber{40, 40};
constexpr TextField kHsPartNumber{20, 20};

// An absent output pointer: the lookup's failure keeps its code, otherwise
// the call is refused before any I2C traffic.
QPStatus refuseAbsent(uint8_t slot, uint8_t port) {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  return st != SUCCESS ? st : PARAMETER_INVALID;
}

// Serial numbers are stored least significant byte first.
QPStatus readSerial(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, uint64_t& value) {
  std::array<uint8_t, 8> bytes{};
  QPStatus st = eeprom_read(slot, port, device, offset, bytes);
  value = 0;
  for (size_t i = 0; i < bytes.size(); ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return st;
}

QPStatus writeSerial(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, uint64_t value) {
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return eeprom_write(slot, port, device, offset, bytes);
}

// Major at offset, minor at offset + 1; a failed first access stops there.
QPStatus readVersion(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, uint8_t& major, uint8_t& minor) {
  QPStatus st = eeprom_read(slot, port, device, offset, std::span<uint8_t>(&major, 1));
  if (st != SUCCESS) return st;
  return eeprom_read(slot, port, device, offset + 1, std::span<uint8_t>(&minor, 1));
}

QPStatus writeVersion(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, uint8_t major, uint8_t minor) {
  QPStatus st = eeprom_write(slot, port, device, offset, std::span<const uint8_t>(&major, 1));
  if (st != SUCCESS) return st;
  return eeprom_write(slot, port, device, offset + 1, std::span<const uint8_t>(&minor, 1));
}

QPStatus readText(uint8_t slot, uint8_t port, uint8_t device, TextField field, char* buffer, size_t length) {
  if (buffer == nullptr) return refuseAbsent(slot, port);
  return eeprom_readstring(slot, port, device, field.offset, std::span<char>(buffer, length), field.width);
}

QPStatus writeText(uint8_t slot, uint8_t port, uint8_t device, TextField field, const char* text) {
  if (text == nullptr) return refuseAbsent(slot, port);
  return eeprom_writestring(slot, port, device, field.offset, text, field.width);
}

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

QPStatus writeI2C(uint8_t slot, uint8_t port, uint8_t device, uint8_t address, uint8_t data) {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st == SUCCESS) st = qbsc_writeI2C(*probe, device, address, data, 0);
  return report("writeI2C", st);
}

QPStatus readI2C(uint8_t slot, uint8_t port, uint8_t device, uint8_t address, uint8_t* data) {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st == SUCCESS && data == nullptr) st = PARAMETER_INVALID;
  if (st == SUCCESS) st = qbsc_readI2C(*probe, device, address, *data, 0);
  return report("readI2C", st);
}

// ---- EEPROM identity records ------------------------------------------------------

QPStatus readId(uint8_t slot, uint8_t port, uint64_t* id) {
  if (id == nullptr) return report("readId", refuseAbsent(slot, port));
  uint64_t value = 0;
  QPStatus st = readSerial(slot, port, kFlexEeprom, kFlexSerialOffset, value);
  if (st == SUCCESS) *id = value;
  return report("readId", st);
}

QPStatus writeId(uint8_t slot, uint8_t port, uint64_t id) {
  return report("writeId", writeSerial(slot, port, kFlexEeprom, kFlexSerialOffset, id));
}

QPStatus getFlexVersion(uint8_t slot, uint8_t port, uint8_t* major, uint8_t* minor) {
  if (major == nullptr || minor == nullptr) return report("getFlexVersion", refuseAbsent(slot, port));
  return report("getFlexVersion", readVersion(slot, port, kFlexEeprom, kFlexVersionOffset, *major, *minor));
}

QPStatus setFlexVersion(uint8_t slot, uint8_t port, uint8_t major, uint8_t minor) {
  return report("setFlexVersion", writeVersion(slot, port, kFlexEeprom, kFlexVersionOffset, major, minor));
}

QPStatus readFlexPN(uint8_t slot, uint8_t port, char* buffer, size_t length) {
  return report("readFlexPN", readText(slot, port, kFlexEeprom, kFlexPartNumber, buffer, length));
}

QPStatus writeFlexPN(uint8_t slot, uint8_t port, const char* text) {
  return report("writeFlexPN", writeText(slot, port, kFlexEeprom, kFlexPartNumber, text));
}

QPStatus readProbePN(uint8_t slot, uint8_t port, char* buffer, size_t length) {
  return report("readProbePN", readText(slot, port, kFlexEeprom, kProbePartNumber, buffer, length));
}

QPStatus writeProbePN(uint8_t slot, uint8_t port, const char* text) {
  return report("writeProbePN", writeText(slot, port, kFlexEeprom, kProbePartNumber, text));
}

QPStatus getHSVersion(uint8_t slot, uint8_t port, uint8_t* major, uint8_t* minor) {
  if (major == nullptr || minor == nullptr) return report("getHSVersion", refuseAbsent(slot, port));
  return report("getHSVersion", readVersion(slot, port, kHsEeprom, kHsVersionOffset, *major, *minor));
}

QPStatus setHSVersion(uint8_t slot, uint8_t port, uint8_t major, uint8_t minor) {
  return report("setHSVersion", writeVersion(slot, port, kHsEeprom, kHsVersionOffset, major, minor));
}

QPStatus readHSSN(uint8_t slot, uint8_t port, uint64_t* serial) {
  if (serial == nullptr) return report("readHSSN", refuseAbsent(slot, port));
  uint64_t value = 0;
  QPStatus st = readSerial(slot, port, kHsEeprom, kHsSerialOffset, value);
  if (st == SUCCESS) *serial = value;
  return report("readHSSN", st);
}

QPStatus writeHSSN(uint8_t slot, uint8_t port, uint64_t serial) {
  return report("writeHSSN", writeSerial(slot, port, kHsEeprom, kHsSerialOffset, serial));
}

QPStatus readHSPN(uint8_t slot, uint8_t port, char* buffer, size_t length) {
  return report("readHSPN", readText(slot, port, kHsEeprom, kHsPartNumber, buffer, length));
}

QPStatus writeHSPN(uint8_t slot, uint8_t port, const char* text) {
  return report("writeHSPN", writeText(slot, port, kHsEeprom, kHsPartNumber, text));
}

// ---- Electrode data reads -----------------------------------------------------------

// ---- Recording ------------------------------------------------------------------------

}  // extern "C"
