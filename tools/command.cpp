/*
 * Registers subcommands with the CLI parser, turns failures and signals into something a command
 * can report, and keeps the command line as text. A command's run function returns an exit code,
 * and addCommand turns a nonzero one into an exception that ends the parse. The failure texts
 * include the library's last error message, so they are to be built right after the call that
 * failed. The interrupt flag and the command line are process-wide state.
 */
#include "command.h"

#include <cstdio>
#include <utility>

namespace qptool {

namespace {
// A signal handler may write an object of this type at any moment; a volatile sig_atomic_t is
// stored whole and read afresh each time.
volatile std::sig_atomic_t gInterrupted = 0;
extern "C" void onInterrupt(int) { gInterrupted = 1; }
}  // namespace

InterruptFlag::InterruptFlag() {
  // Cleared before the handlers go in, so a signal that arrives between the sigaction calls below
  // is kept, not wiped.
  gInterrupted = 0;
  // Zeroed, so sa_flags lacks SA_RESTART: a blocking read or wait returns EINTR and the command
  // gets a chance to look at raised().
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &action, &previous_[i]);
}

InterruptFlag::~InterruptFlag() {
  // Each object puts back the handlers it found, so objects that overlap must end in reverse order
  // of their making.
  for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
}

bool InterruptFlag::raised() noexcept { return gInterrupted != 0; }

CLI::App* addCommand(CLI::App& app, const std::string& name, const std::string& description, std::function<int()> run) {
  CLI::App* command = app.add_subcommand(name, description);
  // A nonzero exit code leaves the parser as an error it prints nothing for.
  command->callback([run = std::move(run)] {
    if (const int code = run(); code != kExitSuccess) throw CLI::RuntimeError(code);
  });
  return command;
}

std::string lastError() {
  char text[1024] = {};
  getLastErrorMessage(text, sizeof text);
  return text;
}

void complain(const std::string& command, const std::string& what, QPStatus status) {
  const std::string detail = lastError();
  std::fflush(stdout);
  std::fprintf(stderr, "quilmar %s: %s failed: %s (%d)%s%s\n", command.c_str(), what.c_str(),
               qp_GetErrorMessage(status), status, detail.empty() ? "" : ": ", detail.c_str());
}

void fail(const std::string& command, const std::string& message) {
  std::fflush(stdout);  // what was said before comes before it
  std::fprintf(stderr, "quilmar %s: %s\n", command.c_str(), message.c_str());
}

namespace {
std::string gCommandLine;
}  // namespace

void setCommandLine(int argc, char** argv) {
  gCommandLine.clear();
  for (int i = 0; i < argc; ++i) {
    const std::string word = argv[i];
    // An empty word is not plain: it is written as '' because it would otherwise vanish. The word
    // it's becomes 'it'\''s'.
    const bool plain = !word.empty() && word.find_first_of(" \t\n'\"\\$`*?[]{}();&|<>#~!") == std::string::npos;
    if (i > 0) gCommandLine += ' ';
    if (plain) {
      gCommandLine += word;
    } else {
      // Quoted for a POSIX shell: ' becomes '\''.
      gCommandLine += '\'';
      for (const char c : word) gCommandLine += c == '\'' ? std::string("'\\''") : std::string(1, c);
      gCommandLine += '\'';
    }
  }
}

const std::string& commandLine() { return gCommandLine; }
std::string causeWithDetail(const std::string& cause, const std::string& operation, QPStatus status) {
  const std::string detail = lastError();
  return cause + " (" + operation + ": " + qp_GetErrorMessage(status) + " (" + std::to_string(status) + ")" +
         (detail.empty() ? "" : ": " + detail) + ")";
}

std::string probeOpenFailure(const std::string& operation, uint8_t slot, uint8_t port, QPStatus status) {
  const std::string where = "port " + std::to_string(port) + " of slot " + std::to_string(slot);
  std::string cause;
  switch (status) {
    case TIMEOUT:  // the connect board's deserializer never answered
      cause = "no headstage answered on " + where + " (is one plugged in?)";
      break;
    case NO_LOCK:
      cause = "the headstage on " + where + " answers but its link does not lock (check the cable)";
      break;
    case LINK_IO_ERROR:
      cause = "the headstage on " + where + " is not one this library drives (its serializer's identity is wrong)";
      break;
    case ALREADY_OPEN:
      cause = "the probe on " + where + " is open already";
      break;
    default:
      cause = "the headstage on " + where + " could not be opened";
      break;
  }
  return causeWithDetail(cause, operation, status);
}

std::string bytesText(double bytes) {
  static constexpr const char* kUnits[] = {"bytes", "kB", "MB", "GB", "TB"};
  size_t unit = 0;
  // Units step by 1000: 12345 becomes 12.3 kB, and 645000000 becomes 645 MB, without a decimal
  // from 100 up. The bound on unit stops at TB, so 5e15 prints as 5000 TB.
  while (bytes >= 1000 && unit + 1 < std::size(kUnits)) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 || bytes >= 100 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

}  // namespace qptool
