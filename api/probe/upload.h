// Shifting the chain images into the probe, and the upload of a probe's
// whole configuration to the probe and its port of the connect board.
#pragma once

#include <cstdint>
#include <span>

#include "quilmarapi.h"
#include "stream/proberecord.h"

namespace qp {

// Shifts data into the chain behind data register `reg`: the length
// registers, then one I2C write per byte, each byte bit-reversed. With
// read-check the chain is shifted twice and register 0x08 bit 7 tells
// whether the probe found it right (QP_STATUS_READCHECK_FAILED otherwise).
// Transfer failures are reported under "probe_writeSRChain".
[[nodiscard]] QPStatus probe_writeSRChain(const ProbeRecord& probe, uint8_t reg, std::span<const uint8_t> data,
                            uint8_t readCheck) noexcept;

// The whole configuration: reference fix-up, SR_CHAIN1, gain correction,
// SR_CHAIN2 and SR_CHAIN3 (read-checked when asked), ADC offset/threshold
// words. A failed chain upload is the result at once; a failed connect-board
// memory write lets the upload go on and is the result at the end.
[[nodiscard]] QPStatus probe_writeConfiguration(ProbeRecord& probe, uint8_t readCheck) noexcept;

uint8_t reverseBits(uint8_t byte) noexcept;

}  // namespace qp
