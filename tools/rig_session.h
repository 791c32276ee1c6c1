// What the commands share to reach the probes: the base station and the
// probes opened on it (closed again on every way out, the slot locked while
// it is open, slot_lock.h), the choice of slots (--slot, --slots) and ports
// (--ports, per slot as "2:1,2"), the opening and configuration of the probes.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "probe_setup.h"
#include "quilmarapi.h"
#include "slot_lock.h"

namespace qptool {

inline constexpr int kSlots = 10;
inline constexpr int kPorts = 4;

// The base station and the probes opened on it; closed again on every way out.
class Session {
 public:
  Session(std::string command, uint8_t slot) : command_(std::move(command)), slot_(slot) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { close(); }

  // Takes the slot's lock (slot_lock.h); false with the holder named in
  // `error` when another program has the slot.
  bool lock(std::string& error);
  // Opens the base station (the lock first, when not taken yet: a refused
  // lock answers BUSY with the holder in lockError()).
  QPStatus openBaseStation();
  const std::string& lockError() const { return lockError_; }
  void addProbe(uint8_t port) { ports_.push_back(port); }
  const std::vector<uint8_t>& ports() const { return ports_; }
  uint8_t slot() const { return slot_; }
  const std::string& command() const { return command_; }

  // Closes probes, then the base station, then lets go of the slot's lock;
  // false when a close failed.
  bool close();

 private:
  std::string command_;  // the tool command, for messages
  uint8_t slot_;
  bool open_ = false;
  std::unique_ptr<SlotLock> lock_;
  std::string lockError_;
  std::vector<uint8_t> ports_;
};

// What the command line asks for: --slot N, --slots LIST|all, --ports
// LIST (every slot) or SLOT:LIST (that slot), LIST as "1,3" or "1-4".
struct RigOptions {
  int slot = -1;
  std::string slots;               // empty: --slot, or the first slot found
  std::vector<std::string> ports;  // each one --ports
};

// Declares --slot and --ports (and --slots when `severalSlots`).
void addRigOptions(CLI::App& command, RigOptions& options, bool severalSlots = false);

// One slot to use and the ports asked for on it (empty: every port whose
// probe answers).
struct SlotChoice {
  uint8_t slot = 0;
  std::vector<int> ports;
};

// The slots asked for, among those with a base station: --slots, --slot,
// or else the first one found (and "using slot N, the first base station
// found" says so). Nothing (with the reason printed) when a slot asked for
// has no base station ("no base station in slot 5; base stations are in
// slots 2, 3"), when there is none, or when --ports names a slot not used.
std::optional<std::vector<SlotChoice>> chooseSlots(const std::string& command, const RigOptions& options);

// The same for a command of one slot: the slot (`wanted`, -1 for the first
// found); -1 (with the reason printed) when there is none.
int chooseSlot(const std::string& command, int wanted);

// For a command of one slot that opens it itself: the slot (chooseSlot) and
// its lock, taken. Nothing (the reason printed) when there is no such slot or
// another program holds it.
struct ChosenSlot {
  uint8_t slot = 0;
  std::unique_ptr<SlotLock> lock;
};
std::optional<ChosenSlot> chooseAndLockSlot(const std::string& command, int wanted);

// Opens the base station and the probes asked for (empty: every port whose
// probe answers), shows the probes found and the ports that did not answer,
// and configures each probe with `setup`. False (with the reason printed)
// when something fails, or with `interrupted` printed when Ctrl-C came.
bool openAndConfigure(Session& session, const std::vector<int>& ports, const ProbeSetup& setup, bool verbose,
                      const InterruptFlag& interrupt, const std::string& interrupted);

}  // namespace qptool
