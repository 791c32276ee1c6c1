// quilmar inspect FILE: a summary of a recording file per packet source.
#include <memory>
#include <string>

#include "cmd_summary.h"
#include "command.h"

namespace {

// Turns away a path that fails the recording-file check before any packet is read, so that the
// reason given is about the file itself and not a read status.
int inspect(const std::string& path) {
  if (const std::string why = qptool::notARecordingFile(path.c_str()); !why.empty()) {
    qptool::fail("inspect", why);
    return qptool::kExitFailed;
  }
  qptool::InspectSummary summary;
  const QPStatus st = qptool::inspectRecording(path.c_str(), summary);
  if (st != SUCCESS) {
    qptool::complain("inspect", "reading " + path, st);
    return qptool::kExitFailed;
  }
  qptool::printInspectSummary(stdout, path.c_str(), summary);
  // Tested after printing, so the user still sees how many bytes were left uncovered when no whole
  // packet was found.
  if (summary.packets == 0) {
    qptool::fail("inspect", "no whole packet in " + path + "; it is no recording, or an empty one");
    return qptool::kExitFailed;
  }
  return qptool::kExitSuccess;
}

}  // namespace

void addInspectCommand(CLI::App& app) {
  // The parser writes the string after this function has returned; the callback's shared pointer
  // keeps it alive until then.
  auto path = std::make_shared<std::string>();
  CLI::App* command = qptool::addCommand(app, "inspect", "Summarise a recording file per packet source",
                                         [path] { return inspect(*path); });
  command->footer(
      "Per source: packets by kind, first and last timestamp, timestamp gaps; then the bytes not covered by whole "
      "packets.");
  command->add_option("file", *path, "The recording file")->required();
}
