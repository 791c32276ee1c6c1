// quilmar record [--slot N] [--ports LIST] [--seconds S] [--out FILE] [--plot]
//
// Opens a base station and the probes on it, records the slot's stream into
// a file while a software trigger runs the acquisition, drains the probes'
// electrode data so that their FIFOs never overflow, shows a progress line,
// and after S seconds (or Ctrl-C) closes everything and summarises the file.
// A sidecar "<FILE>.json" keeps the slot and the probes' identity; --plot
// draws a picture of the recording next to it ("<FILE>.png").
#include "cmd_record.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd_summary.h"
#include "plot.h"
#include "sidecar.h"
#include "quilmarapi.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlots = 10;
constexpr int kPorts = 4;
constexpr uint64_t kElectrodeFifoBlocks = 4096;
constexpr size_t kDrainBlocks = 256;  // electrode data blocks taken per read
constexpr auto kDrainPause = std::chrono::milliseconds(5);
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

volatile std::sig_atomic_t gInterrupted = 0;
extern "C" void onInterrupt(int) { gInterrupted = 1; }

struct Options {
  int slot = -1;       // -1: the first base station found
  uint32_t ports = 0;  // bit p-1: port p; 0: every port whose probe answers
  double seconds = 10.0;
  std::string out = "recording.bin";
  bool plot = false;
};

int usage(const char* complaint) {
  if (complaint != nullptr) std::fprintf(stderr, "quilmar record: %s\n", complaint);
  std::fprintf(stderr,
               "usage: quilmar record [--slot N] [--ports LIST] [--seconds S] [--out FILE] [--plot]\n"
               "  --slot N      base station slot 0-9 (default: the first one found)\n"
               "  --ports LIST  headstage ports, e.g. 1,3 (default: every port whose probe answers)\n"
               "  --seconds S   length of the recording (default 10; Ctrl-C stops earlier)\n"
               "  --out FILE    recording file (default recording.bin)\n"
               "  --plot        draw a picture of the recording into FILE.png\n");
  return 2;
}

bool parsePorts(std::string_view text, uint32_t& mask) {
  mask = 0;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (item.size() != 1 || item[0] < '1' || item[0] > '4') return false;
    mask |= 1u << (item[0] - '1');
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return false;  // a trailing comma
  }
  return mask != 0;
}

// Both "--name value" and "--name=value". Returns 0 when parsed, else the
// exit code of the usage message.
int parseOptions(int argc, char** argv, Options& options) {
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return usage(nullptr);
    if (arg == "--plot") {
      options.plot = true;
      continue;
    }
    std::string_view name = arg;
    std::string_view value;
    bool haveValue = false;
    if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      haveValue = true;
    }
    if (name != "--slot" && name != "--ports" && name != "--seconds" && name != "--out")
      return usage(("unknown option " + std::string(arg)).c_str());
    if (!haveValue) {
      if (i + 1 >= argc) return usage(("missing value of " + std::string(name)).c_str());
      value = argv[++i];
    }
    const std::string text(value);
    if (name == "--slot") {
      char* end = nullptr;
      const long slot = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || slot < 0 || slot >= kSlots) return usage("--slot takes 0-9");
      options.slot = static_cast<int>(slot);
    } else if (name == "--ports") {
      if (!parsePorts(value, options.ports)) return usage("--ports takes a list of ports 1-4, e.g. 1,3");
    } else if (name == "--seconds") {
      char* end = nullptr;
      const double seconds = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e6)
        return usage("--seconds takes a positive number");
      options.seconds = seconds;
    } else {
      if (text.empty()) return usage("--out takes a file name");
      options.out = text;
    }
  }
  return 0;
}

std::string lastError() {
  char text[1024] = {};
  getLastErrorMessage(text, sizeof text);
  return text;
}

// "openBS failed: NO_SLOT (31): <last detail message>"
void complain(const char* what, QPStatus status) {
  const std::string detail = lastError();
  std::fprintf(stderr, "quilmar record: %s failed: %s (%d)%s%s\n", what, qp_GetErrorMessage(status), status,
               detail.empty() ? "" : ": ", detail.c_str());
}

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
        complain(("closing the probe on port " + std::to_string(port)).c_str(), st);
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

// SIGINT sets a flag for the time of the command; the previous handler comes
// back afterwards.
class InterruptFlag {
 public:
  InterruptFlag() {
    gInterrupted = 0;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_);
  }
  ~InterruptFlag() { sigaction(SIGINT, &previous_, nullptr); }
  InterruptFlag(const InterruptFlag&) = delete;
  InterruptFlag& operator=(const InterruptFlag&) = delete;
  bool raised() const { return gInterrupted != 0; }

 private:
  struct sigaction previous_ {};
};

int firstBaseStation() {
  uint32_t mask = 0;
  if (scanPXI(&mask) != SUCCESS) return -1;
  for (int slot = 0; slot < kSlots; ++slot)
    if ((mask & (1u << slot)) != 0) return slot;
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

// Opens the probes asked for, or every one that answers. False when none is open.
bool openProbes(Session& session, uint32_t wanted) {
  const uint8_t slot = session.slot();
  const bool automatic = wanted == 0;
  const int32_t level = dbg_getlevel();
  // Probing every port: a port without a headstage is expected, so its
  // detail messages are not shown; the line below says what happened.
  if (automatic) dbg_setlevel(std::max<int32_t>(level, 5));
  for (uint8_t port = 1; port <= kPorts; ++port) {
    if (!automatic && (wanted & (1u << (port - 1))) == 0) continue;
    const QPStatus st = openProbe(slot, port);
    if (st == SUCCESS) {
      session.addProbe(port);
      continue;
    }
    if (automatic) {
      std::printf("port %u: no probe (%s: %s)\n", port, qp_GetErrorMessage(st), lastError().c_str());
    } else {
      dbg_setlevel(level);
      complain(("openProbe on port " + std::to_string(port)).c_str(), st);
      return false;
    }
  }
  dbg_setlevel(level);
  for (uint8_t port : session.ports()) showProbe(slot, port);
  if (session.ports().empty()) {
    std::fprintf(stderr, "quilmar record: no probe answers on slot %u\n", slot);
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

void showProgress(const Session& session, double elapsed, bool terminal, bool last) {
  QPDiagStats diag{};
  dbg_diagstats_read(session.slot(), &diag);
  uint64_t fill = 0;
  for (uint8_t port : session.ports()) {
    uint64_t f = 0;
    if (getElectrodeDataFifoState(session.slot(), port, &f, nullptr) == SUCCESS) fill = std::max(fill, f);
  }
  std::printf("%s%7.1f s  %10" PRIu32 " packets  %9.1f MB  magic errors %" PRIu32 "  CRC errors %" PRIu32
              "  sequence gaps %" PRIu32 "  FIFO %" PRIu64 "/%" PRIu64 "%s",
              terminal ? "\r" : "", elapsed, diag.packets, static_cast<double>(diag.bytes) / 1e6, diag.magicErrors,
              diag.crcErrors, diag.sequenceGaps, fill, kElectrodeFifoBlocks, terminal && !last ? "  " : "\n");
  std::fflush(stdout);
}

}  // namespace

int cmdRecord(int argc, char** argv) {
  Options options;
  if (const int rc = parseOptions(argc, argv, options); rc != 0) return rc;

  int slot = options.slot;
  if (slot < 0) {
    slot = firstBaseStation();
    if (slot < 0) {
      std::fprintf(stderr, "quilmar record: no base station found\n");
      return 1;
    }
  }
  // From here on Ctrl-C ends the recording (or the set-up) cleanly.
  const InterruptFlag interrupt;
  Session session(static_cast<uint8_t>(slot));
  std::printf("recording slot %d into %s for %.1f s\n", slot, options.out.c_str(), options.seconds);
  QPStatus st = session.openBaseStation();
  if (st != SUCCESS) {
    complain("openBS", st);
    return 1;
  }
  if (!openProbes(session, options.ports)) return 1;

  st = setFileStream(session.slot(), options.out.c_str());
  if (st != SUCCESS) {
    complain(("setFileStream(" + options.out + ")").c_str(), st);
    return 1;
  }
  st = enableFileStream(session.slot(), true);
  if (st != SUCCESS) {
    complain("enableFileStream", st);
    return 1;
  }
  dbg_stats_reset(session.slot());
  st = setSWTrigger(session.slot());
  if (st != SUCCESS) {
    complain("setSWTrigger", st);
    return 1;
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
      showProgress(session, elapsed, terminal, false);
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
  showProgress(session, elapsed, terminal, true);
  if (interrupted) std::printf("stopped by Ctrl-C\n");
  if (failure != SUCCESS) complain("readElectrodeData", failure);

  for (size_t i = 0; i < tallies.size(); ++i) {
    const PortTally& t = tallies[i];
    std::printf("port %u: %" PRIu64 " electrode data blocks read", session.ports()[i], t.blocks);
    if (t.haveTimestamp)
      std::printf(", AP timestamps %" PRIu32 "-%" PRIu32 ", %" PRIu64 " jumps", t.firstTimestamp, t.lastTimestamp,
                  t.timestampJumps);
    std::printf(", FIFO peak %" PRIu64 "/%" PRIu64 "%s\n", t.peakFill, kElectrodeFifoBlocks,
                t.peakFill >= kElectrodeFifoBlocks ? " (overflowed)" : "");
  }
  std::vector<qptool::ProbeIdentity> identities;
  for (uint8_t port : session.ports()) identities.push_back(qptool::readProbeIdentity(session.slot(), port));
  const bool closed = session.close();
  std::string problem;
  const bool described = qptool::writeRecordingSidecar(options.out, session.slot(), elapsed, identities, &problem);
  if (!described) std::fprintf(stderr, "quilmar record: cannot write the sidecar %s\n", problem.c_str());

  qptool::InspectSummary summary;
  const QPStatus inspected = qptool::inspectRecording(options.out.c_str(), summary);
  if (inspected != SUCCESS) {
    complain(("reading " + options.out).c_str(), inspected);
    return 1;
  }
  qptool::printInspectSummary(stdout, options.out.c_str(), summary);
  bool drawn = true;
  if (options.plot) {
    const std::string picture = options.out + ".png";
    const int rc = qptool::drawRecording(options.out, picture, &problem);
    drawn = rc == 0;
    if (drawn) std::printf("picture: %s\n", picture.c_str());
    else if (rc < 0) std::fprintf(stderr, "quilmar record: cannot draw the picture: %s\n", problem.c_str());
    else std::fprintf(stderr, "quilmar record: drawing the picture failed (exit status %d)\n", rc);
  }
  return failure == SUCCESS && closed && described && drawn ? 0 : 1;
}
