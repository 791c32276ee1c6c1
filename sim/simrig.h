// Control interface of the simulated rig, for tests and benchmarks.
//
// The simulated FpgaManager (libFpgaManager.so) answers the library at
// register and byte-stream level; this header is how a test sets up the rig
// behind it and looks at what the library did: the chassis (which device
// index holds which base station), each station's devices, injected faults,
// the record of FpgaManager calls, and the pacing of the DMA stream.
//
// Threading. Every function here may be called from any thread. A station's
// devices are guarded by the station's lock: register accesses of the
// library, the DMA stream thread and the Station methods below take it
// themselves. A test that touches a device object directly (BaseStation,
// ConnectBoard, UartPort, Headstage, NorFlash, StreamGenerator) while the
// library may use the same station holds Station::lock() for that time, and
// does not hold it across FpgaManager calls that stop a stream
// (StreamApi_Close/Delete, TransferApi_Delete): they wait for the stream
// thread, which may be waiting for that lock.
//
// Process exit. The registry and the chassis are never destroyed, so the
// library's unload may still close and delete its objects; open streams are
// stopped when the static objects go (no callback runs after that).
//
// Chassis changes. Replacing or emptying a device index while the library
// has FpgaManager objects of that index open is not supported: the open
// objects keep talking to the old station (which stays alive until they are
// deleted), the new one is seen from the next DeviceApi_CreateObj on. Change
// the chassis before the library scans the bus (the scan runs once per
// process) or between tests that run in processes of their own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "headstage.h"
#include "packet_gen.h"
#include "simclock.h"

#ifndef QSIM_API
#define QSIM_API __attribute__((visibility("default")))
#endif

namespace qsim {

class BaseStation;
class Backplane;
class BsSpiMaster;
class ConnectBoard;
class Device;
class DmaStream;
class MemoryDevice;
class NorFlash;
class QbscSpiBridge;
class TestModule;
class UartPort;

// ---- Results of the simulated FpgaManager ---------------------------------
// Every call answers 0 on success or one of these. Injected faults answer
// the code the test chose.
namespace fpga_error {
inline constexpr int32_t kInvalidHandle = -1;  // null, deleted, foreign or of another kind
inline constexpr int32_t kBadArgument = -2;    // null pointer, bad count, unexpected flag value
inline constexpr int32_t kNoDevice = -3;       // malformed device text or empty device index
inline constexpr int32_t kNotBound = -4;       // access object or stream without a live device
inline constexpr int32_t kNotOpen = -5;        // access object or stream not opened
inline constexpr int32_t kBusy = -6;           // already bound, already queued, second stream
inline constexpr int32_t kShutDown = -7;       // stream open or receive after exit-time clean-up
}  // namespace fpga_error

// Flag values the simulated FpgaManager insists on (anything else is
// kBadArgument): DeviceApi_CreateObj mode 1 or 2; DeviceApi_CreateMmAccess
// flags 0; DeviceApi_CreateStream 1, 1, 1, 1; every close flag 1; the two
// trailing arguments of MmAccessApi_Read/Write 1 and 0; increment 0 or 1.
// MmAccessApi_Read/Write move 4 to 4096 bytes, a multiple of 4: increment 1
// covers consecutive words, increment 0 repeats the one address (a FIFO).
// Opening an open object or closing a closed one succeeds and changes
// nothing; an access object opens only once it is bound.

// Transfer status values (TransferApi_GetStatus).
namespace transfer_status {
inline constexpr int32_t kIdle = 0;       // created, never queued
inline constexpr int32_t kQueued = 1;     // waiting for stream bytes
inline constexpr int32_t kCompleted = 2;  // filled; its callback has run or is running
inline constexpr int32_t kCancelled = 3;  // its stream was closed while it was queued
}  // namespace transfer_status

// ---- Chassis ----------------------------------------------------------------
inline constexpr int kDeviceCount = 10;  // "pcie://device=0" .. "pcie://device=9"

inline constexpr uint32_t packVersion(uint32_t major, uint32_t minor, uint32_t build) {
  return (major << 24) | ((minor & 0xFF) << 16) | (build & 0xFFFF);
}

// Faults a rig description can give a headstage test module (bit mask).
namespace tester_fault {
inline constexpr uint32_t kGroundedRail = 1u << 0;  // VDDA 1.2V reads 0 mV
inline constexpr uint32_t kLowRail = 1u << 1;       // VDDD 1.8V reads 850 mV
inline constexpr uint32_t kPsbStuck = 1u << 2;      // PSB data line 3 stuck low
inline constexpr uint32_t kPsbShort = 1u << 3;      // PSB data lines 2 and 3 shorted
inline constexpr uint32_t kEcho200 = 1u << 4;       // test register echoes 200 as 201
inline constexpr uint32_t kHang = 1u << 5;          // measurements never finish
inline constexpr uint32_t kNoPsbClock = 1u << 6;    // the deserializer never locks on the PSB clock
}  // namespace tester_fault

// Faults a rig description can give a flash (bit mask).
namespace flash_fault {
inline constexpr uint32_t kZeroBlockSize = 1u << 0;  // CFI: last region's block size 0
inline constexpr uint32_t kDeafPage = 1u << 1;       // the page at kDeafPageAddress keeps its old data
inline constexpr uint32_t kBusyHangs = 1u << 2;      // busy never clears after an erase or program
inline constexpr uint32_t kDeafPageAddress = 0x400000;  // first page of the firmware image
}  // namespace flash_fault

struct StationConfig {
  uint32_t geographicAddress = 0;                  // 0x800000EC, any value
  uint32_t bsBootVersion = packVersion(1, 2, 0);   // 0x800000FC
  uint32_t bscBootVersion = packVersion(1, 2, 0);  // 0x400000FC
  uint32_t bsTemperature = 2500u << 4;             // raw 0x80001200: sensor code in bits 31-4
  uint32_t bscTemperature = 2480u << 4;            // raw 0x40001200
  // What is plugged into ports 1-4.
  std::array<PlugKind, 4> headstages{PlugKind::Probe, PlugKind::Probe, PlugKind::Probe, PlugKind::Probe};
  uint32_t streamingPorts = 0;         // bit p-1: port p streams whatever its hardware state
  // Heartbeat bit of every port: toggling every this many reads of its
  // register (the library reads it every 10 ms), 0: stuck low.
  uint32_t heartbeatHalfPeriodReads = 5;
  Content content = Content::Pattern;  // of the stream (see packet_gen.h)
  // tester_fault bits of the test module in ports 1-4 (used where one is plugged in).
  std::array<uint32_t, 4> testerFaults{};
  uint32_t bsFlashFaults = 0;  // flash_fault bits
  uint32_t bscFlashFaults = 0;
  // The acquisition's trigger input hears none of the backplane's lines 2-9
  // (a station whose trigger is routed wrongly).
  bool deafTriggerInput = false;
};

class Station;

// Back to the process's initial chassis: the rig file named by the
// environment variable QSIM_RIG when it is set, else the built-in default
// (device 0: geographic address 2 with a probe on every port, device 1:
// address 3 with a probe on port 1 and nothing plugged into ports 2-4,
// defaults otherwise). Every headstage's EEPROMs hold identity records whose
// serial and part numbers carry the station's geographic address and the
// port, e.g. probe serial number 19000000000 + 100 * address + port.
// Every station is made new (counters, flashes, generators start afresh).
// Injected faults and the call record are not touched.
QSIM_API void resetRig();
// Device index 0-9 (std::out_of_range otherwise) holds nothing.
QSIM_API void setEmpty(int device);
// Device index 0-9 holds a new station; the reference stays valid until that
// index is changed again.
QSIM_API Station& setStation(int device, const StationConfig& config = {});
// The station at a device index, or null (empty or out of range).
QSIM_API Station* station(int device);

// Rig description: the whole chassis in text, one station per line, '#'
// starts a comment:
//   <device> <slot> [<bs boot version> [<bsc boot version>]] [key=value ...]
// with the keys hs1..hs4, ports, content, bs_temp, bsc_temp, fault1..fault4,
// bsflash, bscflash. Every key, value and range is described in one place,
// the reference that `quilmar sim-help` prints (rig::kDescriptionHelp in rig_file.cpp, copied in docs/SIMULATED_RIG.md).
// Indexes not listed are empty. On error nothing changes, false is returned
// and *error (if given) names the line, the field at fault and its range.
// loadRigFile reads regular files only.
QSIM_API bool loadRig(std::string_view text, std::string* error = nullptr);
QSIM_API bool loadRigFile(const std::string& path, std::string* error = nullptr);

// ---- Fault injection ----------------------------------------------------------
enum class Access { Read, Write, Both };

// The nth call (1 = the next one) of the named FpgaManager function, counted
// from now, fails with `code` and does nothing else. Several faults on one
// function count independently.
QSIM_API void failCall(std::string_view function, uint32_t nth, int32_t code);
// Every access of the kind to `address` (any word of a multi-word access) on
// device index `device` (-1: any) fails with `code` until cleared.
QSIM_API void failAddress(uint32_t address, int32_t code, Access access = Access::Both, int device = -1);
QSIM_API void clearFaults();
// FpgaManager objects (devices, access objects, streams, transfers) created
// and not deleted yet.
QSIM_API size_t liveObjects();

// How long StreamApi_Close/Delete and TransferApi_Delete, called from another
// thread, wait for a callback of that stream or transfer that is running:
// until it returns (nullopt, the default), or at most this long. A limit
// models a platform whose deletes return while a callback still runs; no new
// callback of the stream starts after the delete either way.
QSIM_API void setCallbackWaitOnDelete(std::optional<std::chrono::milliseconds> limit);

// ---- Call record ----------------------------------------------------------------
// One entry per FpgaManager call, failed ones included. address, value and
// count are those of register accesses (value: the first word read or
// written; 0xDEADBEEF for a failed read), count the byte count of
// MmAccessApi_Read/Write and StreamApi_Receive; device is the device index
// the call concerns, -1 when it has none.
struct CallRecord {
  std::string function;
  int device = -1;
  uint32_t address = 0;
  uint32_t value = 0;
  uint32_t count = 0;
  int32_t result = 0;
};
// The record keeps the newest kCallRecordLimit entries.
inline constexpr size_t kCallRecordLimit = 1u << 20;
QSIM_API void setCallRecording(bool on);  // default on; off for benchmarks
QSIM_API bool callRecording();
QSIM_API std::vector<CallRecord> callRecord();
QSIM_API void clearCallRecord();

// ---- Rig time -------------------------------------------------------------------
// The rig's clock runs `factor` times as fast as the steady clock from now on
// (1, the default: real time; 0 is taken as 1): stream ticks, sync edges and
// flash busy times follow it. Tests set it together with the library's clock.
QSIM_API void setTimeSpeed(uint32_t factor);
QSIM_API uint32_t timeSpeed();
// Waits (real time, at most `timeout` per station) until every open stream
// has generated the ticks due by its clock: a sped-up test calls it after the
// library's sleeps so that the library never runs ahead of a rig that cannot
// keep pace. False when a stream stayed behind.
QSIM_API bool waitStreamsCaughtUp(std::chrono::milliseconds timeout);
// Stops the rig's clock where it is, and lets it run on from there.
QSIM_API void freezeTime();
QSIM_API void thawTime();

// ---- DMA stream -------------------------------------------------------------------
inline constexpr uint32_t kTickRateHz = 30000;

enum class Pacing {
  // 30 kHz ticks by the steady clock, generated in steps of about 1 ms;
  // packets generated while no receive has room are dropped (counted).
  RealTime,
  // Ticks as fast as queued receives take them; nothing is dropped.
  Unpaced,
};

struct StreamStats {
  uint64_t ticks = 0;             // ticks generated, dropped ones included
  uint64_t packetsGenerated = 0;  // dropped ones included
  uint64_t bytesGenerated = 0;    // dropped ones included
  uint64_t packetsDropped = 0;
  uint64_t bytesDropped = 0;
  uint64_t receivesCompleted = 0;  // callbacks run (or about to run)
  uint64_t bytesDelivered = 0;     // sum of the completed receives' lengths
};

// One base station with its connect board, four headstage ports and two
// flashes, in one 32-bit address space.
class QSIM_API Station {
 public:
  explicit Station(const StationConfig& config = {});
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  const StationConfig& config() const { return config_; }

  // Register access as the library sees it, without faults or record.
  uint32_t read(uint32_t address);
  void write(uint32_t address, uint32_t value);
  void writeBlock(uint32_t address, std::span<const uint32_t> words);

  // The station's lock (recursive: a holder may call any method here).
  std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mutex_); }

  BaseStation& baseStation() { return *bs_; }
  ConnectBoard& connectBoard() { return *cb_; }
  UartPort& uart(int port);                    // port 1-4, std::out_of_range otherwise
  Headstage& headstage(int port);              // what is plugged into port 1-4
  // Plugs a headstage with a test module into port 1-4 (keeping the supply
  // state), its REC_NRESET wired to the connect board's bit of the port.
  TestModule& plugTester(int port);
  // The test module in port 1-4, or null when none is plugged in there.
  TestModule* testModule(int port);
  NorFlash& bsFlash() { return *bsFlash_; }    // behind the SPI master at 0xE000D000
  NorFlash& bscFlash() { return *bscFlash_; }  // behind the connect board's SPI bridge
  BsSpiMaster& bsSpiMaster() { return *bsSpi_; }
  QbscSpiBridge& bscSpiBridge();

  // Stream content. The generator lives as long as the station, so the
  // sequence counter runs on across stream re-creation; a trigger that starts
  // an acquisition restarts its timestamps. The header format is taken from
  // 0x80000104 at each tick.
  StreamGenerator& generator() { return *gen_; }  // hold lock() while the stream may run
  // Joins the chassis: the shared trigger lines and sync signal of every
  // station attached to `backplane`, this one as device `device` (backplane.h).
  void attachBackplane(std::shared_ptr<Backplane> backplane, int device);
  void setStreamContent(Content content);
  Content streamContent() const;
  // A new generator with this seed (sequence and packet index start at 0,
  // queued faults are dropped; content and ADC interval are kept).
  void setStreamSeed(uint64_t seed);
  void setAdcInterval(uint32_t ticks);
  void addStreamFault(const StreamFault& fault);
  void clearStreamFaults();
  uint64_t streamFaultsApplied() const;

  // Which ports stream follows the hardware state: port p streams while
  // the headstage supply is on, the headstage's link is locked and
  // configured (the four link-configuration writes since power-up) and the
  // port's REC_NRESET bit is high, or while its probe-emulation bit is set.
  // The mask set here (bit p-1 = port p; default from the configuration,
  // none) adds ports that stream whatever their hardware state, for tests of
  // the stream itself.
  void setStreamingPorts(uint32_t mask);
  uint32_t streamingPorts() const;
  // The ports streaming now: the mask above and the hardware's ports.
  uint32_t activePorts() const;

  // Streaming happens while 0x80000100 bit 0 is set and a trigger started an
  // acquisition, as long as the tick budget lasts.
  void setPacing(Pacing pacing);
  Pacing pacing() const;
  // Exactly `ticks` more ticks, then the stream pauses; nullopt: unlimited
  // (the default). Ticks dropped in real-time pacing count.
  void setTickBudget(std::optional<uint64_t> ticks);
  std::optional<uint64_t> tickBudget() const;  // what is left
  // Waits until the budget is used up and every receive that the generated
  // bytes fill completely has been handed to its callback and the callback
  // has returned. False after the timeout; with an unlimited budget it can
  // only time out.
  bool waitStreamIdle(std::chrono::milliseconds timeout);
  // Waits until at least `count` receives have completed since the stats
  // were cleared; false after the timeout.
  bool waitReceives(uint64_t count, std::chrono::milliseconds timeout) const;
  bool streamOpen() const;
  // Waits until a generation step that began after the call kept pace with
  // the rig's clock (or no stream is open); false after the timeout.
  bool waitCaughtUp(std::chrono::milliseconds timeout);

  StreamStats streamStats() const;
  void clearStreamStats();

  // Probes, each under the station lock; port 1-4 and chain 1-3
  // (std::out_of_range otherwise). What the library uploaded: the decoded
  // configuration of the last complete upload of each chain and the raw
  // images (image byte order: byte i is the i-th byte written, bit-reversed
  // back), and the connect board's per-port memory word at a window offset
  // (gain correction at 0x0000/0x0800, ADC words at 0x1000/0x1800, + 4 c).
  ProbeConfiguration probeConfiguration(int port) const;
  std::vector<uint8_t> probeChainImage(int port, int chain) const;
  uint32_t portMemoryWord(int port, uint32_t offset) const;
  // The probe's register accesses (I2C device 0xE0) since the last clear or
  // power loss, the newest ProbeModel::kAccessRecordLimit of them.
  std::vector<ProbeAccess> probeAccesses(int port) const;
  void clearProbeAccesses(int port);
  // Faults and the probe's signal: the read-check of chain 1-3 fails (0:
  // none); the noise, oscillator and per-channel parameters.
  void setShiftCheckFault(int port, int chain);
  void setProbeSignal(int port, const ProbeSignal& signal);
  ProbeSignal probeSignal(int port) const;

  // Parallel-bus test mode: while a streaming port's probe has OP_MODE 0x50
  // (the test mode) and the connect board is in data mode 0 (both data-mode
  // bits, 20 and 21, set), the port's ADC
  // packets carry the bus pattern, 0x155 in the even and 0x2AA in the odd
  // values, one ADC packet every kPsbAdcInterval ticks unless ADC packets
  // are on already. The fault XORs value i of the pattern with flips[i] (a
  // broken bus line); all zeros (the default) is a healthy bus.
  static constexpr uint32_t kPsbAdcInterval = 12;
  void setPsbFlips(const std::array<uint16_t, kAdcChannelCount>& flips);

 private:
  friend class DmaStream;

  // What the stream thread keeps between generation steps.
  struct PaceState {
    bool active = false;
    uint64_t epoch = 0;
    SimClock::time_point t0{};
    uint64_t ticks = 0;  // since t0
  };
  struct ProduceResult {
    bool streaming = false;
    Pacing pacing = Pacing::RealTime;
  };
  // One generation step of the stream thread: appends the packets of the
  // ticks now due to `out`, as long as `room` lasts (how many bytes the
  // queued receives can still take beyond what the stream holds already; the
  // stream delivers before it asks, so room <= 0 means nothing is queued).
  // In real-time pacing the ticks due while nothing is queued are generated
  // into `scratch` and dropped.
  ProduceResult produce(PaceState& state, int64_t room, std::vector<uint8_t>& out, std::vector<uint8_t>& scratch);
  bool attachStream(DmaStream* stream);
  void detachStream(DmaStream* stream);
  void noteCompleted(uint32_t bytes);
  void wakeStream();
  void connectProbes();
  const UartPort& portAt(int port) const;
  Device& deviceAt(uint32_t address);

  StationConfig config_;
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<NorFlash> bsFlash_;
  std::unique_ptr<NorFlash> bscFlash_;
  std::unique_ptr<BaseStation> bs_;
  std::unique_ptr<ConnectBoard> cb_;
  std::array<std::unique_ptr<UartPort>, 4> uart_;
  std::unique_ptr<BsSpiMaster> bsSpi_;
  std::unique_ptr<MemoryDevice> other_;
  std::unique_ptr<StreamGenerator> gen_;

  // Guarded by mutex_.
  uint32_t ports_ = 0;
  uint32_t adcInterval_ = 0;
  std::array<uint16_t, kAdcChannelCount> psbFlips_{};
  bool psbActive_ = false;
  // Switches the generator's ADC packets into and out of the bus pattern by
  // the probes' modes.
  void updatePsb(uint32_t ports);
  Pacing pacing_ = Pacing::RealTime;
  std::optional<uint64_t> budget_;
  uint64_t epoch_ = 0;  // acquisitions started
  DmaStream* stream_ = nullptr;
  SimClock::time_point acquisitionStart_{};  // of the current epoch
  std::shared_ptr<Backplane> backplane_;

  std::atomic<uint64_t> caughtUp_{0};  // generation steps that kept pace
  std::atomic<uint64_t> ticks_{0}, packetsGenerated_{0}, bytesGenerated_{0}, packetsDropped_{0}, bytesDropped_{0},
      receivesCompleted_{0}, bytesDelivered_{0};
};

}  // namespace qsim
