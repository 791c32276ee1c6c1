// Reads and writes of the connect-board identity record.
#include "flash/bscdata.h"

#include "bus/pcieslot.h"
#include "flash/spi_flash.h"
#include "frame/report.h"
#include "registers.h"

namespace qp {

// The record sits at the start of its own flash sector, so a write is one
// sector erase and one page program of the 40 bytes.
QPStatus readBSC_Data(uint8_t slot, BscDataRecord& record) noexcept {
  SlotRecord* open = nullptr;
  QPStatus st = slotLookup(slot, open);
  if (st != SUCCESS) return report("readBSC_Data", st);
  spi_context flash;
  qbsc_spi_init(*open, flash);  // a failed write shows in its own message; go on
  flash_reset(flash);
  st = flash_read(flash, reg::flashmap::kBscData, record);
  if (st != SUCCESS) return report("readBSC_Data", st);
  return SUCCESS;
}

QPStatus writeBSC_Data(uint8_t slot, const BscDataRecord& record) noexcept {
  SlotRecord* open = nullptr;
  QPStatus st = slotLookup(slot, open);
  if (st != SUCCESS) return report("writeBSC_Data", st);
  spi_context flash;
  qbsc_spi_init(*open, flash);
  flash_reset(flash);
  flash_eraseSector(flash, reg::flashmap::kBscData);
  st = flash_programPage(flash, reg::flashmap::kBscData, record);
  if (st != SUCCESS) return report("writeBSC_Data", st);
  return SUCCESS;
}

}  // namespace qp
