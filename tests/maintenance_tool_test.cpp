// quilmar hstest and quilmar flash on simulated rigs: healthy and faulty
// test modules, an update with its progress and verdict, a flash that does
// not take a page, the confirmation, Ctrl-C, and the option errors; and the
// failures of the other commands that a new user meets first, each named in
// the user's words.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tool_support.h"

namespace {

using qptest::contains;
using qptest::runTool;
using qptest::ToolRun;

// Runs the quilmar command line tool on simulated rigs and checks its exit code and the text it
// prints. A test writes its input files into a temporary directory, names the rig file in the
// environment, runs the tool and searches the captured output. Two derived fixtures run tables of
// cases through the same helpers: exit code 1 for a run that fails, 2 for a request refused with a
// usage message. The rig has to be set before the tool starts.
class MaintenanceTool : public ::testing::Test {
 protected:
  // The helpers and the tool arguments use bare file names such as image.bin, so the test has to
  // be in its own directory before any of them is used.
  void SetUp() override { qptest::enterTempDir("maintenance_tool"); }

  // A rig description file for the tool runs of this test (the environment
  // goes to the tool; this process's own rig is not used).
  static void rig(const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a tool run can read it.
    std::ofstream("test.rig") << text;
    // The last argument makes setenv replace a value left by an earlier test in this process.
    setenv("QSIM_RIG", "test.rig", 1);
  }
  // Byte i is (i * 13 + 5) mod 256, so the file starts 5, 18, 31. Since 13 is odd, 256
  // neighbouring bytes all differ, and the pattern repeats after 256 bytes. The
  // PageThatDoesNotTakeItsData case relies on the first byte: its message expects "05h written".
  static void image(size_t bytes) {
    std::ofstream out("image.bin", std::ios::binary);
    for (size_t i = 0; i < bytes; ++i) out.put(static_cast<char>(i * 13 + 5));
  }
};

TEST_F(MaintenanceTool, HsTest_HealthyModule_EveryTestPasses) {
  rig("0 2 hs1=tester\n");
  const ToolRun run = runTool("hstest --slot 2 --port 1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The column spacing is part of the expected text, so a change to the table layout fails here
  // too.
  EXPECT_TRUE(contains(run.output, "VDDA 1.2V    pass     600 mV (598..602)")) << run.output;
  EXPECT_TRUE(contains(run.output, "oscillator   pass     off: 2 mV peak to peak")) << run.output;
  EXPECT_TRUE(contains(run.output, "11 tests: 11 passed, 0 failed")) << run.output;
}

// With pages of 256 bytes, 5000 bytes fill 19 pages and leave 136 bytes for a twentieth, so the
// run also covers a last page that is only partly filled.
TEST_F(MaintenanceTool, Flash_WritesVerifiesAndShowsTheGeometry) {
  image(5000);
  rig("0 2\n");
  const ToolRun run = runTool("flash --slot 2 --connect-board --yes image.bin");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "connect board flash of slot 2: page size 256 bytes\n"
                                   "  region 0: 256 blocks of 65536 bytes\n")) << run.output;
  // One bar per phase, each ending at the image size: the programming's on
  // a line of its own, then the read-back's.
  const size_t programmed = run.output.find("5000/5000 bytes");
  // Each position found is where the next search starts, so a missing one ends the test here
  // instead of making the later searches meaningless.
  ASSERT_NE(programmed, std::string::npos) << run.output;
  const size_t programmingEnd = run.output.find("programming\n", programmed);
  ASSERT_NE(programmingEnd, std::string::npos) << run.output;
  // Searching from the end of the programming line keeps the first bar from being counted as the
  // read-back's.
  const size_t verified = run.output.find("5000/5000 bytes", programmingEnd);
  ASSERT_NE(verified, std::string::npos) << run.output;
  EXPECT_NE(run.output.find("verifying", verified), std::string::npos) << run.output;
  // A bar that added both phases together would count to 2 * 5000 = 10000.
  EXPECT_FALSE(contains(run.output, "10000")) << run.output;
  // Off a terminal the bar is not redrawn: a line per step, no carriage return.
  EXPECT_EQ(run.output.find('\r'), std::string::npos) << run.output;
  EXPECT_TRUE(contains(run.output, "flash updated: 5000 bytes written into the connect board flash from 0x400000 "
                                   "and verified")) << run.output;
}

// Without --slot the first base station found is taken, said so, and named
// in the question; an answer other than yes still writes nothing.
TEST_F(MaintenanceTool, Flash_WithoutSlot_TakesTheFirstBaseStationAndStillAsks) {
  // The rig lists slot 6 before slot 4, yet slot 4 is expected below, so the choice must not
  // follow the order of the lines.
  image(2000);
  rig("1 6\n0 4\n");
  for (const auto& [answer, exitCode, verdict] :
       {std::tuple{"n", 1, "[y/N] nothing written"},
        std::tuple{"y", 0, "flash updated: 2000 bytes written into the connect board flash from 0x400000"}}) {
    { std::ofstream("answer.txt") << answer << '\n'; }
    // The redirection feeds the answer file to the question, which is asked because --yes is
    // absent.
    const ToolRun run = runTool("flash --connect-board image.bin < answer.txt");
    EXPECT_EQ(run.exitCode, exitCode) << run.output;
    const size_t chosen = run.output.find("using slot 4, the first base station found\n");
    const size_t asked = run.output.find("image.bin (2000 bytes) into the connect board flash of slot 4 from 0x400000? [y/N]");
    EXPECT_NE(chosen, std::string::npos) << run.output;
    EXPECT_NE(asked, std::string::npos) << run.output;
    // npos is the largest size_t, so a missing question would satisfy this comparison; the two
    // checks above rule that out.
    EXPECT_LT(chosen, asked) << run.output;
    EXPECT_TRUE(contains(run.output, verdict)) << run.output;
    EXPECT_FALSE(contains(run.output, "slot 6")) << run.output;
  }
}

// A run that fails (exit code 1) and says why.
struct FailureCase {
  // Becomes the last part of the test name through the lambda at the end of the table, so it must
  // be unique there and use only characters GoogleTest accepts in names.
  const char* name;
  const char* arguments;
  const char* rig;
  std::vector<const char*> messages;  // each occurs in the output
};

// MaintenanceTool already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MaintenanceToolFailures : public MaintenanceTool, public ::testing::WithParamInterface<FailureCase> {};

// Both files are made for every case, so a row can name image.bin or empty.bin without any setup
// of its own.
TEST_P(MaintenanceToolFailures, Fault_IsNamedAndTheRunFails) {
  const FailureCase& c = GetParam();
  image(1000);
  // Opening the stream creates the file, and closing it unwritten leaves it at zero bytes.
  std::ofstream("empty.bin").close();
  rig(c.rig);
  const ToolRun run = runTool(c.arguments);
  // A nonfatal check, so the messages are still compared when the exit code is wrong.
  EXPECT_EQ(run.exitCode, 1) << run.output;
  for (const char* message : c.messages) EXPECT_TRUE(contains(run.output, message)) << run.output;
}

// Each row pairs a command with the rig that makes it fail. In FaultyModule the three faults after
// fault3= each cost one test, hence 11 - 3 = 8 passed. In PageThatDoesNotTakeItsData the mismatch
// is reported at the first image byte, 05h. AnswerNo reads from /dev/null, so the question meets
// end of input, and that must count as a refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaintenanceToolFailures,
    ::testing::Values(
        FailureCase{"FaultyModule", "hstest --slot 2 --port 3", "0 2 hs3=tester fault3=grounded,psbstuck,echo200\n",
                    {"VDDA 1.2V    FAIL     0 mV",
                     "    HSTestVDDA1V2(2,3) FAIL: at least 1 VDDA 1.2V pin is grounded (0mV)\n",
                     "    HSTestPSB(2,3) Failed on bit 3 (stuck low or floating)\n",
                     "    HSTestI2C(2,3) Failed: test register value 200 expected, but 201 read.\n",
                     "11 tests: 8 passed, 3 failed"}},
        FailureCase{"ProbeInsteadOfATester", "hstest --slot 2 --port 1", "0 2\n",
                    {"quilmar hstest: no headstage test module answers on port 1 of slot 2", "TIMEOUT (8): "}},
        FailureCase{"HsTestEmptySlot", "hstest --slot 4 --port 1", "0 2\n",
                    {"quilmar hstest: no base station in slot 4; base station is in slot 2"}},
        FailureCase{"PageThatDoesNotTakeItsData", "flash --slot 2 --base-station --yes image.bin",
                    "0 2 bsflash=deafpage\n",
                    {"update FAILED: status 39: the flash is unusable, the image does not fit, the read-back differs "
                     "or the update was aborted: flash verification failed at 0x400000: 05h written, FFh read back",
                     "the whole image was programmed but the read-back did not confirm it"}},
        FailureCase{"EmptyImage", "flash --slot 2 --base-station --yes empty.bin", "0 2\n",
                    {"quilmar flash: empty.bin is empty: there is no image to write; the flash was not touched"}},
        FailureCase{"FlashEmptySlot", "flash --slot 3 --base-station --yes image.bin", "0 2\n",
                    {"quilmar flash: no base station in slot 3; base station is in slot 2"}},
        FailureCase{"SelfTestsOnThePattern", "selftest --slot 2 --tests hb,noise,signal", "0 2 heartbeat=0\n",
                    {"hb       FAIL", "port(2;1) heartbeat did not change in 200 reads 10 ms apart (stuck)",
                     "noise    FAIL        0.0s  not run: the noise and signal tests need a probe signal",
                     "signal   FAIL        0.0s  not run: the noise and signal tests need a probe signal"}},
        FailureCase{"ScanFindsNothing", "scan", "",
                    {"0 base stations found", "quilmar scan: no base station found on the chassis"}},
        FailureCase{"UnusableFlash", "flash --slot 2 --connect-board --yes image.bin", "0 2 bscflash=blocksize0\n",
                    {"No or invalid flash CFI table.", "nothing was programmed; the flash is unchanged"}},
        FailureCase{"AnswerNo", "flash --slot 2 --connect-board image.bin < /dev/null", "0 2\n",
                    {"[y/N] nothing written"}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(MaintenanceTool, Flash_CtrlC_AbortsAndSaysTheImageIsPartlyWritten) {
  image(3u << 20);  // long enough to be interrupted while programming
  rig("0 2\n");
  // The image is 3145728 bytes, or 12288 pages of 256, which leaves plenty still to write once the
  // word "programming" shows up.
  const qptest::Interrupted run =
      qptest::interruptWhenShown("flash --slot 2 --connect-board --yes image.bin", "programming");
  // WEXITSTATUS only means something after a normal exit. A tool killed by the signal fails here,
  // so this also shows that it handled Ctrl-C and ended by itself.
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.output;
  EXPECT_TRUE(contains(run.output, "update aborted by Ctrl-C")) << run.output;
  EXPECT_TRUE(contains(run.output, "holds a partly written image")) << run.output;
}

struct UsageCase {
  const char* name;
  const char* arguments;
  const char* message;
};

class MaintenanceToolUsage : public MaintenanceTool, public ::testing::WithParamInterface<UsageCase> {};

// The image exists in every case, so a missing file cannot be the reason for the refusal. No rig
// is written, because the request should be turned down for its options alone.
TEST_P(MaintenanceToolUsage, BadRequest_ShowsUsage) {
  image(10);
  const ToolRun run = runTool(GetParam().arguments);
  // Code 2 keeps a refused command line apart from code 1, a run that failed.
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_TRUE(contains(run.output, GetParam().message)) << run.output;
}

// Most rows leave out or contradict one option. SelfTestNothingLeft is different: each option is
// accepted, but --quick removes the only test asked for, and an empty selection must be an error,
// not a pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaintenanceToolUsage,
    ::testing::Values(UsageCase{"HsTestNoPort", "hstest --slot 2", "--port is required"},
                      UsageCase{"HsTestBadSlot", "hstest --slot 12 --port 1", "--slot: Value 12 not in range 0 to 9"},
                      UsageCase{"FlashBothFlashes", "flash --slot 2 --base-station --connect-board image.bin",
                                "--base-station excludes --connect-board"},
                      UsageCase{"FlashNoFlash", "flash --slot 2 image.bin", "name the flash: --base-station or --connect-board"},
                      UsageCase{"FlashNoFile", "flash --slot 2 --base-station", "FILE is required"},
                      UsageCase{"FlashUnknownOption", "flash --slot 2 --fast image.bin", "unknown option --fast"},
                      UsageCase{"SelfTestNothingLeft", "selftest --tests noise --quick",
                                "quilmar selftest: no test to run: --quick leaves out"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
