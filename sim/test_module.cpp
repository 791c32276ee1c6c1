/*
 * Simulates the test board behind register writes and memory-map reads. TesterHeadstage passes
 * matching I2C transfers to transfer(), which sends written bytes to write() and answers reads
 * from a memoryMap() snapshot. A command write starts a measurement, later reads count down any
 * configured wait, and latchResult() then stores the figures in results_, where they stay until
 * another result or a power reset replaces them. Line levels are not latched: psbStatusWord()
 * works them out from the drive register and the configured faults at each call.
 */
#include "test_module.h"

#include <stdexcept>

namespace qsim {

namespace {

constexpr uint8_t kWriteAddress = i2c::kTestModule;
constexpr uint8_t kReadAddress = i2c::kTestModule | i2c::kReadFlag;

// The enumerators run 0-3 and index the four entries of rails_, so a new rail needs a larger
// array.
std::size_t railIndex(TesterRail rail) { return static_cast<std::size_t>(rail); }

void checkLine(int line) {
  if (line < 0 || line > TestModule::kSyncLine) throw std::out_of_range("PSB line must be 0-7");
}

}  // namespace

TestModule::TestModule() {
  rails_[railIndex(TesterRail::VddA1V8)] = kDefault1V8;
  rails_[railIndex(TesterRail::VddD1V8)] = kDefault1V8;
  rails_[railIndex(TesterRail::VddA1V2)] = kDefault1V2;
  rails_[railIndex(TesterRail::VddD1V2)] = kDefault1V2;
}

void TestModule::powerReset() {
  regs_.fill(0);
  // This cannot be derived from the cleared register: 0 written there means on, yet after a reset
  // the oscillator stays off until that write comes.
  oscillatorOn_ = false;
  results_.fill(0);
  busyLeft_ = 0;
  running_ = false;
}

void TestModule::setRail(TesterRail rail, uint16_t millivolts) { rails_[railIndex(rail)] = millivolts; }
uint16_t TestModule::rail(TesterRail rail) const { return rails_[railIndex(rail)]; }

void TestModule::setOscillator(uint16_t vppMillivolts, uint16_t hertz) {
  oscVpp_ = vppMillivolts;
  oscHz_ = hertz;
}

void TestModule::setOscillatorOffVpp(uint16_t millivolts) { oscOffVpp_ = millivolts; }

void TestModule::setMclk(uint16_t lowMillivolts, uint16_t highMillivolts) {
  mclkLow_ = lowMillivolts;
  mclkHigh_ = highMillivolts;
}

void TestModule::setPsbStuck(int line, std::optional<bool> level) {
  checkLine(line);
  stuck_[static_cast<std::size_t>(line)] = level;
}

void TestModule::setPsbShort(int a, int b) {
  checkLine(a);
  checkLine(b);
  if (a == kSyncLine || b == kSyncLine || a == b) throw std::invalid_argument("a short joins two data lines");
  shorts_.emplace_back(a, b);
}

void TestModule::clearPsbFaults() {
  stuck_.fill(std::nullopt);
  shorts_.clear();
}

uint32_t TestModule::psbStatusWord() const {
  std::array<bool, 8> level{};
  for (int k = 0; k <= kSyncLine; ++k) level[static_cast<std::size_t>(k)] = ((regs_[kRegPsbDrive] >> k) & 1u) != 0;
  // A short pulls both lines high when either is driven high.
  for (const auto& [a, b] : shorts_) {
    const bool either = level[static_cast<std::size_t>(a)] || level[static_cast<std::size_t>(b)];
    level[static_cast<std::size_t>(a)] = level[static_cast<std::size_t>(b)] = either;
  }
  for (std::size_t k = 0; k < stuck_.size(); ++k)
    if (stuck_[k]) level[k] = *stuck_[k];
  uint32_t word = level[kSyncLine] ? kSyncBit : 0;
  for (int k = 0; k < kSyncLine; ++k)
    if (level[static_cast<std::size_t>(k)]) word |= lineBits(k);
  return word;
}

std::array<uint8_t, TestModule::kMapBytes> TestModule::memoryMap() const {
  std::array<uint8_t, kMapBytes> map = results_;
  map[kMapStatus] = static_cast<uint8_t>((results_[kMapStatus] & ~kStatusBusy) | (busy() ? kStatusBusy : 0));
  map[kMapEcho] = regs_[kRegTest];
  if (echoFault_ && regs_[kRegTest] == *echoFault_) map[kMapEcho] = static_cast<uint8_t>(*echoFault_ + 1);
  return map;
}

Headstage::Answer TestModule::transfer(uint8_t address, uint8_t reg, uint8_t count, std::span<const uint8_t> data) {
  if (address == kWriteAddress) {
    for (std::size_t i = 0; i < data.size(); ++i) write(static_cast<uint8_t>(reg + i), data[i]);
    return std::vector<uint8_t>{i2c::kAck};
  }
  if (address != kReadAddress) return std::nullopt;
  // Taken before the countdown below, so the read that completes a measurement still shows it
  // busy: with busyReads_ at 3, reads one to three show busy and the fourth shows the result.
  const auto map = memoryMap();
  std::vector<uint8_t> out{i2c::kAck};
  for (unsigned i = 0; i < count; ++i) out.push_back(map[(reg + i) % kMapBytes]);
  // A read is what lets a measurement's time pass: it finishes after the
  // configured number of reads that still showed it busy.
  if (busyLeft_ > 0 && --busyLeft_ == 0 && !running_) latchResult(*lastCommand_);
  return out;
}

void TestModule::write(uint8_t r, uint8_t value) {
  if (r >= regs_.size()) return;
  switch (r) {
    case kRegSampleLines: {
      uint8_t lines = 0;
      if (!nrstHeld_) lines |= kStatusNrst;
      if (recNReset_ && recNReset_()) lines |= kStatusRecNReset;
      results_[kMapStatus] = lines;
      break;
    }
    case kRegOscillator:
      oscillatorOn_ = value == 0;
      break;
    case kRegCommand:
      if (busy()) {
        // The module runs one measurement at a time.
        ++commandsWhileBusy_;
        // Returns rather than breaks, so the command register keeps the accepted command.
        return;
      }
      startMeasurement(value);
      break;
    default:
      break;
  }
  regs_[r] = value;
}

void TestModule::startMeasurement(uint8_t command) {
  ++started_;
  // Must be set whenever busyLeft_ becomes non-zero, because transfer() dereferences it once the
  // countdown reaches 0.
  lastCommand_ = command;
  // Copied from the fault flag at the start; once true, only powerReset() clears it, because
  // busy() then blocks later commands.
  running_ = neverFinishes_;
  busyLeft_ = busyReads_;
  if (busyLeft_ == 0 && !running_) latchResult(command);
}

// For example, 1000 is 0x03E8 and is stored as 0xE8, then 0x03.
void TestModule::put16(std::size_t at, uint16_t value) {
  results_[at] = static_cast<uint8_t>(value & 0xFF);
  results_[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Uses the levels configured at completion, not at the start, and overwrites all four fields, so
// those a command does not measure become 0. With the defaults and the oscillator on, the result
// is minimum 900, maximum 912, average 906 and frequency 1000.
void TestModule::latchResult(uint8_t command) {
  uint16_t average = 0, minimum = 0, maximum = 0, frequency = 0;
  auto level = [&](uint16_t mv, uint16_t ripple) {
    average = mv;
    minimum = static_cast<uint16_t>(mv - ripple);
    maximum = static_cast<uint16_t>(mv + ripple);
  };
  switch (command) {
    case kMeasureOscillator:
      minimum = kOscillatorBaseline;
      maximum = static_cast<uint16_t>(kOscillatorBaseline + (oscillatorOn_ ? oscVpp_ : oscOffVpp_));
      average = static_cast<uint16_t>((minimum + maximum) / 2);
      frequency = oscillatorOn_ ? oscHz_ : 0;
      break;
    case kMeasureVddA1V8: level(rail(TesterRail::VddA1V8), kRailRipple); break;
    case kMeasureVddA1V2: level(rail(TesterRail::VddA1V2), kRailRipple); break;
    case kMeasureVddD1V8: level(rail(TesterRail::VddD1V8), kRailRipple); break;
    case kMeasureVddD1V2: level(rail(TesterRail::VddD1V2), kRailRipple); break;
    case kMeasureMclkLow: level(mclkLow_, 0); break;
    case kMeasureMclkHigh: level(mclkHigh_, 0); break;
    default: break;  // unknown commands measure nothing
  }
  put16(kMapAverage, average);
  put16(kMapMinimum, minimum);
  put16(kMapMaximum, maximum);
  put16(kMapFrequency, frequency);
}

Headstage::Answer TesterHeadstage::transferOther(uint8_t address, uint8_t reg, uint8_t count,
                                                 std::span<const uint8_t> data) {
  // Masking out the read flag lets both the write and the read address through; transfer() then
  // tells them apart.
  if ((address & ~i2c::kReadFlag) != i2c::kTestModule) return std::nullopt;
  return module_.transfer(address, reg, count, data);
}

void TesterHeadstage::resetProbe() {
  Headstage::resetProbe();
  module_.powerReset();
}

}  // namespace qsim
