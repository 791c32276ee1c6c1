/*
 * Decodes register accesses in a fixed order: the flash bridge's range first, then single
 * registers, then the per-port words, with plain memory taking whatever is left. Configuration
 * words go both to a bounded record kept for inspection and to a pending list, which a
 * configuration control write may execute and then empties. Port status words come from the
 * installed source or, failing that, from a heartbeat that advances with reads rather than with
 * time.
 */
#include "connectboard.h"

#include <algorithm>
#include <stdexcept>

namespace qsim {

namespace {

constexpr uint32_t byteSwap(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

// Port 1-4 of a PSB status word address, 0 for any other address.
int psbPort(uint32_t address) {
  // 0x40000170 gives port 1 and 0x4000017C port 4; an unaligned address such as 0x40000172 gives
  // 0.
  if (address < ConnectBoard::kPsbStatusFirst || address >= ConnectBoard::kPsbStatusFirst + 16 || (address & 3u) != 0)
    return 0;
  return static_cast<int>((address - ConnectBoard::kPsbStatusFirst) / 4) + 1;
}

bool inBridge(uint32_t address) {
  return address >= QbscSpiBridge::kBase && address < QbscSpiBridge::kBase + QbscSpiBridge::kSize;
}

}  // namespace

ConnectBoard::ConnectBoard(NorFlash& flash, uint32_t bootVersion, uint32_t temperature)
    : bootVersion_(bootVersion), temperature_(temperature), bridge_(flash) {}

uint32_t ConnectBoard::fixedOffset(int port) const {
  if (port < 1 || port > 4) return 0;
  return fixedOffset_[static_cast<size_t>(port - 1)];
}

uint32_t ConnectBoard::read(uint32_t address) {
  if (inBridge(address)) return bridge_.read(address);
  switch (address) {
    case kBootVersion: return bootVersion_;
    case kControl: return control_;
    case kCommand: return command_;
    case kSupplyDac: return supplyDac_;
    case kTemperature: return temperature_;
    default: break;
  }
  if (address >= kFixedOffsetFirst && address < kFixedOffsetFirst + 16 && (address & 3u) == 0)
    return fixedOffset_[(address - kFixedOffsetFirst) / 4];
  if (const int port = psbPort(address); port != 0) {
    // A headstage test module drives the word's lines; otherwise bit 15 is
    // the port's heartbeat.
    if (const std::optional<uint32_t> lines = psbSource_ ? psbSource_(port) : std::nullopt) return *lines;
    const Heartbeat& beat = heartbeat_[port - 1];
    // Counted in the stuck modes too, but not while the source supplies the word.
    const uint64_t n = heartbeatReads_[port - 1]++;
    switch (beat.mode) {
      case HeartbeatMode::StuckLow: return 0;
      case HeartbeatMode::StuckHigh: return kHeartbeatBit;
      case HeartbeatMode::Toggling:
        // With a half period of 5, reads 0-4 are low, 5-9 high and read 10 is low again. The lower
        // bound of 1 prevents a division by zero.
        return (n / std::max<uint32_t>(beat.halfPeriodReads, 1)) % 2 != 0 ? kHeartbeatBit : 0;
    }
  }
  // Configuration port writes are never stored here, so reading those addresses gives zero.
  return other_.read(address);
}

void ConnectBoard::write(uint32_t address, uint32_t value) {
  if (inBridge(address)) {
    bridge_.write(address, value);
    return;
  }
  switch (address) {
    case kBootVersion:
    case kTemperature: return;  // read-only
    case kControl: {
      const bool wasOn = supplyOn();
      // Stored before the listener runs, so a listener that queries the board sees the new state;
      // rewriting the same supply level notifies nobody.
      control_ = value;
      if (supplyOn() != wasOn && onSupply_) onSupply_(supplyOn());
      return;
    }
    case kCommand:
      command_ = value;
      // Whole values are compared, so writing 3 counts as neither command.
      if (value == kCommandArm) ++armCommands_;
      if (value == kCommandTrigger) ++softwareTriggers_;
      return;
    case kSupplyDac: supplyDac_ = value; return;
    case kConfigData:
      configWords_.push_back(value);
      if (configWords_.size() > kConfigRecordLimit) configWords_.pop_front();
      // Grows to 32 words; the 33rd cuts it back to the newest eight.
      pending_.push_back(value);
      // Only the newest words can still complete a sequence.
      if (pending_.size() > 4 * kWarmBootWords.size())
        pending_.erase(pending_.begin(), pending_.end() - static_cast<long>(kWarmBootWords.size()));
      return;
    case kConfigControl:
      configControl_.push_back(value);
      if (configControl_.size() > kConfigRecordLimit) configControl_.erase(configControl_.begin());
      if (value == kConfigExecute) executeConfig();
      // Any control value empties the list, so a sequence cannot span two control writes.
      // Execution has to come first because it reads these words.
      pending_.clear();
      return;
    default: break;
  }
  if (address >= kFixedOffsetFirst && address < kFixedOffsetFirst + 16 && (address & 3u) == 0) {
    fixedOffset_[(address - kFixedOffsetFirst) / 4] = value;
    return;
  }
  if (psbPort(address) != 0) return;  // read-only
  other_.write(address, value);
}

void ConnectBoard::executeConfig() {
  // The configuration logic acts on the last eight words it was given: the
  // dummy word may be preceded by any number of other words.
  const size_t n = kWarmBootWords.size();
  if (pending_.size() < n) return;
  // With ten words pending, the comparison covers indices 2 to 9.
  const auto first = pending_.end() - static_cast<long>(n);
  for (size_t i = 0; i < n; ++i) {
    // Any start address is accepted.
    if (i == kWarmBootAddressWord) continue;
    if (first[static_cast<long>(i)] != kWarmBootWords[i]) return;
  }
  ++reboots_;
  // A written word of 0x00004000 is recorded as 0x00400000.
  lastBootImage_ = byteSwap(first[static_cast<long>(kWarmBootAddressWord)]);
}

void ConnectBoard::clearConfigRecord() {
  configWords_.clear();
  configControl_.clear();
  // A partly written sequence is dropped too and must be sent again from its first word.
  pending_.clear();
  reboots_ = 0;
  lastBootImage_ = 0;
}

void ConnectBoard::setHeartbeat(int port, Heartbeat heartbeat) {
  if (port < 1 || port > 4) throw std::out_of_range("port");
  heartbeat_[port - 1] = heartbeat;
  heartbeatReads_[port - 1] = 0;
}

}  // namespace qsim
