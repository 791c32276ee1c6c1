// quilmar view [--slot N | --slots LIST|all] [--ports [SLOT:]LIST ...] [--port-number TCP] [--listen ADDRESS]
//              [--no-browser] [--geometry FILE] [configuration]
//
// Opens and configures the base stations and their probes as `record` does
// (several slots on one trigger and one sync signal), starts the
// acquisition and serves the live view (view_server.h) until
// Ctrl-C or SIGTERM: traces, the probe map, the stream's health, and
// recordings started from the page into files of the folder the tool was
// started in. Serves on 127.0.0.1 unless --listen names another address.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "microvolts.h"  // api/probe: counts to microvolts
#include "probe_geometry.h"
#include "probe_setup.h"
#include "quilmarapi.h"
#include "rig_session.h"
#include "view_server.h"

// Handed to posix_spawnp, so that the browser inherits the tool's environment, including the
// display variables that openBrowser tests.
extern char** environ;

namespace {

constexpr int kDefaultTcpPort = 8765;
constexpr auto kWatchPause = std::chrono::milliseconds(50);

struct ViewOptions {
  qptool::RigOptions rig;
  int tcpPort = kDefaultTcpPort;
  std::string listen = "127.0.0.1";
  bool noBrowser = false;
  std::string geometry;  // a geometry file; empty: the built-in table
  bool verbose = false;
  std::shared_ptr<qptool::ProbeSetup> setup = std::make_shared<qptool::ProbeSetup>();
};

// What the page shows of a probe: identity, gains as microvolts per count,
// the electrode of every channel.
bool describeProbe(uint8_t slot, uint8_t port, const std::vector<qptool::SitePitch>& pitches, qptool::ViewProbe& probe,
                   std::string& error) {
  probe.slot = slot;
  probe.port = port;
  char part[41] = {};
  if (readId(slot, port, &probe.serial) == SUCCESS && readProbePN(slot, port, part, sizeof part) == SUCCESS)
    probe.part = part;
  for (int c = 0; c < qptool::kViewChannels; ++c) {
    uint32_t ap = 0, lfp = 0;
    if (const QPStatus st = getGain(slot, port, c, &ap, &lfp); st != SUCCESS) {
      error = std::string("getGain failed: ") + qp_GetErrorMessage(st);
      return false;
    }
    probe.apGain.push_back(qptool::gainOfIndex(static_cast<uint8_t>(ap)));
    probe.lfpGain.push_back(qptool::gainOfIndex(static_cast<uint8_t>(lfp)));
    probe.apMicrovolts.push_back(qp::probecfg::microvoltsPerCount(probe.apGain.back()));
    probe.lfpMicrovolts.push_back(qp::probecfg::microvoltsPerCount(probe.lfpGain.back()));
  }
  // Depths along the shank in micrometres where the part's geometry is known.
  if (const auto pitch = qptool::pitchFor(probe.part, pitches)) probe.rowPitchUm = pitch->rowUm;
  return qptool::channelElectrodes(slot, port, probe.electrode, error);
}

std::string urlOf(const std::string& address, int port) {
  const bool ipv6 = address.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
}

// The desktop's browser, when there is a desktop and a person at the
// terminal; never for output into a file or a pipe (tests, scripts).
pid_t openBrowser(const std::string& url) {
  if (isatty(STDOUT_FILENO) == 0) return -1;
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return -1;
  // The child's output and error streams go to /dev/null, so that what the browser prints does not
  // mix with the tool's own lines on the terminal.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  // posix_spawnp returns an error number instead of setting errno. A browser that cannot be
  // started is no failure of the command, and -1 tells view() that there is no child to collect.
  if (posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int view(const ViewOptions& options) {
  using qptool::kExitFailed;
  const qptool::InterruptFlag interrupt;
  // A recording's file that may grow no further fails its writes (EFBIG)
  // instead of ending the view.
  std::signal(SIGXFSZ, SIG_IGN);
  std::error_code ec;
  const std::string folder = std::filesystem::current_path(ec).string();
  if (ec) {
    qptool::fail("view", "cannot tell the current folder: " + ec.message());
    return kExitFailed;
  }
  // The geometry file is read before any hardware is touched.
  std::vector<qptool::SitePitch> pitches;
  if (std::string error; !options.geometry.empty() && !qptool::loadPitches(options.geometry, pitches, error)) {
    qptool::fail("view", error);
    return kExitFailed;
  }
  const std::optional<std::vector<qptool::SlotChoice>> chosen = qptool::chooseSlots("view", options.rig);
  if (!chosen) return kExitFailed;
  std::vector<std::unique_ptr<qptool::Session>> sessions;
  std::vector<uint8_t> slots;
  std::vector<qptool::ViewProbe> probes;
  for (const qptool::SlotChoice& c : *chosen) {
    if (chosen->size() > 1) std::printf("slot %u:\n", c.slot);
    sessions.push_back(std::make_unique<qptool::Session>("view", c.slot));
    qptool::Session& session = *sessions.back();
    if (!qptool::openAndConfigure(session, c.ports, *options.setup, options.verbose, interrupt,
                                  "interrupted during the set-up"))
      return kExitFailed;
    slots.push_back(c.slot);
    for (uint8_t port : session.ports()) {
      qptool::ViewProbe probe;
      std::string error;
      if (!describeProbe(session.slot(), port, pitches, probe, error)) {
        qptool::fail("view", "slot " + std::to_string(c.slot) + " port " + std::to_string(port) + ": " + error);
        return kExitFailed;
      }
      probes.push_back(std::move(probe));
    }
  }
  qptool::SyncSetup sync;
  if (std::string error; !qptool::setUpSharedStart(slots, sync, error)) {
    qptool::fail("view", error);
    return kExitFailed;
  }
  // The server binds before the acquisition starts, so that a taken
  // address costs nothing.
  std::vector<bool> pending(slots.size(), true);
  auto server = std::make_unique<qptool::ViewServer>(slots, probes, folder, sync, pending);
  std::string error;
  if (!server->bind(options.listen, options.tcpPort, error)) {
    qptool::fail("view", error);
    return kExitFailed;
  }
  std::vector<std::string> startProblems;
  const std::vector<bool> shared = qptool::fireSharedTrigger(slots, sync, startProblems);
  for (const std::string& problem : startProblems) qptool::fail("view", problem);
  server->setSharedTrigger(shared);
  server->setProbeSetup(options.setup);
  server->start();
  const std::string url = urlOf(options.listen, server->port());
  std::string slotText = slots.size() == 1 ? "slot " : "slots ";
  for (size_t i = 0; i < slots.size(); ++i) slotText += (i == 0 ? "" : ", ") + std::to_string(slots[i]);
  std::printf("live view of %s at %s (recordings go into %s; Ctrl-C stops)\n", slotText.c_str(), url.c_str(),
              folder.c_str());
  std::fflush(stdout);
  const pid_t browser = options.noBrowser ? -1 : openBrowser(url);

  while (!interrupt.raised() && server->failure().empty()) std::this_thread::sleep_for(kWatchPause);
  server->stop();
  if (browser > 0) waitpid(browser, nullptr, WNOHANG);
  const std::string failure = server->failure();
  if (!failure.empty()) qptool::fail("view", failure);
  std::printf("live view stopped\n");
  server.reset();
  bool closed = true;
  for (auto& session : sessions) closed = session->close() && closed;
  return failure.empty() && closed ? qptool::kExitSuccess : kExitFailed;
}

}  // namespace

void addViewCommand(CLI::App& app) {
  auto options = std::make_shared<ViewOptions>();
  CLI::App* command = qptool::addCommand(app, "view", "Show the probes live in a web page: traces, probe map, health",
                                         [options] { return view(*options); });
  command->footer(
      "Opens and configures the base station and its probes as record does, starts the acquisition and serves a "
      "page with every probe at a glance (crossing rates along the shank, health) and the chosen probe's AP and "
      "LFP envelope traces (every sample's extremes per pixel column), its crossing rates, RMS and recent "
      "crossings along the shank, and the stream's health. The page starts and stops recordings into files of "
      "the folder the tool was started in. Ctrl-C stops everything (a running recording is kept).");
  qptool::addRigOptions(*command, options->rig, /*severalSlots=*/true);
  command->add_option("--port-number", options->tcpPort, "TCP port to serve on (default 8765; 0: any free port)")
      ->check(CLI::Range(0, 65535));
  command->add_option("--listen", options->listen,
                      "Address to serve on (default 127.0.0.1, this machine only; another address lets other "
                      "machines see and record)");
  command->add_flag("--no-browser", options->noBrowser, "Do not open the page in the desktop's browser");
  command->add_option("--geometry", options->geometry,
                      "JSON file with the site pitch per probe part number, for depths in micrometres (default: "
                      "the built-in table)");
  command->add_flag("--verbose", options->verbose, "Say why each port did not answer");
  qptool::addSetupOptions(*command, options->setup);
}
