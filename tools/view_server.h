// The live view's server: reads the probes' electrode data on a thread of
// its own, keeps envelope rings of every sample (view_signal.h), threshold
// crossings along the shank, the probe map and the stream's health, and
// serves them with the page (view_assets.h) over HTTP, the live parts as
// Server-Sent Events. A recording started from the page goes into a file
// of the folder the tool was started in.
//
// The reading thread never waits for a page: each event stream has its own
// place in the rings and skips what it has fallen behind on (and says how
// much), so a slow or absent browser costs bins for that page, never
// samples of the reception or of a recording. The event streams hold no
// HTTP worker: once a stream's request is answered, its socket goes to one
// writer thread that feeds every open stream without blocking, so requests
// (recording start and stop above all) are answered however many pages are
// open, and streams beyond kMaxEventStreams are refused with 503.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "recording_session.h"

namespace qptool {

inline constexpr int kViewChannels = 384;
inline constexpr int kMaxEventStreams = 64;

// What the page shows about one probe, read once before the acquisition.
struct ViewProbe {
  uint8_t slot = 0;
  uint8_t port = 0;
  uint64_t serial = 0;
  std::string part;
  std::vector<double> apMicrovolts;   // per channel: microvolts per count at its AP gain
  std::vector<double> lfpMicrovolts;  // the same at its LFP gain
  std::vector<int> apGain, lfpGain;   // the gains themselves (50 ... 3000)
  std::vector<int> electrode;         // per channel the electrode it reads, -1 for none
  // Distance of two electrode rows along the shank, 0 when the geometry of
  // the probe's part is unknown (the page then gives depths in rows).
  double rowPitchUm = 0;
};

// Why `name` is no file name a page may record into: empty when it is a plain
// name (no separator, no "..", not hidden, printable, at most 128 bytes).
std::string recordingNameProblem(std::string_view name);

class ViewServer {
 public:
  // slots: the open base stations, in the order they were given; probes:
  // their open probes, each naming its slot; folder: where recordings go.
  // A recording from the page records every slot, one file per slot, as
  // `record` does (recording_session.h): the page's POST /api/record/start
  // takes {"file": NAME, "seconds": S (optional: stop after S seconds)}
  // and is refused when the folder has no room for S seconds (60 when not
  // given) of all probes; /api/record shows the bytes lost, the stop reason
  // and what the last recording's end said.
  // sync: how the slots share their start (recording_session.h), for the
  // recordings' sidecars.
  ViewServer(std::vector<uint8_t> slots, std::vector<ViewProbe> probes, std::string folder, SyncSetup sync = {},
             std::vector<bool> sharedTrigger = {});
  // Per slot, whether the shared trigger started it (before start()).
  void setSharedTrigger(std::vector<bool> shared);
  // The configuration applied to the probes, for the recordings' sidecars
  // (the calibration files; before start()).
  void setProbeSetup(std::shared_ptr<const ProbeSetup> setup);
  ~ViewServer();  // stop()
  ViewServer(const ViewServer&) = delete;
  ViewServer& operator=(const ViewServer&) = delete;

  // Binds the address and port (0: any free port). False with a message.
  bool bind(const std::string& address, int port, std::string& error);
  int port() const;
  // Starts reading the probes and serving requests.
  void start();
  // Ends the event streams and the server, stops a running recording
  // (keeping its file) and the reading thread. Safe to call twice.
  void stop();
  // A message about something that went wrong while running (a failed read),
  // empty while all is well.
  std::string failure() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qptool
