// Small helpers shared by the library tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quilmarapi.h"
#include "simrig.h"

namespace qptest {

// The last detail message.
inline std::string lastError() {
  char text[1024];
  getLastErrorMessage(text, sizeof text);
  return text;
}

// Names of the FpgaManager functions called since the record was cleared.
inline std::vector<std::string> calledFunctions() {
  std::vector<std::string> names;
  for (const auto& c : qsim::callRecord()) names.push_back(c.function);
  return names;
}

// Register writes (address, value) on one device index since the record was cleared.
inline std::vector<std::pair<uint32_t, uint32_t>> registerWrites(int device) {
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  for (const auto& c : qsim::callRecord())
    if (c.function == "MmAccessApi_Write" && c.device == device && c.result == 0)
      writes.emplace_back(c.address, c.value);
  return writes;
}

// A fresh working directory for tests that create files.
inline std::filesystem::path enterTempDir(const std::string& name) {
  const char* base = std::getenv("QP_TEST_TMP");
  std::filesystem::path dir = std::filesystem::path(base != nullptr ? base : "/tmp") /
                              (name + "." + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  return dir;
}

}  // namespace qptest
