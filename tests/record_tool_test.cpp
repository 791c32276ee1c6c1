// quilmar record on the default rig: a short recording with its progress and
// summary, probing for the ports that answer, Ctrl-C, and the errors.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <tuple>

#include "tool_support.h"

namespace {

using qptest::contains;
using qptest::Interrupted;
using qptest::interruptWhenShown;
using qptest::runTool;
using qptest::ToolRun;

// The progress line shows a packet count above zero (" <n> packets ").
bool packetsCounted(const std::string& output) {
  for (size_t at = output.find(" packets "); at != std::string::npos; at = output.find(" packets ", at + 1)) {
    size_t first = at;
    while (first > 0 && output[first - 1] >= '0' && output[first - 1] <= '9') --first;
    if (first < at && first > 0 && output[first - 1] == ' ' && output[first] != '0') return true;
  }
  return false;
}

class RecordTool : public ::testing::Test {
 protected:
  void SetUp() override { qptest::enterTempDir("record_tool"); }

  static void writeFile(const char* name, const std::string& text) {
    std::FILE* f = std::fopen(name, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }

  // Whether a recording's new file was left behind in the directory.
  static bool partialFileLeft() {
    for (const auto& entry : std::filesystem::directory_iterator("."))
      if (contains(entry.path().filename().string(), ".partial-")) return true;
    return false;
  }
};

// Messages that cannot be delivered lose nothing: with its output in a pipe
// that nobody reads any more, the recording is still made, whole, with its
// sidecar.
TEST_F(RecordTool, OutputPipeClosed_TheRecordingIsMadeAndKept) {
  const std::string command = std::string("/bin/bash -c '") + QP_TOOL_PATH +
                              " record --slot 2 --ports 1 --seconds 0.5 --out r.bin 2>&1 | head -c 0; "
                              "echo ${PIPESTATUS[0]} > status.txt'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(qptest::readWholeFile("status.txt"), "0\n");
  EXPECT_TRUE(std::filesystem::exists("r.bin.json"));
  EXPECT_FALSE(partialFileLeft());
  const ToolRun inspected = runTool("inspect r.bin");
  EXPECT_EQ(inspected.exitCode, 0) << inspected.output;
}

// A picture that cannot be drawn leaves no file under its name, and the
// recording stays.
TEST_F(RecordTool, PictureThatFails_LeavesNoPictureAndKeepsTheRecording) {
  ASSERT_EQ(setenv("QUILMAR_PYTHON", "/bin/false", 1), 0);
  const ToolRun run = runTool("record --slot 2 --ports 1 --seconds 0.3 --out p.bin --plot");
  unsetenv("QUILMAR_PYTHON");
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_TRUE(contains(run.output, "drawing the picture failed (exit status 1); no picture was left, the recording "
                                   "is kept"))
      << run.output;
  EXPECT_FALSE(std::filesystem::exists("p.bin.png"));
  EXPECT_FALSE(partialFileLeft());
  EXPECT_GT(std::filesystem::file_size("p.bin"), 0u);
}

TEST_F(RecordTool, ShortRecordingOfTwoPorts_ShowsProbesProgressAndSummary) {
  const ToolRun run = runTool("record --slot 2 --ports 1,3 --seconds 0.5 --out two.bin");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "recording slot 2 into two.bin for 0.5 s: about 16.1 MB for 2 probes, "))
      << run.output;
  EXPECT_TRUE(contains(run.output, "port 1: probe 19000000201 (QPR-960-384-S2P1) on headstage 23000000201"))
      << run.output;
  EXPECT_TRUE(contains(run.output, "port 3: probe 19000000203 (QPR-960-384-S2P3) on headstage 23000000203"))
      << run.output;
  EXPECT_TRUE(contains(run.output, " packets ")) << run.output;
  EXPECT_FALSE(contains(run.output, "\r")) << "a pipe gets whole progress lines, never a redraw";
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
  // The ports without a probe in one line, after the probe found.
  const size_t found = run.output.find("port 1: probe 19000000301");
  const size_t silent = run.output.find("no probe on ports 2, 3, 4 (TIMEOUT)\n");
  ASSERT_NE(silent, std::string::npos) << run.output;
  EXPECT_LT(found, silent) << run.output;
  EXPECT_FALSE(contains(run.output, "configure serdes failed")) << run.output;  // details only with --verbose
  EXPECT_TRUE(std::filesystem::exists("recording.bin"));

  const ToolRun verbose = runTool("record --slot 3 --seconds 0.1 --verbose --out verbose.bin");
  ASSERT_EQ(verbose.exitCode, 0) << verbose.output;
  for (const char* port : {"port 2", "port 3", "port 4"})
    EXPECT_TRUE(contains(verbose.output, std::string(port) + ": no probe: TIMEOUT: configure serdes failed with "
                                                             "TIMEOUT after 1 retries"))
        << verbose.output;
}

// Progress lines fit an 80-column terminal; the counters by name come after
// the recording (and in every progress line with --verbose).
TEST_F(RecordTool, ProgressLine_FitsEightyColumns) {
  const ToolRun run = runTool("record --slot 2 --ports 1,2,3,4 --seconds 1.2 --out wide.bin");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  int progressLines = 0;
  size_t begin = 0;
  while (begin < run.output.size()) {
    const size_t end = std::min(run.output.find_first_of("\r\n", begin), run.output.size());
    const std::string line = run.output.substr(begin, end - begin);
    if (contains(line, " packets ") && contains(line, " s ")) {
      ++progressLines;
      EXPECT_LT(line.size(), 80u) << line;
    }
    begin = end + 1;
  }
  EXPECT_GE(progressLines, 2) << run.output;
  EXPECT_TRUE(contains(run.output, "stream: ")) << run.output;
}

// A file that can take no more (here a file size limit of 64 KiB, so that
// the second half of the first 128 KiB receive buffer already fails; the
// sidecar fits below it): the recording stops with the reason, the bytes
// lost are shown, what was written is kept, and the command fails.
TEST_F(RecordTool, NoRoomForTheRecording_StopsShowsTheLossAndFails) {
  const std::string command =
      std::string("ulimit -f 128; exec ") + QP_TOOL_PATH + " record --slot 2 --ports 1,2 --seconds 5 --out full.bin 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_TRUE(contains(output, "no room left for the recording")) << output;
  EXPECT_TRUE(contains(output, "File too large")) << output;
  // On the progress line; at least the 64 KiB the first buffer could not write.
  EXPECT_TRUE(std::regex_search(output, std::regex(R"(packets .* lost (0\.[1-9]|[1-9][0-9]*\.[0-9]) MB)"))) << output;
  EXPECT_TRUE(std::regex_search(output, std::regex(R"([0-9.]+ (kB|MB) of the stream could not be written to full\.bin)")))
      << output;
  EXPECT_EQ(std::filesystem::file_size("full.bin"), 65536u);
  EXPECT_FALSE(partialFileLeft());
}

// Ctrl-C while the probes are being opened records nothing: the existing
// file stays as it was, no new file is left behind, and the exit code says
// that the recording was not made.
TEST_F(RecordTool, CtrlCDuringSetUp_KeepsTheExistingFileAndFails) {
  const std::string before = "an earlier recording";
  writeFile("old.bin", before);
  // Slot 3 has no probe on ports 2-4: opening them takes a while.
  const Interrupted run = interruptWhenShown("record --slot 3 --seconds 30 --force --out old.bin", "recording slot 3");
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.output;
  EXPECT_TRUE(contains(run.output, "interrupted before the recording started; nothing was recorded")) << run.output;
  EXPECT_EQ(qptest::readWholeFile("old.bin"), before);
  EXPECT_FALSE(partialFileLeft());
}

// An existing file is kept unless --force, and then replaced only by the
// finished recording; no partial file is left behind either way.
TEST_F(RecordTool, ExistingFile_KeptWithoutForceReplacedWithIt) {
  const std::string before = "an earlier recording";
  writeFile("old.bin", before);
  const ToolRun kept = runTool("record --slot 2 --ports 1 --seconds 0.1 --out old.bin");
  EXPECT_EQ(kept.exitCode, 1) << kept.output;
  EXPECT_TRUE(contains(kept.output, "old.bin exists; it is kept (give --force")) << kept.output;
  EXPECT_FALSE(contains(kept.output, "port 1: probe")) << kept.output;  // no hardware was touched
  EXPECT_EQ(qptest::readWholeFile("old.bin"), before);

  const ToolRun replaced = runTool("record --slot 2 --ports 1 --seconds 0.1 --out old.bin --force");
  EXPECT_EQ(replaced.exitCode, 0) << replaced.output;
  EXPECT_GT(std::filesystem::file_size("old.bin"), before.size());
  EXPECT_TRUE(contains(replaced.output, "recording old.bin: ")) << replaced.output;  // the summary
  EXPECT_FALSE(partialFileLeft());
}

TEST_F(RecordTool, CtrlC_StopsEarlyClosesAndSummarises) {
  // Once the recording runs (the progress line shows packets).
  const Interrupted run =
      interruptWhenShown("record --slot 2 --ports 2 --seconds 60 --out c.bin", packetsCounted);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
  EXPECT_LT(run.afterSignal, std::chrono::seconds(30));
  EXPECT_TRUE(contains(run.output, "stopped by Ctrl-C")) << run.output;
  EXPECT_TRUE(contains(run.output, "c.bin")) << run.output;
}

// The AP packets of one port of a recording, read with the library's
// reader: their timestamps, in order, and the ticks where the sync bit
// (status bit 0) changes.
struct SyncTrace {
  uint64_t packets = 0;
  uint64_t missing = 0;
  bool haveFirst = false;
  uint32_t first = 0;
  std::vector<uint32_t> edges;
};

SyncTrace traceOf(const std::string& file, int8_t port) {
  SyncTrace t;
  QPStreamNavigator* nav = nullptr;
  if (streamOpenFile(file.c_str(), port, 0, &nav) != SUCCESS) return t;
  uint8_t h[16];
  uint32_t last = 0;
  int level = -1;
  while (streamReadPacket(nav, h, nullptr, 0, nullptr) == SUCCESS) {
    if (h[13] != (port - 1) * 2 || (h[4] | h[5] << 8) != 384 || (h[12] & 0x02) != 0) continue;
    const uint32_t tick = uint32_t{h[8]} | uint32_t{h[9]} << 8 | uint32_t{h[10]} << 16 | uint32_t{h[11]} << 24;
    if (!t.haveFirst) {
      t.haveFirst = true;
      t.first = tick;
    } else {
      t.missing += tick - last - 1;
    }
    last = tick;
    ++t.packets;
    const int high = h[12] & 0x01;
    if (level >= 0 && high != level) t.edges.push_back(tick);
    level = high;
  }
  streamClose(nav);
  return t;
}

// Two base stations on one trigger and one sync signal: one file per slot,
// whole, starting at the same tick, their sync edges on the same ticks, and
// a session sidecar that lists both and says so.
TEST_F(RecordTool, AllSlots_StartTogetherOnOneTriggerAndOneSync) {
  const ToolRun run = runTool("record --slots all --seconds 4 --sync-period 500 --out rig.bin");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "slots 2, 3 started on the shared trigger (line 2 from slot 2)")) << run.output;
  EXPECT_TRUE(contains(run.output, "slots 2 and 3 agree: first timestamps 0 and 0")) << run.output;
  const SyncTrace a = traceOf("rig.slot2.bin", 1);
  const SyncTrace b = traceOf("rig.slot3.bin", 1);
  ASSERT_GT(a.packets, 100000u);
  ASSERT_GT(b.packets, 100000u);
  EXPECT_EQ(a.missing, 0u);
  EXPECT_EQ(b.missing, 0u);
  EXPECT_LE(std::abs(int64_t{a.first} - int64_t{b.first}), 1);
  // A 500 ms period: an edge every 7500 ticks, 15 or more in 4 s.
  ASSERT_GE(a.edges.size(), 14u);
  const size_t common = std::min(a.edges.size(), b.edges.size());
  EXPECT_GE(common + 1, std::max(a.edges.size(), b.edges.size()));
  for (size_t e = 0; e < common; ++e) EXPECT_EQ(a.edges[e], b.edges[e]) << "edge " << e;
  for (size_t e = 1; e < a.edges.size(); ++e) EXPECT_EQ(a.edges[e] - a.edges[e - 1], 7500u) << "edge " << e;
  // No packet of any probe is missing: every source's gaps line says none.
  const auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = run.output.find(part); at != std::string::npos; at = run.output.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("timestamp gaps: "), 5u) << run.output;
  EXPECT_EQ(count("timestamp gaps: AP 0 (0 packets missing), LFP 0 (0 packets missing)"), 5u) << run.output;

  std::ifstream in("rig.bin.json");
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << run.output;
  EXPECT_EQ(doc["sync"]["master_slot"], 2);
  EXPECT_EQ(doc["sync"]["source_line"], 10);
  EXPECT_EQ(doc["sync"]["period_ms"], 500);
  EXPECT_EQ(doc["trigger"]["line"], 2);
  ASSERT_EQ(doc["slots"].size(), 2u);
  for (const auto& [i, file, trace] : {std::tuple{0, "rig.slot2.bin", &a}, std::tuple{1, "rig.slot3.bin", &b}}) {
    const nlohmann::json& slot = doc["slots"][static_cast<size_t>(i)];
    EXPECT_EQ(slot["file"], file);
    EXPECT_EQ(slot["first_timestamp"], trace->first);
    EXPECT_EQ(slot["sync_edges"][0]["tick"], trace->edges[0]);
    EXPECT_EQ(slot["started_on_shared_trigger"], true);
    EXPECT_FALSE(slot["probes"].empty());
  }
  EXPECT_EQ(doc["slots"][1]["probes"].size(), 1u);  // slot 3 has one probe
  // Each file has its own sidecar with its probes, for export and plot.
  std::ifstream own("rig.slot3.bin.json");
  const nlohmann::json slot3 = nlohmann::json::parse(own, nullptr, false);
  ASSERT_TRUE(slot3.is_object());
  EXPECT_EQ(slot3["slot"], 3);
  EXPECT_EQ(slot3["probes"][0]["serial_number"], 19000000301u);
}

// The same with slot 3's trigger input deaf to the backplane (routed
// wrongly): slot 3 is started by its own trigger so that nothing is lost,
// the tool says so, the sync edges of the two files disagree, and the
// command fails.
TEST_F(RecordTool, AllSlots_ATriggerRoutedWrongly_ShowsTheDisagreement) {
  writeFile("deaf.rig", "0 2 hs2=nothing hs3=nothing hs4=nothing\n1 3 hs2=nothing hs3=nothing hs4=nothing trigger=deaf\n");
  ::setenv("QSIM_RIG", "deaf.rig", 1);
  const ToolRun run = runTool("record --slots all --ports 1 --seconds 1.5 --sync-period 200 --out bad.bin");
  ::unsetenv("QSIM_RIG");
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_TRUE(contains(run.output, "slot 3 did not start on the shared trigger (line 2 from slot 2)")) << run.output;
  EXPECT_TRUE(contains(run.output, "slots 2 and 3 disagree: ")) << run.output;
  const SyncTrace a = traceOf("bad.slot2.bin", 1);
  const SyncTrace b = traceOf("bad.slot3.bin", 1);
  ASSERT_FALSE(a.edges.empty());
  ASSERT_FALSE(b.edges.empty());
  EXPECT_NE(a.edges.front(), b.edges.front());
  std::ifstream in("bad.bin.json");
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["slots"][1]["started_on_shared_trigger"], false);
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
        ErrorCase{"EmptySlot", "record --slot 7 --seconds 0.1", 1,
                  "no base station in slot 7; base stations are in slots 2, 3"},
        ErrorCase{"PortWithoutProbe", "record --slot 3 --ports 2 --seconds 0.1", 1,
                  "quilmar record: no headstage answered on port 2 of slot 3 (is one plugged in?) (openProbe: TIMEOUT "
                  "(8): configure serdes failed with TIMEOUT after 1 retries)"},
        ErrorCase{"MissingDirectory", "record --slot 2 --ports 1 --seconds 0.1 --out no/such/dir/r.bin", 1,
                  "cannot write into no/such/dir: No such file or directory"},
        ErrorCase{"DirectoryAsFile", "record --slot 2 --ports 1 --seconds 0.1 --out .", 1, ". is a directory"},
        ErrorCase{"UnwritableDirectory", "record --slot 2 --ports 1 --seconds 0.1 --out /proc/r.bin", 1,
                  "cannot create a file in /proc: "},
        ErrorCase{"DeviceNeverReplaced", "record --slot 2 --ports 1 --seconds 0.1 --out /dev/null --force", 1,
                  "/dev/null exists and is not a regular file; it is never replaced"},
        ErrorCase{"NotEnoughRoom", "record --slot 2 --seconds 1000000", 1, "the recording needs about 64.5 TB, "},
        ErrorCase{"UnknownOption", "record --fast", 2, "quilmar record: unknown option --fast"},
        ErrorCase{"BadPorts", "record --ports 1,5", 2, "--ports: Value 5 not in range 1 to 4"},
        ErrorCase{"BadSlotPorts", "record --slots 2,3 --ports 3:0", 2, "--ports: Value 0 not in range 1 to 4"},
        ErrorCase{"SlotsWithAnEmptySlot", "record --slots 2,5 --seconds 0.1", 1,
                  "no base station in slot 5; base stations are in slots 2, 3"},
        ErrorCase{"PortsOfASlotNotRecorded", "record --slots 2 --ports 3:1 --seconds 0.1", 1,
                  "--ports 3:1 names slot 3, which is not used (slots 2)"},
        ErrorCase{"SlotAndSlots", "record --slot 2 --slots 3", 2, "--slot excludes --slots"},
        ErrorCase{"BadSeconds", "record --seconds -3", 2, "--seconds: takes a number above 0 and at most 1000000"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
