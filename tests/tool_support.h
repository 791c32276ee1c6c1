// Running the quilmar tool (QP_TOOL_PATH) from a test.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "hs_support.h"

namespace qptest {

struct ToolRun {
  int exitCode;
  std::string output;  // standard output, with the error stream unless kept apart
  std::string errors;  // the error stream when kept apart
};

// Runs the tool with the arguments (shell words); `separate` keeps the error
// stream apart from the standard output.
inline ToolRun runTool(const std::string& arguments, bool separate = false) {
  const std::string errorsFile = "tool_errors.txt";
  const std::string command = std::string(QP_TOOL_PATH) + " " + arguments + (separate ? " 2>" + errorsFile : " 2>&1");
  FILE* pipe = popen(command.c_str(), "r");
  ToolRun run{-1, {}, {}};
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (separate) run.errors = readWholeFile(errorsFile);
  return run;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace qptest
