// The shared library exports exactly the exported operations, and its unload
// frees every slot.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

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
    // Linker-made markers are not operations; any other name (a mangled C++
    // name included) is one the library gives away.
    static const std::set<std::string> markers = {"_init", "_fini", "_end", "_edata", "__bss_start"};
    if (!name.empty() && markers.count(name) == 0) names.insert(name);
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

// The library as an application loads it: its own registry, on the rig of
// the libFpgaManager.so this test shares with it.
class LoadedLibrary {
 public:
  LoadedLibrary() : handle_(dlopen(QP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ~LoadedLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle() const { return handle_; }
  template <typename F>
  F* symbol(const char* name) const {
    return reinterpret_cast<F*>(dlsym(handle_, name));
  }
  // Unloads the library and returns what it printed.
  std::string unload() {
    testing::internal::CaptureStderr();
    const int rc = dlclose(handle_);
    handle_ = nullptr;
    EXPECT_EQ(rc, 0);
    return testing::internal::GetCapturedStderr();
  }

 private:
  void* handle_;
};

TEST(Unload, PrintsDetachBelowLevelTwoOnly) {
  for (int32_t level : {1, 2}) {
    SCOPED_TRACE(level);
    LoadedLibrary library;
    ASSERT_NE(library.handle(), nullptr) << dlerror();
    auto* setLevel = library.symbol<void(int32_t)>("dbg_setlevel");
    ASSERT_NE(setLevel, nullptr);
    setLevel(level);
    const std::string out = library.unload();
    if (level < 2)
      EXPECT_EQ(out, "quilmar API DLL_PROCESS_DETACH\r\n");
    else
      EXPECT_EQ(out, "");
  }
}

// A slot left open by the application is freed at unload: its FpgaManager
// objects are closed and deleted in the release order, and no register is
// written, so the base station keeps its supplies and stream as they are.
TEST(Unload, FreesAnOpenSlotWithoutWritingARegister) {
  LoadedLibrary library;
  ASSERT_NE(library.handle(), nullptr) << dlerror();
  auto* setLevel = library.symbol<void(int32_t)>("dbg_setlevel");
  auto* openBS = library.symbol<int32_t(uint8_t)>("openBS");
  ASSERT_NE(setLevel, nullptr);
  ASSERT_NE(openBS, nullptr);
  ASSERT_EQ(openBS(2), 0);
  qsim::clearCallRecord();
  setLevel(1);
  const std::string out = library.unload();
  EXPECT_EQ(out.rfind("quilmar API DLL_PROCESS_DETACH\r\nclosing PCIE slot 2\r\n", 0), 0u) << out;

  std::vector<std::string> called;
  size_t transfers = 0;
  for (const auto& c : qsim::callRecord()) {
    EXPECT_NE(c.function, "MmAccessApi_Write") << std::hex << c.address;
    if (c.function == "TransferApi_GetStatus") continue;  // a callback of the closing stream
    EXPECT_EQ(c.result, 0) << c.function;
    if (c.function == "TransferApi_Delete") {
      if (transfers++ > 0) continue;  // transfers belong to no device
    } else {
      EXPECT_EQ(c.device, 0) << c.function;
    }
    called.push_back(c.function);
  }
  const std::vector<std::string> released = {"MmAccessApi_Close", "MmAccessApi_Delete", "StreamApi_Close",
                                             "StreamApi_Delete",  "TransferApi_Delete", "DeviceApi_Close",
                                             "DeviceApi_Delete"};
  EXPECT_EQ(called, released);
  EXPECT_EQ(transfers, 64u) << "one per receive buffer";
}

}  // namespace
