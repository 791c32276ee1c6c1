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
  // A bridge that was not set up shifts nothing: the context fails, and with
  // it the first flash operation.
  const QPStatus st = pcie_writereg(slot, reg::bsc::kSpiBridgeControl, reg::bsc::kSpiBridgeSetUp);
  if (st != SUCCESS) context.status = PCIE_IO_ERROR;
  return report("qbsc_spi_init", st);
}

// A chip select that was not written leaves the flash's command framing
// unknown: the context fails.
void qbsc_spi_chipselect(spi_context& context, int end) noexcept {
  if (pcie_writereg(*context.slot, reg::bsc::kSpiBridgeChipSelect, end != 0 ? 1u : 0u) != SUCCESS)
    context.status = PCIE_IO_ERROR;
}

// The bridge has no busy state. A failed register access (its detail
// message names it) fails the context: a byte that was not shifted, or not
// read, would make whatever follows in the command wrong, and an update
// must not go on believing it wrote a page.
void qbsc_spi_exchange(spi_context& context, uint8_t& byte) noexcept {
  uint32_t value = 0;
  if (pcie_writereg(*context.slot, reg::bsc::kSpiBridgeDataOut, byte) != SUCCESS ||
      pcie_readreg(*context.slot, reg::bsc::kSpiBridgeDataIn, value) != SUCCESS) {
    context.status = PCIE_IO_ERROR;
    byte = 0xFF;
    return;
  }
  byte = static_cast<uint8_t>(value & 0xFF);
}

}  // namespace qp
