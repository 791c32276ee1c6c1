// quilmar: the command-line tool over the library. Each command lives in a
// file of its own and registers itself below.
//
// Exit codes: 0 success, 1 an operation failed, 2 the command line is wrong.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "quilmarapi.h"

namespace {

// The library's own lines on the error stream are off by default: the tool
// prints each failure once, with the library's detail message.
constexpr int kQuietLevel = 5;

// "quilmar record: --seconds: ..." with the command the error belongs to; a
// first word that is no command is named as such.
std::string failureMessage(const CLI::App* app, const CLI::Error& e) {
  const std::vector<CLI::App*> chosen = app->get_subcommands();
  std::string text = "quilmar";
  std::string help = "quilmar --help";
  if (!chosen.empty()) {
    text += " " + chosen.front()->get_name();
    help = "quilmar " + chosen.front()->get_name() + " --help";
  }
  const bool extras = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
  std::vector<std::string> rest = app->remaining();
  if (extras) {
    // "The following argument(s) was/were not expected: a b"
    const std::string what = e.what();
    rest = CLI::detail::split(what.substr(what.rfind(": ") + 2), ' ');
  }
  if (!rest.empty() && (chosen.empty() || extras)) {
    const bool option = rest.front().rfind('-', 0) == 0;
    text += option           ? ": unknown option " + rest.front()
            : chosen.empty() ? ": unknown command '" + rest.front() + "'"
                             : ": unexpected argument '" + rest.front() + "'";
  } else {
    text += std::string(": ") + e.what();
  }
  return text + "\nRun '" + help + "' for the usage.\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Output that cannot be delivered (a pipe whose reader has gone) is lost
  // without ending the program: a recording under way is finished and kept
  // whatever happens to its messages.
  std::signal(SIGPIPE, SIG_IGN);
  dbg_setlevel(kQuietLevel);
  qptool::setCommandLine(argc, argv);
  CLI::App app{"Control and recording tool for the quilmar rig.", "quilmar"};
  app.require_subcommand(1);
  app.failure_message(failureMessage);
  app.footer("Exit codes: 0 success, 1 an operation failed, 2 the command line is wrong.");
  app.add_option_function<int>(
         "--library-messages", [](int level) { dbg_setlevel(level); },
         "Show the library's own lines on the error stream: 0 everything, register trace included; "
         "1 from results and progress on; 2 from self-test explanations on; 3 detail messages only; "
         "5 nothing (default)")
      ->check(CLI::Range(0, kQuietLevel));

  addScanCommand(app);
  addInspectCommand(app);
  addRecordCommand(app);
  addExportCommand(app);
  addConfigCommand(app);
  addSelftestCommand(app);
  addSimHelpCommand(app);
  addHsTestCommand(app);
  addFlashCommand(app);
  addViewCommand(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();  // a command's own failure, already printed
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == qptool::kExitSuccess ? code : qptool::kExitUsage;
  }
  return qptool::kExitSuccess;
}
