// quilmar record [--slot N] [--ports LIST] [--seconds S] [--out FILE] [--force] [--verbose] [--plot] [configuration]
//
// Checks the output file, opens a base station and the probes on it,
// configures each probe (probe_setup.h), records the slot's stream into a new
// file beside the output while a software trigger runs the acquisition,
// drains the probes' electrode data so that their FIFOs never overflow, shows
// a progress line, and after S seconds (or Ctrl-C) closes everything, gives
// the new file the output's name and summarises it. An existing file is
// replaced only with --force and only by a recording that holds data. A
// sidecar "<FILE>.json" keeps the slot and each probe's identity and
// configuration; --plot draws a picture of the recording ("<FILE>.png").

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd_summary.h"
#include "command.h"
#include "plot.h"
#include "probe_setup.h"
#include "recording_file.h"
#include "sidecar.h"
#include "quilmarapi.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlots = 10;
constexpr int kPorts = 4;
constexpr double kMaxSeconds = 1e6;
constexpr uint64_t kElectrodeFifoBlocks = 4096;
constexpr size_t kDrainBlocks = 256;  // electrode data blocks taken per read
constexpr auto kDrainPause = std::chrono::milliseconds(5);
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
// What one probe streams: an AP packet at every tick of the 30 kHz sample
// clock and an LFP packet at every 12th, 496 bytes each.
constexpr double kBytesPerProbeSecond = (30000.0 + 2500.0) * 496.0;

volatile std::sig_atomic_t gInterrupted = 0;
extern "C" void onInterrupt(int) { gInterrupted = 1; }

struct Options {
  int slot = -1;           // -1: the first base station found
  std::vector<int> ports;  // empty: every port whose probe answers
  double seconds = 10.0;
  std::string out = "recording.bin";
  bool force = false;    // replace an existing file once the new recording is made
  bool verbose = false;  // progress and probe details in full
  std::shared_ptr<qptool::ProbeSetup> setup = std::make_shared<qptool::ProbeSetup>();
  bool plot = false;     // a picture of the recording beside it
};

void complain(const std::string& what, QPStatus status) { qptool::complain("record", what, status); }

// What the application saw of one probe's electrode data.
struct PortTally {
  uint64_t blocks = 0;
  uint64_t timestampJumps = 0;  // AP frames whose timestamp is not the previous one + 1
  bool haveTimestamp = false;
  uint32_t firstTimestamp = 0;
  uint32_t lastTimestamp = 0;
  uint64_t peakFill = 0;
};

// The base station and the probes opened on it; closed again on every way out.
class Session {
 public:
  explicit Session(uint8_t slot) : slot_(slot) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { close(); }

  QPStatus openBaseStation() {
    const QPStatus st = openBS(slot_);
    open_ = st == SUCCESS;
    return st;
  }
  void addProbe(uint8_t port) { ports_.push_back(port); }
  const std::vector<uint8_t>& ports() const { return ports_; }
  uint8_t slot() const { return slot_; }

  // Closes probes, then the base station; false when a close failed.
  bool close() {
    if (!open_) return true;
    open_ = false;
    bool ok = true;
    for (uint8_t port : ports_) {
      const QPStatus st = qp_close(slot_, port);
      if (st != SUCCESS) {
        complain("closing the probe on port " + std::to_string(port), st);
        ok = false;
      }
    }
    ports_.clear();
    const QPStatus st = closeBS(slot_);
    if (st != SUCCESS) {
      complain("closeBS", st);
      ok = false;
    }
    return ok;
  }

 private:
  uint8_t slot_;
  bool open_ = false;
  std::vector<uint8_t> ports_;
};

// Ctrl-C (and SIGTERM, SIGHUP) set a flag for the time of the command, so
// that every way out closes the hardware and keeps or removes the new file;
// the previous handlers come back afterwards.
class InterruptFlag {
 public:
  InterruptFlag() {
    gInterrupted = 0;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &action, &previous_[i]);
  }
  ~InterruptFlag() {
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  }
  InterruptFlag(const InterruptFlag&) = delete;
  InterruptFlag& operator=(const InterruptFlag&) = delete;
  bool raised() const { return gInterrupted != 0; }

 private:
  static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, kSignals.size()> previous_{};
};

std::string listText(const std::vector<int>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(items[i]);
  return text;
}

// The slot asked for, or the first one with a base station; -1 (with the
// reason printed) when there is none.
int chooseSlot(int wanted) {
  uint32_t mask = 0;
  if (const QPStatus st = scanPXI(&mask); st != SUCCESS) {
    complain("scanPXI", st);
    return -1;
  }
  std::vector<int> present;
  for (int slot = 0; slot < kSlots; ++slot)
    if ((mask & (1u << slot)) != 0) present.push_back(slot);
  if (present.empty()) {
    qptool::fail("record", "no base station found on the chassis");
    return -1;
  }
  if (wanted < 0) return present.front();
  if ((mask & (1u << wanted)) != 0) return wanted;
  qptool::fail("record", "no base station in slot " + std::to_string(wanted) + "; base station" +
                             (present.size() == 1 ? " is in slot " : "s are in slots ") + listText(present));
  return -1;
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
      complain("openProbe on port " + std::to_string(port), st);
      return false;
    } else {
      silent.emplace_back(port, st);
      if (verbose)
        std::printf("port %u: no probe: %s: %s\n", port, qp_GetErrorMessage(st), qptool::lastError().c_str());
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
    qptool::fail("record", "no probe answers on slot " + std::to_string(slot));
    return false;
  }
  return true;
}

// Takes every electrode data block waiting in each probe's FIFO.
QPStatus drain(const Session& session, std::vector<ElectrodeDataBlock>& blocks, std::vector<PortTally>& tallies) {
  for (size_t i = 0; i < session.ports().size(); ++i) {
    const uint8_t port = session.ports()[i];
    PortTally& tally = tallies[i];
    uint64_t fill = 0;
    if (getElectrodeDataFifoState(session.slot(), port, &fill, nullptr) == SUCCESS)
      tally.peakFill = std::max(tally.peakFill, fill);
    for (;;) {
      uint64_t actual = 0;
      const QPStatus st = readElectrodeData(session.slot(), port, blocks.data(), &actual, blocks.size());
      if (st != SUCCESS) return st;
      for (uint64_t b = 0; b < actual; ++b) {
        for (uint32_t timestamp : blocks[b].apTimestamps) {
          if (!tally.haveTimestamp) {
            tally.haveTimestamp = true;
            tally.firstTimestamp = timestamp;
          } else if (timestamp != tally.lastTimestamp + 1) {
            ++tally.timestampJumps;
          }
          tally.lastTimestamp = timestamp;
        }
      }
      tally.blocks += actual;
      if (actual < blocks.size()) break;
    }
  }
  return SUCCESS;
}

// What the progress line shows.
struct Progress {
  double elapsed = 0;
  QPDiagStats stream{};
  uint64_t fifoFill = 0;  // the fullest probe's electrode data FIFO
};

Progress readProgress(const Session& session, double elapsed) {
  Progress p;
  p.elapsed = elapsed;
  dbg_diagstats_read(session.slot(), &p.stream);
  for (uint8_t port : session.ports()) {
    uint64_t fill = 0;
    if (getElectrodeDataFifoState(session.slot(), port, &fill, nullptr) == SUCCESS)
      p.fifoFill = std::max(p.fifoFill, fill);
  }
  return p;
}

// One line of at most 79 characters; with --verbose the counters by name.
std::string progressLine(const Progress& p, bool verbose) {
  char text[256];
  const QPDiagStats& d = p.stream;
  const double megabytes = static_cast<double>(d.bytes) / 1e6;
  if (verbose) {
    std::snprintf(text, sizeof text,
                  "%7.1f s  %10" PRIu32 " packets  %9.1f MB  magic errors %" PRIu32 "  CRC errors %" PRIu32
                  "  sequence gaps %" PRIu32 "  FIFO %" PRIu64 "/%" PRIu64,
                  p.elapsed, d.packets, megabytes, d.magicErrors, d.crcErrors, d.sequenceGaps, p.fifoFill,
                  kElectrodeFifoBlocks);
  } else {
    const uint64_t errors = uint64_t{d.magicErrors} + d.crcErrors + d.sequenceGaps;
    std::snprintf(text, sizeof text, "%7.1f s %11" PRIu32 " packets %9.1f MB  %5" PRIu64 " errors  FIFO %3d%%",
                  p.elapsed, d.packets, megabytes, errors, static_cast<int>(100 * p.fifoFill / kElectrodeFifoBlocks));
  }
  return text;
}

// On a terminal the line is rewritten in place; otherwise each is a line.
void showProgress(const Progress& p, bool verbose, bool terminal, bool last) {
  std::printf("%s%s%s", terminal ? "\r" : "", progressLine(p, verbose).c_str(), terminal && !last ? "  " : "\n");
  std::fflush(stdout);
}

// The stream's counters in full, once the recording is over.
void showStreamCounters(const Progress& p) {
  const QPDiagStats& d = p.stream;
  std::printf(
      "stream: %" PRIu32 " packets, %s, magic errors %" PRIu32 ", CRC errors %" PRIu32 ", sequence gaps %" PRIu32 "\n",
      d.packets, qptool::bytesText(static_cast<double>(d.bytes)).c_str(), d.magicErrors, d.crcErrors, d.sequenceGaps);
}

void showTallies(const Session& session, const std::vector<PortTally>& tallies) {
  for (size_t i = 0; i < tallies.size(); ++i) {
    const PortTally& t = tallies[i];
    std::printf("port %u: %" PRIu64 " electrode data blocks read", session.ports()[i], t.blocks);
    if (t.haveTimestamp)
      std::printf(", AP timestamps %" PRIu32 "-%" PRIu32 ", %" PRIu64 " jumps", t.firstTimestamp, t.lastTimestamp,
                  t.timestampJumps);
    std::printf(", FIFO peak %" PRIu64 "/%" PRIu64 "%s\n", t.peakFill, kElectrodeFifoBlocks,
                t.peakFill >= kElectrodeFifoBlocks ? " (overflowed)" : "");
  }
}

// The set-up stops where Ctrl-C came: nothing was recorded, nothing replaced.
bool stoppedEarly(const InterruptFlag& interrupt) {
  if (!interrupt.raised()) return false;
  qptool::fail("record", "interrupted before the recording started; nothing was recorded");
  return true;
}

// Whether the file system has room for the recording; says so when not.
bool roomFor(const qptool::RecordingFile& file, double estimate) {
  const uint64_t room = file.freeBytes();
  if (room == 0 || estimate <= static_cast<double>(room)) return true;
  qptool::fail("record", "not enough room in " + file.directory() + ": the recording needs about " +
                             qptool::bytesText(estimate) + ", " + qptool::bytesText(static_cast<double>(room)) +
                             " are free (--seconds or --ports make it smaller)");
  return false;
}

// The picture of the recording, "<FILE>.png"; false (said why) when not drawn.
bool drawPicture(const std::string& recording) {
  const std::string picture = recording + ".png";
  std::string problem;
  const int rc = qptool::drawRecording(recording, picture, &problem);
  if (rc == 0) std::printf("picture: %s\n", picture.c_str());
  else if (rc < 0) qptool::fail("record", "cannot draw the picture: " + problem);
  else qptool::fail("record", "drawing the picture failed (exit status " + std::to_string(rc) + ")");
  return rc == 0;
}

int record(Options options) {
  using qptool::kExitFailed;
  // A port given twice is opened once.
  std::sort(options.ports.begin(), options.ports.end());
  options.ports.erase(std::unique(options.ports.begin(), options.ports.end()), options.ports.end());
  // From here on Ctrl-C ends the set-up or the recording cleanly.
  const InterruptFlag interrupt;

  // The output first: no hardware is touched when it cannot take the recording.
  qptool::RecordingFile file(options.out, options.force);
  if (!file.ok()) {
    qptool::fail("record", file.error());
    return kExitFailed;
  }
  const size_t probes = options.ports.empty() ? kPorts : options.ports.size();
  const double estimate = static_cast<double>(probes) * kBytesPerProbeSecond * options.seconds;
  if (!roomFor(file, estimate)) return kExitFailed;

  const int slot = chooseSlot(options.slot);
  if (slot < 0) return kExitFailed;
  std::printf("recording slot %d into %s for %.1f s: about %s for %s%zu probe%s, %s free\n", slot, options.out.c_str(),
              options.seconds, qptool::bytesText(estimate).c_str(), options.ports.empty() ? "up to " : "", probes,
              probes == 1 ? "" : "s", qptool::bytesText(static_cast<double>(file.freeBytes())).c_str());
  std::fflush(stdout);

  Session session(static_cast<uint8_t>(slot));
  if (stoppedEarly(interrupt)) return kExitFailed;
  QPStatus st = session.openBaseStation();
  if (st != SUCCESS) {
    complain("openBS", st);
    return kExitFailed;
  }
  if (stoppedEarly(interrupt) || !openProbes(session, options.ports, options.verbose) || stoppedEarly(interrupt))
    return kExitFailed;
  // Every probe starts from init's configuration with the options applied.
  for (uint8_t port : session.ports()) {
    std::string error;
    if (!qptool::configureProbe(session.slot(), port, *options.setup, error)) {
      qptool::fail("record", "port " + std::to_string(port) + ": " + error);
      return kExitFailed;
    }
    if (stoppedEarly(interrupt)) return kExitFailed;
  }

  st = setFileStream(session.slot(), file.partial().c_str());
  if (st != SUCCESS) {
    complain("creating " + file.partial() + " for the recording", st);
    return kExitFailed;
  }
  st = enableFileStream(session.slot(), true);
  if (st != SUCCESS) {
    complain("enableFileStream", st);
    return kExitFailed;
  }
  dbg_stats_reset(session.slot());
  if (stoppedEarly(interrupt)) return kExitFailed;
  st = setSWTrigger(session.slot());
  if (st != SUCCESS) {
    complain("setSWTrigger", st);
    return kExitFailed;
  }

  const bool terminal = isatty(STDOUT_FILENO) != 0;
  std::vector<ElectrodeDataBlock> blocks(kDrainBlocks);
  std::vector<PortTally> tallies(session.ports().size());
  const auto start = Clock::now();
  const auto length = std::chrono::duration<double>(options.seconds);
  auto nextProgress = start;
  QPStatus failure = SUCCESS;
  for (;;) {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (interrupt.raised() || now - start >= length) break;
    if (now >= nextProgress) {
      // Once a second when the output is not a terminal.
      showProgress(readProgress(session, elapsed), options.verbose, terminal, false);
      nextProgress += terminal ? kProgressInterval : std::chrono::milliseconds(1000);
    }
    failure = drain(session, blocks, tallies);
    if (failure != SUCCESS) break;
    std::this_thread::sleep_for(kDrainPause);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const bool interrupted = interrupt.raised();

  // Stop copying and close the file before the base station goes, then take
  // what the probes still hold.
  enableFileStream(session.slot(), false);
  setFileStream(session.slot(), nullptr);
  if (failure == SUCCESS) failure = drain(session, blocks, tallies);
  const Progress last = readProgress(session, elapsed);
  showProgress(last, options.verbose, terminal, true);
  if (interrupted) std::printf("stopped by Ctrl-C\n");
  if (failure != SUCCESS) complain("readElectrodeData", failure);
  showStreamCounters(last);
  showTallies(session, tallies);
  std::vector<qptool::ProbeIdentity> identities;
  for (uint8_t port : session.ports()) identities.push_back(qptool::readProbeIdentity(session.slot(), port));
  const bool closed = session.close();

  // A recording without a byte replaces nothing.
  if (file.size() == 0) {
    qptool::fail("record", "nothing was recorded; " + options.out + " is left as it was");
    return kExitFailed;
  }
  if (!file.keep()) {
    qptool::fail("record", file.error());
    return kExitFailed;
  }
  qptool::InspectSummary summary;
  const QPStatus inspected = qptool::inspectRecording(options.out.c_str(), summary);
  if (inspected != SUCCESS) {
    complain("reading " + options.out, inspected);
    return kExitFailed;
  }
  qptool::printInspectSummary(stdout, options.out.c_str(), summary);
  if (summary.packets == 0) {
    qptool::fail("record", "the recording " + options.out + " holds no whole packet");
    return kExitFailed;
  }
  std::string problem;
  const bool described = qptool::writeRecordingSidecar(options.out, session.slot(), elapsed, identities, &problem);
  if (!described) qptool::fail("record", "cannot write the sidecar " + problem);
  const bool drawn = !options.plot || drawPicture(options.out);
  return failure == SUCCESS && closed && described && drawn ? qptool::kExitSuccess : kExitFailed;
}

}  // namespace

void addRecordCommand(CLI::App& app) {
  auto options = std::make_shared<Options>();
  CLI::App* command = qptool::addCommand(app, "record", "Record a base station's stream into a file and summarise it",
                                         [options] { return record(*options); });
  command->footer(
      "Checks the output before any hardware is touched (the directory, room for the estimated size, an existing "
      "file), opens the base station and its probes, records the slot's stream while a software trigger runs the "
      "acquisition, shows progress and summarises the file. Each probe is initialised and configured with the "
      "configuration options before the recording starts. Ctrl-C stops early; Ctrl-C during the set-up records "
      "nothing. The recording is written beside the output and takes its name when done: an existing file is "
      "replaced only with --force, and only by a recording that holds data.");
  command->add_option("--slot", options->slot, "Base station slot (default: the first one found)")
      ->check(CLI::Range(0, kSlots - 1));
  command->add_option("--ports", options->ports, "Headstage ports, e.g. 1,3 (default: every port whose probe answers)")
      ->delimiter(',')
      ->check(CLI::Range(1, kPorts));
  command->add_option("--seconds", options->seconds, "Length of the recording (default 10)")
      ->check(CLI::Validator(
          [](const std::string& text) {
            const double seconds = std::strtod(text.c_str(), nullptr);
            return seconds > 0 && seconds <= kMaxSeconds
                       ? std::string()
                       : "takes a number above 0 and at most 1000000 (about 11.6 days)";
          },
          "SECONDS in (0 - 1000000]"));
  command->add_option("--out", options->out, "Recording file (default recording.bin)")
      ->check([](const std::string& name) { return name.empty() ? std::string("takes a file name") : std::string(); });
  command->add_flag("--force", options->force, "Replace an existing file once the new recording is made");
  command->add_flag("--verbose", options->verbose, "Progress counters in full, and why each port did not answer");
  qptool::addSetupOptions(*command, options->setup);
  command->add_flag("--plot", options->plot, "Draw a picture of the recording into FILE.png (python3 -m quilmar plot)");
}
