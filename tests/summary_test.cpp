// quilmar inspect: the per-source summary of a recording with known gaps,
// damaged bytes and a packet cut by the end of the file, and the command's
// output and exit codes.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "cmd_summary.h"
#include "recording_builder.h"
#include "tool_support.h"

namespace {

using qptest::Recording;

constexpr uint8_t kLfp = 0x02;

class Inspect : public testing::Test {
 protected:
  void SetUp() override { qptest::enterTempDir("inspect"); }
};

// Port 1: AP ticks 0-9 and 15-29 (ticks 10-14 lost), LFP at 0 and 24 (12
// lost), 37 damaged bytes after tick 20. Port 3 sub-source 1: two ADC
// packets and one of an unknown kind. One packet with source byte 9. The
// file starts with 100 bytes of a payload and ends inside a packet.
Recording knownRecording() {
  Recording a;
  Recording other;
  const auto tail = other.add(0, 999).bytes;
  a.raw(std::span<const uint8_t>(tail).last(100));
  for (uint32_t t = 0; t < 30; ++t) {
    if (t >= 10 && t < 15) continue;
    a.add(0, t);
    if (t == 0 || t == 24) a.add(0, t, 384, kLfp);
    if (t == 20) a.garbage(37);
    if (t == 5) a.add(5, 500, 32);
    if (t == 6) a.add(5, 510, 32);
    if (t == 7) a.add(5, 520, 100);
    if (t == 8) a.add(9, 530);
  }
  a.add(0, 30);
  a.cut(50);
  return a;
}

TEST_F(Inspect, KnownRecording_CountsKindsGapsAndUncoveredBytes) {
  const Recording a = knownRecording();
  a.write("known.bin");
  qptool::InspectSummary s;
  ASSERT_EQ(qptool::inspectRecording("known.bin", s), SUCCESS);

  EXPECT_EQ(s.fileBytes, a.bytes().size());
  EXPECT_EQ(s.packets, 25u + 2u + 3u + 1u);
  const qptool::SourceSummary& port1 = s.sources[0];
  EXPECT_EQ(port1.total, 27u);
  EXPECT_EQ(port1.packets[qptool::kKindAp], 25u);
  EXPECT_EQ(port1.packets[qptool::kKindLfp], 2u);
  EXPECT_EQ(port1.firstTimestamp, 0u);
  EXPECT_EQ(port1.lastTimestamp, 29u);  // tick 30 is cut
  EXPECT_EQ(port1.apGaps, 1u);
  EXPECT_EQ(port1.apMissingTicks, 5u);
  EXPECT_EQ(port1.lfpGaps, 1u);
  EXPECT_EQ(port1.lfpMissingTicks, 1u);

  const qptool::SourceSummary& port3sub1 = s.sources[5];
  EXPECT_EQ(port3sub1.total, 3u);
  EXPECT_EQ(port3sub1.packets[qptool::kKindAdc], 2u);
  EXPECT_EQ(port3sub1.packets[qptool::kKindOther], 1u);
  EXPECT_EQ(port3sub1.firstTimestamp, 500u);
  EXPECT_EQ(port3sub1.lastTimestamp, 520u);
  EXPECT_EQ(s.otherSourcePackets, 1u);
  for (int i : {1, 2, 3, 4, 6, 7}) EXPECT_EQ(s.sources[static_cast<size_t>(i)].total, 0u) << i;

  EXPECT_TRUE(s.truncatedAtEnd);
  EXPECT_EQ(s.truncatedBytes, 496u - 50u);
  EXPECT_EQ(s.skippedBytes, 100u + 37u + 446u);
  EXPECT_EQ(s.skippedPlaces, 3u);
  // The partial packets at both ends are how recordings begin and end; only
  // the bytes in the middle are damage.
  EXPECT_EQ(s.leadingBytes, 100u);
  EXPECT_EQ(s.damagedBytes, 37u);
  EXPECT_EQ(s.damagedPlaces, 1u);
  EXPECT_EQ(s.packetBytes + s.skippedBytes, s.fileBytes);
}

// The simulated base station's stream with line faults: a dropped packet and
// a header made invalid each leave an AP gap on port 1; inserted garbage and
// the invalid packet are the uncovered bytes.
TEST_F(Inspect, GeneratedStreamWithFaults_ShowsTheGapsAndTheDamage) {
  using Fault = qsim::StreamFault;
  qsim::StreamGenerator generator;
  // Ports 1 and 2; tick 0 has packets 0-3 (AP, AP, LFP, LFP), ticks 1-11
  // two each, tick 12 packets 26-29: packet 12 is port 1's AP of tick 5,
  // packet 30 port 1's AP of tick 13.
  generator.addFault({Fault::Kind::DropPacket, 12});
  generator.addFault({Fault::Kind::InsertGarbage, 20, 0, 0, 77});
  generator.addFault({Fault::Kind::CorruptByte, 30, 5, 0xFF});
  std::vector<uint8_t> stream;
  for (int t = 0; t < 40; ++t) generator.generateTick(0b0011, stream);
  ASSERT_EQ(generator.faultsApplied(), 3u);
  {
    std::ofstream out("faults.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  qptool::InspectSummary s;
  ASSERT_EQ(qptool::inspectRecording("faults.bin", s), SUCCESS);
  const qptool::SourceSummary& port1 = s.sources[0];
  EXPECT_EQ(port1.packets[qptool::kKindAp], 38u);
  EXPECT_EQ(port1.packets[qptool::kKindLfp], 4u);
  EXPECT_EQ(port1.apGaps, 2u);
  EXPECT_EQ(port1.apMissingTicks, 2u);
  EXPECT_EQ(port1.lfpGaps, 0u);
  EXPECT_EQ(port1.firstTimestamp, 0u);
  EXPECT_EQ(port1.lastTimestamp, 39u);
  const qptool::SourceSummary& port2 = s.sources[2];
  EXPECT_EQ(port2.packets[qptool::kKindAp], 40u);
  EXPECT_EQ(port2.packets[qptool::kKindLfp], 4u);
  EXPECT_EQ(port2.apGaps, 0u);
  EXPECT_EQ(s.skippedBytes, 77u + 496u);
  EXPECT_EQ(s.skippedPlaces, 2u);
  EXPECT_EQ(s.damagedBytes, 77u + 496u);
  EXPECT_EQ(s.damagedPlaces, 2u);
  EXPECT_EQ(s.leadingBytes, 0u);
  EXPECT_FALSE(s.truncatedAtEnd);
  EXPECT_EQ(s.fileBytes, stream.size());
}

// A last packet behind damaged bytes ends at the end of the file either whole
// or cut short by as many bytes as were damaged in front of it.
TEST_F(Inspect, LastPacketBehindDamage_WholeOrCutIsToldApart) {
  struct EndCase {
    const char* name;
    size_t cut;
    uint64_t packets;
    uint64_t skipped;
    bool truncated;
  };
  const EndCase cases[] = {
      {"whole", 0, 2, 300, false},
      {"cut by 50", 50, 1, 300 + 446, true},
      {"cut by 300", 300, 1, 300 + 196, true},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    Recording a;
    a.add(2, 1);
    a.garbage(300);
    a.add(2, 2);
    a.cut(c.cut);
    a.write("end.bin");
    qptool::InspectSummary s;
    ASSERT_EQ(qptool::inspectRecording("end.bin", s), SUCCESS);
    EXPECT_EQ(s.packets, c.packets);
    EXPECT_EQ(s.sources[2].total, c.packets);
    EXPECT_EQ(s.skippedBytes, c.skipped);
    EXPECT_EQ(s.skippedPlaces, 1u);
    EXPECT_EQ(s.truncatedAtEnd, c.truncated);
    EXPECT_EQ(s.packetBytes + s.skippedBytes, a.bytes().size());
  }
}

TEST_F(Inspect, MissingFile_GivesTheOpenStatus) {
  qptool::InspectSummary s;
  EXPECT_EQ(qptool::inspectRecording("does-not-exist.bin", s), FILE_IO_ERR);
}

using qptest::runTool;
using qptest::ToolRun;

TEST_F(Inspect, Command_PrintsTheSummaryOrTheOpenFailure) {
  knownRecording().write("known.bin");
  const ToolRun ok = runTool("inspect known.bin");
  EXPECT_EQ(ok.exitCode, 0) << ok.output;
  for (const char* line : {
           "source 0 (port 1, sub-source 0): 27 packets: AP 25, LFP 2, ADC 0, other 0\n",
           "  timestamps: first 0, last 29\n",
           "  timestamp gaps: AP 1 (5 packets missing), LFP 1 (1 packet missing)\n",
           "source 5 (port 3, sub-source 1): 3 packets: AP 0, LFP 0, ADC 2, other 1\n",
           "packets with a source byte above 7: 1\n",
           "the file begins inside a packet: 100 bytes before the first header\n",
           "the file ends inside a packet: the last 446 bytes hold no whole packet\n",
           "damaged or skipped bytes: 37 in 1 place\n",
       })
    EXPECT_NE(ok.output.find(line), std::string::npos) << line << ok.output;
  EXPECT_EQ(ok.output.find("source 1 "), std::string::npos) << ok.output;  // sources without packets

  const ToolRun missing = runTool("inspect does-not-exist.bin");
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_NE(missing.output.find("FILE_IO_ERR"), std::string::npos) << missing.output;
  EXPECT_NE(missing.output.find("No such file or directory"), std::string::npos) << missing.output;

  EXPECT_EQ(runTool("inspect").exitCode, 2);
}

// A recording cut at both ends, as every recording is, is no damage; a
// header cut by the end of the file counts as the end inside a packet.
TEST_F(Inspect, PartialPacketsAtBothEnds_AreNoDamage) {
  struct EndCase {
    const char* name;
    size_t cut;  // bytes cut off the last packet
  };
  for (const EndCase c : {EndCase{"inside the payload", 100}, EndCase{"inside the header", 490}}) {
    SCOPED_TRACE(c.name);
    Recording a;
    Recording other;
    const auto tail = other.add(0, 7).bytes;
    a.raw(std::span<const uint8_t>(tail).last(300));
    for (uint32_t t = 0; t < 5; ++t) a.add(0, t);
    a.cut(c.cut);
    a.write("ends.bin");
    qptool::InspectSummary s;
    ASSERT_EQ(qptool::inspectRecording("ends.bin", s), SUCCESS);
    EXPECT_EQ(s.packets, 4u);
    EXPECT_EQ(s.leadingBytes, 300u);
    EXPECT_TRUE(s.truncatedAtEnd);
    EXPECT_EQ(s.truncatedBytes, 496u - c.cut);
    EXPECT_EQ(s.damagedBytes, 0u);
    EXPECT_EQ(s.damagedPlaces, 0u);
  }
}

// Files that hold no packet fail; files that are no regular files are
// refused at once instead of being read (a pipe would never end).
TEST_F(Inspect, Command_RefusesFilesWithoutPacketsAndNonRegularFiles) {
  {
    std::ofstream out("noise.bin", std::ios::binary);
    for (int i = 0; i < 5000; ++i) out.put(static_cast<char>(i * 7));
  }
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  struct Refusal {
    const char* arguments;
    const char* message;
  };
  for (const Refusal r :
       {Refusal{"inspect noise.bin", "no whole packet in noise.bin"},
        Refusal{"inspect /dev/zero", "/dev/zero is not a regular file"},
        Refusal{"inspect pipe", "pipe is not a regular file"}, Refusal{"inspect .", ". is a directory"}}) {
    SCOPED_TRACE(r.arguments);
    const ToolRun run = runTool(r.arguments);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(r.message), std::string::npos) << run.output;
  }
}

}  // namespace
