#include "basestation.h"

namespace qsim {

BaseStation::BaseStation(uint32_t geographicAddress, uint32_t bootVersion, uint32_t temperature)
    : geographicAddress_(geographicAddress), bootVersion_(bootVersion), temperature_(temperature) {
  // Every crossbar destination starts without a source.
  crossbar_.fill(0xFFFFFFFFu);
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
  if (address >= kCrossbarFirst && address < kCrossbarFirst + 4 * kCrossbarDestinations &&
      (address & 3u) == 0)
    return crossbar_[(address - kCrossbarFirst) / 4];
  return other_.read(address);
}

void BaseStation::write(uint32_t address, uint32_t value) {
  switch (address) {
    case kGeographicAddress:
    case kBootVersion:
    case kTemperature:
      return;  // read-only: the value comes from the backplane, the ROM, the sensor
    case kStreamControl: streamControl_ = value; return;
    case kHeaderFormat: headerFormat_ = value; return;
    case kSyncHalfPeriod: syncHalfPeriod_ = value; return;
    case kCommand:
      command_ = value;
      if (value & kCommandArm) {
        // Arming ends a running acquisition; the next trigger starts a new one.
        ++armCommands_;
        acquiring_ = false;
      }
      if (value & kCommandTrigger) {
        ++softwareTriggers_;
        // A trigger only starts an acquisition while the stream is enabled;
        // a trigger during a running acquisition changes nothing.
        if (streamEnabled() && !acquiring_) {
          acquiring_ = true;
          ++acquisitionStarts_;
          if (onStart_) onStart_();
        }
      }
      return;
    default: break;
  }
  if (address >= kCrossbarFirst && address < kCrossbarFirst + 4 * kCrossbarDestinations &&
      (address & 3u) == 0) {
    crossbar_[(address - kCrossbarFirst) / 4] = value;
    return;
  }
  other_.write(address, value);
}

}  // namespace qsim
