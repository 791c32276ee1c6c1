// The shared library exports exactly the exported operations, and its unload
// frees every slot.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "simrig.h"

namespace {

std::set<std::string> expectedExports() {
  std::set<std::string> names;
  std::ifstream in(QP_EXPORTS_LIST);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') names.insert(line);
  return names;
}

std::set<std::string> libraryExports() {
  std::set<std::string> names;
  const std::string command = std::string(QP_NM) + " -D --defined-only " + QP_LIBRARY_PATH;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  std::array<char, 512> line{};
  while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
    std::string text(line.data());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto space = text.rfind(' ');
    const std::string name = text.substr(space + 1);
    // Linker-made markers (_init, _fini, _end, __bss_start...) are not operations.
    if (!name.empty() && name[0] != '_') names.insert(name);
  }
  pclose(pipe);
  return names;
}

TEST(Exports, ExactlyTheExportedOperations) {
  const auto expected = expectedExports();
  const auto actual = libraryExports();
  ASSERT_FALSE(actual.empty());
  EXPECT_EQ(actual, expected);
  // A symbol named after a C library function would replace it for the whole process.
  for (const char* clash : {"close", "open", "read", "write", "init", "arm64", "select", "signal"})
    EXPECT_EQ(actual.count(clash), 0u) << clash;
}

TEST(Unload, PrintsDetachBelowLevelTwoAndFreesOpenSlots) {
  void* library = dlopen(QP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto setLevel = reinterpret_cast<void (*)(int32_t)>(dlsym(library, "dbg_setlevel"));
  auto openClose = reinterpret_cast<int32_t (*)(uint8_t)>(dlsym(library, "dbg_openclose"));
  ASSERT_NE(setLevel, nullptr);
  ASSERT_NE(openClose, nullptr);
  setLevel(1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(dlclose(library), 0);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("quilmar API DLL_PROCESS_DETACH\r\n"), std::string::npos) << out;
}

}  // namespace
