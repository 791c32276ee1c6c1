#include "rig_session.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "command.h"

namespace qptool {
namespace {

std::string listText(const std::vector<int>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(items[i]);
  return text;
}

void showProbe(uint8_t slot, uint8_t port) {
  uint64_t serial = 0, hsSerial = 0;
  char part[41] = {};
  if (readId(slot, port, &serial) == SUCCESS && readProbePN(slot, port, part, sizeof part) == SUCCESS &&
      readHSSN(slot, port, &hsSerial) == SUCCESS) {
    std::printf("port %u: probe %" PRIu64 " (%s) on headstage %" PRIu64 "\n", port, serial, part, hsSerial);
  } else {
    std::printf("port %u: probe open, identity unreadable\n", port);
  }
}

// Opens the probes asked for, or every one that answers, shows the probes
// found and then, in one line, the ports that did not answer. False when a
// probe asked for does not open or none answers.
bool openProbes(Session& session, const std::vector<int>& ports, bool verbose) {
  const uint8_t slot = session.slot();
  const bool automatic = ports.empty();
  std::vector<std::pair<uint8_t, QPStatus>> silent;  // ports without an answering probe
  for (uint8_t port = 1; port <= kPorts; ++port) {
    if (!automatic && std::find(ports.begin(), ports.end(), port) == ports.end()) continue;
    const QPStatus st = openProbe(slot, port);
    if (st == SUCCESS) {
      session.addProbe(port);
    } else if (!automatic) {
      fail(session.command(), probeOpenFailure("openProbe", slot, port, st));
      return false;
    } else {
      silent.emplace_back(port, st);
      if (verbose) std::printf("port %u: no probe: %s: %s\n", port, qp_GetErrorMessage(st), lastError().c_str());
    }
  }
  for (uint8_t port : session.ports()) showProbe(slot, port);
  if (!silent.empty()) {
    // "no probe on ports 2, 3, 4 (TIMEOUT)": one group of ports per status.
    std::string line = "no probe on port" + std::string(silent.size() > 1 ? "s " : " ");
    for (size_t i = 0; i < silent.size(); ++i) {
      line += (i == 0 ? "" : ", ") + std::to_string(silent[i].first);
      if (i + 1 == silent.size() || silent[i + 1].second != silent[i].second)
        line += std::string(" (") + qp_GetErrorMessage(silent[i].second) + ")";
    }
    std::printf("%s\n", line.c_str());
  }
  if (session.ports().empty()) {
    fail(session.command(), "no probe answers on slot " + std::to_string(slot));
    return false;
  }
  return true;
}

}  // namespace

QPStatus Session::openBaseStation() {
  const QPStatus st = openBS(slot_);
  open_ = st == SUCCESS;
  return st;
}

bool Session::close() {
  if (!open_) return true;
  open_ = false;
  bool ok = true;
  for (uint8_t port : ports_) {
    const QPStatus st = qp_close(slot_, port);
    if (st != SUCCESS) {
      complain(command_, "closing the probe on port " + std::to_string(port), st);
      ok = false;
    }
  }
  ports_.clear();
  const QPStatus st = closeBS(slot_);
  if (st != SUCCESS) {
    complain(command_, "closeBS", st);
    ok = false;
  }
  return ok;
}

void addRigOptions(CLI::App& command, int& slot, std::vector<int>& ports) {
  command.add_option("--slot", slot, "Base station slot (default: the first one found)")
      ->check(CLI::Range(0, kSlots - 1));
  command.add_option("--ports", ports, "Headstage ports, e.g. 1,3 (default: every port whose probe answers)")
      ->delimiter(',')
      ->check(CLI::Range(1, kPorts));
}

int chooseSlot(const std::string& command, int wanted) {
  uint32_t mask = 0;
  if (const QPStatus st = scanPXI(&mask); st != SUCCESS) {
    complain(command, "scanPXI", st);
    return -1;
  }
  std::vector<int> present;
  for (int slot = 0; slot < kSlots; ++slot)
    if ((mask & (1u << slot)) != 0) present.push_back(slot);
  if (present.empty()) {
    fail(command, "no base station found on the chassis");
    return -1;
  }
  if (wanted < 0) return present.front();
  if ((mask & (1u << wanted)) != 0) return wanted;
  fail(command, "no base station in slot " + std::to_string(wanted) + "; base station" +
                    (present.size() == 1 ? " is in slot " : "s are in slots ") + listText(present));
  return -1;
}

bool openAndConfigure(Session& session, const std::vector<int>& ports, const ProbeSetup& setup, bool verbose,
                      const InterruptFlag& interrupt, const std::string& interrupted) {
  const auto stoppedEarly = [&] {
    if (!interrupt.raised()) return false;
    fail(session.command(), interrupted);
    return true;
  };
  if (stoppedEarly()) return false;
  if (const QPStatus st = session.openBaseStation(); st != SUCCESS) {
    complain(session.command(), "openBS", st);
    return false;
  }
  if (stoppedEarly() || !openProbes(session, ports, verbose) || stoppedEarly()) return false;
  // Every probe starts from init's configuration with the options applied.
  for (uint8_t port : session.ports()) {
    std::string error;
    if (!configureProbe(session.slot(), port, setup, error)) {
      fail(session.command(), "port " + std::to_string(port) + ": " + error);
      return false;
    }
    if (stoppedEarly()) return false;
  }
  return true;
}

}  // namespace qptool
