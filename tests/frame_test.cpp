// Status names, the last-error buffer, the debug level, the version queries
// and the per-probe log files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bus/pcieslot.h"
#include "frame/report.h"
#include "headstage/i2c.h"
#include "quilmarapi.h"
#include "stream/proberecord.h"
#include "test_support.h"

namespace {

// Fixes the texts, buffer rules and log contents that callers can observe. Messages go from
// detailMessage into a shared buffer that getLastErrorMessage copies out, while result lines go
// from report to stderr, depending on the debug level, and to the log file chosen by the latest
// probe lookup. That choice is used up by one report, so the order of lookup and report decides
// what a log contains. Tests that check printed text set the level first and start the capture
// just before the call.
struct NameCase {
  int32_t code;
  const char* name;
};

TEST(StatusNames, NamedAndUnnamedCodes) {
  // The unnamed codes are gaps and neighbours of named ones: 1, 11, 12 and 19 lie between named
  // codes, 39 follows 38, and 253 and 256 enclose the pair 254 and 255.
  const NameCase cases[] = {
      {0, "SUCCESS"},
      {2, "ALREADY_OPEN"},
      {3, "NOT_OPEN"},
      {8, "TIMEOUT"},
      {10, "WRONG_BANK"},
      {13, "CSV_READ_ERROR"},
      {18, "READBACK_ERROR_HS"},
      {20, "TIMESTAMPNOTFOUND"},
      {21, "FILE_IO_ERR"},
      {30, "PCIE_IO_ERROR"},
      {38, "WRONG_TRIGGERLINE"},
      {254, "NOTSUPPORTED"},
      {255, "NOTIMPLEMENTED"},
      {1, "[unknown error code]"},
      {11, "[unknown error code]"},
      {12, "[unknown error code]"},
      {19, "[unknown error code]"},
      {39, "[unknown error code]"},
      {40, "[unknown error code]"},
      {-1, "[unknown error code]"},
      {253, "[unknown error code]"},
      {256, "[unknown error code]"},
  };
  for (const NameCase& c : cases) EXPECT_STREQ(qp_GetErrorMessage(c.code), c.name) << c.code;
}

// The unnamed codes' constants hold the values that callers and logs know,
// and naming them gave them no name in the status table.
TEST(StatusNames, UnnamedCodeConstantsKeepTheirValuesAndStayUnnamed) {
  const struct {
    int32_t constant;
    int32_t value;
  } cases[] = {
      {QP_STATUS_READCHECK_FAILED, 1},  {QP_STATUS_SLOT_NOT_OPEN, 1},   {QP_STATUS_WRONG_REFERENCE, 11},
      {QP_STATUS_WRONG_INTERNAL_REFERENCE, 12}, {QP_STATUS_FLASH_READBACK, 19}, {QP_STATUS_UPDATE_FAILED, 39},
      {QP_STATUS_OUT_OF_RANGE, 40},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.constant, c.value);
    EXPECT_STREQ(qp_GetErrorMessage(c.constant), "[unknown error code]") << c.value;
  }
}

TEST(StatusNames, ThirtySevenCodesHaveNames) {
  int named = 0;
  // The range runs past both ends of the named codes, so naming another code inside it, or
  // dropping one, changes the count below.
  for (int code = -5; code < 300; ++code)
    if (std::strcmp(qp_GetErrorMessage(code), "[unknown error code]") != 0) ++named;
  EXPECT_EQ(named, 37);
}

TEST(LastError, EmptyBeforeAnyFailure) {
  // Filled beforehand so that the terminator written for an empty message can be seen.
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(getLastErrorMessage(buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "");
}

TEST(LastError, CopiesOnlyWhenTheWholeMessageFits) {
  // Level 5 keeps the message off stderr; it is stored all the same.
  dbg_setlevel(5);
  const std::string forty(40, 'm');
  qp::detailMessage("%s", forty.c_str());
  // 40 characters and the terminator need exactly 41 bytes.
  char fits[41];
  std::memset(fits, 'x', sizeof fits);
  EXPECT_EQ(getLastErrorMessage(fits, sizeof fits), 40u);
  EXPECT_EQ(std::string(fits), forty);

  char tooSmall[41];
  std::memset(tooSmall, 'x', sizeof tooSmall);
  // The size given is one byte short although the array has 41. The full length still comes back,
  // so a caller can retry with that length plus one.
  EXPECT_EQ(getLastErrorMessage(tooSmall, 40), 40u);
  EXPECT_EQ(tooSmall[0], '\0');
  EXPECT_EQ(tooSmall[1], 'x') << "nothing written beyond the terminator";
  // A null buffer of size 0 only asks for the length.
  EXPECT_EQ(getLastErrorMessage(nullptr, 0), 40u);
}

TEST(LastError, LongMessageIsCutAt1023Characters) {
  dbg_setlevel(5);
  const std::string longText(2000, 'z');
  qp::detailMessage("%s", longText.c_str());
  std::string buffer(1024, '\0');
  // The stored text is what gets cut: 1023 characters plus a terminator fill 1024 bytes, and the
  // length returned is that of the cut text, not 2000.
  EXPECT_EQ(getLastErrorMessage(buffer.data(), buffer.size()), 1023u);
  EXPECT_EQ(std::strlen(buffer.c_str()), 1023u);
}

TEST(LastError, DetailMessagePrintsBelowLevelFiveOnly) {
  dbg_setlevel(4);
  testing::internal::CaptureStderr();
  qp::detailMessage("slot(%i) R [%08Xh]-> FPGAManager Error Code %i", 3, 0x80000104u, -7);
  // The line end is added for stderr only; the stored message below reads back without one.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "slot(3) R [80000104h]-> FPGAManager Error Code -7\r\n");
  dbg_setlevel(5);
  testing::internal::CaptureStderr();
  qp::detailMessage("quiet %d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  char buffer[32];
  getLastErrorMessage(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "quiet 1");
}

TEST(DebugLevel, DefaultIsTwoAndKeepsAnyValue) {
  // Holds only if no earlier test in the process has left another level behind, as many of them
  // set it.
  EXPECT_EQ(dbg_getlevel(), 2);
  dbg_setlevel(-17);
  EXPECT_EQ(dbg_getlevel(), -17);
}

TEST(ResultReport, LineFormatAndGate) {
  const struct {
    int32_t level;
    bool printed;
  } cases[] = {{0, true}, {1, true}, {2, false}, {5, false}};
  // Result lines stop at level 2, whereas detail messages still print at level 4.
  for (const auto& c : cases) {
    dbg_setlevel(c.level);
    testing::internal::CaptureStderr();
    // The expected text carries the source line of the report call, so that call must stay
    // directly below this statement.
    const int line = __LINE__ + 1;
    EXPECT_EQ(qp::report("someOperation", NOT_OPEN), NOT_OPEN);
    const std::string out = testing::internal::GetCapturedStderr();
    if (c.printed)
      EXPECT_EQ(out,
                "tests/frame_test.cpp:" + std::to_string(line) + ":someOperation(): return [NOT_OPEN] (code 3)\r\n")
          << c.level;
    else
      EXPECT_EQ(out, "") << c.level;
  }
}

TEST(Version, ApiVersionIsOneTwenty) {
  uint8_t major = 0, minor = 0;
  getAPIVersion(&major, &minor);
  // A new version number has to be entered here and in the test that skips absent outputs.
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 20);
}

// The header's macros come from the same project version as the library's
// answer, so an application can compare the two.
TEST(Version, HeaderMacrosMatchTheLoadedLibrary) {
  uint8_t major = 0, minor = 0;
  getAPIVersion(&major, &minor);
  EXPECT_EQ(major, QP_VERSION_MAJOR);
  EXPECT_EQ(minor, QP_VERSION_MINOR);
}

TEST(Version, BuildTimestampHasTheDateFormat) {
  char text[64];
  ASSERT_EQ(dbg_getversion_datetime(text, sizeof text), 0);
  // The day is padded with a blank to two places, which keeps the length at 24 and the blanks and
  // colons at fixed positions for any date.
  ASSERT_EQ(std::strlen(text), 24u);  // "Thu May  9 08:33:32 2019"
  EXPECT_EQ(text[3], ' ');
  EXPECT_EQ(text[7], ' ');
  EXPECT_EQ(text[13], ':');
  EXPECT_EQ(text[16], ':');
  EXPECT_NE(std::string("SunMonTueWedThuFriSat").find(std::string(text, 3)), std::string::npos);

  // 24 characters and the terminator make 25 the smallest size that works. One byte less fails and
  // writes a lone terminator, not a cut date.
  char exact[25];
  EXPECT_EQ(dbg_getversion_datetime(exact, sizeof exact), 0);
  EXPECT_STREQ(exact, text);
  char small[24];
  std::memset(small, 'x', sizeof small);
  EXPECT_NE(dbg_getversion_datetime(small, sizeof small), 0);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(small[1], 'x');
  EXPECT_NE(dbg_getversion_datetime(small, 0), 0);
  EXPECT_EQ(small[0], '\0');
  EXPECT_NE(dbg_getversion_datetime(nullptr, 64), 0);
}

TEST(Version, AbsentOutputsAreSkipped) {
  uint8_t minor = 0;
  getAPIVersion(nullptr, &minor);
  EXPECT_EQ(minor, 20);
  getAPIVersion(nullptr, nullptr);
  char text[4] = "abc";
  EXPECT_EQ(getLastErrorMessage(text, 0), 0u);
  EXPECT_STREQ(text, "abc") << "size 0: nothing written";
}

// ---- Per-probe log files ----------------------------------------------------------

std::string readFile(const std::filesystem::path& path) {
  // Binary mode keeps the \r\n that the expectations spell out. A file that can't be opened also
  // yields an empty string, so existence needs its own check.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Slot 2 open with a probe record on port 1 (none on the other ports), in a
// fresh working directory.
class ProbeLog : public testing::Test {
 protected:
  void SetUp() override {
    // Comes first because log files are created relative to the working directory.
    qptest::enterTempDir("frame_test");
    dbg_preventQBSCnormalboot(1);
    // The slot must be open before a probe can be created on it. The probe record is freed when
    // the slot closes, so the pointer must not be used after that.
    ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
    ASSERT_EQ(qp::pcie_createprobe(*qp::openSlot(2), 1, probe), SUCCESS);
  }
  qp::ProbeRecord* probe = nullptr;
  // The name holds the slot and then the port, here 2 and 1.
  const std::filesystem::path file = "api_log.2.1.txt";
};

TEST_F(ProbeLog, SecondSetLogAppendsItsResultAndAScanAddsNothing) {
  ASSERT_EQ(setLog(2, 1, true), SUCCESS);
  ASSERT_TRUE(std::filesystem::exists(file));
  std::FILE* first = probe->log;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(setLog(2, 1, true), SUCCESS);
  EXPECT_EQ(probe->log, first) << "the first file stays open";
  EXPECT_EQ(scanPXI(nullptr), SUCCESS);
  EXPECT_EQ(setLog(2, 1, false), SUCCESS);
  EXPECT_EQ(probe->log, nullptr);
  // The one line is the second call's result. The first call made its lookup before a log existed,
  // and the last has closed the file by the time it reports.
  EXPECT_EQ(readFile(file), "setLog: [SUCCESS] (code 0)\r\n");
}

TEST_F(ProbeLog, OnlyTheReportAfterTheLookupLandsInTheLog) {
  ASSERT_EQ(setLog(2, 1, true), SUCCESS);
  qp::ProbeRecord* found = nullptr;
  ASSERT_EQ(qp::probe_acquirehandle(2, 1, found), SUCCESS);
  EXPECT_EQ(found, probe);
  EXPECT_EQ(qp::currentLogFile(), probe->log);
  qp::report("innerStep", NOT_OPEN);
  // One report uses up the selection, so the outer report that follows does not reach the file.
  EXPECT_EQ(qp::currentLogFile(), nullptr);
  qp::report("outerOperation", NOT_OPEN);
  // A result that follows no lookup, whatever the debug level.
  dbg_setlevel(7);
  // A fresh lookup selects the log again. Level 7 silences stderr but not the file, so this result
  // is logged too.
  ASSERT_EQ(qp::probe_acquirehandle(2, 1, found), SUCCESS);
  qp::report("quiet", PCIE_IO_ERROR);
  ASSERT_EQ(setLog(2, 1, false), SUCCESS);
  EXPECT_EQ(readFile(file), "innerStep: [NOT_OPEN] (code 3)\r\nquiet: [PCIE_IO_ERROR] (code 30)\r\n");
}

TEST_F(ProbeLog, SwitchingOnReplacesAnOldFile) {
  // The temporary stream closes at the end of the statement, so the old text is on disk before the
  // log is opened over it.
  std::ofstream(file) << "left from an earlier run\r\n";
  ASSERT_EQ(setLog(2, 1, true), SUCCESS);
  ASSERT_EQ(setLog(2, 1, false), SUCCESS);
  EXPECT_EQ(readFile(file), "");
}

TEST_F(ProbeLog, SwitchingOffWithoutALogSucceeds) {
  EXPECT_EQ(setLog(2, 1, false), SUCCESS);
  EXPECT_EQ(probe->log, nullptr);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ProbeLog, LookupFailuresAreReportedTwice) {
  // 10 and 255 are no slots, and ports 0, 5 and 200 are outside 1 to 4. The NOT_OPEN cases are
  // valid addresses: port 2 without a probe, slots 3 and 4 never opened.
  const struct {
    uint8_t slot;
    uint8_t port;
    QPStatus status;
  } cases[] = {{10, 1, WRONG_SLOT},  {255, 1, WRONG_SLOT}, {2, 5, WRONG_PORT}, {2, 0, WRONG_PORT},
               {2, 200, WRONG_PORT}, {2, 2, NOT_OPEN},     {3, 1, NOT_OPEN},   {4, 1, NOT_OPEN}};
  dbg_setlevel(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.slot) + "." + std::to_string(c.port));
    testing::internal::CaptureStderr();
    EXPECT_EQ(setLog(c.slot, c.port, true), c.status);
    const std::string out = testing::internal::GetCapturedStderr();
    const std::string name = qp_GetErrorMessage(c.status);
    const std::string code = std::to_string(c.status);
    // The lookup reports its failure first and setLog then reports the same status, so each
    // failure prints two lines in this order.
    const size_t inner = out.find(":probe_acquirehandle(): return [" + name + "] (code " + code + ")\r\n");
    const size_t outer = out.find(":setLog(): return [" + name + "] (code " + code + ")\r\n");
    EXPECT_NE(inner, std::string::npos) << out;
    EXPECT_NE(outer, std::string::npos) << out;
    EXPECT_LT(inner, outer) << out;
  }
  // A failed lookup must not leave a log file behind.
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::current_path()));
}

TEST_F(ProbeLog, FileThatCannotBeCreatedGivesFileIoErrorWithoutMessage) {
  std::filesystem::create_directory(file);  // a directory of that name cannot be opened for writing
  dbg_setlevel(4);
  // A known earlier message shows that the failure stores none of its own. At level 4 a detail
  // message would also print, while result lines would not.
  qp::setLastErrorMessage("%s", "earlier");
  testing::internal::CaptureStderr();
  EXPECT_EQ(setLog(2, 1, true), FILE_IO_ERR);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(qptest::lastError(), "earlier");
  EXPECT_EQ(probe->log, nullptr);
}

// A log whose buffered lines cannot be written fails when it is closed. The
// stream is gone after fclose whatever its result, so the probe keeps no log
// file: keeping it would leave a dangling stream behind.
TEST_F(ProbeLog, FailingCloseGivesFileIoErrorAndLeavesNoStream) {
  // /dev/full can be opened for writing, but each write to it fails for lack of space. The error
  // therefore surfaces only when buffered text is flushed.
  std::filesystem::create_symlink("/dev/full", file);
  ASSERT_EQ(setLog(2, 1, true), SUCCESS);
  dbg_setlevel(1);
  // Capturing flushes every stream, so the line to be lost is written after it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(setLog(2, 1, true), SUCCESS);  // one buffered line
  // Closing flushes the buffered line, which fails here and turns into FILE_IO_ERR.
  EXPECT_EQ(setLog(2, 1, false), FILE_IO_ERR);
  const std::string out = testing::internal::GetCapturedStderr();
  const size_t inner = out.find(":probe_setlog(): return [FILE_IO_ERR] (code 21)\r\n");
  EXPECT_NE(inner, std::string::npos) << out;
  // The search starts at the inner line, so it also proves the order of the two.
  EXPECT_NE(out.find(":setLog(): return [FILE_IO_ERR] (code 21)\r\n", inner), std::string::npos) << out;
  EXPECT_EQ(probe->log, nullptr);
  EXPECT_EQ(qp::currentLogFile(), nullptr);
  // With the stream already dropped, switching off again finds no log and succeeds.
  EXPECT_EQ(setLog(2, 1, false), SUCCESS);
}

TEST_F(ProbeLog, FreeingTheProbeClosesItsLog) {
  ASSERT_EQ(setLog(2, 1, true), SUCCESS);
  ASSERT_EQ(setLog(2, 1, true), SUCCESS);
  qp::ProbeRecord* found = nullptr;
  ASSERT_EQ(qp::probe_acquirehandle(2, 1, found), SUCCESS);  // selected, then freed with the slot
  EXPECT_EQ(qp::pcie_close(2), SUCCESS);
  EXPECT_EQ(qp::currentLogFile(), nullptr);
  // The second call's line may still have been buffered, so finding it shows that closing the slot
  // closed the file properly. The probe itself is gone by now and is not read.
  EXPECT_EQ(readFile(file), "setLog: [SUCCESS] (code 0)\r\n");
}

}  // namespace
