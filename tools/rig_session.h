// What `record` and `view` share to reach the probes: the base station and
// the probes opened on it (closed again on every way out), the choice of
// slot, the opening and configuration of the probes.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "command.h"
#include "probe_setup.h"
#include "quilmarapi.h"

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

  QPStatus openBaseStation();
  void addProbe(uint8_t port) { ports_.push_back(port); }
  const std::vector<uint8_t>& ports() const { return ports_; }
  uint8_t slot() const { return slot_; }
  const std::string& command() const { return command_; }

  // Closes probes, then the base station; false when a close failed.
  bool close();

 private:
  std::string command_;  // the tool command, for messages
  uint8_t slot_;
  bool open_ = false;
  std::vector<uint8_t> ports_;
};

// Declares --slot and --ports on the command.
void addRigOptions(CLI::App& command, int& slot, std::vector<int>& ports);

// The slot asked for (-1: the first one with a base station); -1 (with the
// reason printed) when there is none.
int chooseSlot(const std::string& command, int wanted);

// Opens the base station and the probes asked for (empty: every port whose
// probe answers), shows the probes found and the ports that did not answer,
// and configures each probe with `setup`. False (with the reason printed)
// when something fails, or with `interrupted` printed when Ctrl-C came.
bool openAndConfigure(Session& session, const std::vector<int>& ports, const ProbeSetup& setup, bool verbose,
                      const InterruptFlag& interrupt, const std::string& interrupted);

}  // namespace qptool
