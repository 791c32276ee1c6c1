// The connect board's configuration reboot: the FPGA configuration port's
// warm-boot sequence, which restarts the board from a flash image.
#include <array>
#include <chrono>
#include <thread>

#include "bus/pcieslot.h"
#include "frame/clock.h"
#include "frame/report.h"
#include "registers.h"

namespace qp {
namespace {

constexpr uint32_t byteReversed(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

}  // namespace

QPStatus ICAP_boot(SlotRecord& slot, uint32_t imageAddress) noexcept {
  QPStatus st = pcie_writereg(slot, reg::bsc::kConfigControl, reg::bsc::kConfigControlStart);
  if (st != SUCCESS) return report("ICAP_boot", st);
  const std::array<uint32_t, 8> words = {
      0xFFFFFFFFu,                 // dummy word
      0xAA995566u,                 // synchronisation word
      0x20000000u,                 // no operation
      0x30020001u,                 // write one word to the warm-boot start address register
      byteReversed(imageAddress),  // the start address, bytes reversed as the port expects
      0x30008001u,                 // write one word to the command register
      0x0000000Fu,                 // IPROG: reconfigure
      0x20000000u,                 // no operation
  };
  for (uint32_t word : words) {
    st = pcie_writereg(slot, reg::bsc::kConfigCommand, word);
    if (st != SUCCESS) return report("ICAP_boot", st);
  }
  st = pcie_writereg(slot, reg::bsc::kConfigControl, reg::bsc::kConfigControlDone);
  if (st != SUCCESS) return report("ICAP_boot", st);
  clock::sleepFor(std::chrono::milliseconds(200));
  return report("ICAP_boot", SUCCESS);
}

}  // namespace qp
