// Stream reception and demultiplexing of one slot, on FpgaManager's thread.
#pragma once

#include <cstdint>

namespace qp {

struct SlotRecord;
struct TransferRecord;

// Stream reception, on FpgaManager's thread.
void pcietransfer_callback(int32_t error, void* unused, void* context) noexcept;
void pcie_processbuffer(SlotRecord& slot, TransferRecord& transfer) noexcept;
// Demultiplexes [first, end); rewrites format bit 1 of each packet in place.
void pcie_demux(SlotRecord& slot, uint8_t* first, uint8_t* end) noexcept;

}  // namespace qp
