// The exported headstage operations: raw I2C, probe opening, the headstage
// LED and register access, and the EEPROM identity records.
#include <array>
#include <span>

#include "basestation/basestation.h"
#include "bus/pcieslot.h"
#include "frame/report.h"
#include "headstage/eeprom.h"
#include "headstage/i2c.h"
#include "headstage/link.h"
#include "quilmarapi.h"
#include "registers.h"
#include "stream/proberecord.h"

using namespace qp;

namespace {

// Identity fields of the flex EEPROM (0xA0) and the headstage EEPROM (0xA4).
constexpr uint8_t kFlexEeprom = reg::i2c::kFlexEeprom;
constexpr uint8_t kHsEeprom = reg::i2c::kHsEeprom;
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

// Serial numbers are stored least significant byte first; the output is
// written only when the read succeeds.
QPStatus readSerial(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, uint64_t* out) {
  if (out == nullptr) return refuseMissingOutput(slot, port);
  return eeprom_readserial(slot, port, device, offset, *out);
}

QPStatus writeSerial(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, uint64_t value) {
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return eeprom_write(slot, port, device, offset, bytes);
}

// Major at offset, minor at offset + 1; a failed first access stops there.
QPStatus readVersion(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, uint8_t* major, uint8_t* minor) {
  if (major == nullptr || minor == nullptr) return refuseMissingOutput(slot, port);
  QPStatus st = eeprom_read(slot, port, device, offset, std::span<uint8_t>(major, 1));
  if (st != SUCCESS) return st;
  return eeprom_read(slot, port, device, offset + 1, std::span<uint8_t>(minor, 1));
}

QPStatus writeVersion(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, uint8_t major, uint8_t minor) {
  QPStatus st = eeprom_write(slot, port, device, offset, std::span<const uint8_t>(&major, 1));
  if (st != SUCCESS) return st;
  return eeprom_write(slot, port, device, offset + 1, std::span<const uint8_t>(&minor, 1));
}

QPStatus readText(uint8_t slot, uint8_t port, uint8_t device, TextField field, char* buffer, size_t length) {
  if (buffer == nullptr) return refuseMissingOutput(slot, port);
  return eeprom_readstring(slot, port, device, field.offset, std::span<char>(buffer, length), field.width);
}

QPStatus writeText(uint8_t slot, uint8_t port, uint8_t device, TextField field, const char* text) {
  if (text == nullptr) return refuseMissingOutput(slot, port);
  return eeprom_writestring(slot, port, device, field.offset, text, field.width);
}

}  // namespace

extern "C" {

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

QPStatus openProbe(uint8_t slot, uint8_t port) { return report("openProbe", openHS(slot, port, 1)); }

QPStatus openProbeHSTest(uint8_t slot, uint8_t port) { return report("openProbeHSTest", openHS(slot, port, 0)); }

QPStatus openEmulationProbe(uint8_t slot, uint8_t port) {
  SlotRecord* record = nullptr;
  ProbeRecord* probe = nullptr;
  QPStatus st = prepareProbe("openEmulationProbe", slot, port, record, probe);
  if (st != SUCCESS) return st;
  // The connect board makes the port's data itself: no headstage register is
  // touched, and the configuration images stay as they are.
  st = bs_setprobeemulation(slot, static_cast<int8_t>(port), 1);
  if (st != SUCCESS) return report("openEmulationProbe", st);
  st = bs_setrecnreset(slot, static_cast<int8_t>(port), 0);
  if (st != SUCCESS) return report("openEmulationProbe", st);
  st = bs_setrecnreset(slot, static_cast<int8_t>(port), 1);
  if (st != SUCCESS) return report("openEmulationProbe", st);
  markOpen(*record, *probe);
  return report("openEmulationProbe", SUCCESS);
}

QPStatus setHSLed(uint8_t slot, uint8_t port, uint8_t on) { return hs_setled(slot, port, on); }

// ---- EEPROM identity records ------------------------------------------------------

QPStatus readId(uint8_t slot, uint8_t port, uint64_t* id) {
  return report("readId", readSerial(slot, port, kFlexEeprom, kFlexSerialOffset, id));
}

QPStatus writeId(uint8_t slot, uint8_t port, uint64_t id) {
  return report("writeId", writeSerial(slot, port, kFlexEeprom, kFlexSerialOffset, id));
}

QPStatus getFlexVersion(uint8_t slot, uint8_t port, uint8_t* major, uint8_t* minor) {
  return report("getFlexVersion", readVersion(slot, port, kFlexEeprom, kFlexVersionOffset, major, minor));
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
  return report("getHSVersion", readVersion(slot, port, kHsEeprom, kHsVersionOffset, major, minor));
}

QPStatus setHSVersion(uint8_t slot, uint8_t port, uint8_t major, uint8_t minor) {
  return report("setHSVersion", writeVersion(slot, port, kHsEeprom, kHsVersionOffset, major, minor));
}

QPStatus readHSSN(uint8_t slot, uint8_t port, uint64_t* serial) {
  return report("readHSSN", readSerial(slot, port, kHsEeprom, kHsSerialOffset, serial));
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

// ---- Headstage register debug operations ------------------------------------------

QPStatus dbg_headstageReadRegister(uint8_t slot, uint8_t port, uint8_t reg, uint8_t* value) {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st == SUCCESS && value == nullptr) st = PARAMETER_INVALID;
  if (st == SUCCESS) st = hs_readreg(*probe, reg, *value);
  return report("dbg_headstageReadRegister", st);
}

QPStatus dbg_headstageWriteRegister(uint8_t slot, uint8_t port, uint8_t reg, uint8_t value) {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st == SUCCESS) st = hs_writereg(*probe, reg, value);
  return report("dbg_headstageWriteRegister", st);
}

}  // extern "C"
