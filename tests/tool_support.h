// Running the quilmar tool from a test: its exit code and its output.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "hs_support.h"

extern char** environ;

namespace qptest {

struct ToolRun {
  int exitCode;
  std::string output;  // standard output and error
};

// Runs the tool through the shell with `arguments` (which may redirect its
// input); `environment` goes in front of the command, e.g. "QSIM_RIG=x.rig".
inline ToolRun runTool(const std::string& arguments, const std::string& environment = "") {
  const std::string command = environment + " " + std::string(QP_TOOL_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ToolRun run{-1, {}};
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A run stopped with SIGINT once its output (in out.txt of the working
// directory) shows `cue`.
struct InterruptedRun {
  bool exited = false;
  int exitCode = -1;
  std::string output;
  std::chrono::steady_clock::duration afterInterrupt{};  // from SIGINT to exit
};

inline InterruptedRun interruptTool(const std::string& arguments, const std::string& cue,
                                    const std::string& environment = "") {
  InterruptedRun run;
  pid_t pid = 0;
  const std::string command = environment + " exec " + QP_TOOL_PATH + " " + arguments + " > out.txt 2>&1";
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!contains(readWholeFile("out.txt"), cue) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto interrupted = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return run;
  run.afterInterrupt = std::chrono::steady_clock::now() - interrupted;
  run.output = readWholeFile("out.txt");
  run.exited = WIFEXITED(status);
  run.exitCode = run.exited ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace qptest
