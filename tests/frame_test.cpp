// Status names, the last-error buffer, the debug level and the version queries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quilmarapi.h"
#include "report.h"

namespace {

struct NameCase {
  int32_t code;
  const char* name;
};

TEST(StatusNames, NamedAndUnnamedCodes) {
  const NameCase cases[] = {
      {0, "SUCCESS"},          {2, "ALREADY_OPEN"},      {3, "NOT_OPEN"},       {8, "TIMEOUT"},
      {10, "WRONG_BANK"},      {13, "CSV_READ_ERROR"},   {18, "READBACK_ERROR_HS"},
      {20, "TIMESTAMPNOTFOUND"}, {21, "FILE_IO_ERR"},    {30, "PCIE_IO_ERROR"}, {38, "WRONG_TRIGGERLINE"},
      {254, "NOTSUPPORTED"},   {255, "NOTIMPLEMENTED"},  {1, "[unknown error code]"},
      {11, "[unknown error code]"}, {12, "[unknown error code]"}, {19, "[unknown error code]"},
      {39, "[unknown error code]"}, {40, "[unknown error code]"}, {-1, "[unknown error code]"},
      {253, "[unknown error code]"}, {256, "[unknown error code]"},
  };
  for (const NameCase& c : cases) EXPECT_STREQ(qp_GetErrorMessage(c.code), c.name) << c.code;
}

TEST(StatusNames, ThirtySevenCodesHaveNames) {
  int named = 0;
  for (int code = -5; code < 300; ++code)
    if (std::strcmp(qp_GetErrorMessage(code), "[unknown error code]") != 0) ++named;
  EXPECT_EQ(named, 37);
}

TEST(LastError, EmptyBeforeAnyFailure) {
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(getLastErrorMessage(buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "");
}

TEST(LastError, CopiesOnlyWhenTheWholeMessageFits) {
  dbg_setlevel(5);
  const std::string forty(40, 'm');
  qp::detailMessage("%s", forty.c_str());
  char fits[41];
  std::memset(fits, 'x', sizeof fits);
  EXPECT_EQ(getLastErrorMessage(fits, sizeof fits), 40u);
  EXPECT_EQ(std::string(fits), forty);

  char tooSmall[41];
  std::memset(tooSmall, 'x', sizeof tooSmall);
  EXPECT_EQ(getLastErrorMessage(tooSmall, 40), 40u);
  EXPECT_EQ(tooSmall[0], '\0');
  EXPECT_EQ(tooSmall[1], 'x') << "nothing written beyond the terminator";
  EXPECT_EQ(getLastErrorMessage(nullptr, 0), 40u);
}

TEST(LastError, LongMessageIsCutAt1023Characters) {
  dbg_setlevel(5);
  const std::string longText(2000, 'z');
  qp::detailMessage("%s", longText.c_str());
  std::string buffer(1024, '\0');
  EXPECT_EQ(getLastErrorMessage(buffer.data(), buffer.size()), 1023u);
  EXPECT_EQ(std::strlen(buffer.c_str()), 1023u);
}

TEST(LastError, DetailMessagePrintsBelowLevelFiveOnly) {
  dbg_setlevel(4);
  testing::internal::CaptureStderr();
  qp::detailMessage("slot(%i) R [%08Xh]-> FPGAManager Error Code %i", 3, 0x80000104u, -7);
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
  EXPECT_EQ(dbg_getlevel(), 2);
  dbg_setlevel(-17);
  EXPECT_EQ(dbg_getlevel(), -17);
}

TEST(ResultReport, LineFormatAndGate) {
  const struct {
    int32_t level;
    bool printed;
  } cases[] = {{0, true}, {1, true}, {2, false}, {5, false}};
  for (const auto& c : cases) {
    dbg_setlevel(c.level);
    testing::internal::CaptureStderr();
    const int line = __LINE__ + 1;
    EXPECT_EQ(qp::report("someOperation", NOT_OPEN), NOT_OPEN);
    const std::string out = testing::internal::GetCapturedStderr();
    if (c.printed)
      EXPECT_EQ(out, "tests/frame_test.cpp:" + std::to_string(line) +
                         ":someOperation(): return [NOT_OPEN] (code 3)\r\n")
          << c.level;
    else
      EXPECT_EQ(out, "") << c.level;
  }
}

TEST(Version, ApiVersionIsOneTwenty) {
  uint8_t major = 0, minor = 0;
  getAPIVersion(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 20);
}

TEST(Version, BuildTimestampHasTheDateFormat) {
  char text[64];
  ASSERT_EQ(dbg_getversion_datetime(text, sizeof text), 0);
  ASSERT_EQ(std::strlen(text), 24u);  // "Thu May  9 08:33:32 2019"
  EXPECT_EQ(text[3], ' ');
  EXPECT_EQ(text[7], ' ');
  EXPECT_EQ(text[13], ':');
  EXPECT_EQ(text[16], ':');
  EXPECT_NE(std::string("SunMonTueWedThuFriSat").find(std::string(text, 3)), std::string::npos);

  char exact[25];
  EXPECT_EQ(dbg_getversion_datetime(exact, sizeof exact), 0);
  char small[24];
  std::memset(small, 'x', sizeof small);
  EXPECT_NE(dbg_getversion_datetime(small, sizeof small), 0);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(small[1], 'x');
}

}  // namespace
