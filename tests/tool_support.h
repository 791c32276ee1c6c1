// Running the quilmar tool (QP_TOOL_PATH) from a test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "hs_support.h"

extern char** environ;

namespace qptest {

struct ToolRun {
  int exitCode;
  std::string output;  // standard output, with the error stream unless kept apart
  std::string errors;  // the error stream when kept apart
};

// Runs a shell command line (not the tool), standard output only.
inline ToolRun runShell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  ToolRun run{-1, {}, {}};
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Runs the tool with the arguments (shell words); `separate` keeps the error
// stream apart from the standard output.
inline ToolRun runTool(const std::string& arguments, bool separate = false) {
  const std::string errorsFile = "tool_errors.txt";
  ToolRun run =
      runShell(std::string(QP_TOOL_PATH) + " " + arguments + (separate ? " 2>" + errorsFile : " 2>&1"));
  if (separate) run.errors = readWholeFile(errorsFile);
  return run;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Interrupted {
  int status = -1;  // as waitpid gives it
  std::string output;
  std::chrono::steady_clock::duration afterSignal{};
};

// Runs the tool with the arguments, sends SIGINT once `shown` holds for its
// output, and waits for it to end.
inline Interrupted interruptWhenShown(const std::string& arguments,
                                      const std::function<bool(const std::string&)>& shown) {
  Interrupted run;
  pid_t pid = 0;
  const std::string command = std::string("exec ") + QP_TOOL_PATH + " " + arguments + " > out.txt 2>&1";
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!shown(readWholeFile("out.txt")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto signalled = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  waitpid(pid, &run.status, 0);
  run.afterSignal = std::chrono::steady_clock::now() - signalled;
  run.output = readWholeFile("out.txt");
  return run;
}

// The same, once the output holds `text`.
inline Interrupted interruptWhenShown(const std::string& arguments, const std::string& text) {
  return interruptWhenShown(arguments, [text](const std::string& output) { return contains(output, text); });
}

}  // namespace qptest
