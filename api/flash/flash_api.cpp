// Exported firmware updates: each runs the update of its flash and reports
// the result under its own name.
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

}  // extern "C"
