// Exported firmware updates: each runs the update of its flash and reports
// the result under its own name.
#include <array>

#include "bus/pcieslot.h"
#include "flash/update.h"
#include "frame/report.h"

using namespace qp;

extern "C" {

QPStatus bs_update(uint8_t slot, const char* fileName, QPUpdateProgress progress) {
  return report("bs_update", bs_flashUpdate(slot, fileName, progress));
}

QPStatus qbsc_update(uint8_t slot, const char* fileName, QPUpdateProgress progress) {
  return report("qbsc_update", qbsc_flashUpdate(slot, fileName, progress));
}

QPStatus qp_updateFlash(uint8_t slot, uint8_t connectBoard, const char* fileName, QPUpdateProgress programmed,
                        QPUpdateProgress verified) {
  const FlashProgressHooks progress{programmed, verified};
  return report("qp_updateFlash", connectBoard != 0 ? qbsc_flashUpdate(slot, fileName, progress)
                                                    : bs_flashUpdate(slot, fileName, progress));
}

QPStatus dbg_getFlashGeometry(uint8_t slot, uint8_t connectBoard, QPFlashGeometry* geometry) {
  if (geometry == nullptr) return report("dbg_getFlashGeometry", refuseMissingOutput(slot));
  std::array<flash_region, 2> regions{};
  uint32_t pageSize = 0;
  uint32_t count = 0;
  const QPStatus st = flash_geometry(slot, connectBoard != 0, pageSize, regions, count);
  if (st == SUCCESS) {
    *geometry = QPFlashGeometry{};
    geometry->pageSize = count != 0 ? pageSize : 0;
    geometry->regionCount = count;
    for (uint32_t i = 0; i < count; ++i) {
      geometry->blocks[i] = regions[i].blocks;
      geometry->blockSize[i] = regions[i].blockSize;
    }
  }
  return report("dbg_getFlashGeometry", st);
}

}  // extern "C"
