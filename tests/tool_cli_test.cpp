// The quilmar tool's command line: help on the standard output with exit 0,
// unknown commands, options and arguments named on the error stream with
// exit 2, ranges stated, and library messages printed once.
#include "tool_support.h"

namespace {

using qptest::contains;
using qptest::runTool;

class ToolCli : public testing::Test {
 protected:
  void SetUp() override { qptest::enterTempDir("tool_cli"); }
};

struct CliCase {
  const char* name;
  const char* arguments;
  int exitCode;
  const char* out;     // expected in the standard output ("" = nothing printed there)
  const char* errors;  // expected on the error stream ("" = nothing printed there)
};

class ToolCliCases : public ToolCli, public testing::WithParamInterface<CliCase> {};

TEST_P(ToolCliCases, AnswersOnTheRightStreamWithTheRightExitCode) {
  const CliCase c = GetParam();
  const qptest::ToolRun run = runTool(c.arguments, true);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.output << run.errors;
  if (*c.out == '\0')
    EXPECT_EQ(run.output, "");
  else
    EXPECT_TRUE(contains(run.output, c.out)) << run.output;
  if (*c.errors == '\0')
    EXPECT_EQ(run.errors, "");
  else
    EXPECT_TRUE(contains(run.errors, c.errors)) << run.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolCliCases,
    testing::Values(CliCase{"Help", "--help", 0, "Usage: quilmar [OPTIONS] SUBCOMMAND", ""},
                    CliCase{"HelpListsCommands", "--help", 0, "  record ", ""},
                    CliCase{"CommandHelp", "scan --help", 0, "Usage: quilmar scan", ""},
                    CliCase{"InspectHelpOpensNoFile", "inspect --help", 0, "Usage: quilmar inspect [OPTIONS] file", ""},
                    CliCase{"RecordHelpStatesRanges", "record --help", 0, "--slot INT:INT in [0 - 9]", ""},
                    CliCase{"NoCommand", "", 2, "", "quilmar: A subcommand is required"},
                    CliCase{"UnknownCommand", "foo", 2, "", "quilmar: unknown command 'foo'"},
                    CliCase{"UnknownOption", "scan --fast", 2, "", "quilmar scan: unknown option --fast"},
                    CliCase{"ExtraArgumentIsNotIgnored", "scan extra", 2, "",
                            "quilmar scan: unexpected argument 'extra'"},
                    CliCase{"SecondsLimitStated", "record --seconds 1e9", 2, "", "at most 1000000"},
                    CliCase{"SlotRangeStated", "record --slot 12", 2, "", "--slot: Value 12 not in range 0 to 9"},
                    CliCase{"LibraryLevelRange", "--library-messages 7 scan", 2, "", "not in range 0 to 5"}),
    [](const auto& param) { return std::string(param.param.name); });

// A failure is printed once, by the tool, with the library's detail message;
// the library's own line appears only when asked for.
TEST_F(ToolCli, LibraryDetailMessage_PrintedOnceUnlessAskedFor) {
  const qptest::ToolRun quiet = runTool("inspect missing.bin", true);
  EXPECT_EQ(quiet.exitCode, 1);
  const std::string reason = "No such file or directory";
  ASSERT_TRUE(contains(quiet.errors, "quilmar inspect: reading missing.bin failed: FILE_IO_ERR (21)")) << quiet.errors;
  EXPECT_EQ(quiet.errors.find(reason), quiet.errors.rfind(reason)) << quiet.errors;

  const qptest::ToolRun loud = runTool("--library-messages 1 inspect missing.bin", true);
  EXPECT_EQ(loud.exitCode, 1);
  EXPECT_TRUE(contains(loud.errors, "streamOpenFile(): return [FILE_IO_ERR] (code 21)")) << loud.errors;
}

// sim-help describes every key of the rig description, word for word as
// docs/SIMULATED_RIG.md does, and --check names the fault of a bad file.
TEST_F(ToolCli, SimHelp_DescribesEveryKeyAndChecksFiles) {
  const qptest::ToolRun help = runTool("sim-help", true);
  ASSERT_EQ(help.exitCode, 0) << help.errors;
  for (const char* key : {"<device>", "<slot>", "<bs boot version>", "<bsc boot version>", "hs1=... hs4=<kind>",
                          "ports=<mask>", "heartbeat=<reads>", "bs_temp=<raw>", "bsc_temp=<raw>", "'#' starts a comment", "0x"})
    EXPECT_TRUE(contains(help.output, key)) << key;
  EXPECT_TRUE(contains(qptest::readWholeFile(QP_SOURCE_DIR "/docs/SIMULATED_RIG.md"), help.output))
      << "docs/SIMULATED_RIG.md differs from quilmar sim-help";

  {
    std::FILE* f = std::fopen("bad.rig", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("0 2\n1 12\n", f);
    std::fclose(f);
  }
  const qptest::ToolRun bad = runTool("sim-help --check bad.rig", true);
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_TRUE(contains(bad.errors, "quilmar sim-help: line 2: slot '12' is not a number 0-9")) << bad.errors;
  const qptest::ToolRun dir = runTool("sim-help --check .", true);
  EXPECT_EQ(dir.exitCode, 1);
  EXPECT_TRUE(contains(dir.errors, ". is a directory, not a rig description file")) << dir.errors;
}

}  // namespace
