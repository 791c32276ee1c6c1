// Exported flash operations: the firmware updates, each running the update
// of its flash and reporting the result under its own name, the flash
// geometry, and the connect-board identity record kept in its flash.
#include <algorithm>
#include <array>
#include <cstring>

#include "bus/pcieslot.h"
#include "flash/bscdata.h"
#include "flash/update.h"
#include "frame/report.h"

using namespace qp;

namespace {

// Byte layout of the 40-byte identity record: version at 0 and 1, serial number at 8 to 15, part
// number at 16 to 35. Moving an offset makes records already stored in flash read back wrong.
constexpr size_t kBscVersionOffset = 0;
constexpr size_t kBscSerialOffset = 8;
constexpr size_t kBscPartOffset = 16;
constexpr size_t kBscPartLength = 20;

// Reads the record, lets `change` replace its field and writes it back.
template <typename Change>
QPStatus updateBscData(uint8_t slot, Change change) {
  // The write erases the sector and programs all 40 bytes, so the record is read first to carry
  // over the bytes that the change leaves alone. A failed read or change returns before anything
  // is erased.
  BscDataRecord record;
  QPStatus st = readBSC_Data(slot, record);
  if (st == SUCCESS) st = change(record);
  if (st == SUCCESS) st = writeBSC_Data(slot, record);
  return st;
}

}  // namespace

extern "C" {

QPStatus bs_update(uint8_t slot, const char* fileName, QPUpdateProgress progress) {
  // The hold outlives the return expression, so an exported close on another thread waits until
  // the update has ended and its result is reported.
  const SlotHold hold(slot);
  return report("bs_update", bs_flashUpdate(slot, fileName, progress));
}

QPStatus qbsc_update(uint8_t slot, const char* fileName, QPUpdateProgress progress) {
  const SlotHold hold(slot);
  return report("qbsc_update", qbsc_flashUpdate(slot, fileName, progress));
}

QPStatus qp_updateFlash(uint8_t slot, uint8_t connectBoard, const char* fileName, QPUpdateProgress programmed,
                        QPUpdateProgress verified) {
  const SlotHold hold(slot);
  // Pairs the two callbacks, so that programming and verifying report progress separately.
  const FlashProgressHooks progress{programmed, verified};
  return report("qp_updateFlash", connectBoard != 0 ? qbsc_flashUpdate(slot, fileName, progress)
                                                    : bs_flashUpdate(slot, fileName, progress));
}

QPStatus dbg_getFlashGeometry(uint8_t slot, uint8_t connectBoard, QPFlashGeometry* geometry) {
  // A failed slot lookup keeps its own code here; PARAMETER_INVALID is answered only for an open
  // slot.
  if (geometry == nullptr) return report("dbg_getFlashGeometry", refuseMissingOutput(slot));
  std::array<flash_region, 2> regions{};
  uint32_t pageSize = 0;
  uint32_t count = 0;
  const QPStatus st = flash_geometry(slot, connectBoard != 0, pageSize, regions, count);
  if (st == SUCCESS) {
    *geometry = QPFlashGeometry{};
    // With no regions the page size may never have been set, or belongs to a table without
    // regions, so it is given as 0.
    geometry->pageSize = count != 0 ? pageSize : 0;
    geometry->regionCount = count;
    for (uint32_t i = 0; i < count; ++i) {
      geometry->blocks[i] = regions[i].blocks;
      geometry->blockSize[i] = regions[i].blockSize;
    }
  }
  return report("dbg_getFlashGeometry", st);
}

// ---- Connect-board identity record ---------------------------------------------

QPStatus getBSCVersion(uint8_t slot, uint8_t* major, uint8_t* minor) {
  if (major == nullptr || minor == nullptr) return report("getBSCVersion", refuseMissingOutput(slot));
  BscDataRecord record;
  QPStatus st = readBSC_Data(slot, record);
  // On failure both outputs keep what the caller had in them.
  if (st == SUCCESS) {
    *major = record[kBscVersionOffset];
    *minor = record[kBscVersionOffset + 1];
  }
  return report("getBSCVersion", st);
}

QPStatus setBSCVersion(uint8_t slot, uint8_t major, uint8_t minor) {
  return report("setBSCVersion", updateBscData(slot, [&](BscDataRecord& record) {
                  record[kBscVersionOffset] = major;
                  record[kBscVersionOffset + 1] = minor;
                  return SUCCESS;
                }));
}

QPStatus readBSCSN(uint8_t slot, uint64_t* serial) {
  if (serial == nullptr) return report("readBSCSN", refuseMissingOutput(slot));
  BscDataRecord record;
  QPStatus st = readBSC_Data(slot, record);
  if (st == SUCCESS) {
    uint64_t value = 0;
    // Least significant byte first: bytes 0x34, 0x12 and six zeros give 0x1234. Each byte is
    // widened to 64 bits before the shift, which reaches 56.
    for (size_t i = 0; i < 8; ++i) value |= uint64_t{record[kBscSerialOffset + i]} << (8 * i);
    *serial = value;
  }
  return report("readBSCSN", st);
}

QPStatus writeBSCSN(uint8_t slot, uint64_t serial) {
  return report("writeBSCSN", updateBscData(slot, [&](BscDataRecord& record) {
                  // Same byte order as readBSCSN: 0x1234 is stored as 0x34, 0x12 and six zeros.
                  for (size_t i = 0; i < 8; ++i) record[kBscSerialOffset + i] = static_cast<uint8_t>(serial >> (8 * i));
                  return SUCCESS;
                }));
}

QPStatus readBSCPN(uint8_t slot, char* buffer, size_t length) {
  if (buffer == nullptr) return report("readBSCPN", refuseMissingOutput(slot));
  BscDataRecord record;
  QPStatus st = readBSC_Data(slot, record);
  // Copies raw bytes and adds no terminator: a length of 8 gives the first 8 bytes, a length of 32
  // gives 20 and leaves the other 12 untouched.
  if (st == SUCCESS) std::memcpy(buffer, record.data() + kBscPartOffset, std::min(length, kBscPartLength));
  return report("readBSCPN", st);
}

QPStatus writeBSCPN(uint8_t slot, const char* field) {
  if (field == nullptr) return report("writeBSCPN", refuseMissingOutput(slot));
  return report("writeBSCPN", updateBscData(slot, [&](BscDataRecord& record) {
                  // Copies 20 bytes without stopping at a zero, so the caller must provide at
                  // least that many readable bytes.
                  std::memcpy(record.data() + kBscPartOffset, field, kBscPartLength);
                  return SUCCESS;
                }));
}

}  // extern "C"
