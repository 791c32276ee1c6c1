// The headstage supply switch of a base station.
#include "basestation/bscontrol.h"

#include <chrono>
#include <thread>

#include "frame/clock.h"
#include "frame/report.h"

namespace qp {
namespace {

constexpr uint32_t kBscControl = 0x40000100u;
constexpr uint32_t kSupplyOffBit = 1u << 24;
constexpr auto kSupplySettling = std::chrono::milliseconds(200);

}  // namespace

QPStatus enableHSsupply(uint8_t slot, bool enable) noexcept {
  uint32_t control = 0;
  QPStatus st = readBSCMM(slot, kBscControl, &control);
  if (st != SUCCESS) return report("enableHSsupply", st);
  // Active low: a clear bit powers the headstages.
  control = enable ? control & ~kSupplyOffBit : control | kSupplyOffBit;
  st = writeBSCMM(slot, kBscControl, control);
  if (st != SUCCESS) return report("enableHSsupply", st);
  if (enable) clock::sleepFor(kSupplySettling);
  return SUCCESS;
}

}  // namespace qp
