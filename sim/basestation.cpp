#include "basestation.h"

namespace qsim {

BaseStation::BaseStation(uint32_t geographicAddress, uint32_t bootVersion, uint32_t temperature)
    : geographicAddress_(geographicAddress), bootVersion_(bootVersion), temperature_(temperature) {
  // Out of reset only the software trigger is routed, to the trigger input.
  crossbar_.fill(0xFFFFFFFFu);
  crossbar_[kDestinationTriggerInput] = kDefaultTriggerInput;
}

uint32_t BaseStation::reaching(int destination, uint32_t sources) const {
  // A bus line (source bit k, k = 0-7) carries whatever its output
  // destination k is fed with; repeat until no line is added, so that chains
  // of lines are followed too.
  uint32_t fired = sources & kSourceBits;
  for (uint32_t before = 0; before != fired;) {
    before = fired;
    for (int k = 0; k <= kDestinationSharedSync; ++k)
      if ((~crossbar_[static_cast<size_t>(k)] & fired & kSourceBits) != 0) fired |= 1u << k;
  }
  return ~crossbar(destination) & fired & kSourceBits;
}

namespace {
constexpr uint32_t kBusLines = 0xFF;  // source bits 0-7: lines 2-9
}  // namespace

void BaseStation::attachBackplane(Backplane* backplane, int device) {
  if (backplane_ != nullptr) backplane_->withdraw(device_);
  backplane_ = backplane;
  device_ = device;
  pulsesSeen_ = backplane_ != nullptr ? backplane_->lastPulse() : 0;
  publishSync();
}

void BaseStation::fire(uint32_t sources, SimClock::time_point at, bool outward) {
  if (outward && backplane_ != nullptr) {
    uint32_t lines = 0;
    for (int k = 0; k <= kDestinationSharedSync; ++k)
      if (reaching(k, sources) != 0) lines |= 1u << k;
    if (lines != 0) backplane_->pulse(device_, lines, at);
  }
  uint32_t arriving = reaching(kDestinationTriggerInput, sources);
  if (deafTriggerInput_) arriving &= ~kBusLines;
  // A trigger only starts an acquisition while the stream is enabled; a
  // trigger during a running acquisition changes nothing.
  if (arriving == 0 || !streamEnabled() || acquiring_) return;
  acquiring_ = true;
  acquisitionStart_ = at;
  lastStartSources_ = arriving;
  ++acquisitionStarts_;
  if (onStart_) onStart_();
}

void BaseStation::pollBackplane() {
  if (backplane_ == nullptr || backplane_->lastPulse() == pulsesSeen_) return;
  std::array<Backplane::Pulse, Backplane::kPulseLog> pulses;
  const size_t n = backplane_->pulsesAfter(pulsesSeen_, pulses);
  for (size_t i = 0; i < n; ++i) {
    const Backplane::Pulse& p = pulses[i];
    pulsesSeen_ = p.sequence;
    // Its own pulses reached this station when they were fired; a pulse
    // from before the station was ready finds it not listening.
    if (p.from == device_ || p.at < readySince_) continue;
    fire(p.lines & kBusLines, p.at, false);
  }
}

void BaseStation::publishSync() {
  if (backplane_ == nullptr) return;
  Backplane::SyncDriver driver;
  for (int k = 0; k <= kDestinationSharedSync; ++k)
    if (reaching(k, kSourceSyncGenerator) != 0) driver.lines |= 1u << k;
  driver.origin = syncOrigin_;
  driver.halfPeriodMs = syncHalfPeriod_;
  backplane_->publish(device_, driver);
}

bool BaseStation::SyncView::level(SimClock::time_point t) const {
  for (size_t i = 0; i < count; ++i)
    if (syncGeneratorLevel(drivers[i], t)) return true;
  return false;
}

BaseStation::SyncView BaseStation::syncView() const {
  SyncView view;
  const uint32_t followed = ~crossbar(kDestinationPacketSync) & kSourceBits;
  if ((followed & kSourceSyncGenerator) != 0)
    view.drivers[view.count++] = Backplane::SyncDriver{0, syncOrigin_, syncHalfPeriod_};
  const uint32_t lines = followed & kBusLines;
  if (lines == 0) return view;
  if (backplane_ == nullptr) {
    // Without a chassis only this station can drive its lines.
    uint32_t own = 0;
    for (int k = 0; k <= kDestinationSharedSync; ++k)
      if (reaching(k, kSourceSyncGenerator) != 0) own |= 1u << k;
    if ((own & lines) != 0) view.drivers[view.count++] = Backplane::SyncDriver{own, syncOrigin_, syncHalfPeriod_};
    return view;
  }
  for (const Backplane::SyncDriver& d : backplane_->drivers())
    if ((d.lines & lines) != 0) view.drivers[view.count++] = d;
  return view;
}

int64_t BaseStation::syncEdgesUntil(Clock::time_point t) const {
  // The output starts low at the origin and toggles every half period:
  // rising edges at H, 3H, 5H ..., falling edges at 2H, 4H ...
  const int64_t half = int64_t{syncHalfPeriod_} * 1000;  // microseconds
  const int64_t period = 2 * half;
  const int64_t first = (streamControl_ & kTriggerEdge) != 0 ? period : half;
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::microseconds>(t - syncOrigin_).count();
  return elapsed < first ? 0 : (elapsed - first) / period + 1;
}

void BaseStation::pollSyncGenerator() {
  if (acquiring_ || syncHalfPeriod_ == 0 || !streamEnabled()) return;
  if (reaching(kDestinationTriggerInput, kSourceSyncGenerator) == 0) return;
  const Clock::time_point now = Clock::now();
  if (syncEdgesUntil(now) > syncEdgesUntil(readySince_)) fire(kSourceSyncGenerator, now, false);
}

bool BaseStation::acquiring() {
  pollSyncGenerator();
  pollBackplane();
  return acquiring_;
}

uint32_t BaseStation::crossbar(int destination) const {
  if (destination < 0 || destination >= kCrossbarDestinations) return 0xFFFFFFFFu;
  return crossbar_[static_cast<size_t>(destination)];
}

uint32_t BaseStation::read(uint32_t address) {
  switch (address) {
    case kGeographicAddress: return geographicAddress_;
    case kBootVersion: return bootVersion_;
    case kStreamControl: return streamControl_;
    case kHeaderFormat: return headerFormat_;
    case kSyncHalfPeriod: return syncHalfPeriod_;
    case kCommand: return command_;
    case kTemperature: return temperature_;
    default: break;
  }
  if (address >= kCrossbarFirst && address < kCrossbarFirst + 4 * kCrossbarDestinations && (address & 3u) == 0)
    return crossbar_[(address - kCrossbarFirst) / 4];
  return other_.read(address);
}

void BaseStation::write(uint32_t address, uint32_t value) {
  switch (address) {
    case kGeographicAddress:
    case kBootVersion:
    case kTemperature: return;  // read-only: the value comes from the backplane, the ROM, the sensor
    case kStreamControl:
      // The generator's edges count from here: enabling the stream or
      // changing the edge makes the station ready for the next one.
      pollSyncGenerator();
      if (((value ^ streamControl_) & (kStreamEnable | kTriggerEdge)) != 0) becameReady();
      streamControl_ = value;
      return;
    case kHeaderFormat: headerFormat_ = value; return;
    case kSyncHalfPeriod:
      pollSyncGenerator();
      syncHalfPeriod_ = value;
      syncOrigin_ = Clock::now();  // the generator restarts with its new period
      becameReady();
      publishSync();
      return;
    case kCommand:
      command_ = value;
      pollSyncGenerator();
      pollBackplane();
      if (value & kCommandArm) {
        // Arming ends a running acquisition; the next trigger starts a new one.
        ++armCommands_;
        acquiring_ = false;
        becameReady();
      }
      if (value & kCommandTrigger) {
        ++softwareTriggers_;
        fire(kSourceSoftwareTrigger, Clock::now(), true);
      }
      return;
    default: break;
  }
  if (address >= kCrossbarFirst && address < kCrossbarFirst + 4 * kCrossbarDestinations && (address & 3u) == 0) {
    // Edges before the change are judged by the routing they met.
    pollSyncGenerator();
    crossbar_[(address - kCrossbarFirst) / 4] = value;
    becameReady();
    publishSync();
    return;
  }
  other_.write(address, value);
}

}  // namespace qsim
