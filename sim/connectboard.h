// The connect board's register block, 0x40000000-0x4000FFFF: boot version,
// control and command registers, headstage supply DAC, per-port offsets,
// temperature, the SPI bridge to the board's flash (0x40002060-0x4000207F)
// and the FPGA configuration port (0x40003100 / 0x4000310C).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "device.h"
#include "spi_transports.h"

#ifndef QSIM_API
#define QSIM_API __attribute__((visibility("default")))
#endif

namespace qsim {

class QSIM_API ConnectBoard : public Device {
 public:
  static constexpr uint32_t kBase = 0x40000000;
  static constexpr uint32_t kSize = 0x10000;

  static constexpr uint32_t kBootVersion = 0x400000FC;
  static constexpr uint32_t kControl = 0x40000100;
  static constexpr uint32_t kCommand = 0x40000104;
  static constexpr uint32_t kSupplyDac = 0x40000110;
  static constexpr uint32_t kFixedOffsetFirst = 0x40000160;  // port 1; port p at + 4 (p - 1)
  // PSB status word of port p at 0x4000016C + 4 p (read only).
  static constexpr uint32_t kPsbStatusFirst = 0x40000170;
  static constexpr uint32_t kTemperature = 0x40001200;
  static constexpr uint32_t kConfigData = 0x40003100;
  static constexpr uint32_t kConfigControl = 0x4000310C;
  // Heartbeat of port p: bit 15 of 0x4000016C + 4 p.
  static constexpr uint32_t heartbeatAddress(int port) { return 0x4000016C + 4u * static_cast<uint32_t>(port); }
  static constexpr uint32_t kHeartbeatBit = 1u << 15;

  // What a port's heartbeat bit does. Toggling, it changes level every
  // `halfPeriodReads` reads of its register, starting low (the library reads
  // it every 10 ms, so 5 reads are a 10 Hz heartbeat); stuck, it keeps one
  // level.
  enum class HeartbeatMode { Toggling, StuckLow, StuckHigh };
  struct Heartbeat {
    HeartbeatMode mode = HeartbeatMode::Toggling;
    uint32_t halfPeriodReads = 5;
  };

  // Control register fields.
  static constexpr uint32_t recNResetBit(int port) { return 1u << (4 * (port - 1)); }
  static constexpr uint32_t probeEmulationBit(int port) { return 1u << (4 * port - 3); }
  static constexpr uint32_t kEmulatorModeShift = 16;  // bits 16-17
  static constexpr uint32_t kDataModeShift = 20;      // bits 20-21
  static constexpr uint32_t kSupplyOff = 1u << 24;    // active low: clear = supply on

  // Command register. Both commands are only counted: the board's arm command
  // has no state here to restore, and its software trigger is not wired to
  // the base station's crossbar (only the base station's own software
  // trigger, 1 to 0x80000200, starts an acquisition).
  static constexpr uint32_t kCommandArm = 1;
  static constexpr uint32_t kCommandTrigger = 2;

  // Configuration port: 0x01 on the control register executes the words
  // written since the previous control write.
  static constexpr uint32_t kConfigExecute = 0x01;
  // The warm-boot (IPROG) sequence; word 4 is the start address with its
  // bytes reversed.
  static constexpr std::array<uint32_t, 8> kWarmBootWords{0xFFFFFFFF, 0xAA995566, 0x20000000, 0x30020001,
                                                          0,          0x30008001, 0x0000000F, 0x20000000};
  static constexpr size_t kWarmBootAddressWord = 4;
  // How many configuration words the record keeps (the newest).
  static constexpr size_t kConfigRecordLimit = 4096;

  static constexpr uint32_t kDefaultBootVersion = 0x01020000;  // 1.2.0
  // Sensor code 2480 in bits 31-4: about 32 degrees Celsius.
  static constexpr uint32_t kDefaultTemperature = 2480u << 4;

  // The SPI bridge reaches `flash`, which must outlive the board.
  explicit ConnectBoard(NorFlash& flash, uint32_t bootVersion = kDefaultBootVersion,
                        uint32_t temperature = kDefaultTemperature);

  uint32_t read(uint32_t address) override;
  void write(uint32_t address, uint32_t value) override;

  // Called (under the station lock) whenever the headstage supply switches,
  // with true for on.
  void setSupplyListener(std::function<void(bool)> listener) { onSupply_ = std::move(listener); }
  // What the PSB status word of port 1-4 shows: the lines of a headstage
  // test module plugged in, or nothing (nullopt), and then bit 15 is the
  // port's heartbeat.
  void setPsbSource(std::function<std::optional<uint32_t>(int)> source) { psbSource_ = std::move(source); }

  // Port 1-4 (std::out_of_range otherwise); the read count starts again.
  void setHeartbeat(int port, Heartbeat heartbeat);

  void setBootVersion(uint32_t value) { bootVersion_ = value; }
  uint32_t bootVersion() const { return bootVersion_; }
  void setTemperature(uint32_t raw) { temperature_ = raw; }
  uint32_t temperature() const { return temperature_; }

  uint32_t control() const { return control_; }
  bool supplyOn() const { return (control_ & kSupplyOff) == 0; }
  bool recNReset(int port) const { return port >= 1 && port <= 4 && (control_ & recNResetBit(port)) != 0; }
  bool probeEmulation(int port) const { return port >= 1 && port <= 4 && (control_ & probeEmulationBit(port)) != 0; }
  uint32_t emulatorMode() const { return (control_ >> kEmulatorModeShift) & 3u; }
  uint32_t dataModeBits() const { return (control_ >> kDataModeShift) & 3u; }
  bool scaleDisabled() const { return (control_ & (1u << kDataModeShift)) != 0; }  // bit 20
  uint32_t supplyDac() const { return supplyDac_; }
  uint32_t fixedOffset(int port) const;

  uint64_t armCommands() const { return armCommands_; }
  uint64_t softwareTriggers() const { return softwareTriggers_; }

  // Configuration port record.
  const std::deque<uint32_t>& configWords() const { return configWords_; }
  const std::vector<uint32_t>& configControlWrites() const { return configControl_; }
  uint64_t reboots() const { return reboots_; }
  // Flash address of the last warm boot, bytes back in their normal order.
  uint32_t lastBootImage() const { return lastBootImage_; }
  void clearConfigRecord();

  QbscSpiBridge& spiBridge() { return bridge_; }

 private:
  void executeConfig();

  uint32_t bootVersion_;
  uint32_t temperature_;
  uint32_t control_ = 0;  // supply on, every port held in reset, no emulation
  uint32_t command_ = 0;
  uint32_t supplyDac_ = 0;
  std::array<uint32_t, 4> fixedOffset_{};
  std::array<Heartbeat, 4> heartbeat_{};
  std::array<uint64_t, 4> heartbeatReads_{};

  uint64_t armCommands_ = 0;
  uint64_t softwareTriggers_ = 0;

  std::deque<uint32_t> configWords_;
  std::vector<uint32_t> pending_;  // words since the last control write
  std::vector<uint32_t> configControl_;
  uint64_t reboots_ = 0;
  uint32_t lastBootImage_ = 0;

  std::function<void(bool)> onSupply_;
  std::function<std::optional<uint32_t>(int)> psbSource_;
  QbscSpiBridge bridge_;
  MemoryDevice other_;
};

}  // namespace qsim
