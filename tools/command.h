// What every command of the quilmar tool shares: registration on the command
// line, the exit codes and the way failures are printed.
//
// A command lives in a file of its own (cmd_<name>.cpp) with one function
// add<Name>Command(CLI::App&) that declares its options and registers the
// code to run; main() in quilmar.cpp calls each of those functions once.
#pragma once

#include <CLI/CLI.hpp>

#include <signal.h>

#include <array>
#include <csignal>
#include <functional>
#include <string>

#include "quilmarapi.h"

namespace qptool {

// Exit codes of the tool: success, an operation that failed, a command line
// that could not be used.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Adds the subcommand `name`; `run` is called once the whole command line has
// been parsed and checked, and its result is the tool's exit code.
CLI::App* addCommand(CLI::App& app, const std::string& name, const std::string& description, std::function<int()> run);

// The library's last detailed failure message (empty when none was given).
std::string lastError();

// "quilmar <command>: <what> failed: NAME (code): <last detail message>" on
// the error stream.
void complain(const std::string& command, const std::string& what, QPStatus status);

// "quilmar <command>: <message>" on the error stream.
void fail(const std::string& command, const std::string& message);

// The tool's command line as it was given (for the recordings' sidecars);
// main() sets it once.
void setCommandLine(int argc, char** argv);
const std::string& commandLine();
// "<cause> (<operation>: NAME (code): <last detail message>)": a failure in
// the user's words with the library's own account beside it.
std::string causeWithDetail(const std::string& cause, const std::string& operation, QPStatus status);

// Why openProbe (or openProbeHSTest) failed on a port, in the user's words:
// no headstage answered, the link did not lock, the headstage is no probe's.
std::string probeOpenFailure(const std::string& operation, uint8_t slot, uint8_t port, QPStatus status);

// A number of bytes for people: "645 MB", "12.3 kB".
std::string bytesText(double bytes);

// Ctrl-C (and SIGTERM, SIGHUP) set a flag for the time of a command, so that
// every way out closes the hardware and leaves files and flashes in a state
// the command can name; the previous handlers come back afterwards.
class InterruptFlag {
 public:
  InterruptFlag();
  ~InterruptFlag();
  InterruptFlag(const InterruptFlag&) = delete;
  InterruptFlag& operator=(const InterruptFlag&) = delete;
  static bool raised() noexcept;

 private:
  static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, kSignals.size()> previous_{};
};

}  // namespace qptool

// ---- The commands --------------------------------------------------------------
void addScanCommand(CLI::App& app);
void addInspectCommand(CLI::App& app);
void addRecordCommand(CLI::App& app);
void addExportCommand(CLI::App& app);
void addConfigCommand(CLI::App& app);
void addSimHelpCommand(CLI::App& app);
void addSelftestCommand(CLI::App& app);
void addHsTestCommand(CLI::App& app);
void addFlashCommand(CLI::App& app);
void addViewCommand(CLI::App& app);
