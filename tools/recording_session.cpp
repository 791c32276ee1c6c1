/*
 * Records the streams of one or more slots into files, each with a JSON sidecar, and judges at the
 * end whether the result is whole. Two free functions prepare and fire a trigger shared by several
 * slots; their result reaches the session through describeStart(). start() takes loss baselines,
 * writes the sidecars and then turns on the file streams, and healthy() refreshes the counters
 * while data flows. finish() stops the copying, renames the files, reads each one back for its
 * timestamps and sync edges, compares the slots and writes the sidecars again. The flags started_,
 * stopped_ and finished_ keep these steps in order, and finished_ also decides which fields a
 * sidecar fills in.
 */
#include "recording_session.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "command.h"
#include "packet_header.h"
#include "quilmarapi_version.h"

namespace qptool {
namespace {

using nlohmann::ordered_json;

constexpr uint16_t kChannels = 384;
constexpr size_t kSidecarEdges = 16;  // sync edges of each slot listed in the sidecar
// For a slot to stream after the trigger: the probes' FIFOs (1.6 s) are not
// drained meanwhile.
constexpr auto kStartBound = std::chrono::milliseconds(500);

// A write that failed for want of room: the disk is full (or the file may
// grow no further).
bool noRoom(const QPRecordingStatus& status) {
  // lastError is looked at only once a failure has been counted. Other write errors do not count
  // as a lack of room, so they do not end the recording; they show up as lost bytes in finish().
  return status.failures > 0 && (status.lastError == ENOSPC || status.lastError == EDQUOT || status.lastError == EFBIG);
}

std::string timeText(const std::tm& tm, const char* format) {
  // The expanded text must fit in 63 characters plus the terminator: strftime leaves the buffer
  // undefined when it does not. The longest format used here, date, time and offset, takes 24.
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

std::string hostName() {
  // The zeroed buffer and the size one short of it keep a terminator in place even when the system
  // cuts a long name without adding one.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string versionText(unsigned major, unsigned minor) { return std::to_string(major) + "." + std::to_string(minor); }

std::string lineName(int line) {
  if (line == 0) return "software trigger";
  if (line == 10) return "local sync generator";
  if (line == 9) return "shared sync line 9";
  return "line " + std::to_string(line);
}

}  // namespace

bool setUpSharedStart(const std::vector<uint8_t>& slots, SyncSetup& sync, std::string& error) {
  // One slot needs no routing, so nothing is written to the hardware on this path.
  sync.shared = slots.size() > 1;
  if (!sync.shared) {
    // A setting that cannot be read keeps the value `sync` came in with; the function still
    // returns true.
    uint32_t value = 0;
    if (getParameter(QP_PARAM_SYNCMASTER, &value) == SUCCESS) sync.master = static_cast<uint8_t>(value);
    if (getParameter(QP_PARAM_SYNCSOURCE, &value) == SUCCESS) sync.sourceLine = static_cast<int32_t>(value);
    if (getParameter(QP_PARAM_SYNCPERIOD_MS, &value) == SUCCESS) sync.periodMs = static_cast<int>(value);
    sync.triggerLine = 0;
    return true;
  }
  sync.master = slots.front();
  // Runs as a chain: the first step that fails fills `error` with its name, the status text, the
  // code and, if there is one, the library's own detail, and the || conditions below skip
  // everything after it. Steps already done are not undone.
  const auto step = [&](QPStatus st, const std::string& what) {
    if (st == SUCCESS) return true;
    error = what + " failed: " + qp_GetErrorMessage(st) + " (" + std::to_string(st) + ")";
    const std::string detail = lastError();
    if (!detail.empty()) error += ": " + detail;
    return false;
  };
  // The master first, then its source (which configures the shared line on
  // the master even when the master was that slot already), then the period
  // (which restarts every slot's generator together).
  if (!step(setParameter(QP_PARAM_SYNCMASTER, sync.master), "setParameter(SYNCMASTER)") ||
      !step(setParameter(QP_PARAM_SYNCSOURCE, static_cast<uint32_t>(sync.sourceLine)), "setParameter(SYNCSOURCE)") ||
      !step(setParameter(QP_PARAM_SYNCPERIOD_MS, static_cast<uint32_t>(sync.periodMs)), "setParameter(SYNCPERIOD_MS)"))
    return false;
  const auto line = static_cast<uint32_t>(sync.triggerLine);
  if (!step(setTriggerOutput(sync.master, line, 0), "setTriggerOutput on slot " + std::to_string(sync.master)))
    return false;
  // Each slot gets its trigger input before it is armed, and the caller fires only after this
  // function has returned true, so that no slot is still waiting for its set-up when the trigger
  // comes.
  for (uint8_t slot : slots)
    if (!step(setTriggerInput(slot, line), "setTriggerInput on slot " + std::to_string(slot)) ||
        !step(arm(slot), "arm on slot " + std::to_string(slot)))
      return false;
  return true;
}

std::vector<bool> fireSharedTrigger(const std::vector<uint8_t>& slots, const SyncSetup& sync,
                                    std::vector<std::string>& messages) {
  // Starts as all false, so a trigger that fails outright reports that no slot started on it.
  std::vector<bool> shared(slots.size(), false);
  // `slots` must not be empty: without a shared start the first slot is the one triggered.
  const uint8_t first = sync.shared ? sync.master : slots.front();
  // The counters are reset before the trigger, since streaming() takes any packet count above zero
  // as proof that the slot runs. Packets counted earlier would otherwise pass for a start.
  for (uint8_t slot : slots) dbg_stats_reset(slot);
  if (const QPStatus st = setSWTrigger(first); st != SUCCESS) {
    messages.push_back(std::string("setSWTrigger on slot ") + std::to_string(first) + " failed: " + qp_GetErrorMessage(st));
    return shared;
  }
  // A statistics read that fails counts as not streaming yet, and the loop simply asks again.
  const auto streaming = [](uint8_t slot) {
    QPDiagStats d{};
    return dbg_diagstats_read(slot, &d) == SUCCESS && d.packets > 0;
  };
  // The steady clock keeps the bound at 500 ms even if the wall clock is set meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  // Polls every 5 ms and leaves as soon as all slots stream, because the probes' FIFOs fill while
  // this waits.
  for (bool all = false; !all && std::chrono::steady_clock::now() < deadline;) {
    all = std::all_of(slots.begin(), slots.end(), streaming);
    if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    // Each slot is asked once more, so one that began between the last poll and here still counts.
    // A single slot is reported as started without being asked: it has no other slot to line up
    // with.
    shared[i] = !sync.shared || streaming(slots[i]);
    if (shared[i]) continue;
    messages.push_back("slot " + std::to_string(slots[i]) + " did not start on the shared trigger (" +
                       lineName(sync.triggerLine) + " from slot " + std::to_string(sync.master) +
                       "); started by its own software trigger, its timestamps do not line up with the other slots'");
    // The slot records from here on, but its entry stays false. Passed on through describeStart(),
    // that makes checkAgreement() report a disagreement however well the edges match.
    setSWTrigger(slots[i]);
  }
  return shared;
}

// These texts are written into the sidecars and into the JSON of the outcome, so changing one
// changes what readers of those files find.
const char* stopReasonName(StopReason reason) {
  switch (reason) {
    case StopReason::Duration: return "duration";
    case StopReason::Interrupted: return "interrupted";
    case StopReason::NoRoom: return "no room";
    case StopReason::Requested: return "stopped from the page";
    case StopReason::ReadFailed: return "electrode data read failed";
    case StopReason::ServerStopped: return "the live view stopped";
  }
  return "unknown";
}

StreamFacts readStreamFacts(const std::string& file, uint8_t port) {
  StreamFacts facts;
  QPStreamNavigator* nav = nullptr;
  // A file that cannot be opened gives facts with `read` false and no first timestamp, which
  // checkAgreement() reports as a file without AP packets.
  if (streamOpenFile(file.c_str(), static_cast<int8_t>(port), 0, &nav) != SUCCESS) return facts;
  facts.read = true;
  // Sources are numbered in pairs per port, and the even one is taken here: port 1 gives 0, port 2
  // gives 2, port 4 gives 6.
  const uint8_t source = static_cast<uint8_t>((port - 1) * 2);
  uint8_t header[16];
  bool haveLevel = false, level = false;
  uint32_t last = 0;
  while (streamReadPacket(nav, header, nullptr, 0, nullptr) == SUCCESS) {
    // Keeps only full-width packets of this probe that are not marked as LFP. LFP packets carry
    // timestamps of the same clock, so letting them in would upset the gap count below.
    if (headerSource(header) != source || headerCount(header) != kChannels || (headerStatus(header) & kStatusLfp) != 0)
      continue;
    const uint32_t tick = headerTimestamp(header);
    const bool high = (headerStatus(header) & kStatusSync) != 0;
    if (!facts.firstTimestamp) {
      facts.firstTimestamp = tick;
    } else if (tick != last + 1) {
      // Counts the ticks skipped between two packets: after 100, a packet at 104 means 104 - 100 -
      // 1 = 3 missing (101, 102 and 103). The arithmetic is unsigned 32-bit, so the step from
      // 4294967295 to 0 is no gap.
      facts.missingPackets += tick - last - 1;
    }
    last = tick;
    ++facts.apPackets;
    // The first packet only sets the level, since an edge needs a level before it. A signal that
    // is high from the start therefore gives no rising edge at the first tick.
    if (haveLevel && high != level) facts.syncEdges.push_back({tick, high});
    haveLevel = true;
    level = high;
  }
  streamClose(nav);
  // Stays 0 when no packet matched; firstTimestamp is what tells an empty result from a real tick
  // 0.
  facts.lastTimestamp = last;
  return facts;
}

// For slot 3, "/d/run.bin" becomes "/d/run.slot3.bin". A dot in a directory name is no extension
// ("/d.x/run" becomes "/d.x/run.slot3"), nor is one that directly follows the last slash
// ("/d/.run" becomes "/d/.run.slot3"). The tag goes in after the last slash, so all slots' files
// share one directory.
std::string RecordingSession::slotFileName(const std::string& out, uint8_t slot, bool several) {
  if (!several) return out;
  const size_t slash = out.rfind('/');
  const size_t dot = out.rfind('.');
  const bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string tag = ".slot" + std::to_string(slot);
  return extension ? out.substr(0, dot) + tag + out.substr(dot) : out + tag;
}

RecordingSession::RecordingSession(std::string command, std::string out, const std::vector<uint8_t>& slots,
                                   bool replace)
    : command_(std::move(command)), out_(std::move(out)) {
  const bool several = slots.size() > 1;
  for (uint8_t slot : slots) {
    Slot s;
    s.slot = slot;
    // Uses out_, because the parameter `out` was moved from in the initialiser list.
    s.out = slotFileName(out_, slot, several);
    s.file = std::make_unique<RecordingFile>(s.out, replace);
    if (!s.file->ok()) {
      // One unusable output fails the whole session: the slots checked so far are dropped, and
      // ok() turns false because it looks only at error_. Check ok() before anything else.
      error_ = s.file->error();
      slots_.clear();
      return;
    }
    slots_.push_back(std::move(s));
  }
}

// A session abandoned while it runs is still stopped, its files named and its sidecars completed.
// The outcome is discarded here, so call finish() to learn of problems.
RecordingSession::~RecordingSession() {
  if (started_ && !finished_) finish(StopReason::Interrupted, seconds_);
}

uint64_t RecordingSession::freeBytes() const {
  uint64_t room = 0;
  for (const Slot& s : slots_) {
    const uint64_t free = s.file->freeBytes();
    // A file whose room is 0 is unknown and left out of the minimum: 0, 80 and 50 give 50. The
    // result is 0 only if no slot knows its room.
    if (free > 0 && (room == 0 || free < room)) room = free;
  }
  return room;
}

bool RecordingSession::roomFor(double bytes, const std::string& smaller, std::string& error) const {
  const uint64_t room = freeBytes();
  // Unknown room lets the recording go ahead; healthy() then catches a disk that fills up. `bytes`
  // is the need of the whole session, not of one slot.
  if (room == 0 || bytes <= static_cast<double>(room)) return true;
  // The first slot's directory can stand for all, since slotFileName() changes only the last part
  // of the path.
  error = "not enough room in " + slots_.front().file->directory() + ": the recording needs about " + bytesText(bytes) +
          ", " + bytesText(static_cast<double>(room)) + " are free (" + smaller + " make it smaller)";
  return false;
}

void RecordingSession::describeStart(const SyncSetup& sync, const std::vector<bool>& sharedTrigger) {
  sync_ = sync;
  // Entries match the slots by position, in the constructor's order. A slot without an entry keeps
  // its default of true.
  for (size_t i = 0; i < slots_.size() && i < sharedTrigger.size(); ++i) slots_[i].sharedTrigger = sharedTrigger[i];
}

bool RecordingSession::start(const std::vector<std::vector<uint8_t>>& open, const ProbeSetup* setup,
                             std::string& error) {
  commandLine_ = commandLine();
  // One reading of the clock feeds both texts, so the UTC and the local start time name the same
  // instant.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{}, local{};
  gmtime_r(&now, &utc);
  localtime_r(&now, &local);
  startedUtc_ = timeText(utc, "%Y-%m-%dT%H:%M:%SZ");
  startedLocal_ = timeText(local, "%Y-%m-%dT%H:%M:%S%z");
  timeZone_ = timeText(local, "%Z");
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    // Ports are matched to slots by position, and a slot beyond the end of `open` is recorded
    // without probes in its sidecar.
    s.ports = i < open.size() ? open[i] : std::vector<uint8_t>{};
    // Emptied first, so that calling start() again after a failure does not list the probes twice.
    // lossBefore must keep one entry per port, in the order of `ports`, because stopCopying()
    // indexes both together.
    s.probes.clear();
    s.lossBefore.clear();
    for (uint8_t port : s.ports) {
      ProbeIdentity id = readProbeIdentity(s.slot, port);
      if (setup != nullptr) {
        // Records which calibration files match this probe's serial number, with a hash of their
        // contents, so that the sidecar still identifies them if the files change later. No match
        // simply leaves no entry.
        for (const auto& [kind, paths] : {std::pair{"adc", &setup->adcCalibration}, std::pair{"gain", &setup->gainCalibration}}) {
          if (paths->empty()) continue;
          std::string problem;
          const std::string path = calibrationFileFor(*paths, id.serialNumber, problem);
          if (!path.empty()) id.calibration.push_back({kind, path, fileSha256(path)});
        }
      }
      s.probes.push_back(std::move(id));
      QPProbeDataLoss loss{};
      // The loss counter may already hold blocks from before this recording; this baseline lets
      // stopCopying() count only what is lost from now on. An unreadable counter is taken as 0.
      s.lossBefore.push_back(qp_getProbeDataLoss(s.slot, port, &loss, 0) == SUCCESS ? loss.electrodeBlocks : 0);
    }
  }
  // The sidecar first: a crash after the first byte still leaves it.
  if (!writeSidecars(&error)) {
    error = "cannot write the sidecar " + error;
    return false;
  }
  for (Slot& s : slots_) {
    // The target file is named before the stream is enabled, so there is a place for the first
    // bytes to go.
    QPStatus st = setFileStream(s.slot, s.file->partial().c_str());
    if (st == SUCCESS) st = enableFileStream(s.slot, true);
    if (st != SUCCESS) {
      error = "starting the recording of slot " + std::to_string(s.slot) + " into " + s.file->partial() +
              " failed: " + qp_GetErrorMessage(st) + " (" + std::to_string(st) + ")";
      // Undoes all slots, not just those already running, since the sidecars of all of them were
      // written above. Slots recorded together either all start or none does.
      for (Slot& t : slots_) {
        enableFileStream(t.slot, false);
        setFileStream(t.slot, nullptr);
        ::unlink(sidecarPath(t.file->partial()).c_str());
      }
      // The sidecar of the whole session exists only with several slots; with one, the slot's own
      // sidecar is the only one.
      if (slots_.size() > 1) ::unlink(sidecarPath(out_).c_str());
      return false;
    }
  }
  // Set only after every slot is copying. After a failed start, finish(), stopCopying() and the
  // destructor therefore do nothing.
  started_ = true;
  return true;
}

bool RecordingSession::healthy() {
  bool ok = true;
  // Goes on past a full file so that each slot's counters are refreshed for status(). A status
  // that cannot be read does not count as a full disk.
  for (Slot& s : slots_) {
    if (qp_getRecordingStatus(s.slot, &s.status) == SUCCESS && noRoom(s.status)) {
      ok = false;
      // The first cause is kept: finish() does not replace a reason that is already set, so a
      // caller that then passes Duration or Requested still gets "no room" reported.
      if (!reason_) reason_ = StopReason::NoRoom;
    }
  }
  return ok;
}

QPRecordingStatus RecordingSession::status() const {
  QPRecordingStatus total{};
  for (const Slot& s : slots_) {
    total.bytesWritten += s.status.bytesWritten;
    total.bytesLost += s.status.bytesLost;
    total.failures += s.status.failures;
    // With failures on several slots, the error of the last such slot in the list is the one shown
    // for the total.
    if (s.status.failures > 0) total.lastError = s.status.lastError;
  }
  return total;
}

uint64_t RecordingSession::bytesWritten() const {
  uint64_t bytes = 0;
  // Asks the files themselves, so unlike status() it does not wait for the next healthy().
  for (const Slot& s : slots_) bytes += s.file->size();
  return bytes;
}

// Compares each further slot with the first, which setUpSharedStart() makes the sync master, and
// reports by adding a line to `notes` or `problems`. It relies on the facts that finish() has just
// read back.
void RecordingSession::checkAgreement(Outcome& outcome) const {
  if (slots_.size() < 2) return;
  const Slot& master = slots_.front();
  for (size_t i = 1; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    const StreamFacts& a = master.facts;
    const StreamFacts& b = s.facts;
    std::string pair = "slots " + std::to_string(master.slot) + " and " + std::to_string(s.slot);
    if (!a.firstTimestamp || !b.firstTimestamp) {
      outcome.problems.push_back(pair + " cannot be compared: a file holds no AP packet");
      continue;
    }
    // Widened before subtracting so that the sign survives: 3 against 5 gives -2, where unsigned
    // arithmetic would give a huge number.
    const int64_t startDifference = int64_t{*b.firstTimestamp} - int64_t{*a.firstTimestamp};
    // The slots stop one after the other: only the ticks both files hold
    // are compared.
    const uint32_t end = std::min(a.lastTimestamp, b.lastTimestamp);
    // Counts the edges up to `end`. If one file ends at tick 3000 and the other at 2990, an edge
    // at 2995 is in only one of them and must not count as a difference. Edges are stored in file
    // order, so the count also marks where the comparison stops.
    const auto within = [end](const StreamFacts& f) {
      return static_cast<size_t>(std::count_if(f.syncEdges.begin(), f.syncEdges.end(),
                                               [end](const StreamFacts::Edge& e) { return e.tick <= end; }));
    };
    const size_t edgesA = within(a), edgesB = within(b);
    size_t compared = std::min(edgesA, edgesB);
    size_t differing = 0;
    int64_t firstDifference = 0;
    // Edges are paired by position, so one missing edge shifts all that follow: 100, 200, 300
    // against 100, 300 compares two pairs, finds the second 100 ticks off, and the counts 3 and 2
    // differ as well.
    for (size_t e = 0; e < compared; ++e) {
      const int64_t d = int64_t{b.syncEdges[e].tick} - int64_t{a.syncEdges[e].tick};
      if (d != 0 || a.syncEdges[e].rising != b.syncEdges[e].rising) {
        if (differing++ == 0) firstDifference = d;
      }
    }
    // First timestamps may be one tick apart, but each edge must be on exactly the same tick and
    // in the same direction. Without a single edge to compare nothing is proved, so that counts as
    // a disagreement too.
    const bool agree =
        std::llabs(startDifference) <= 1 && differing == 0 && compared > 0 && edgesA == edgesB && s.sharedTrigger;
    if (agree) {
      outcome.notes.push_back(pair + " agree: first timestamps " + std::to_string(*a.firstTimestamp) + " and " +
                              std::to_string(*b.firstTimestamp) + ", " + std::to_string(compared) +
                              " sync edges on the same ticks");
    } else if (compared == 0) {
      outcome.problems.push_back(pair + " disagree: no sync edges to compare (" + std::to_string(edgesA) + " and " +
                                 std::to_string(edgesB) + ")");
    } else {
      outcome.problems.push_back(pair + " disagree: first timestamps " + std::to_string(*a.firstTimestamp) + " and " +
                                 std::to_string(*b.firstTimestamp) + ", " + std::to_string(differing) + " of " +
                                 std::to_string(compared) + " sync edges on other ticks (first by " +
                                 std::to_string(firstDifference) + " ticks), " + std::to_string(edgesA) + " and " +
                                 std::to_string(edgesB) + " edges up to tick " + std::to_string(end));
    }
  }
}

void RecordingSession::stopCopying() {
  // Lets finish() call this without harm when the caller already did, under its own lock.
  if (stopped_ || !started_) return;
  stopped_ = true;
  // Stop copying and close every file before anything is judged.
  for (Slot& s : slots_) {
    // The order matters: copying ends first so the counters stand still, the status is read while
    // the file is still attached, and only then is the file detached.
    enableFileStream(s.slot, false);
    qp_getRecordingStatus(s.slot, &s.status);
    setFileStream(s.slot, nullptr);
    s.blocksDropped = 0;
    for (size_t p = 0; p < s.ports.size(); ++p) {
      QPProbeDataLoss loss{};
      // Adds only the growth since start(): a counter that went from 40 to 43 gives 3. The
      // comparison also keeps the unsigned subtraction from wrapping when the counter is lower
      // than its baseline.
      if (qp_getProbeDataLoss(s.slot, s.ports[p], &loss, 0) == SUCCESS && loss.electrodeBlocks > s.lossBefore[p])
        s.blocksDropped += loss.electrodeBlocks - s.lossBefore[p];
    }
  }
}

RecordingSession::Outcome RecordingSession::finish(StopReason reason, double seconds) {
  Outcome outcome;
  if (finished_ || !started_) return outcome;
  // Set before any sidecar is written, as sidecar() fills in the results and marks the recording
  // complete only when this is true. It also turns a second call into an empty outcome.
  finished_ = true;
  seconds_ = seconds;
  if (!reason_) reason_ = reason;
  stopCopying();
  if (*reason_ == StopReason::NoRoom) {
    const QPRecordingStatus total = status();
    outcome.problems.push_back("no room left for the recording in " + slots_.front().file->directory() + " (" +
                               std::strerror(total.lastError) + "): recording stopped after " +
                               bytesText(static_cast<double>(total.bytesWritten)));
  }
  // Running out of room cut the recording short, so it is not whole even if no byte was counted as
  // lost.
  bool lostNothing = *reason_ != StopReason::NoRoom;
  for (Slot& s : slots_) {
    if (s.status.bytesLost > 0) {
      lostNothing = false;
      outcome.problems.push_back(bytesText(static_cast<double>(s.status.bytesLost)) +
                                 " of the stream could not be written to " + s.out + " (" +
                                 std::to_string(s.status.failures) + " failed writes, last: " +
                                 std::strerror(s.status.lastError) + "); the file lacks them");
    }
    if (s.blocksDropped > 0) {
      lostNothing = false;
      outcome.problems.push_back((slots_.size() > 1 ? "slot " + std::to_string(s.slot) + ": " : std::string()) +
                                 std::to_string(s.blocksDropped) +
                                 " electrode data blocks were overwritten before they were read");
    }
  }
  bool kept = true;
  for (Slot& s : slots_) {
    // A recording without a byte replaces nothing.
    if (s.file->size() == 0) {
      // The sidecar written at the start is removed as well, since it would describe a file
      // without data. The other slots are still processed.
      outcome.problems.push_back("nothing was recorded; " + s.out + " is left as it was");
      ::unlink(sidecarPath(s.file->partial()).c_str());
      kept = false;
      continue;
    }
    if (!s.file->keep()) {
      // The data then stays under its temporary name; `kept` remains false, so fileName() and the
      // final sidecar go on pointing there.
      outcome.problems.push_back(s.file->error());
      kept = false;
      continue;
    }
    s.kept = true;
    // The sidecar goes with the data (renamed: that needs no room, so a full
    // disk still leaves the one written at the start beside the file).
    ::rename(sidecarPath(s.file->partial()).c_str(), sidecarPath(s.out).c_str());
    // Read under the final name, so it has to follow keep(). Only the slot's first open port is
    // examined.
    if (!s.ports.empty()) s.facts = readStreamFacts(s.out, s.ports.front());
  }
  // checkAgreement() returns nothing; whether it added a problem is its verdict. It is skipped
  // when a slot was not kept, as that slot has no facts to compare.
  const size_t problemsBefore = outcome.problems.size();
  if (kept) checkAgreement(outcome);
  const bool agree = outcome.problems.size() == problemsBefore;
  std::string error;
  // Replaces the sidecars from the start with complete ones. This comes last because they include
  // the facts, the losses and the final file names.
  const bool described = writeSidecars(&error);
  if (!described) outcome.problems.push_back("cannot write the sidecar " + error);
  outcome.kept = kept;
  outcome.whole = kept && lostNothing && agree && described;

  const QPRecordingStatus total = status();
  ordered_json files = ordered_json::array();
  for (const Slot& s : slots_) files.push_back({{"slot", s.slot}, {"file", s.out}, {"bytes", s.status.bytesWritten}});
  outcome.json = {{"files", files},
                  {"seconds", seconds},
                  {"bytes", total.bytesWritten},
                  {"bytesLost", total.bytesLost},
                  {"writeFailures", total.failures},
                  {"blocksDropped", [&] {
                     uint64_t n = 0;
                     for (const Slot& s : slots_) n += s.blocksDropped;
                     return n;
                   }()},
                  {"stopReason", stopReasonName(*reason_)},
                  {"whole", outcome.whole},
                  {"problems", outcome.problems}};
  return outcome;
}

// Builds the sidecar of one slot, or with null that of the whole session. Before finish() the
// top-level results are null and the slots' result fields are absent, so a reader can tell a
// recording that was cut off from one that ended.
ordered_json RecordingSession::sidecar(const Slot* only) const {
  ordered_json doc;
  doc["schema_version"] = kSidecarSchemaVersion;
  if (only != nullptr) {
    doc["recording"] = only->fileName();
    doc["slot"] = only->slot;
  }
  doc["session_sidecar"] = sidecarPath(out_);
  doc["tool"] = {{"name", "quilmar"}, {"version", versionText(QP_VERSION_MAJOR, QP_VERSION_MINOR)}};
  uint8_t major = 0, minor = 0;
  // The library is asked for its version at run time, while the tool's version above is a
  // compile-time constant; the two can differ.
  getAPIVersion(&major, &minor);
  doc["library"] = {{"name", "quilmarapi"}, {"version", versionText(major, minor)}};
  doc["command_line"] = commandLine_;
  doc["host"] = hostName();
  doc["started_utc"] = startedUtc_;
  doc["started_local"] = startedLocal_;
  doc["time_zone"] = timeZone_;
  doc["complete"] = finished_;
  doc["seconds"] = finished_ ? ordered_json(seconds_) : ordered_json(nullptr);
  doc["sample_rate_hz"] = {{"ap", 30000}, {"lfp", 2500}};
  doc["sync"] = {{"shared", sync_.shared},
                 {"master_slot", sync_.master},
                 {"source_line", sync_.sourceLine},
                 {"source", lineName(sync_.sourceLine) + " of slot " + std::to_string(sync_.master)},
                 {"shared_line", 9},
                 {"period_ms", sync_.periodMs},
                 {"stream_bit", "packet status bit 0 (mask 0x01): the level of the packet sync generator's input"}};
  doc["trigger"] = {{"line", sync_.triggerLine},
                    {"source", "software trigger of slot " +
                                   std::to_string(sync_.shared ? sync_.master : slots_.front().slot)},
                    {"alignment", sync_.shared ? "every slot starts its timestamps at 0 on the same tick of the shared "
                                                 "trigger: equal timestamps of different slots are the same instant"
                                               : "one slot"}};
  ordered_json slots = ordered_json::array();
  uint64_t lost = 0, dropped = 0;
  for (const Slot& s : slots_) {
    ordered_json entry{{"slot", s.slot},
                       {"file", s.fileName()},
                       {"sidecar", sidecarPath(s.fileName())},
                       {"ports", s.ports}};
    if (finished_) {
      entry["bytes_written"] = s.status.bytesWritten;
      entry["bytes_lost"] = s.status.bytesLost;
      entry["write_failures"] = s.status.failures;
      entry["last_write_error"] = s.status.failures > 0 ? ordered_json(std::strerror(s.status.lastError)) : nullptr;
      entry["blocks_dropped"] = s.blocksDropped;
      // Null for a single slot, where there is no shared trigger to speak of.
      entry["started_on_shared_trigger"] = sync_.shared ? ordered_json(s.sharedTrigger) : nullptr;
      entry["first_timestamp"] = s.facts.firstTimestamp ? ordered_json(*s.facts.firstTimestamp) : nullptr;
      ordered_json edges = ordered_json::array();
      // Only the first 16 edges are listed to keep the sidecar small; the full number stands
      // beside them in sync_edge_count.
      for (size_t e = 0; e < s.facts.syncEdges.size() && e < kSidecarEdges; ++e)
        edges.push_back({{"tick", s.facts.syncEdges[e].tick}, {"edge", s.facts.syncEdges[e].rising ? "rising" : "falling"}});
      entry["sync_edges"] = edges;
      entry["sync_edge_count"] = s.facts.syncEdges.size();
      entry["missing_ap_packets"] = s.facts.missingPackets;
    }
    // A slot's own sidecar lists its probes once, at the top.
    if (only == nullptr) entry["probes"] = probesJson(s.probes);
    // Totals cover all slots, even in the sidecar of a single one.
    lost += s.status.bytesLost;
    dropped += s.blocksDropped;
    slots.push_back(entry);
  }
  if (only != nullptr) doc["probes"] = probesJson(only->probes);
  doc["slots"] = slots;
  doc["stop_reason"] = finished_ && reason_ ? ordered_json(stopReasonName(*reason_)) : nullptr;
  doc["bytes_lost"] = finished_ ? ordered_json(lost) : nullptr;
  doc["blocks_dropped"] = finished_ ? ordered_json(dropped) : nullptr;
  return doc;
}

bool RecordingSession::writeSidecars(std::string* error) const {
  // A failure does not stop the remaining files from being written. `error` keeps the first
  // failure, because later calls are given null once `ok` is false.
  bool ok = true;
  if (slots_.size() > 1 && !writeSidecarFile(sidecarPath(out_), sidecar(nullptr), error)) ok = false;
  // After finish(), a slot without data is skipped so that the sidecar just deleted there does not
  // come back.
  for (const Slot& s : slots_)
    if (finished_ && !s.kept && s.file->size() == 0) continue;  // nothing recorded: no sidecar either
    else if (!writeSidecarFile(sidecarPath(s.fileName()), sidecar(&s), ok ? error : nullptr)) ok = false;
  return ok;
}

}  // namespace qptool
