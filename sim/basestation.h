// The base station's own register block, 0x80000000-0x8000FFFF: identity,
// boot version, stream control, packet format, synchronisation, trigger
// crossbar, command register and temperature sensor.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "device.h"

#ifndef QSIM_API
#define QSIM_API __attribute__((visibility("default")))
#endif

namespace qsim {

class QSIM_API BaseStation : public Device {
 public:
  static constexpr uint32_t kBase = 0x80000000;
  static constexpr uint32_t kSize = 0x10000;

  static constexpr uint32_t kGeographicAddress = 0x800000EC;
  static constexpr uint32_t kBootVersion = 0x800000FC;
  static constexpr uint32_t kStreamControl = 0x80000100;
  static constexpr uint32_t kHeaderFormat = 0x80000104;
  static constexpr uint32_t kSyncHalfPeriod = 0x8000013C;
  static constexpr uint32_t kCrossbarFirst = 0x80000140;  // destination 0
  static constexpr int kCrossbarDestinations = 11;        // 0x80000140-0x80000168
  static constexpr uint32_t kCommand = 0x80000200;
  static constexpr uint32_t kTemperature = 0x80001200;

  // Stream control bits.
  static constexpr uint32_t kStreamEnable = 1u << 0;
  static constexpr uint32_t kTriggerEdge = 1u << 2;
  static constexpr uint32_t kDdrBypass = 1u << 3;
  // Command bits. Arm is carried out before trigger when both are written.
  static constexpr uint32_t kCommandTrigger = 1u << 0;
  static constexpr uint32_t kCommandArm = 1u << 1;

  static constexpr uint32_t kDefaultBootVersion = 0x01020000;  // 1.2.0
  static constexpr uint32_t kDefaultHeaderFormat = 0x91;
  // Sensor code 2500 in bits 31-4: about 34.5 degrees Celsius.
  static constexpr uint32_t kDefaultTemperature = 2500u << 4;

  BaseStation(uint32_t geographicAddress, uint32_t bootVersion = kDefaultBootVersion,
              uint32_t temperature = kDefaultTemperature);

  uint32_t read(uint32_t address) override;
  void write(uint32_t address, uint32_t value) override;

  // Called (under the station lock, from inside write) when a trigger starts
  // an acquisition: the stream restarts its timestamps there.
  void setAcquisitionStartListener(std::function<void()> listener) { onStart_ = std::move(listener); }

  // Configuration (read-only registers).
  void setGeographicAddress(uint32_t value) { geographicAddress_ = value; }
  uint32_t geographicAddress() const { return geographicAddress_; }
  void setBootVersion(uint32_t value) { bootVersion_ = value; }
  uint32_t bootVersion() const { return bootVersion_; }
  void setTemperature(uint32_t raw) { temperature_ = raw; }
  uint32_t temperature() const { return temperature_; }

  // State as the host left it.
  uint32_t streamControl() const { return streamControl_; }
  bool streamEnabled() const { return (streamControl_ & kStreamEnable) != 0; }
  uint8_t headerFormat() const { return static_cast<uint8_t>(headerFormat_); }
  uint32_t headerFormatRegister() const { return headerFormat_; }
  uint32_t syncHalfPeriod() const { return syncHalfPeriod_; }
  // Active-low source mask of crossbar destination k (0-10).
  uint32_t crossbar(int destination) const;

  // Acquisition state: armed (waiting for a trigger) or triggered.
  bool acquiring() const { return acquiring_; }
  uint64_t softwareTriggers() const { return softwareTriggers_; }
  uint64_t armCommands() const { return armCommands_; }
  uint64_t acquisitionStarts() const { return acquisitionStarts_; }

 private:
  uint32_t geographicAddress_;
  uint32_t bootVersion_;
  uint32_t temperature_;

  uint32_t streamControl_ = 0;
  uint32_t headerFormat_ = kDefaultHeaderFormat;
  uint32_t syncHalfPeriod_ = 0;
  std::array<uint32_t, kCrossbarDestinations> crossbar_;
  uint32_t command_ = 0;

  bool acquiring_ = false;
  uint64_t softwareTriggers_ = 0;
  uint64_t armCommands_ = 0;
  uint64_t acquisitionStarts_ = 0;
  std::function<void()> onStart_;
  MemoryDevice other_;
};

}  // namespace qsim
