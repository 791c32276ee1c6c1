/*
 * Turns command-line choices of slots and ports into base stations and probes that are locked,
 * opened and configured. addRigOptions() checks the texts while the command line is read, and
 * chooseSlots() or chooseSlot() matches them against a scan of the chassis. openAndConfigure()
 * then takes a Session through lock, base station, probes and configuration, looking for an
 * interrupt between the steps. What was opened is remembered in the Session, and close() gives it
 * back in reverse order, the lock last.
 */
#include "rig_session.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string_view>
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
  // All three reads must succeed, otherwise the probe is listed without identity. That is only a
  // matter of display: the probe stays open and in use.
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
  // An empty list means every port is tried and silence is acceptable; a list makes each port in
  // it mandatory.
  const bool automatic = ports.empty();
  std::vector<std::pair<uint8_t, QPStatus>> silent;  // ports without an answering probe
  for (uint8_t port = 1; port <= kPorts; ++port) {
    if (!automatic && std::find(ports.begin(), ports.end(), port) == ports.end()) continue;
    const QPStatus st = openProbe(slot, port);
    if (st == SUCCESS) {
      // Registered at once, so that close() also closes this probe if a later port fails.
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
    // A status is printed only where the next port has a different one: ports 2 and 3 with one
    // status and 4 with another give "2, 3 (first), 4 (second)".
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

bool Session::lock(std::string& error) {
  // May be called repeatedly; a lock already held is kept.
  if (lock_) return true;
  // Held in a local until it is known to be good, so lock_ is set only when the slot is really
  // ours.
  auto taken = std::make_unique<SlotLock>(slot_, command_);
  if (!taken->ok()) {
    error = lockError_ = taken->error();
    return false;
  }
  lock_ = std::move(taken);
  return true;
}

QPStatus Session::openBaseStation() {
  std::string error;
  // A slot that cannot be locked is reported as ALREADY_OPEN, without touching the hardware. The
  // readable reason is dropped here but kept in lockError_, so callers who want to print it call
  // lock() first.
  if (!lock(error)) return ALREADY_OPEN;
  const QPStatus st = openBS(slot_);
  open_ = st == SUCCESS;
  return st;
}

bool Session::close() {
  if (!open_) return true;
  // Cleared before the work, so a second call does nothing and returns true.
  open_ = false;
  bool ok = true;
  // A probe that fails to close is reported, but the others and the base station are still closed.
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
  // Released after closeBS(), so that nobody else can take the slot while it is still being
  // closed.
  lock_.reset();
  return ok;
}

namespace {

// "1,3", "1-4", "2,3-4": numbers lo-hi; false with the CLI-style reason.
bool parseList(std::string_view text, int lo, int hi, std::vector<int>& out, std::string& error) {
  // Use `out` only when the result is true: a list that fails at a later item leaves the earlier
  // ones in it.
  out.clear();
  if (text.empty()) {
    error = "takes a list such as 1,3 or 1-4";
    return false;
  }
  // The <= makes a trailing comma count: "1," has a second, empty item at position 2, which is
  // then refused. After the last item, `start` is one past the size and the loop ends.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    const size_t dash = item.find('-');
    int first = 0, last = 0;
    const auto number = [&](std::string_view digits, int& value) {
      // Three digits at most keep std::stoi from overflowing, and digits only rule out signs and
      // blanks. "1-2-3" fails here too, as its second part is "2-3".
      if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        error = "'" + std::string(item) + "' is no number or range such as 1-4";
        return false;
      }
      value = std::stoi(std::string(digits));
      if (value < lo || value > hi) {
        error = "Value " + std::to_string(value) + " not in range " + std::to_string(lo) + " to " + std::to_string(hi);
        return false;
      }
      return true;
    };
    if (dash == std::string_view::npos) {
      if (!number(item, first)) return false;
      last = first;
    } else if (!number(item.substr(0, dash), first) || !number(item.substr(dash + 1), last)) {
      return false;
    }
    // A range may be given backwards: 4-1 yields the same as 1-4.
    for (int v = std::min(first, last); v <= std::max(first, last); ++v) out.push_back(v);
    start = end + 1;
  }
  // Sorting brings duplicates together, which std::unique needs: "2,1-3" gives 2, 1, 2, 3 and ends
  // as 1, 2, 3.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

// One --ports value: the slot it names (-1: every slot) and its ports.
bool parsePorts(std::string_view text, int& slot, std::vector<int>& ports, std::string& error) {
  // "2:1,3" gives slot 2 with ports 1 and 3; "1,3" leaves the slot at -1.
  slot = -1;
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    std::vector<int> slots;
    if (!parseList(text.substr(0, colon), 0, kSlots - 1, slots, error)) return false;
    // The slot is read with the list parser, so "2,3:1" parses and has to be refused here.
    if (slots.size() != 1) {
      error = "names one slot before the colon, e.g. 2:1,3";
      return false;
    }
    slot = slots.front();
    text = text.substr(colon + 1);
  }
  return parseList(text, 1, kPorts, ports, error);
}

// The slots that hold a base station; nothing (with the reason printed) when
// the scan fails or finds none.
std::optional<std::vector<int>> presentSlots(const std::string& command) {
  // Bit n of the mask stands for slot n, so a mask of 12 means slots 2 and 3. The result is
  // ascending, which makes its front the lowest occupied slot.
  uint32_t mask = 0;
  if (const QPStatus st = scanPXI(&mask); st != SUCCESS) {
    complain(command, "scanPXI", st);
    return std::nullopt;
  }
  std::vector<int> present;
  for (int slot = 0; slot < kSlots; ++slot)
    if ((mask & (1u << slot)) != 0) present.push_back(slot);
  if (present.empty()) {
    fail(command, "no base station found on the chassis");
    return std::nullopt;
  }
  return present;
}

bool checkPresent(const std::string& command, int wanted, const std::vector<int>& present) {
  if (std::find(present.begin(), present.end(), wanted) != present.end()) return true;
  fail(command, "no base station in slot " + std::to_string(wanted) + "; base station" +
                    (present.size() == 1 ? " is in slot " : "s are in slots ") + listText(present));
  return false;
}

}  // namespace

void addRigOptions(CLI::App& command, RigOptions& options, bool severalSlots) {
  command.add_option("--slot", options.slot, "Base station slot (default: the first one found)")
      ->check(CLI::Range(0, kSlots - 1));
  if (severalSlots)
    command
        .add_option("--slots", options.slots,
                    "Base station slots recorded together, e.g. 2,3, or all (default: --slot, else the first one found)")
        ->check([](const std::string& text) {
          // Only checks the text, which CLI11 takes as valid when the returned string is empty.
          // The parsed list is thrown away, and chooseSlots() parses the stored text again.
          std::vector<int> slots;
          std::string error;
          return text == "all" || parseList(text, 0, kSlots - 1, slots, error) ? std::string() : error;
        })
        ->excludes("--slot");
  command
      .add_option("--ports", options.ports,
                  "Headstage ports, e.g. 1,3 or 1-4 (default: every port whose probe answers); SLOT:PORTS for one "
                  "slot, e.g. --ports 2:1,2 --ports 3:1-4")
      ->check([](const std::string& text) {
        // The same split as for --slots: the check happens here, the result is used in
        // chooseSlots(). Whether the named slot is in use can only be told there.
        int slot = -1;
        std::vector<int> ports;
        std::string error;
        return parsePorts(text, slot, ports, error) ? std::string() : error;
      });
}

std::optional<std::vector<SlotChoice>> chooseSlots(const std::string& command, const RigOptions& options) {
  const std::optional<std::vector<int>> present = presentSlots(command);
  if (!present) return std::nullopt;
  // The first that applies decides: "all", the --slots list, --slot, or else the lowest slot
  // found.
  std::vector<int> wanted;
  if (options.slots == "all") {
    wanted = *present;
  } else if (!options.slots.empty()) {
    std::string error;
    // The result is not looked at because the option's check has already run this same parse.
    // Options filled in by other means must hold a valid list.
    parseList(options.slots, 0, kSlots - 1, wanted, error);
  } else if (options.slot >= 0) {
    wanted = {options.slot};
  } else {
    wanted = {present->front()};
    std::printf("using slot %d, the first base station found\n", wanted.front());
  }
  for (int slot : wanted)
    if (!checkPresent(command, slot, *present)) return std::nullopt;
  std::vector<SlotChoice> choices;
  // Ports start out empty, which openProbes() reads as every port that answers.
  for (int slot : wanted) choices.push_back(SlotChoice{static_cast<uint8_t>(slot), {}});
  // Values add up, and one without a slot goes to all of them: with slots 2 and 3, "1" and "2:3"
  // give slot 2 ports 1 and 3, and slot 3 port 1.
  for (const std::string& text : options.ports) {
    int slot = -1;
    std::vector<int> ports;
    std::string error;
    parsePorts(text, slot, ports, error);
    bool used = false;
    for (SlotChoice& c : choices)
      if (slot < 0 || c.slot == slot) {
        c.ports.insert(c.ports.end(), ports.begin(), ports.end());
        std::sort(c.ports.begin(), c.ports.end());
        c.ports.erase(std::unique(c.ports.begin(), c.ports.end()), c.ports.end());
        used = true;
      }
    // Only a value that names a slot can end up here, since one without a slot matches every
    // choice.
    if (!used) {
      fail(command, "--ports " + text + " names slot " + std::to_string(slot) + ", which is not used (slots " +
                        [&] {
                          std::vector<int> list(wanted);
                          return listText(list);
                        }() +
                        ")");
      return std::nullopt;
    }
  }
  return choices;
}

// Returns -1 when the scan fails, finds nothing or lacks the wanted slot; the reason has been
// printed by then. A negative `wanted` asks for the first slot.
int chooseSlot(const std::string& command, int wanted) {
  const std::optional<std::vector<int>> present = presentSlots(command);
  if (!present) return -1;
  if (wanted < 0) {
    std::printf("using slot %d, the first base station found\n", present->front());
    // Pushes the line out at once, as output that goes to a pipe or file would otherwise sit in
    // the buffer while the command runs on.
    std::fflush(stdout);
    return present->front();
  }
  return checkPresent(command, wanted, *present) ? wanted : -1;
}

std::optional<ChosenSlot> chooseAndLockSlot(const std::string& command, int wanted) {
  const int slot = chooseSlot(command, wanted);
  if (slot < 0) return std::nullopt;
  // The lock goes to the caller inside the result, so the slot is held for as long as the caller
  // keeps it.
  ChosenSlot chosen{static_cast<uint8_t>(slot), std::make_unique<SlotLock>(static_cast<uint8_t>(slot), command)};
  if (!chosen.lock->ok()) {
    fail(command, chosen.lock->error());
    return std::nullopt;
  }
  return chosen;
}

bool openAndConfigure(Session& session, const std::vector<int>& ports, const ProbeSetup& setup, bool verbose,
                      const InterruptFlag& interrupt, const std::string& interrupted) {
  // Asked before the work starts and after the slow steps, so an interrupt takes effect at the
  // next step rather than at the end. It prints the caller's message itself.
  const auto stoppedEarly = [&] {
    if (!interrupt.raised()) return false;
    fail(session.command(), interrupted);
    return true;
  };
  if (stoppedEarly()) return false;
  // Locked here first so that the lock's own reason is printed; openBaseStation() alone would give
  // only ALREADY_OPEN. Its own call to lock() then finds the lock held.
  if (std::string error; !session.lock(error)) {
    fail(session.command(), error);
    return false;
  }
  if (const QPStatus st = session.openBaseStation(); st != SUCCESS) {
    complain(session.command(), "openBS", st);
    return false;
  }
  // From here on a false return leaves the base station and the probes found so far open in the
  // session; close() takes care of them.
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
