// quilmar record on the default rig: a short recording with its progress and
// summary, probing for the ports that answer, Ctrl-C, and the errors.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "hs_support.h"
#include "tool_support.h"

extern char** environ;

namespace {

using qptest::contains;
using qptest::runTool;
using qptest::ToolRun;

class RecordTool : public ::testing::Test {
 protected:
  void SetUp() override { qptest::enterTempDir("record_tool"); }
};

TEST_F(RecordTool, ShortRecordingOfTwoPorts_ShowsProbesProgressAndSummary) {
  const ToolRun run = runTool("record --slot 2 --ports 1,3 --seconds 0.5 --out two.bin");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "recording slot 2 into two.bin for 0.5 s")) << run.output;
  EXPECT_TRUE(contains(run.output, "port 1: probe 19000000201 (QPR-960-384-S2P1) on headstage 23000000201"))
      << run.output;
  EXPECT_TRUE(contains(run.output, "port 3: probe 19000000203 (QPR-960-384-S2P3) on headstage 23000000203"))
      << run.output;
  EXPECT_TRUE(contains(run.output, " packets ")) << run.output;
  EXPECT_TRUE(contains(run.output, "sequence gaps")) << run.output;
  EXPECT_TRUE(contains(run.output, "port 1: ")) << run.output;
  EXPECT_TRUE(contains(run.output, "electrode data blocks read")) << run.output;
  EXPECT_FALSE(contains(run.output, "port 2:")) << run.output;  // not asked for
  EXPECT_GT(std::filesystem::file_size("two.bin"), 0u);

  // The recording holds packets of exactly the two ports.
  QPStreamNavigator* nav = nullptr;
  ASSERT_EQ(streamOpenFile("two.bin", 1, 0, &nav), SUCCESS);
  uint8_t header[16];
  bool seen[8] = {};
  int packets = 0;
  while (packets < 20000 && streamReadPacket(nav, header, nullptr, 0, nullptr) == SUCCESS) {
    if (header[13] < 8) seen[header[13]] = true;
    ++packets;
  }
  streamClose(nav);
  EXPECT_GT(packets, 0);
  EXPECT_TRUE(seen[0]);
  EXPECT_TRUE(seen[4]);
  EXPECT_FALSE(seen[2] || seen[6]);
}

TEST_F(RecordTool, DefaultPorts_OpensEveryProbeThatAnswersAndSkipsTheOthers) {
  const ToolRun run = runTool("record --slot 3 --seconds 0.2");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "port 1: probe 19000000301")) << run.output;
  for (const char* port : {"port 2", "port 3", "port 4"})
    EXPECT_TRUE(contains(run.output, std::string(port) + ": no probe (TIMEOUT: configure serdes failed with TIMEOUT "
                                                          "after 1 retries)"))
        << run.output;
  EXPECT_TRUE(std::filesystem::exists("recording.bin"));
}

TEST_F(RecordTool, CtrlC_StopsEarlyClosesAndSummarises) {
  pid_t pid = 0;
  const std::string command = std::string("exec ") + QP_TOOL_PATH + " record --slot 2 --ports 2 --seconds 60 --out c.bin > out.txt 2>&1";
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // Wait until the recording runs (the progress line shows), then interrupt.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!contains(qptest::readWholeFile("out.txt"), " packets ") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto interrupted = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string output = qptest::readWholeFile("out.txt");
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(30));
  EXPECT_TRUE(contains(output, "stopped by Ctrl-C")) << output;
  EXPECT_TRUE(contains(output, "c.bin")) << output;
}

struct ErrorCase {
  const char* name;
  const char* arguments;
  int exitCode;
  const char* message;
};

class RecordToolErrors : public RecordTool, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(RecordToolErrors, BadRequest_NamesTheStatusAndTheReasonAndFails) {
  const ErrorCase c = GetParam();
  const ToolRun run = runTool(c.arguments);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
  EXPECT_TRUE(contains(run.output, c.message)) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordToolErrors,
    ::testing::Values(
        ErrorCase{"EmptySlot", "record --slot 7 --seconds 0.1", 1, "openBS failed: NO_SLOT (31)"},
        ErrorCase{"PortWithoutProbe", "record --slot 3 --ports 2 --seconds 0.1", 1,
                  "openProbe on port 2 failed: TIMEOUT (8): configure serdes failed with TIMEOUT after 1 retries"},
        ErrorCase{"UnwritableFile", "record --slot 2 --ports 1 --seconds 0.1 --out no/such/dir/r.bin", 1,
                  "setFileStream(no/such/dir/r.bin) failed: FILE_IO_ERR (21)"},
        ErrorCase{"UnknownOption", "record --fast", 2, "unknown option --fast"},
        ErrorCase{"BadPorts", "record --ports 1,5", 2, "--ports takes a list of ports 1-4"},
        ErrorCase{"BadSeconds", "record --seconds -3", 2, "--seconds takes a positive number"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
