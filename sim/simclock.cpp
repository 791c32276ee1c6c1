/*
 * Backs SimClock and the speed and freeze controls with one shared ScaledClock, so each change
 * shows in the next SimClock::now().
 */
#include "simclock.h"

#include "frame/scaled_clock.h"
#include "simrig.h"

namespace qsim {
namespace {

qp::ScaledClock rigClock;

}  // namespace

SimClock::time_point SimClock::now() noexcept { return time_point(rigClock.sinceEpoch()); }

void setTimeSpeed(uint32_t factor) { rigClock.setSpeed(factor); }

uint32_t timeSpeed() { return rigClock.speed(); }

void freezeTime() { rigClock.freeze(); }
void thawTime() { rigClock.thaw(); }

}  // namespace qsim
