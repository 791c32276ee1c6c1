// Byte access to the headstage's EEPROMs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quilmarapi.h"

namespace qp {

// Byte-wise access to the flex (0xA0) and headstage (0xA4) EEPROMs, one paced
// I2C transfer per byte, addressed by (offset + i) mod 256.

// At most 255 bytes.
[[nodiscard]] QPStatus eeprom_read(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset,
                     std::span<uint8_t> destination) noexcept;
[[nodiscard]] QPStatus eeprom_write(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset,
                      std::span<const uint8_t> source) noexcept;
// An eight-byte serial number, stored least significant byte first; out is
// written only when the read succeeds.
[[nodiscard]] QPStatus eeprom_readserial(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, uint64_t& out) noexcept;
// The probe's serial number (flex EEPROM, offset 0), as readId returns it.
inline constexpr uint32_t kFlexSerialOffset = 0;
[[nodiscard]] QPStatus probe_readSerialNumber(uint8_t slot, uint8_t port, uint64_t& serial) noexcept;

// Reads a text field of `width` bytes into destination: stops at a zero
// byte, at the field width, or when one place is left for the terminator.
// The text is always terminated; an empty destination receives nothing.
[[nodiscard]] QPStatus eeprom_readstring(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, std::span<char> destination,
                           size_t width) noexcept;
// Writes exactly `width` bytes: the text, cut at width, then zero bytes.
[[nodiscard]] QPStatus eeprom_writestring(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, const char* source,
                            size_t width) noexcept;

}  // namespace qp
