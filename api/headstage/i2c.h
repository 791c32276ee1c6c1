// The connect board's UART bridge of a headstage port and the headstage
// register accessors built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quilmarapi.h"
#include "registers.h"

namespace qp {

struct SlotRecord;
struct ProbeRecord;

// ---- I2C bridge -----------------------------------------------------------------
// The connect board's UART bridge of a headstage port carries one I2C register
// transfer per command packet. Devices are passed in their 8-bit write form.

// The headstage test module's memory map, read in one transfer.
inline constexpr size_t kTestModuleMapBytes = 14;

// Bytes purgeuart discards before it decides the receiver is stuck.
inline constexpr uint32_t kUartPurgeLimit = 4096;

// Empties the port's receive FIFO. Failures are reported under "purgeuart".
[[nodiscard]] QPStatus purgeuart(SlotRecord& slot, const ProbeRecord& probe) noexcept;
// Collects destination.size() (>= 1) response bytes within one budget of 11
// empty polls; a non-zero pace sleeps 20 ms after each empty poll. Writes no
// result line.
[[nodiscard]] QPStatus uart_receive(SlotRecord& slot, const ProbeRecord& probe, std::span<uint8_t> destination,
                      uint32_t pace) noexcept;
// One-byte write and read transfers. UART_ACK_ERROR is returned without a
// report line, so the current log file stays selected.
[[nodiscard]] QPStatus qbsc_writeI2C(const ProbeRecord& probe, uint8_t device, uint8_t reg, uint8_t data, uint32_t pace) noexcept;
[[nodiscard]] QPStatus qbsc_readI2C(const ProbeRecord& probe, uint8_t device, uint8_t reg, uint8_t& data, uint32_t pace) noexcept;
// The 14-byte memory map of the headstage test module in one unpaced transfer.
[[nodiscard]] QPStatus qbsc_readI2Cex(const ProbeRecord& probe, std::span<uint8_t, kTestModuleMapBytes> destination) noexcept;

// ---- Headstage register accessors ----------------------------------------------
// Serializer, deserializer and probe registers with their trace lines; they
// return the bridge's status and write no result line.
[[nodiscard]] QPStatus serializer_writereg(const ProbeRecord& probe, uint8_t reg, uint8_t value) noexcept;
[[nodiscard]] QPStatus deserializer_readreg(const ProbeRecord& probe, uint8_t reg, uint8_t& value) noexcept;
[[nodiscard]] QPStatus deserializer_writereg(const ProbeRecord& probe, uint8_t reg, uint8_t value) noexcept;
[[nodiscard]] QPStatus hs_readreg(const ProbeRecord& probe, uint8_t reg, uint8_t& value) noexcept;
[[nodiscard]] QPStatus hs_writereg(const ProbeRecord& probe, uint8_t reg, uint8_t value) noexcept;

}  // namespace qp
