// The recording writer: the raw receive buffers of a slot written to a file.
#pragma once

#include "quilmarapi.h"

namespace qp {

struct SlotRecord;

// Recording: closes the slot's recording file and, when a name is given,
// makes a new file of that name the recording file (FILE_IO_ERR, reported
// under "pcie_setfilestream", when it cannot be created). A new file after
// an open one keeps the recording flag; on a slot without file the flag is
// cleared.
QPStatus pcie_setfilestream(SlotRecord& slot, const char* name) noexcept;
// Sets the recording flag when enable is set and the slot has a file, else clears it.
void pcie_enablefilestream(SlotRecord& slot, bool enable) noexcept;

}  // namespace qp
