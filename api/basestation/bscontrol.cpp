// The headstage supply switch of a base station.
#include "basestation/bscontrol.h"

#include <chrono>
#include <thread>

#include "bus/pcieslot.h"
#include "frame/clock.h"
#include "frame/report.h"
#include "registers.h"

namespace qp {
namespace {

constexpr auto kSupplySettling = std::chrono::milliseconds(200);

}  // namespace

QPStatus enableHSsupply(uint8_t slot, bool enable) noexcept {
  uint32_t control = 0;
  QPStatus st = bus_readreg(slot, reg::bsc::kControl, &control);
  if (st != SUCCESS) return report("enableHSsupply", st);
  // Active low: a clear bit powers the headstages.
  control = enable ? control & ~reg::bsc::kSupplyOff.mask() : control | reg::bsc::kSupplyOff.mask();
  st = bus_writereg(slot, reg::bsc::kControl, control);
  if (st != SUCCESS) return report("enableHSsupply", st);
  if (enable) clock::sleepFor(kSupplySettling);
  return SUCCESS;
}

}  // namespace qp
