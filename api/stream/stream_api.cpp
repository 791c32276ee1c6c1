// Exported operations of the data path that tell what was lost: the data a
// probe's FIFOs overwrote before it was read, and what the copy of a slot's
// stream into its recording file achieved.
#include "lowlevel.h"
#include "pcieslot.h"
#include "report.h"

using namespace qp;

extern "C" {

QPStatus qp_getProbeDataLoss(uint8_t slot, uint8_t port, QPProbeDataLoss* loss, uint8_t reset) {
  ProbeRecord* probe = nullptr;
  const QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("qp_getProbeDataLoss", st);
  probe_dataloss(*probe, loss, reset != 0);
  return report("qp_getProbeDataLoss", SUCCESS);
}

QPStatus qp_getRecordingStatus(uint8_t slot, QPRecordingStatus* status) {
  return report("qp_getRecordingStatus",
                copySlotState(slot, status, [](const SlotRecord& r) { return r.recordingStatus; }));
}

}  // extern "C"
