// quilmar record [--slot N | --slots LIST|all] [--ports [SLOT:]LIST ...] [--seconds S] [--out FILE] [--force]
//                [--sync-period MS] [--verbose] [--plot] [configuration]
//
// Checks the outputs, opens the base stations and the probes on them,
// configures each probe (probe_setup.h), records each slot's stream into a
// file of its own while a software trigger runs the acquisition, drains the
// probes' electrode data so that their FIFOs never overflow, shows a
// progress line, and after S seconds (or Ctrl-C) closes everything, gives
// the new files their names and summarises them. The recording itself (the
// checks, the files, the loss, the stop reason, the sidecar) is the
// recording session's (recording_session.h), shared with the live view.
// Several slots are recorded on one trigger and one sync signal: the first
// is the sync master, its software trigger goes out on a backplane line that
// every slot's trigger input takes. --plot draws a picture of each file
// ("<FILE>.png").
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
#include "recording_session.h"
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

struct RecordOptions {
  qptool::RigOptions rig;
  double seconds = 10.0;
  int syncPeriodMs = 1000;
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

// What the progress line shows: the stream counters of all slots together.
struct RecordProgress {
  double elapsed = 0;
  QPDiagStats stream{};
  QPRecordingStatus recording{};
  uint64_t fifoFill = 0;  // the fullest probe's electrode data FIFO
};

RecordProgress readProgress(const std::vector<std::unique_ptr<Session>>& sessions,
                            qptool::RecordingSession& recording, double elapsed) {
  RecordProgress p;
  p.elapsed = elapsed;
  for (const auto& session : sessions) {
    QPDiagStats d{};
    if (dbg_diagstats_read(session->slot(), &d) == SUCCESS) {
      p.stream.packets += d.packets;
      p.stream.bytes += d.bytes;
      p.stream.magicErrors += d.magicErrors;
      p.stream.crcErrors += d.crcErrors;
      p.stream.sequenceGaps += d.sequenceGaps;
    }
    for (uint8_t port : session->ports()) {
      uint64_t fill = 0;
      if (getElectrodeDataFifoState(session->slot(), port, &fill, nullptr) == SUCCESS)
        p.fifoFill = std::max(p.fifoFill, fill);
    }
  }
  recording.healthy();
  p.recording = recording.status();
  return p;
}

// One line of at most 79 characters; with --verbose the counters by name.
std::string progressLine(const RecordProgress& p, bool verbose) {
  char text[256];
  const QPDiagStats& d = p.stream;
  const double megabytes = static_cast<double>(d.bytes) / 1e6;
  const double lost = static_cast<double>(p.recording.bytesLost) / 1e6;
  if (verbose) {
    std::snprintf(text, sizeof text,
                  "%7.1f s  %10" PRIu64 " packets  %9.1f MB  magic errors %" PRIu32 "  CRC errors %" PRIu32
                  "  sequence gaps %" PRIu32 "  FIFO %" PRIu64 "/%" PRIu64 "  lost %.1f MB in %" PRIu32
                  " writes",
                  p.elapsed, uint64_t{d.packets}, megabytes, d.magicErrors, d.crcErrors, d.sequenceGaps, p.fifoFill,
                  kElectrodeFifoBlocks, lost, p.recording.failures);
  } else {
    const uint64_t errors = uint64_t{d.magicErrors} + d.crcErrors + d.sequenceGaps;
    std::snprintf(text, sizeof text, "%7.1f s %10" PRIu64 " packets %8.1f MB %4" PRIu64 " errors FIFO %3d%% lost %.1f MB",
                  p.elapsed, uint64_t{d.packets}, megabytes, errors,
                  static_cast<int>(100 * p.fifoFill / kElectrodeFifoBlocks), lost);
  }
  return text;
}

// On a terminal the line is rewritten in place; otherwise each is a line.
void showProgress(const RecordProgress& p, bool verbose, bool terminal, bool last) {
  std::printf("%s%s%s", terminal ? "\r" : "", progressLine(p, verbose).c_str(), terminal && !last ? "  " : "\n");
  std::fflush(stdout);
}

// The stream's counters in full, once the recording is over.
void showStreamCounters(const RecordProgress& p) {
  const QPDiagStats& d = p.stream;
  std::printf(
      "stream: %" PRIu32 " packets, %s, magic errors %" PRIu32 ", CRC errors %" PRIu32 ", sequence gaps %" PRIu32 "\n",
      d.packets, qptool::bytesText(static_cast<double>(d.bytes)).c_str(), d.magicErrors, d.crcErrors, d.sequenceGaps);
}

// The tally of each probe with what its FIFOs overwrote (the band FIFOs are
// not read by this command, so their overwrites are shown but lose nothing
// it records).
void showTallies(const Session& session, const std::vector<PortTally>& tallies, bool several) {
  const std::string slot = several ? "slot " + std::to_string(session.slot()) + " " : std::string();
  for (size_t i = 0; i < tallies.size(); ++i) {
    const PortTally& t = tallies[i];
    const uint8_t port = session.ports()[i];
    std::printf("%sport %u: %" PRIu64 " electrode data blocks read", slot.c_str(), port, t.blocks);
    if (t.haveTimestamp)
      std::printf(", AP timestamps %" PRIu32 "-%" PRIu32 ", %" PRIu64 " jumps", t.firstTimestamp, t.lastTimestamp,
                  t.timestampJumps);
    std::printf(", FIFO peak %" PRIu64 "/%" PRIu64 "%s\n", t.peakFill, kElectrodeFifoBlocks,
                t.peakFill >= kElectrodeFifoBlocks ? " (overflowed)" : "");
    QPProbeDataLoss loss{};
    if (qp_getProbeDataLoss(session.slot(), port, &loss, 0) == SUCCESS)
      std::printf("%sport %u: overwritten before read: %" PRIu64 " electrode data blocks; band FIFOs (not read here): AP %" PRIu64
                  ", LFP %" PRIu64 ", ADC %" PRIu64 " packets\n",
                  slot.c_str(), port, loss.electrodeBlocks, loss.apPackets, loss.lfpPackets, loss.adcPackets);
  }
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

std::string slotsText(const std::vector<qptool::SlotChoice>& slots) {
  std::string text = slots.size() == 1 ? "slot " : "slots ";
  for (size_t i = 0; i < slots.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(slots[i].slot);
  return text;
}

int record(const RecordOptions& options) {
  using qptool::kExitFailed;
  // From here on Ctrl-C ends the set-up or the recording cleanly.
  const qptool::InterruptFlag interrupt;

  const std::optional<std::vector<qptool::SlotChoice>> chosen = qptool::chooseSlots("record", options.rig);
  if (!chosen) return kExitFailed;
  std::vector<uint8_t> slotNumbers;
  size_t probes = 0;
  bool upTo = false;
  for (const qptool::SlotChoice& c : *chosen) {
    slotNumbers.push_back(c.slot);
    probes += c.ports.empty() ? kPorts : c.ports.size();
    upTo = upTo || c.ports.empty();
  }
  const bool several = chosen->size() > 1;

  // A file that may grow no further fails its writes (EFBIG) instead of
  // ending the command.
  std::signal(SIGXFSZ, SIG_IGN);
  // The outputs first: no hardware is touched when they cannot take the recording.
  qptool::RecordingSession recording("record", options.out, slotNumbers, options.force);
  if (!recording.ok()) {
    qptool::fail("record", recording.error());
    return kExitFailed;
  }
  const double estimate = qptool::RecordingSession::estimate(probes, options.seconds);
  if (std::string error; !recording.roomFor(estimate, "--seconds or --ports", error)) {
    qptool::fail("record", error);
    return kExitFailed;
  }
  std::printf("recording %s into %s for %.1f s: about %s for %s%zu probe%s, %s free\n", slotsText(*chosen).c_str(),
              several ? (options.out + " (a file per slot)").c_str() : options.out.c_str(), options.seconds,
              qptool::bytesText(estimate).c_str(), upTo ? "up to " : "", probes, probes == 1 ? "" : "s",
              qptool::bytesText(static_cast<double>(recording.freeBytes())).c_str());
  std::fflush(stdout);

  // The set-up stops where Ctrl-C came: nothing was recorded, nothing replaced.
  std::vector<std::unique_ptr<Session>> sessions;
  for (const qptool::SlotChoice& c : *chosen) {
    if (several) std::printf("slot %u:\n", c.slot);
    sessions.push_back(std::make_unique<Session>("record", c.slot));
    if (!qptool::openAndConfigure(*sessions.back(), c.ports, *options.setup, options.verbose, interrupt,
                                  kInterruptedSetUp))
      return kExitFailed;
  }
  qptool::SyncSetup sync;
  sync.periodMs = options.syncPeriodMs;
  if (std::string error; !qptool::setUpSharedStart(slotNumbers, sync, error)) {
    qptool::fail("record", error);
    return kExitFailed;
  }
  std::vector<std::vector<uint8_t>> open;
  for (const auto& session : sessions) open.push_back(session->ports());
  if (std::string error; !recording.start(open, options.setup.get(), error)) {
    qptool::fail("record", error);
    return kExitFailed;
  }
  if (interrupt.raised()) {
    recording.finish(qptool::StopReason::Interrupted, 0);
    qptool::fail("record", kInterruptedSetUp);
    return kExitFailed;
  }
  std::vector<std::string> startProblems;
  const std::vector<bool> shared = qptool::fireSharedTrigger(slotNumbers, sync, startProblems);
  recording.describeStart(sync, shared);
  const bool startedTogether = std::all_of(shared.begin(), shared.end(), [](bool b) { return b; });
  for (const std::string& problem : startProblems) qptool::fail("record", problem);
  if (several && startedTogether)
    std::printf("%s started on the shared trigger (line %d from slot %u); sync master slot %u\n",
                slotsText(*chosen).c_str(), sync.triggerLine, chosen->front().slot, chosen->front().slot);

  const bool terminal = isatty(STDOUT_FILENO) != 0;
  std::vector<ElectrodeDataBlock> blocks(kDrainBlocks);
  std::vector<std::vector<PortTally>> tallies;
  for (const auto& session : sessions) tallies.emplace_back(session->ports().size());
  const auto start = Clock::now();
  const auto length = std::chrono::duration<double>(options.seconds);
  auto nextProgress = start;
  QPStatus failure = SUCCESS;
  qptool::StopReason reason = qptool::StopReason::Duration;
  const auto drainAll = [&] {
    for (size_t i = 0; i < sessions.size() && failure == SUCCESS; ++i) failure = drain(*sessions[i], blocks, tallies[i]);
  };
  for (;;) {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (interrupt.raised()) {
      reason = qptool::StopReason::Interrupted;
      break;
    }
    if (now - start >= length) break;
    if (!recording.healthy()) {
      reason = qptool::StopReason::NoRoom;
      break;
    }
    if (now >= nextProgress) {
      // Once a second when the output is not a terminal.
      showProgress(readProgress(sessions, recording, elapsed), options.verbose, terminal, false);
      nextProgress += terminal ? kProgressInterval : std::chrono::milliseconds(1000);
    }
    drainAll();
    if (failure != SUCCESS) {
      reason = qptool::StopReason::ReadFailed;
      break;
    }
    std::this_thread::sleep_for(kDrainPause);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  // Take what the probes still hold, then end the recording: the files are
  // closed before the base stations go.
  if (failure == SUCCESS) drainAll();
  const RecordProgress last = readProgress(sessions, recording, elapsed);
  showProgress(last, options.verbose, terminal, true);
  if (reason == qptool::StopReason::Interrupted) std::printf("stopped by Ctrl-C\n");
  if (failure != SUCCESS) complain("readElectrodeData", failure);
  // What the probes lost is read as the copying stops, before the files are
  // read back (meanwhile nothing drains the probes).
  recording.stopCopying();
  showStreamCounters(last);
  for (size_t i = 0; i < sessions.size(); ++i) showTallies(*sessions[i], tallies[i], several);
  const qptool::RecordingSession::Outcome outcome = recording.finish(reason, elapsed);
  for (const std::string& note : outcome.notes) std::printf("%s\n", note.c_str());
  for (const std::string& problem : outcome.problems) qptool::fail("record", problem);
  bool closed = true;
  for (auto& session : sessions) closed = session->close() && closed;
  if (!outcome.kept) return kExitFailed;

  bool summarised = true, drawn = true;
  for (const qptool::RecordingSession::Slot& s : recording.slots()) {
    qptool::InspectSummary summary;
    const QPStatus inspected = qptool::inspectRecording(s.out.c_str(), summary);
    if (inspected != SUCCESS) {
      complain("reading " + s.out, inspected);
      summarised = false;
      continue;
    }
    qptool::printInspectSummary(stdout, s.out.c_str(), summary);
    if (summary.packets == 0) {
      qptool::fail("record", "the recording " + s.out + " holds no whole packet");
      summarised = false;
    }
    if (options.plot) drawn = drawPicture(s.out) && drawn;
  }
  std::printf("sidecar: %s\n", qptool::sidecarPath(recording.out()).c_str());
  return failure == SUCCESS && closed && summarised && drawn && outcome.whole && startedTogether ? qptool::kExitSuccess
                                                                                                 : kExitFailed;
}

}  // namespace

void addRecordCommand(CLI::App& app) {
  auto options = std::make_shared<RecordOptions>();
  CLI::App* command = qptool::addCommand(app, "record", "Record a base station's stream into a file and summarise it",
                                         [options] { return record(*options); });
  command->footer(
      "Checks the outputs before any hardware is touched (the directory, room for the estimated size of all "
      "probes, an existing file), opens the base stations and their probes, records each slot's stream while a "
      "software trigger runs the acquisition, shows progress and summarises the files. Each probe is initialised "
      "and configured with the configuration options before the recording starts. Ctrl-C stops early; Ctrl-C "
      "during the set-up records nothing. Each recording is written beside its output and takes its name when "
      "done: an existing file is replaced only with --force, and only by a recording that holds data. Several "
      "slots (--slots) go into FILE's stem with .slot<N> added, one file each, on one trigger and one sync "
      "signal (the first slot is the sync master); the sidecar FILE.json lists them. A slot another program "
      "uses is refused.");
  qptool::addRigOptions(*command, options->rig, /*severalSlots=*/true);
  command->add_option("--sync-period", options->syncPeriodMs,
                      "Period of the shared sync signal in ms when several slots are recorded (default 1000)")
      ->check(CLI::Range(2, 131070));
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
