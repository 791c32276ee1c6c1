// One recording of one or more base stations, whichever command runs it
// (`record`, the live view's page): the checks of every output before any
// hardware is touched (the room for all probes of all slots, existing files
// kept unless replacing is asked for), one file per slot written under a new
// name and given its own name at the end, the loss accounting
// (qp_getRecordingStatus, qp_getProbeDataLoss), the stop when a file can take
// no more (ENOSPC, EDQUOT, EFBIG) with that reason, and the sidecar: written
// when the recording starts, completed when it ends (sidecar.h). The
// messages are the same for every front end: they come from here.
//
// Use: construct (checks the outputs), roomFor(), then -- with the slots
// open and configured -- start(), healthy() while it runs, finish() once.
//
// Several slots recorded together run on one trigger and one sync signal:
// setUpSharedStart() makes one slot the sync master and routes one trigger
// line to every slot, fireSharedTrigger() starts them all, and
// RecordingSession::describeStart() tells the session how they started.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "probe_setup.h"
#include "quilmarapi.h"
#include "recording_file.h"
#include "sidecar.h"

namespace qptool {

// What one probe streams: an AP packet at every tick of the 30 kHz sample
// clock and an LFP packet at every 12th, 496 bytes each.
inline constexpr double kBytesPerProbeSecond = (30000.0 + 2500.0) * 496.0;

// How the slots of a session share their start and their sync signal.
struct SyncSetup {
  bool shared = false;   // several slots: one master, one trigger line
  uint8_t master = 0;    // the sync master: drives the shared sync line 9
  int sourceLine = 10;   // what it drives it from (10: its local sync generator)
  int periodMs = 1000;   // the sync signal's period
  int triggerLine = 2;   // the backplane line the master's software trigger is sent on
};

// Several slots: the sync master (the first slot), every slot's packet sync
// generator on the shared line 9 (openBS binds it there), the master's
// software trigger sent out on the trigger line and every slot's trigger
// input on it, every slot armed. With one slot it only reads the library's
// sync settings into `sync`. False with the failing step in `error`.
bool setUpSharedStart(const std::vector<uint8_t>& slots, SyncSetup& sync, std::string& error);

// The software trigger of the master (of the one slot); waits (bounded)
// until every slot streams. A slot the shared trigger did not start is
// started by its own software trigger, so that nothing is lost, and named in
// `messages`: its timestamps do not line up with the others'. Per slot,
// whether the shared trigger started it.
std::vector<bool> fireSharedTrigger(const std::vector<uint8_t>& slots, const SyncSetup& sync,
                                    std::vector<std::string>& messages);

enum class StopReason { Duration, Interrupted, NoRoom, Requested, ReadFailed, ServerStopped };
const char* stopReasonName(StopReason reason);  // "duration", "interrupted", "no room", ...

// What a recorded slot's file holds of the sync and the start, read back
// from the file once it is kept.
struct StreamFacts {
  bool read = false;
  std::optional<uint32_t> firstTimestamp;  // of the first AP packet
  uint32_t lastTimestamp = 0;              // of the last
  struct Edge {
    uint32_t tick;
    bool rising;
  };
  std::vector<Edge> syncEdges;  // of the AP packets of the slot's first probe
  uint64_t apPackets = 0;
  uint64_t missingPackets = 0;  // AP timestamps skipped of that probe
};

// Reads a recording's AP packets of `port` for the facts above.
StreamFacts readStreamFacts(const std::string& file, uint8_t port);

class RecordingSession {
 public:
  struct Slot {
    uint8_t slot = 0;
    std::vector<uint8_t> ports;
    std::string out;  // the file's own name once it is kept
    std::unique_ptr<RecordingFile> file;
    std::vector<ProbeIdentity> probes;
    std::vector<uint64_t> lossBefore;  // per port: blocks overwritten before the start
    QPRecordingStatus status{};
    uint64_t blocksDropped = 0;
    bool sharedTrigger = true;     // the shared trigger started it
    StreamFacts facts;
    bool kept = false;             // the file has its own name
    // Where the data is: the new file's name until it is kept.
    std::string fileName() const { return kept ? out : file->partial(); }
  };

  // The file of `slot` for the output name `out`: `out` itself for a session
  // of one slot, "<stem>.slot<N><extension>" for several.
  static std::string slotFileName(const std::string& out, uint8_t slot, bool several);

  // Checks every slot's output (recording_file.h) before any hardware is
  // touched; error() says why not.
  RecordingSession(std::string command, std::string out, const std::vector<uint8_t>& slots, bool replace);
  ~RecordingSession();
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& out() const { return out_; }
  const std::vector<Slot>& slots() const { return slots_; }

  // The bytes `probes` probes stream in `seconds`.
  static double estimate(size_t probes, double seconds) { return static_cast<double>(probes) * kBytesPerProbeSecond * seconds; }
  // The room the output directories have (the smallest, 0 when unknown).
  uint64_t freeBytes() const;
  // Whether the file systems take `bytes`; a message naming the need, the
  // room and what makes it smaller (the front end's words, e.g. "--seconds
  // or --ports") when not.
  bool roomFor(double bytes, const std::string& smaller, std::string& error) const;

  // How the slots were started (for the sidecar and the agreement check):
  // the sync set-up and, per slot, whether the shared trigger started it.
  void describeStart(const SyncSetup& sync, const std::vector<bool>& sharedTrigger);

  // Starts copying each slot's stream into its file (`open`: the ports open
  // on each slot, in the order of the constructor's slots) and writes the
  // sidecars. `commandLine` and `setup` (may be null) go into the sidecar.
  bool start(const std::vector<std::vector<uint8_t>>& open, const ProbeSetup* setup, std::string& error);


  // Reads the recording statuses; false once a file could take no more
  // (ENOSPC, EDQUOT, EFBIG). Cheap: call it often.
  bool healthy();
  // The sum over the slots, as read by the last healthy().
  QPRecordingStatus status() const;
  uint64_t bytesWritten() const;

  // What the end of a recording tells.
  struct Outcome {
    bool kept = false;         // every slot's file holds data and has its name
    bool whole = false;        // and nothing was lost, the slots agree
    std::vector<std::string> problems;  // failures, each one line
    std::vector<std::string> notes;     // the rest worth saying
    nlohmann::ordered_json json;        // for the page
  };
  // Stops copying on every slot and reads what the slots lost: the part of
  // finish() that calls the library on the slots (a caller that serialises
  // its slot calls holds its lock for this part only). Once; finish() calls
  // it when it was not called.
  void stopCopying();
  // Stops copying on every slot, counts what was lost, gives the files
  // their names (a file without a byte replaces nothing), reads back the
  // sync and start facts, checks that the slots agree and completes the
  // sidecars. Once.
  Outcome finish(StopReason reason, double seconds);

 private:
  nlohmann::ordered_json sidecar(const Slot* only) const;
  bool writeSidecars(std::string* error) const;
  void checkAgreement(Outcome& outcome) const;

  std::string command_;
  std::string out_;
  std::string error_;
  std::vector<Slot> slots_;
  SyncSetup sync_;
  bool started_ = false;
  bool stopped_ = false;
  bool finished_ = false;
  std::optional<StopReason> reason_;
  double seconds_ = 0;
  std::string startedUtc_, startedLocal_, timeZone_;
  std::string commandLine_;
};

}  // namespace qptool
