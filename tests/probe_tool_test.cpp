// The tool's probe configuration: `quilmar config` shows what the options
// configure, `quilmar record` records with it, and bad options or files are
// named with the file, the line and the field.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "probe_support.h"
#include "quilmarapi_version.h"
#include "stream/packet.h"
#include "tool_support.h"

namespace {

using qptest::contains;
using qptest::runTool;
using qptest::ToolRun;
using qptest::writeFile;

constexpr const char* kSerial = "19000000201";  // the probe on slot 2, port 1 of the default rig

class ProbeTool : public ::testing::Test {
 protected:
  // The tests write and name their files by relative path, so each one starts in a directory
  // entered here, before anything is written.
  void SetUp() override { qptest::enterTempDir("probe_tool"); }
};

TEST_F(ProbeTool, Config_GainsBankAndChannelMapShownPerChannel) {
  // Covers the forms a row may take: blanks after commas, a gain as a value (2000) or as an index
  // (6), bank and reference without an electrode, a trailing comment, and blank and comment lines,
  // which are skipped.
  writeFile("map.csv",
            "# channel,bank,reference,AP gain,LFP gain,standby\n"
            "0, 1, ext, 2000, 50, 0\n"
            "1,2,tip,6,500,1\n"
            "\n"
            "300,none,internal,0,0,0   # no electrode\n");
  // The two gain options fill the channels the map does not list. One is given as a value and the
  // other as an index, and both come out as index 3 (500), as channel 2 shows.
  const ToolRun run = runTool("config --slot 2 --port 1 --ap-gain 500 --lfp-gain 3 --channel-map map.csv");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The electrode is bank * 384 + channel: channel 0 on bank 1 gives 384, channel 1 on bank 2
  // gives 769. Channel 191 on bank 0 is the reference electrode and is shown as such. The 384
  // channels split into 382 + 1 + 1 by reference. The last line is ADC 0 with its default trims,
  // as no calibration file is given.
  for (const char* line : {"      0  384             EXT        6 (2000)    0 (  50)    no       off\n",
                           "      1  769             TIP        6 (2000)    3 ( 500)    yes      off\n",
                           "      2  2               EXT        3 ( 500)    3 ( 500)    no       off\n",
                           "    191  ref 191         EXT        3 ( 500)    3 ( 500)    no       off\n",
                           "    300  -               internal   0 (  50)    0 (  50)    no       off\n",
                           "references: 382 channels EXT, 1 TIP, 1 internal\n",
                           "reference inputs: external connected, tip connected, internal reference electrode bank 0\n",
                           "  0     16     16      0       0     0     0       0          0\n"})
    EXPECT_TRUE(contains(run.output, line)) << line << run.output;
}

TEST_F(ProbeTool, Config_BankTwoForAllTakesBankOneAboveChannel191) {
  // The probe has 960 electrodes, so bank 2 holds only 960 - 768 = 192 of them, for channels 0 to
  // 191. Higher channels fall back to bank 1 instead of failing.
  const ToolRun run = runTool("config --slot 2 --port 1 --bank 2");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // 2 * 384 + 190 = 958 lies on bank 2, while channel 192 below takes 384 + 192 = 576 on bank 1.
  // Channel 191 is not checked, as it carries a reference electrode.
  EXPECT_TRUE(contains(run.output, "    190  958 ")) << run.output;
  EXPECT_TRUE(contains(run.output, "    192  576 ")) << run.output;
}

// Several files, one per probe: each probe takes the one with its serial number.
TEST_F(ProbeTool, Config_CalibrationFileOfTheProbeAmongSeveral) {
  // The file of the other probe comes first in the arguments and has different trims (9, 9), so a
  // choice by position instead of by serial number would show in the row for ADC 5.
  writeFile("other.csv", "19000000202\n5,9,9,0,0,0,0,0,0\n");
  writeFile("mine.csv", std::string(kSerial) + "\n5,7,7,0,0,0,0,0,0\n");
  const ToolRun run = runTool("config --slot 2 --port 1 --adc-calibration other.csv mine.csv");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "  5      7      7      0       0     0     0       0          0\n")) << run.output;
}

TEST_F(ProbeTool, Config_CalibrationFilesFromAFolderByTheProbesSerialNumber) {
  std::filesystem::create_directory("adc");
  // In a folder the file is found by its name, the serial number plus .csv, and its first line has
  // to repeat that number. Neighbouring trims differ, so two swapped columns would show in the
  // output.
  writeFile(std::string("adc/") + kSerial + ".csv", std::string(kSerial) + "\n5,1,2,3,1,2,3,4,5\n");
  // A gain row is the electrode followed by eight AP and eight LFP factors, 17 fields in all. This
  // one covers electrode 0 alone, which brings the second warning.
  writeFile("gain.csv", std::string(kSerial) + "\n0,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n");
  const ToolRun run = runTool("config --slot 2 --port 1 --adc-calibration adc --gain-calibration gain.csv");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "  5      1      2      3       1     2     3       4          5\n")) << run.output;
  // Files that cover only some ADCs or electrodes are taken with a warning,
  // whether named or found in a folder.
  EXPECT_TRUE(contains(run.output, "quilmar config: warning: adc/19000000201.csv covers 1 of the 32 ADCs; the others "
                                   "keep their default trims"))
      << run.output;
  EXPECT_TRUE(contains(run.output, "quilmar config: warning: gain.csv covers 1 of the 960 electrodes")) << run.output;
}

// One failing command line: the files to make first, the arguments, and the exit code and message
// expected. In the table, code 2 goes with arguments or directly named files that are malformed or
// absent, and code 1 with trouble found once the files are matched with the probe.
struct ErrorCase {
  // Becomes the end of the test's name, so it has to be unique in the table and made of letters,
  // digits and underscores, as GoogleTest demands.
  const char* name;
  // An entry that ends in a slash makes a directory, and it has to stand before the files inside
  // it. The text of a file cannot hold a semicolon, since that ends the entry. The whole string
  // "NUL" selects a file written by the test itself.
  const char* files;  // "name=text;name=text"
  const char* arguments;
  int exitCode;
  // Part of the output is enough, so an entry may leave out the leading command name or the end of
  // a long message.
  const char* message;
};

// Deriving from ProbeTool gives each case the same setup as the plain tests, so files made for one
// case are not meant to serve another.
class ProbeToolErrors : public ProbeTool, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ProbeToolErrors, NamesTheFileLineAndFieldOrTheStep) {
  const ErrorCase c = GetParam();
  std::string files = c.files;
  // A NUL byte cannot travel in the table's text: "1,0,ext,0,\0xyz,0".
  if (files == "NUL") {
    // The explicit length of 17 keeps the bytes after the NUL, where a plain literal would end at
    // "0,". Field 5 is then a NUL followed by xyz, which a conversion that stops at the NUL would
    // take for an empty text. The count has to follow any change to the text.
    writeFile("map.csv", std::string("1,0,ext,0,\0xyz,0\n", 17));
    // With nothing left in the list, the loop below makes no further files.
    files.clear();
  }
  // Takes one entry per turn off the front. "a.csv=5\n;b.csv=6\n" gives a.csv and then b.csv.
  // Without a semicolon, end is npos, so substr takes the whole rest and the list becomes empty.
  while (!files.empty()) {
    const size_t end = files.find(';');
    const std::string item = files.substr(0, end);
    // Only the first equals sign separates name and text, so the text may contain more of them.
    const size_t eq = item.find('=');
    // back() needs a non-empty entry, so the table must not hold two semicolons in a row or end
    // with one. An entry such as "a.csv=" ends in the equals sign and makes an empty file.
    if (item.back() == '/') {
      std::filesystem::create_directory(item);
    } else {
      writeFile(item.substr(0, eq), item.substr(eq + 1));
    }
    files = end == std::string::npos ? "" : files.substr(end + 1);
  }
  const ToolRun run = runTool(c.arguments);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
  EXPECT_TRUE(contains(run.output, c.message)) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeToolErrors,
    ::testing::Values(
        ErrorCase{"BadGainField", "map.csv=0,1,ext,1,1,0\n2,0,ext,600,0,0\n",
                  "config --slot 2 --port 1 --channel-map map.csv", 2,
                  "quilmar config: --channel-map: map.csv:2: field 4 (AP gain) takes a gain (50, 125, 250, 500, 1000, "
                  "1500, 2000, 3000) or its index 0-7, not \"600\""},
        ErrorCase{"MissingField", "map.csv=7,1,ext,1\n", "config --slot 2 --port 1 --channel-map map.csv", 2,
                  "map.csv:1: field 5 (LFP gain) is missing"},
        ErrorCase{"BankTwoAbove191", "map.csv=200,2,ext,1,1,0\n", "record --channel-map map.csv", 2,
                  "map.csv:1: field 2 (bank) bank 2 exists for channels 0-191 only"},
        ErrorCase{"NoFileForTheSerial", "adc/", "config --slot 2 --port 1 --adc-calibration adc", 1,
                  "no calibration file for probe 19000000201: no 19000000201.csv in adc"},
        ErrorCase{"NoFileOfTheProbe", "a.csv=5\n;b.csv=6\n", "config --slot 2 --port 1 --adc-calibration a.csv b.csv",
                  1, "no calibration file for probe 19000000201: 2 file(s) of other probes"},
        ErrorCase{"WrongSerialInFile", "g.csv=42\n", "config --slot 2 --port 1 --gain-calibration g.csv", 1,
                  "setGainCalibration from g.csv failed: WRONG_PROBESN (37): ERROR: probe(2.1) SN mismatch "
                  "(probe:SN19000000201, csv:SN42)"},
        ErrorCase{"ShortAdcRow", "a.csv=19000000201\n3,1,2\n", "config --slot 2 --port 1 --adc-calibration a.csv", 2,
                  "quilmar config: --adc-calibration: a.csv:2: 3 fields, a row takes 9 (ADC index, CompP, CompN, "
                  "Slope, Coarse, Fine, Cfix, offset, threshold)"},
        ErrorCase{"TextInAdcRow", "a.csv=19000000201\n\n3,1,2,3,1,2,x,4,5\n", "record --adc-calibration a.csv", 2,
                  "a.csv:3: field 7 (Cfix) takes a whole number (decimal, 0x hexadecimal or 0 octal), not \"x\""},
        ErrorCase{"AdcTrimOutOfRange", "a.csv=19000000201\n3,1,2,3,4,2,1,4,5\n", "record --adc-calibration a.csv", 2,
                  "a.csv:2: field 5 (Coarse) takes 0-3, not 4"},
        ErrorCase{"EmptyCalibrationFile", "a.csv=", "record --adc-calibration a.csv", 2,
                  "a.csv: empty; its first line takes the probe's serial number"},
        ErrorCase{"GarbageCalibrationFile", "g.csv=<html>\n", "record --gain-calibration g.csv", 2,
                  "g.csv:1: the first line takes the probe's serial number alone, not \"<html>\""},
        ErrorCase{"ExtraGainField", "g.csv=19000000201\n0,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n",
                  "record --gain-calibration g.csv", 2,
                  "g.csv:2: 18 fields, a row takes 17 (electrode, AP factors 0-7, LFP factors 0-7)"},
        ErrorCase{"BadFileInAFolder", "adc/;adc/19000000201.csv=19000000201\n99,0,0,0,0,0,0,0,0\n",
                  "config --slot 2 --port 1 --adc-calibration adc", 1,
                  "adc/19000000201.csv:2: field 1 (ADC index) takes 0-31, not 99"},
        ErrorCase{"NulInAMapNumber", "NUL", "config --slot 2 --port 1 --channel-map map.csv", 2,
                  "map.csv:1: field 5 (LFP gain) takes a gain"},
        ErrorCase{"TextInAMapNumber", "map.csv=1,0,ext,0,xyz,0\n", "config --slot 2 --port 1 --channel-map map.csv", 2,
                  "map.csv:1: field 5 (LFP gain) takes a gain"},
        ErrorCase{"BadBank", "", "config --slot 2 --port 1 --bank 3", 2,
                  "quilmar config: --bank: Value 3 not in range 0 to 2"},
        ErrorCase{"BadApGain", "", "record --ap-gain 7000", 2, "quilmar record: --ap-gain: takes a gain"},
        ErrorCase{"MissingCalibration", "", "record --gain-calibration none.csv", 2,
                  "quilmar record: --gain-calibration: Path does not exist: none.csv"},
        ErrorCase{"NoPort", "", "config --slot 2", 2, "quilmar config: --port is required"}),
    [](const auto& param) { return std::string(param.param.name); });

// On a rig whose probes deliver their configured signal, the channels the
// map puts in standby are recorded flat and the others are not. (The
// simulated probe takes a while to make its signal tables, longer on a loaded
// machine or under a sanitizer, so the first second or more of the recording
// may be empty: the recording is long enough to hold data all the same.)
TEST_F(ProbeTool, Record_ConfiguredProbeIsRecordedAsConfigured) {
  writeFile("signal.rig", "0 2 content=signal\n");
  // The variable is set in the test's own environment, from which the tool that runTool starts
  // takes its rig description.
  ASSERT_EQ(setenv("QSIM_RIG", "signal.rig", 1), 0);
  std::string map;
  // Channels 0 to 9 are put in standby on bank 0. The map leaves out the others, so they take bank
  // 1 from the option and stay active.
  for (int c = 0; c < 10; ++c) map += std::to_string(c) + ",0,ext,2000,0,1\n";
  writeFile("map.csv", map);
  const ToolRun run = runTool("record --slot 2 --ports 1 --seconds 4 --out r.bin --bank 1 --channel-map map.csv");
  // Comes before the check of the exit code, because a failed ASSERT returns from the test at once
  // and would leave the variable set for the tests that follow in this process.
  unsetenv("QSIM_RIG");
  ASSERT_EQ(run.exitCode, 0) << run.output;

  QPStreamNavigator* nav = nullptr;
  ASSERT_EQ(streamOpenFile("r.bin", 1, 0, &nav), SUCCESS);
  std::array<uint8_t, 16> header{};
  std::vector<int16_t> samples(384);
  uint64_t read = 0;
  size_t frames = 0;
  // The start values lie at or beyond the ends of the int16_t range, so the first sample replaces
  // them or equals them. The elements are int because 32768 and a difference of up to 65535 do not
  // fit in int16_t.
  std::vector<int> minimum(384, 1 << 15), maximum(384, -(1 << 15));
  // Ends after 3000 counted frames or at the first read that does not return SUCCESS, which
  // includes the end of the file. The count is tested first, so no packet is read beyond the
  // limit.
  while (frames < 3000 && streamReadPacket(nav, header.data(), samples.data(), samples.size(), &read) == SUCCESS) {
    // Packets of another size or with status bit 1 set are passed over and do not count as frames,
    // so each counted frame has one sample for each of the 384 channels.
    if (qp::packet_count(header.data()) != 384 || (qp::packet_status(header.data()) & 0x02) != 0) continue;
    for (size_t c = 0; c < 384; ++c) {
      minimum[c] = std::min<int>(minimum[c], samples[c]);
      maximum[c] = std::max<int>(maximum[c], samples[c]);
    }
    ++frames;
  }
  // Closed before the next ASSERT, which would otherwise return with the stream still open.
  streamClose(nav);
  // A loaded machine may drop part of the real-time stream; a few hundred frames show flat and moving channels.
  ASSERT_GE(frames, 300u);
  for (size_t c = 0; c < 10; ++c) EXPECT_EQ(maximum[c] - minimum[c], 0) << "standby channel " << c;
  // Channel 10 is the first one outside the map and 383 the last of the probe. Without a frame the
  // range would be negative and fail here too, but the ASSERT above already reports that case more
  // clearly.
  for (size_t c : {10u, 100u, 383u}) EXPECT_GT(maximum[c] - minimum[c], 5) << "channel " << c;
}

// The sidecar says what was applied: read against the channel map, the
// gains and the calibration files given, channel by channel, with the
// tool's and library's versions, the command line, the start time and the
// end's fields; and it is written before the recording's first byte.
TEST_F(ProbeTool, RecordSidecar_HoldsTheConfigurationApplied) {
  writeFile("map.csv",
            "0, 1, ext, 2000, 50, 0\n"
            "1,2,tip,6,500,1\n"
            "300,none,internal,0,0,0\n");
  writeFile("adc.csv", std::string(kSerial) + "\n5,7,7,0,0,0,0,0,0\n");
  writeFile("gain.csv", std::string(kSerial) + "\n0,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n");
  // The two gain options again apply only to channels the map does not list, so the sidecar has to
  // merge options and map for each channel.
  const ToolRun run = runTool(
      "record --slot 2 --ports 1 --seconds 0.3 --out cfg.bin --ap-gain 1000 --lfp-gain 250 --channel-map map.csv "
      "--adc-calibration adc.csv --gain-calibration gain.csv");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::ifstream in("cfg.bin.json");
  // With exceptions switched off, a missing or broken file gives a discarded value, which is not
  // an object. The ASSERT then reports the file's text instead of the test ending in a parse
  // exception.
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << qptest::readWholeFile("cfg.bin.json");
  EXPECT_EQ(doc["schema_version"], 2);
  EXPECT_EQ(doc["recording"], "cfg.bin");
  EXPECT_EQ(doc["slot"], 2);
  EXPECT_EQ(doc["tool"]["version"], std::to_string(QP_VERSION_MAJOR) + "." + std::to_string(QP_VERSION_MINOR));
  EXPECT_FALSE(doc["library"]["version"].get<std::string>().empty());
  // The leading blank stands after the program's own path, which is not compared because it
  // depends on where the tool was built.
  EXPECT_TRUE(contains(doc["command_line"].get<std::string>(), " record --slot 2 --ports 1 --seconds 0.3 --out cfg.bin"));
  EXPECT_FALSE(doc["host"].get<std::string>().empty());
  EXPECT_EQ(doc["started_utc"].get<std::string>().back(), 'Z');
  EXPECT_FALSE(doc["started_local"].get<std::string>().empty());
  EXPECT_EQ(doc["complete"], true);
  EXPECT_EQ(doc["stop_reason"], "duration");
  EXPECT_EQ(doc["bytes_lost"], 0);
  EXPECT_EQ(doc["blocks_dropped"], 0);
  // rfind with position 0 can only match at the start, so this is a test for the prefix; the rest
  // of the text is left open.
  EXPECT_EQ(doc["sync"]["stream_bit"].get<std::string>().rfind("packet status bit 0", 0), 0u);
  ASSERT_EQ(doc["slots"].size(), 1u);
  EXPECT_EQ(doc["slots"][0]["file"], "cfg.bin");
  EXPECT_EQ(doc["slots"][0]["first_timestamp"], 0);

  ASSERT_EQ(doc["probes"].size(), 1u);
  const nlohmann::json& p = doc["probes"][0];
  EXPECT_EQ(p["serial_number"], std::stoull(kSerial));
  EXPECT_EQ(p["part_number"], "QPR-960-384-S2P1");
  struct Expected {
    int channel;
    // Held as JSON so that one field can be a number, a text or null. Channel 300 has no electrode
    // and no bank, and both are expected as null.
    nlohmann::json electrode, bank, reference;
    int ap, lfp, standby;
  };
  // Gain indices: 1000 is 4, 250 is 2, 2000 is 6, 50 is 0, 500 is 3.
  for (const Expected& e : {Expected{0, 384, 1, "ext", 6, 0, 0}, Expected{1, 769, 2, "tip", 6, 3, 1},
                            Expected{2, 2, 0, "ext", 4, 2, 0}, Expected{300, nullptr, nullptr, "internal", 0, 0, 0},
                            Expected{383, 383, 0, "ext", 4, 2, 0}}) {
    const auto c = static_cast<size_t>(e.channel);
    EXPECT_EQ(p["electrodes"][c], e.electrode) << "channel " << c;
    EXPECT_EQ(p["banks"][c], e.bank) << "channel " << c;
    EXPECT_EQ(p["references"][c], e.reference) << "channel " << c;
    EXPECT_EQ(p["ap_gain_index"][c], e.ap) << "channel " << c;
    EXPECT_EQ(p["lfp_gain_index"][c], e.lfp) << "channel " << c;
    EXPECT_EQ(p["standby"][c], e.standby) << "channel " << c;
    EXPECT_EQ(p["ap_corner"][c], 0) << "channel " << c;
  }
  // The digest comes from the system's sha256sum, independent of the tool's own calculation. The
  // output starts with the 64 hexadecimal digits, followed by the file name, which is cut off.
  const auto sha256 = [](const std::string& file) {
    const ToolRun sum = qptest::runShell("sha256sum " + file);
    return sum.output.substr(0, 64);
  };
  ASSERT_EQ(p["calibration_files"].size(), 2u) << p["calibration_files"];
  EXPECT_EQ(p["calibration_files"][0]["kind"], "adc");
  EXPECT_EQ(p["calibration_files"][0]["path"], "adc.csv");
  EXPECT_EQ(p["calibration_files"][0]["sha256"], sha256("adc.csv"));
  EXPECT_EQ(p["calibration_files"][1]["kind"], "gain");
  EXPECT_EQ(p["calibration_files"][1]["sha256"], sha256("gain.csv"));
}

// The sidecar exists, as "not complete", while the recording runs: a crash
// still leaves it beside the data.
TEST_F(ProbeTool, RecordSidecar_WrittenBeforeTheData) {
  // Interrupted once data is being written (so the recording has started)
  // while the sidecar beside it already describes the probe, as incomplete.
  const auto sidecarBesideData = [](const std::string&) {
    // Both flags are set anew on each call, so the sidecar and the data have to be seen in the
    // same pass over the directory.
    bool sidecar = false, data = false;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
      // While the recording runs, both files carry .partial- in their names. The extension tells
      // the sidecar from the data.
      if (!contains(entry.path().string(), ".partial-")) continue;
      if (entry.path().extension() == ".json") {
        std::ifstream in(entry.path());
        const auto doc = nlohmann::json::parse(in, nullptr, false);
        // A sidecar caught half written does not parse and counts as absent.
        sidecar = doc.is_object() && doc["complete"] == false && doc["probes"].size() == 1;
      } else {
        std::error_code error;
        // The file may be renamed or removed between the listing and this call, and the overload
        // with an error code does not throw then. It returns the largest value on failure, which
        // is above 0, so the error has to be tested as well.
        data = std::filesystem::file_size(entry.path(), error) > 0 && !error;
      }
    }
    return sidecar && data;
  };
  // Thirty seconds is far more than the condition should need, so it is the interruption that ends
  // the recording, not its duration.
  const qptest::Interrupted run =
      qptest::interruptWhenShown("record --slot 2 --ports 1 --seconds 30 --out run.bin", sidecarBesideData);
  // The tool has to leave by its own exit and not be killed by the signal, since it still has to
  // finish the files.
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  std::ifstream in("run.bin.json");
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << run.output;
  // An interrupted recording still counts as complete once it has been closed in order; only the
  // stop reason tells it from one that ran its full time.
  EXPECT_EQ(doc["complete"], true);
  EXPECT_EQ(doc["stop_reason"], "interrupted");
  // At the end no temporary name may be left, neither for the data nor for the sidecar.
  for (const auto& entry : std::filesystem::directory_iterator("."))
    EXPECT_FALSE(contains(entry.path().string(), ".partial-")) << entry.path();
}

}  // namespace
