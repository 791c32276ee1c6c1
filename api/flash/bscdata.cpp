// Reads and writes of the connect-board identity record.
#include "flash/bscdata.h"

#include "bus/pcieslot.h"
#include "flash/spi_flash.h"
#include "frame/report.h"
#include "registers.h"

namespace qp {

namespace {

// The connect board's flash of an open slot, its transport set up.
[[nodiscard]] QPStatus boardFlash(uint8_t slot, spi_context& flash) noexcept {
  SlotRecord* open = nullptr;
  const QPStatus st = slotLookup(slot, open);
  return st != SUCCESS ? st : qbsc_spi_init(*open, flash);
}

}  // namespace

// The record sits at the start of its own flash sector, so a write is one
// sector erase and one page program of the 40 bytes.
QPStatus readBSC_Data(uint8_t slot, BscDataRecord& record) noexcept {
  spi_context flash;
  QPStatus st = boardFlash(slot, flash);
  if (st != SUCCESS) return report("readBSC_Data", st);
  (void)flash_reset(flash);  // the context keeps a failure: the read answers it
  st = flash_read(flash, reg::flashmap::kBscData, record);
  if (st != SUCCESS) return report("readBSC_Data", st);
  return SUCCESS;
}

QPStatus writeBSC_Data(uint8_t slot, const BscDataRecord& record) noexcept {
  spi_context flash;
  QPStatus st = boardFlash(slot, flash);
  if (st != SUCCESS) return report("writeBSC_Data", st);
  // The context keeps the first failure: the program answers it.
  (void)flash_reset(flash);
  (void)flash_eraseSector(flash, reg::flashmap::kBscData);
  st = flash_programPage(flash, reg::flashmap::kBscData, record);
  if (st != SUCCESS) return report("writeBSC_Data", st);
  return SUCCESS;
}

}  // namespace qp
