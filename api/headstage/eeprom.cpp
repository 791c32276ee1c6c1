// EEPROM byte access: one paced I2C transfer per byte.
#include "headstage/eeprom.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "bus/pcieslot.h"
#include "frame/report.h"
#include "headstage/i2c.h"
#include "registers.h"
#include "stream/proberecord.h"

namespace qp {

namespace {
constexpr size_t kEepromMaxRead = 255;
constexpr size_t kEepromBytes = 256;  // byte addresses per device
uint8_t eepromAddress(uint32_t offset, size_t i) { return static_cast<uint8_t>((offset + i) & 0xFF); }
}  // namespace

QPStatus eeprom_read(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset,
                     std::span<uint8_t> destination) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("eeprom_read", st);
  if (destination.size() > kEepromMaxRead) return report("eeprom_read", PARAMETER_INVALID);
  for (size_t i = 0; i < destination.size(); ++i) {
    st = qbsc_readI2C(*probe, device, eepromAddress(offset, i), destination[i], 1);
    if (st != SUCCESS) return report("eeprom_read", st);
  }
  return SUCCESS;
}

QPStatus eeprom_write(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset,
                      std::span<const uint8_t> source) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("eeprom_write", st);
  if (source.size() > kEepromBytes) return report("eeprom_write", PARAMETER_INVALID);
  for (size_t i = 0; i < source.size(); ++i) {
    st = qbsc_writeI2C(*probe, device, eepromAddress(offset, i), source[i], 1);
    if (st != SUCCESS) return report("eeprom_write", st);
  }
  return SUCCESS;
}

QPStatus eeprom_readserial(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, uint64_t& out) noexcept {
  std::array<uint8_t, 8> bytes{};
  QPStatus st = eeprom_read(slot, port, device, offset, bytes);
  if (st != SUCCESS) return st;
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size(); ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  out = value;
  return SUCCESS;
}

QPStatus probe_readSerialNumber(uint8_t slot, uint8_t port, uint64_t& serial) noexcept {
  return eeprom_readserial(slot, port, reg::i2c::kFlexEeprom, kFlexSerialOffset, serial);
}

QPStatus eeprom_readstring(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, std::span<char> destination,
                           size_t width) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("eeprom_readstring", st);
  if (destination.empty()) return SUCCESS;
  const size_t limit = std::min(width, destination.size() - 1);
  size_t i = 0;
  for (; i < limit; ++i) {
    uint8_t byte = 0;
    st = qbsc_readI2C(*probe, device, eepromAddress(offset, i), byte, 1);
    if (st != SUCCESS) {
      destination[i] = '\0';
      return report("eeprom_readstring", st);
    }
    if (byte == 0) break;
    destination[i] = static_cast<char>(byte);
  }
  destination[i] = '\0';
  return SUCCESS;
}

QPStatus eeprom_writestring(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, const char* source,
                            size_t width) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("eeprom_writestring", st);
  if (source == nullptr || width > kEepromBytes) return report("eeprom_writestring", PARAMETER_INVALID);
  bool ended = false;
  for (size_t i = 0; i < width; ++i) {
    // The text, then zero bytes up to the field width; a longer text is cut.
    if (!ended && source[i] == '\0') ended = true;
    const auto byte = ended ? uint8_t{0} : static_cast<uint8_t>(source[i]);
    st = qbsc_writeI2C(*probe, device, eepromAddress(offset, i), byte, 1);
    if (st != SUCCESS) return report("eeprom_writestring", st);
  }
  return SUCCESS;
}

}  // namespace qp
