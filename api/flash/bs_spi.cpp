// The base station's SPI master controller in front of its boot flash: each
// byte is a transmit write, status polls until the received byte is there,
// and a receive read.
#include "bus/pcieslot.h"
#include "flash/spi_flash.h"
#include "frame/clock.h"
#include "frame/report.h"
#include "registers.h"

namespace qp {

// ---- Base station SPI transport -----------------------------------------------

namespace {

// What one status read tells. A read that fails ends every wait on the
// controller: FpgaManager failures are not retried, and polling a register
// that keeps failing would repeat its detail message tens of thousands of
// times before any time limit ran out.
enum class Rx { Empty, Available, Unreadable };

Rx rxState(SlotRecord& slot) noexcept {
  uint32_t status = 0;
  if (pcie_readreg(slot, reg::bs::kSpiStatus, status) != SUCCESS) return Rx::Unreadable;
  return (status & reg::bs::kSpiRxAvailable.mask()) != 0 ? Rx::Available : Rx::Empty;
}

// The controller could not be read or written: the context fails (the detail
// message of the access names slot, address and FpgaManager code), so the
// driver stops instead of shifting bytes it cannot account for.
void failUnreadable(spi_context& context) noexcept { context.status = PCIE_IO_ERROR; }

}  // namespace

QPStatus bs_spi_init(SlotRecord& slot, spi_context& context) noexcept {
  context = spi_context{};
  context.slot = &slot;
  context.chipselect = bs_spi_chipselect;
  context.exchange = bs_spi_exchange;
  context.flash = "base station flash";

  // A set-up write that failed leaves the controller in an unknown state:
  // the context fails, and with it the first flash operation; the set-up
  // answers the context's first failure too.
  if (pcie_writereg(slot, reg::bs::kSpiEnable, 0) != SUCCESS) failUnreadable(context);
  if (pcie_writereg(slot, reg::bs::kSpiConfig, reg::bs::kSpiConfigReleased) != SUCCESS) failUnreadable(context);
  // The receive FIFO keeps bytes across a disable: drain what an earlier
  // user left, or every byte of the next transfer would be read off by one.
  // A controller that never stops showing data would hold us here forever,
  // so the drain has the exchange's time limit.
  const auto deadline = clock::now() + context.exchangeLimit;
  while (context.status == SUCCESS) {
    const Rx state = rxState(slot);
    if (state == Rx::Empty) break;
    uint32_t stale = 0;
    if (state == Rx::Unreadable || pcie_readreg(slot, reg::bs::kSpiRxData, stale) != SUCCESS) {
      // Whether the FIFO is empty cannot be told.
      failUnreadable(context);
      break;
    }
    if (clock::now() >= deadline) {
      context.status = TIMEOUT;
      context.causeReported = true;
      detailMessage("%s set-up timed out: the SPI master's received data never drained", context.flash);
      break;
    }
  }
  if (pcie_writereg(slot, reg::bs::kSpiEnable, 1) != SUCCESS) failUnreadable(context);
  return report("bs_spi_init", context.status);
}

void bs_spi_chipselect(spi_context& context, int end) noexcept {
  if (pcie_writereg(*context.slot, reg::bs::kSpiConfig,
                    end != 0 ? reg::bs::kSpiConfigReleased : reg::bs::kSpiConfigSelected) != SUCCESS)
    failUnreadable(context);
}

// The status poll does not sleep: a byte takes microseconds. It is bounded by
// the context's exchange limit; on expiry, or when the status cannot be read,
// the context fails and the driver stops the transfer.
void bs_spi_exchange(spi_context& context, uint8_t& byte) noexcept {
  SlotRecord& slot = *context.slot;
  if (pcie_writereg(slot, reg::bs::kSpiTxData, byte) != SUCCESS) {
    failUnreadable(context);
    byte = 0xFF;
    return;
  }
  Rx state = rxState(slot);
  if (state == Rx::Empty) {
    const auto deadline = clock::now() + context.exchangeLimit;
    while ((state = rxState(slot)) == Rx::Empty) {
      if (clock::now() >= deadline) {
        context.status = TIMEOUT;
        context.cause = ": the SPI master reported no received data";
        byte = 0xFF;
        return;
      }
    }
  }
  if (state == Rx::Unreadable) {
    failUnreadable(context);
    byte = 0xFF;
    return;
  }
  uint32_t value = 0;
  if (pcie_readreg(slot, reg::bs::kSpiRxData, value) != SUCCESS) {
    // The byte stays in the receive FIFO: every later byte would be read
    // off by one.
    failUnreadable(context);
    byte = 0xFF;
    return;
  }
  byte = static_cast<uint8_t>(value >> 24);
}

}  // namespace qp
