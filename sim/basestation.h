// The base station's own register block, 0x80000000-0x8000FFFF: identity,
// boot version, stream control, packet format, synchronisation, trigger
// crossbar, command register and temperature sensor.
//
// Trigger routing. Destination k (0-10) of the crossbar has an active-low
// source mask at 0x80000140 + 4k: a clear bit s routes source s to it. The
// sources are the bus lines 2-9 (bits 0-7; line 9 is the shared sync line),
// bits 8 and 9 (unconnected), the line-1 input (bit 10), the software trigger
// (bit 11, a write of 1 to 0x80000200) and the local sync generator (bit 12).
// Destinations 0-7 drive the bus lines 2-9; a bus line is one wire, so a
// source routed to a line's output also reaches every destination that
// listens to that line (this station's own included). Destination 8 is the
// acquisition's trigger input: a source reaching it starts the acquisition,
// provided the stream is enabled (0x80000100 bit 0) and no acquisition is
// running. Destination 9 (packet sync generator) and 10 (line-1 output) are
// stored only. Out of reset destination 8 listens to the software trigger
// alone and every other destination to nothing.
//
// The arm command (2 to 0x80000200) ends a running acquisition; the next
// trigger starts a new one. When both bits are written, arm comes first.
//
// The chassis (backplane.h). A station attached to the chassis's backplane
// shares the bus lines 2-9 with the other stations: a software trigger that
// reaches one of its line outputs (destinations 0-7) is a pulse on that line
// for every station, and a station whose trigger input (destination 8)
// listens to the line starts its acquisition as of the pulse's time (when it
// is ready for it: armed, stream enabled, since before the pulse). Its local
// sync generator routed to a line's output drives that line for every
// station. Destination 9, the packet sync generator, follows the sources
// routed to it -- its own generator (bit 12) or bus lines (bits 0-7, line 9
// the shared sync line the sync master drives) -- and its level at each tick
// is carried in status bit 0 of every packet of the stream (syncLevel()).
// A "deaf" trigger input (setDeafTriggerInput) hears no bus line: the fault
// of a station whose trigger is routed wrongly.
//
// The local sync generator toggles every half period (0x8000013C, in ms;
// 0 stops it), free running from the last write of that register. Its rising
// edges, or its falling edges while the trigger edge bit (0x80000100 bit 2) is
// set, fire source 12. The generator is evaluated lazily, whenever
// acquiring() is asked (the stream engine asks about every millisecond): an
// edge since the station last became ready (arm, stream enable, routing or
// edge change) starts the acquisition if the routing in force at that moment
// takes source 12 to destination 8. The software trigger is a pulse with both
// edges, so the edge bit does not change what it does.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

#include "backplane.h"
#include "device.h"
#include "simclock.h"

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

  // Crossbar destinations and sources.
  static constexpr int kDestinationTriggerInput = 8;
  static constexpr int kDestinationSharedSync = 7;
  static constexpr int kDestinationPacketSync = 9;
  static constexpr uint32_t kSourceSoftwareTrigger = 1u << 11;
  static constexpr uint32_t kSourceSyncGenerator = 1u << 12;
  static constexpr uint32_t kSourceBits = 0x1FFF;
  static constexpr uint32_t kDefaultTriggerInput = ~kSourceSoftwareTrigger;

  static constexpr uint32_t kDefaultBootVersion = 0x01020000;  // 1.2.0
  static constexpr uint32_t kDefaultHeaderFormat = 0x91;
  // Sensor code 2500 in bits 31-4: about 34.5 degrees Celsius.
  static constexpr uint32_t kDefaultTemperature = 2500u << 4;

  BaseStation(uint32_t geographicAddress, uint32_t bootVersion = kDefaultBootVersion,
              uint32_t temperature = kDefaultTemperature);

  uint32_t read(uint32_t address) override;
  void write(uint32_t address, uint32_t value) override;

  // Called (under the station lock, from inside write or acquiring) when a
  // trigger starts an acquisition: the stream restarts its timestamps there,
  // counting them from acquisitionStart().
  void setAcquisitionStartListener(std::function<void()> listener) { onStart_ = std::move(listener); }
  // When the running acquisition's trigger came (rig clock).
  SimClock::time_point acquisitionStart() const { return acquisitionStart_; }

  // The chassis's backplane and this station's device index on it; null:
  // a station of its own (its bus lines reach itself only).
  void attachBackplane(Backplane* backplane, int device);
  // The trigger input hears no bus line 2-9 (a wrongly routed trigger).
  void setDeafTriggerInput(bool deaf) { deafTriggerInput_ = deaf; }

  // What the packet sync generator follows, for the ticks of one stream
  // step: the generators (this station's own and those driving the lines it
  // listens to). level(t) is the sync level at rig time t.
  struct SyncView {
    std::array<Backplane::SyncDriver, Backplane::kStations + 1> drivers{};
    size_t count = 0;
    bool level(SimClock::time_point t) const;
  };
  SyncView syncView() const;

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

  // Sources (bits 0-12) that reach destination `destination` when `sources`
  // fire, after the bus lines have carried them on.
  uint32_t reaching(int destination, uint32_t sources) const;

  // Acquisition state: armed (waiting for a trigger) or triggered. Runs the
  // local sync generator up to now first, which may start the acquisition.
  bool acquiring();
  uint64_t softwareTriggers() const { return softwareTriggers_; }
  uint64_t armCommands() const { return armCommands_; }
  uint64_t acquisitionStarts() const { return acquisitionStarts_; }
  // The sources that started the last acquisition, as they reached
  // destination 8 (0 before the first).
  uint32_t lastStartSources() const { return lastStartSources_; }

 private:
  uint32_t geographicAddress_;
  uint32_t bootVersion_;
  uint32_t temperature_;

  uint32_t streamControl_ = 0;
  uint32_t headerFormat_ = kDefaultHeaderFormat;
  uint32_t syncHalfPeriod_ = 0;
  std::array<uint32_t, kCrossbarDestinations> crossbar_;
  uint32_t command_ = 0;

  using Clock = SimClock;
  // Fires `sources` at `at`: starts the acquisition when one of them
  // reaches the trigger input while the stream is enabled and nothing runs
  // yet; a pulse reaching a bus line's output goes onto the backplane when
  // `outward`.
  void fire(uint32_t sources, SimClock::time_point at, bool outward);
  // Takes the other stations' pulses since it last looked.
  void pollBackplane();
  // Tells the backplane which lines this station's generator drives.
  void publishSync();
  void pollSyncGenerator();
  // Sync generator edges of the selected polarity in (origin, t].
  int64_t syncEdgesUntil(Clock::time_point t) const;
  void becameReady() { readySince_ = Clock::now(); }

  Clock::time_point syncOrigin_ = Clock::now();
  Clock::time_point readySince_ = syncOrigin_;
  bool acquiring_ = false;
  uint32_t lastStartSources_ = 0;
  uint64_t softwareTriggers_ = 0;
  uint64_t armCommands_ = 0;
  uint64_t acquisitionStarts_ = 0;
  std::function<void()> onStart_;
  SimClock::time_point acquisitionStart_{};
  Backplane* backplane_ = nullptr;
  int device_ = -1;
  uint64_t pulsesSeen_ = 0;
  bool deafTriggerInput_ = false;
  MemoryDevice other_;
};

}  // namespace qsim
