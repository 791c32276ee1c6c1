// The recording writer: the raw receive buffers of a slot written to a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/pcieslot.h"
#include "quilmarapi.h"

namespace qp {

// Recording: when a name is given, makes a new file of that name the
// recording file and closes the one before; without a name, only closes the
// current one. A file that cannot be created gives FILE_IO_ERR (reported
// under "pcie_setfilestream", the system's reason in the detail message) and
// leaves the current file and the recording flag as they were. A new file
// after an open one keeps the recording flag; on a slot without file the
// flag is cleared. A new file starts a new recording status.
[[nodiscard]] QPStatus pcie_setfilestream(SlotRecord& slot, const char* name) noexcept;
// Appends one receive buffer's bytes to the slot's recording file (the
// caller holds `processing`). A failed or short write is counted in the
// recording status and sets a detail message once per run of failures; the
// next buffer is written as usual.
void pcie_recordbuffer(SlotRecord& slot, const uint8_t* bytes, size_t n) noexcept REQUIRES(slot.processing);
// Sets the recording flag when enable is set and the slot has a file, else clears it.
void pcie_enablefilestream(SlotRecord& slot, bool enable) noexcept;

}  // namespace qp
