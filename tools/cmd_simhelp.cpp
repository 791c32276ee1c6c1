// quilmar sim-help [--check FILE]: the reference of the simulated rig's
// description file (QSIM_RIG), or a check of one such file.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "command.h"
#include "sim_control.h"

namespace {

// With an empty name, prints the format text the library supplies. Otherwise the file goes to
// checkRigFile, where any nonzero result means it was refused.
int simHelp(const std::string& check) {
  const qptool::SimControls sim = qptool::findSimControls();
  // Both the help text and the check come from the library, so neither is asked for unless it is
  // the simulated rig.
  if (!sim.present()) {
    qptool::fail("sim-help", "the FpgaManager library in use is not the simulated rig");
    return qptool::kExitFailed;
  }
  if (check.empty()) {
    std::fputs(sim.rigDescriptionHelp(), stdout);
    return qptool::kExitSuccess;
  }
  // Filled by checkRigFile when it refuses the file. It starts zeroed, so the message prints as
  // empty if nothing was written.
  char error[1024] = {};
  if (sim.checkRigFile(check.c_str(), error, sizeof error) != 0) {
    qptool::fail("sim-help", error);
    return qptool::kExitFailed;
  }
  std::printf("%s: a usable rig description\n", check.c_str());
  return qptool::kExitSuccess;
}

}  // namespace

void addSimHelpCommand(CLI::App& app) {
  // Shared, because the callback runs after this function has returned and must still find the
  // string the parser filled.
  auto check = std::make_shared<std::string>();
  CLI::App* command = qptool::addCommand(app, "sim-help", "Describe the simulated rig's QSIM_RIG file, or check one",
                                         [check] { return simHelp(*check); });
  command->add_option("--check", *check, "Check this rig description file instead of describing the format");
}
