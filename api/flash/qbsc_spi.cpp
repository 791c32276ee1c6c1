// The connect board's SPI bridge to its flash: one register write shifts a
// byte out, the byte shifted in is latched for the next read.
#include "bus/pcieslot.h"
#include "flash/spi_flash.h"
#include "frame/report.h"
#include "registers.h"

namespace qp {

// ---- Connect-board SPI transport ----------------------------------------------

QPStatus qbsc_spi_init(SlotRecord& slot, spi_context& context) noexcept {
  context = spi_context{};
  context.slot = &slot;
  context.chipselect = qbsc_spi_chipselect;
  context.exchange = qbsc_spi_exchange;
  context.flash = "connect board flash";
  return report("qbsc_spi_init", pcie_writereg(slot, reg::bsc::kSpiBridgeControl, reg::bsc::kSpiBridgeSetUp));
}

void qbsc_spi_chipselect(spi_context& context, int end) noexcept {
  pcie_writereg(*context.slot, reg::bsc::kSpiBridgeChipSelect, end != 0 ? 1u : 0u);
}

// No status is examined: the bridge has no busy state, and a failed register
// access has already left its own detail message.
void qbsc_spi_exchange(spi_context& context, uint8_t& byte) noexcept {
  pcie_writereg(*context.slot, reg::bsc::kSpiBridgeDataOut, byte);
  uint32_t value = 0;
  pcie_readreg(*context.slot, reg::bsc::kSpiBridgeDataIn, value);
  byte = static_cast<uint8_t>(value & 0xFF);
}

}  // namespace qp
