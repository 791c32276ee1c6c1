// Helpers of the exported operations of every folder that change register
// bits through the reporting register operations (readBSCMM, writeBSCMM).
#pragma once

#include <cstdint>

#include "quilmarapi.h"

namespace qp {

// Read-modify-write of a whole register: bits in `clear` are cleared, bits
// in `set` then set. A failed read writes nothing.
QPStatus updateRegister(uint8_t slot, uint32_t address, uint32_t clear, uint32_t set) noexcept;
QPStatus updateBit(uint8_t slot, uint32_t address, uint32_t bit, bool on) noexcept;

}  // namespace qp
