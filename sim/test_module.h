// The headstage test module: a test board plugged into a headstage in place
// of the probe, on the headstage's I2C bus at 0xCA. It measures the supply
// rails, the calibration oscillator and the MCLK line on command, drives the
// probe-side parallel serial bus (PSB) lines that the connect board shows in
// a status word, samples the reset lines and echoes a test register. Its
// faults are those a production test has to find: a grounded or
// out-of-tolerance rail, a stuck or shorted PSB line, a test register that
// does not echo one value, a measurement that never finishes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "headstage.h"

#ifndef QSIM_API
#define QSIM_API __attribute__((visibility("default")))
#endif

namespace qsim {

// The four supply rails the module can measure.
enum class TesterRail { VddA1V8, VddA1V2, VddD1V8, VddD1V2 };

class QSIM_API TestModule {
 public:
  // Registers (one-byte writes).
  static constexpr uint8_t kRegSampleLines = 0x00;  // any write samples NRST and REC_NRESET
  static constexpr uint8_t kRegPsbClock = 0x01;     // 1: PSB clock on
  static constexpr uint8_t kRegOscillator = 0x02;   // 0: oscillator on, anything else: off
  static constexpr uint8_t kRegCommand = 0x03;      // starts measurement 0-6
  static constexpr uint8_t kRegPsbDrive = 0x04;     // bits 0-6 data lines, bit 7 sync
  static constexpr uint8_t kRegTest = 0x05;         // echoed in the memory map

  // Measurement commands.
  static constexpr uint8_t kMeasureOscillator = 0;
  static constexpr uint8_t kMeasureVddA1V8 = 1;
  static constexpr uint8_t kMeasureVddA1V2 = 2;
  static constexpr uint8_t kMeasureMclkLow = 3;
  static constexpr uint8_t kMeasureMclkHigh = 4;
  static constexpr uint8_t kMeasureVddD1V8 = 5;
  static constexpr uint8_t kMeasureVddD1V2 = 6;

  // Memory map: 14 bytes, 16-bit fields least significant byte first.
  static constexpr std::size_t kMapBytes = 14;
  static constexpr std::size_t kMapStatus = 3;  // bit 0 busy, bit 1 NRST, bit 2 REC_NRESET
  static constexpr std::size_t kMapEcho = 4;
  static constexpr std::size_t kMapAverage = 6;
  static constexpr std::size_t kMapMinimum = 8;
  static constexpr std::size_t kMapMaximum = 10;
  static constexpr std::size_t kMapFrequency = 12;
  static constexpr uint8_t kStatusBusy = 0x01;
  static constexpr uint8_t kStatusNrst = 0x02;
  static constexpr uint8_t kStatusRecNReset = 0x04;

  // Connect-board PSB status word: sync on bit 15, data line k on bits
  // 2(6-k) and 2(6-k)+1.
  static constexpr int kSyncLine = 7;
  static constexpr uint32_t kSyncBit = 1u << 15;
  static constexpr uint32_t lineBits(int line) { return 3u << (2 * (6 - line)); }

  // Healthy defaults: every reading in the middle of its pass band.
  static constexpr uint16_t kDefault1V2 = 600;  // mV as measured
  static constexpr uint16_t kDefault1V8 = 900;
  static constexpr uint16_t kDefaultOscillatorVpp = 12;
  static constexpr uint16_t kDefaultOscillatorHz = 1000;
  static constexpr uint16_t kDefaultOscillatorOffVpp = 2;
  static constexpr uint16_t kDefaultMclkLow = 1200;
  static constexpr uint16_t kDefaultMclkHigh = 550;
  static constexpr uint16_t kOscillatorBaseline = 900;
  static constexpr uint16_t kRailRipple = 2;  // min and max lie this far around a rail's average
  static constexpr unsigned kDefaultBusyReads = 3;

  TestModule();

  // One I2C transfer addressed to the module (0xCA write, 0xCB read). A read
  // answers `count` bytes of the memory map from `reg` on (wrapping at 14).
  Headstage::Answer transfer(uint8_t address, uint8_t reg, uint8_t count, std::span<const uint8_t> data);

  // Power loss: registers, latched results and the busy state start afresh;
  // levels, faults and the line sources stay.
  void powerReset();

  // --- levels ----------------------------------------------------------------
  void setRail(TesterRail rail, uint16_t millivolts);
  uint16_t rail(TesterRail rail) const;
  // The oscillator's peak-to-peak amplitude and frequency while it runs, and
  // the peak-to-peak the input still shows with it off.
  void setOscillator(uint16_t vppMillivolts, uint16_t hertz);
  void setOscillatorOffVpp(uint16_t millivolts);
  void setMclk(uint16_t lowMillivolts, uint16_t highMillivolts);
  // Memory-map reads that still show busy after a command (default 3).
  void setBusyReads(unsigned reads) { busyReads_ = reads; }

  // REC_NRESET as the connect board drives it for this port (wired by the
  // station); unwired it reads low.
  void setRecNResetSource(std::function<bool()> source) { recNReset_ = std::move(source); }
  // NRST is released while the headstage is powered; a held NRST is a fault.
  void setNrstHeld(bool held) { nrstHeld_ = held; }

  // --- faults ----------------------------------------------------------------
  // The measurement started next (and every later one) never finishes.
  void setNeverFinishes(bool on) { neverFinishes_ = on; }
  // PSB line 0-6, or kSyncLine, stuck at a level; nullopt frees it.
  void setPsbStuck(int line, std::optional<bool> level);
  // Two PSB data lines shorted together: each shows the OR of both.
  void setPsbShort(int a, int b);
  void clearPsbFaults();
  // The PSB clock does not reach the deserializer, which then never locks.
  void setPsbClockDead(bool dead) { psbClockDead_ = dead; }
  // The test register echoes `value` wrong (as value + 1); nullopt mends it.
  void setEchoFault(std::optional<uint8_t> value) { echoFault_ = value; }

  // --- views -------------------------------------------------------------------
  uint8_t reg(uint8_t r) const { return r < regs_.size() ? regs_[r] : 0; }
  bool busy() const { return busyLeft_ > 0 || running_; }
  bool oscillatorOn() const { return oscillatorOn_; }
  bool psbClockOn() const { return regs_[kRegPsbClock] == 1; }
  // The deserializer locks on the PSB clock.
  bool clockLocked() const { return psbClockOn() && !psbClockDead_; }
  // The line levels the connect board sees, as its status word shows them.
  uint32_t psbStatusWord() const;
  // Commands accepted, and commands written while a measurement ran (which
  // the module ignores).
  uint64_t measurementsStarted() const { return started_; }
  uint64_t commandsWhileBusy() const { return commandsWhileBusy_; }
  std::optional<uint8_t> lastCommand() const { return lastCommand_; }
  // The memory map as the next read would show it, without counting as a read.
  std::array<uint8_t, kMapBytes> memoryMap() const;

 private:
  void write(uint8_t r, uint8_t value);
  void startMeasurement(uint8_t command);
  void latchResult(uint8_t command);
  void put16(std::size_t at, uint16_t value);

  std::array<uint16_t, 4> rails_{};
  uint16_t oscVpp_ = kDefaultOscillatorVpp;
  uint16_t oscHz_ = kDefaultOscillatorHz;
  uint16_t oscOffVpp_ = kDefaultOscillatorOffVpp;
  uint16_t mclkLow_ = kDefaultMclkLow;
  uint16_t mclkHigh_ = kDefaultMclkHigh;
  unsigned busyReads_ = kDefaultBusyReads;
  std::function<bool()> recNReset_;
  bool nrstHeld_ = false;

  bool neverFinishes_ = false;
  std::array<std::optional<bool>, 8> stuck_{};
  std::vector<std::pair<int, int>> shorts_;
  std::optional<uint8_t> echoFault_;
  bool psbClockDead_ = false;

  std::array<uint8_t, 6> regs_{};
  bool oscillatorOn_ = false;
  std::array<uint8_t, kMapBytes> results_{};  // measurement fields and sampled lines
  unsigned busyLeft_ = 0;
  bool running_ = false;  // a measurement that never finishes
  uint64_t started_ = 0;
  uint64_t commandsWhileBusy_ = 0;
  std::optional<uint8_t> lastCommand_;
};

// A headstage whose probe is replaced by a test module. The module answers
// at 0xCA/0xCB while the link is up and loses its state with the supply.
class QSIM_API TesterHeadstage : public Headstage {
 public:
  TesterHeadstage() : Headstage(PlugKind::Tester) {}
  TestModule& module() { return module_; }
  const TestModule& module() const { return module_; }

 protected:
  Answer transferOther(uint8_t address, uint8_t reg, uint8_t count, std::span<const uint8_t> data) override;
  void resetProbe() override;
  // With a test module in place of the probe, the deserializer's lock
  // follows the module's PSB clock.
  bool deserializerLocked() const override { return linkLocked() && module_.clockLocked(); }

 private:
  TestModule module_;
};

}  // namespace qsim
