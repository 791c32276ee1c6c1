// Small helpers shared by the library tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quilmarapi.h"
#include "simrig.h"

namespace qptest {

// The slot of device 0 of the default simulated rig, and the port of its first
// probe: where the tests open what they work on unless a case needs another.
inline constexpr uint8_t kSlot = 2;
inline constexpr uint8_t kPort = 1;

// The last detail message.
inline std::string lastError() {
  char text[1024];
  getLastErrorMessage(text, sizeof text);
  return text;
}

// A library line starts with the source position of the code that printed
// it: "api/<path>.cpp:<line>:". Tests match the operation name and the text
// after it, not the file, so that moving code between files changes no test;
// frame_test checks the position itself.
// The length of the source position at text[at]: "api/", a path of letters,
// digits, '_' and '/', then ".cpp:<digits>:"; 0 when there is none. (A
// hand-written match: std::regex trips a false uninitialised warning of the
// compiler in the sanitizer builds.)
inline size_t sourcePositionLength(const std::string& text, size_t at) {
  if (text.compare(at, 4, "api/") != 0) return 0;
  size_t i = at + 4;
  auto pathChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '/'; };
  while (i < text.size() && pathChar(text[i])) ++i;
  if (text.compare(i, 5, ".cpp:") != 0) return 0;
  i += 5;
  const size_t digits = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) ++i;
  if (i == digits || i >= text.size() || text[i] != ':') return 0;
  return i + 1 - at;
}

// Whether text holds a line "<position><name>(): <body>..." printed from a
// library source file.
inline bool hasLibraryLine(const std::string& text, const std::string& name, const std::string& body = "") {
  const std::string tail = name + "(): " + body;
  for (size_t at = text.find("api/"); at != std::string::npos; at = text.find("api/", at + 1)) {
    const size_t length = sourcePositionLength(text, at);
    if (length != 0 && text.compare(at + length, tail.size(), tail) == 0) return true;
  }
  return false;
}

// The rest of a line after its library source position; "<no source
// position>" when the line does not start with one.
inline std::string afterSourcePosition(const std::string& line) {
  const size_t length = sourcePositionLength(line, 0);
  return length != 0 ? line.substr(length) : "<no source position>";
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

// Each text in `expected` occurs in `text`, in this order.
inline ::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const std::string& line : expected) {
    const size_t found = text.find(line, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing (in order): \"" << line << "\" in\n" << text;
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

// A fresh working directory for tests that create files.
inline std::filesystem::path enterTempDir(const std::string& name) {
  const char* base = std::getenv("QP_TEST_TMP");
  std::filesystem::path dir =
      std::filesystem::path(base != nullptr ? base : "/tmp") / (name + "." + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  // The tools a test runs keep their slot locks here: tests running side by
  // side each have a simulated rig of their own, not one machine's slots.
  ::setenv("QUILMAR_RUNTIME_DIR", dir.c_str(), 1);
  return dir;
}

}  // namespace qptest
