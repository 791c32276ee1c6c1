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
// Stream bytes the file could not take and electrode data blocks overwritten
// before they were read are shown and make the command fail; a full disk
// stops the recording.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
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
#include "quilmarapi.h"
#include "rig_session.h"
#include "sidecar.h"

namespace {

using Clock = std::chrono::steady_clock;

using qptool::kPorts;
constexpr double kMaxSeconds = 1e6;
constexpr uint64_t kElectrodeFifoBlocks = 4096;
constexpr size_t kDrainBlocks = 256;  // electrode data blocks taken per read
constexpr auto kDrainPause = std::chrono::milliseconds(5);
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
using qptool::kBytesPerProbeSecond;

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

// What Ctrl-C during the set-up leaves: nothing recorded, nothing replaced.
constexpr const char* kInterruptedSetUp = "interrupted before the recording started; nothing was recorded";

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

using qptool::InterruptFlag;
using qptool::Session;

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
  QPRecordingStatus recording{};
  uint64_t fifoFill = 0;  // the fullest probe's electrode data FIFO
};

Progress readProgress(const Session& session, double elapsed) {
  Progress p;
  p.elapsed = elapsed;
  dbg_diagstats_read(session.slot(), &p.stream);
  qp_getRecordingStatus(session.slot(), &p.recording);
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
  const double lost = static_cast<double>(p.recording.bytesLost) / 1e6;
  if (verbose) {
    std::snprintf(text, sizeof text,
                  "%7.1f s  %10" PRIu32 " packets  %9.1f MB  magic errors %" PRIu32 "  CRC errors %" PRIu32
                  "  sequence gaps %" PRIu32 "  FIFO %" PRIu64 "/%" PRIu64 "  lost %.1f MB in %" PRIu32
                  " writes",
                  p.elapsed, d.packets, megabytes, d.magicErrors, d.crcErrors, d.sequenceGaps, p.fifoFill,
                  kElectrodeFifoBlocks, lost, p.recording.failures);
  } else {
    const uint64_t errors = uint64_t{d.magicErrors} + d.crcErrors + d.sequenceGaps;
    std::snprintf(text, sizeof text, "%7.1f s %10" PRIu32 " packets %8.1f MB %4" PRIu64 " errors FIFO %3d%% lost %.1f MB",
                  p.elapsed, d.packets, megabytes, errors, static_cast<int>(100 * p.fifoFill / kElectrodeFifoBlocks),
                  lost);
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

// The tally of each probe with what its FIFOs overwrote; the number of
// electrode data blocks lost (the band FIFOs are not read by this command,
// so their overwrites are shown but lose nothing it records).
uint64_t showTallies(const Session& session, const std::vector<PortTally>& tallies) {
  uint64_t lostBlocks = 0;
  for (size_t i = 0; i < tallies.size(); ++i) {
    const PortTally& t = tallies[i];
    const uint8_t port = session.ports()[i];
    std::printf("port %u: %" PRIu64 " electrode data blocks read", port, t.blocks);
    if (t.haveTimestamp)
      std::printf(", AP timestamps %" PRIu32 "-%" PRIu32 ", %" PRIu64 " jumps", t.firstTimestamp, t.lastTimestamp,
                  t.timestampJumps);
    std::printf(", FIFO peak %" PRIu64 "/%" PRIu64 "%s\n", t.peakFill, kElectrodeFifoBlocks,
                t.peakFill >= kElectrodeFifoBlocks ? " (overflowed)" : "");
    QPProbeDataLoss loss{};
    if (qp_getProbeDataLoss(session.slot(), port, &loss, 0) == SUCCESS) {
      std::printf("port %u: overwritten before read: %" PRIu64 " electrode data blocks; band FIFOs (not read here): AP %" PRIu64
                  ", LFP %" PRIu64 ", ADC %" PRIu64 " packets\n",
                  port, loss.electrodeBlocks, loss.apPackets, loss.lfpPackets, loss.adcPackets);
      lostBlocks += loss.electrodeBlocks;
    }
  }
  return lostBlocks;
}

// What the recording lost, told once it is over; false when it lost anything.
bool showRecordingLoss(const QPRecordingStatus& status, const std::string& out) {
  if (status.bytesLost == 0) return true;
  qptool::fail("record", qptool::bytesText(static_cast<double>(status.bytesLost)) + " of the stream could not be written to " +
                             out + " (" + std::to_string(status.failures) + " failed writes, last: " +
                             std::strerror(status.lastError) + "); the file lacks them");
  return false;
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
  else if (rc < 0) qptool::fail("record", "cannot draw the picture: " + problem + "; the recording is kept");
  else
    qptool::fail("record", "drawing the picture failed (exit status " + std::to_string(rc) +
                               "); no picture was left, the recording is kept");
  return rc == 0;
}

int record(Options options) {
  using qptool::kExitFailed;
  // A port given twice is opened once.
  std::sort(options.ports.begin(), options.ports.end());
  options.ports.erase(std::unique(options.ports.begin(), options.ports.end()), options.ports.end());
  // From here on Ctrl-C ends the set-up or the recording cleanly.
  const qptool::InterruptFlag interrupt;

  // The output first: no hardware is touched when it cannot take the recording.
  qptool::RecordingFile file(options.out, options.force);
  if (!file.ok()) {
    qptool::fail("record", file.error());
    return kExitFailed;
  }
  const size_t probes = options.ports.empty() ? kPorts : options.ports.size();
  const double estimate = static_cast<double>(probes) * kBytesPerProbeSecond * options.seconds;
  if (!roomFor(file, estimate)) return kExitFailed;

  const int slot = qptool::chooseSlot("record", options.slot);
  if (slot < 0) return kExitFailed;
  std::printf("recording slot %d into %s for %.1f s: about %s for %s%zu probe%s, %s free\n", slot, options.out.c_str(),
              options.seconds, qptool::bytesText(estimate).c_str(), options.ports.empty() ? "up to " : "", probes,
              probes == 1 ? "" : "s", qptool::bytesText(static_cast<double>(file.freeBytes())).c_str());
  std::fflush(stdout);

  // The set-up stops where Ctrl-C came: nothing was recorded, nothing replaced.
  Session session("record", static_cast<uint8_t>(slot));
  if (!qptool::openAndConfigure(session, options.ports, *options.setup, options.verbose, interrupt,
                                kInterruptedSetUp))
    return kExitFailed;

  QPStatus st = setFileStream(session.slot(), file.partial().c_str());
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
  if (interrupt.raised()) {
    qptool::fail("record", kInterruptedSetUp);
    return kExitFailed;
  }
  st = setSWTrigger(session.slot());
  if (st != SUCCESS) {
    complain("setSWTrigger", st);
    return kExitFailed;
  }

  // A file that may grow no further fails its writes (EFBIG) instead of
  // ending the command.
  std::signal(SIGXFSZ, SIG_IGN);
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  std::vector<ElectrodeDataBlock> blocks(kDrainBlocks);
  std::vector<PortTally> tallies(session.ports().size());
  const auto start = Clock::now();
  const auto length = std::chrono::duration<double>(options.seconds);
  auto nextProgress = start;
  QPStatus failure = SUCCESS;
  bool diskFull = false;
  for (;;) {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (interrupt.raised() || now - start >= length) break;
    QPRecordingStatus recording{};
    if (qp_getRecordingStatus(session.slot(), &recording) == SUCCESS && qptool::recordingOutOfRoom(recording)) {
      diskFull = true;
      break;
    }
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
  if (diskFull)
    qptool::fail("record", "no room left for the recording in " + file.directory() + " (" +
                               std::strerror(last.recording.lastError) + "): recording stopped after " +
                               qptool::bytesText(static_cast<double>(last.recording.bytesWritten)));
  if (failure != SUCCESS) complain("readElectrodeData", failure);
  showStreamCounters(last);
  const bool complete = showRecordingLoss(last.recording, options.out);
  const uint64_t lostBlocks = showTallies(session, tallies);
  if (lostBlocks > 0)
    qptool::fail("record", std::to_string(lostBlocks) + " electrode data blocks were overwritten before they were read");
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
  const bool lostNothing = complete && lostBlocks == 0 && !diskFull;
  return failure == SUCCESS && closed && described && drawn && lostNothing ? qptool::kExitSuccess : kExitFailed;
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
  qptool::addRigOptions(*command, options->slot, options->ports);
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
