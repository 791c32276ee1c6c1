// Stream start and stop.
#include "stream/streamcontrol.h"

#include "bus/pcieslot.h"
#include "frame/report.h"
#include "registers.h"

namespace qp {

// Both operations change just the enable bit of the slot's stream control register, set to start
// and cleared to stop, and return the bus status through report under the exported operation's
// name.
QPStatus stream_start(uint8_t slot) noexcept {
  QP_PROGRESS("startInfiniteStream", "start data stream slot(%i)\r\n", slot);
  return report("startInfiniteStream",
                bus_updatebit(slot, reg::bs::kStreamControl, reg::bs::kStreamEnable.mask(), true));
}

QPStatus stream_stop(uint8_t slot) noexcept {
  QP_PROGRESS("stopInfiniteStream", "stop data stream slot(%i)\r\n", slot);
  return report("stopInfiniteStream",
                bus_updatebit(slot, reg::bs::kStreamControl, reg::bs::kStreamEnable.mask(), false));
}

}  // namespace qp
