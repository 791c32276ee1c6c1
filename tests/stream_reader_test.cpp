// The recording reader on small recordings written by the test: finding
// packets behind partial and damaged data, the source filter, streamSeek,
// the end of the file, oversize payloads, a file that grows while it is
// read, and offsets beyond 4 GiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include "frame/report.h"
#include "packet_gen.h"
#include "recording_builder.h"
#include "stream/acquisitionstream.h"
#include "test_support.h"

namespace {

using qptest::Packet;
using qptest::Recording;

struct NavigatorDeleter {
  void operator()(QPStreamNavigator* n) const { streamClose(n); }
};
using Navigator = std::unique_ptr<QPStreamNavigator, NavigatorDeleter>;

Navigator open(const std::string& path, int8_t port = 1, uint8_t subSource = 0) {
  QPStreamNavigator* n = nullptr;
  EXPECT_EQ(streamOpenFile(path.c_str(), port, subSource, &n), SUCCESS);
  return Navigator(n);
}

class StreamReader : public testing::Test {
 protected:
  void SetUp() override { qptest::enterTempDir("stream_reader"); }

  // Reads the next packet of any source and checks it against p.
  void expectNextPacket(QPStreamNavigator* n, const Packet& p) {
    std::array<uint8_t, 16> header{};
    std::vector<int16_t> samples(p.raw.size() + 1, 0x7777);
    uint64_t read = 99;
    ASSERT_EQ(streamReadPacket(n, header.data(), samples.data(), p.raw.size(), &read), SUCCESS);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), p.bytes.begin()))
        << "timestamp " << qp::packet_timestamp(header.data());
    EXPECT_EQ(read, p.raw.size());
    samples.pop_back();
    EXPECT_EQ(samples, p.samples());
    EXPECT_EQ(streamTell(n), p.offset + p.bytes.size());
  }
};

// ---- Finding packets ---------------------------------------------------------------

// Partial data in front of the first packet, of lengths around the search's
// chunk size, is passed over; 1025..1039 put the header across the end of the
// first chunk, 2064..2079 across the end of the second.
TEST_F(StreamReader, DataInFrontOfTheFirstPacket_FirstReadReturnsTheFirstWholePacket) {
  for (size_t lead : {0u, 1u, 15u, 100u, 1024u, 1025u, 1032u, 1039u, 1040u, 2064u, 2070u, 2079u, 5000u}) {
    SCOPED_TRACE(lead);
    Recording a;
    // The tail of another packet's payload: real sample bytes, no header.
    Recording other;
    const Packet cut = other.add(2, 5);
    std::vector<uint8_t> tail;
    while (tail.size() < lead) tail.insert(tail.end(), cut.bytes.begin() + 16, cut.bytes.end());
    tail.resize(lead);
    a.raw(tail);
    a.add(0, 10);
    a.add(2, 11);
    a.write("lead.bin");
    Navigator n = open("lead.bin");
    expectNextPacket(n.get(), a.packets()[0]);
    expectNextPacket(n.get(), a.packets()[1]);
  }
}

TEST_F(StreamReader, DamagedBytesBetweenPackets_AreSkippedIncludingABadCrcHeader) {
  Recording a;
  a.add(2, 1);
  a.garbage(37);
  Recording bad;
  bad.add(2, 99);
  std::vector<uint8_t> broken = bad.bytes();
  broken[14] ^= 0x01;  // a header with the magic but a wrong CRC
  a.raw(broken);
  a.add(2, 2);
  a.write("damaged.bin");
  Navigator n = open("damaged.bin", 2);
  expectNextPacket(n.get(), a.packets()[0]);
  expectNextPacket(n.get(), a.packets()[1]);
  std::array<uint8_t, 16> header{};
  uint64_t read = 5;
  EXPECT_EQ(streamReadPacket(n.get(), header.data(), nullptr, 0, &read), STREAM_EOF);
  EXPECT_EQ(read, 0u);
}

// ---- Source filter -----------------------------------------------------------------

TEST_F(StreamReader, StreamRead_ReturnsOnlyTheChosenSource_StreamReadPacketAny) {
  Recording a;
  a.add(0, 100);
  a.add(2, 200);
  a.add(3, 300);  // port 2, sub-source 1
  a.add(0, 101);
  a.add(2, 201, 32);  // an ADC packet of port 2 follows with its own count
  a.add(2, 202);
  a.write("sources.bin");

  struct FilterCase {
    int8_t port;
    uint8_t subSource;
    std::vector<uint32_t> timestamps;
    size_t samples;
  };
  const FilterCase cases[] = {
      {2, 0, {200, 201, 202}, 384 + 32 + 384}, {2, 1, {300}, 384}, {1, 0, {100, 101}, 768}, {4, 0, {}, 0}};
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "port " << int(c.port) << " sub-source " << int(c.subSource));
    Navigator n = open("sources.bin", c.port, c.subSource);
    std::vector<uint32_t> timestamps(10, 0);
    std::vector<int16_t> samples(10 * 384, 0x7777);
    const int32_t got = streamRead(n.get(), timestamps.data(), samples.data(), 10);
    ASSERT_EQ(got, static_cast<int32_t>(c.timestamps.size()));
    timestamps.resize(c.timestamps.size());
    EXPECT_EQ(timestamps, c.timestamps);
    std::vector<int16_t> expected;
    for (const Packet& p : a.packets())
      if (p.fields.source == (c.port - 1) * 2 + c.subSource)
        for (int16_t s : p.samples()) expected.push_back(s);
    EXPECT_EQ(std::vector<int16_t>(samples.begin(), samples.begin() + static_cast<long>(c.samples)), expected);
    EXPECT_EQ(samples[c.samples], 0x7777);
    EXPECT_EQ(streamTell(n.get()), a.bytes().size());
  }

  Navigator any = open("sources.bin", 2);
  for (const Packet& p : a.packets()) expectNextPacket(any.get(), p);
}

// A stream of the simulated base station, long enough to cross the reader's
// read-ahead window many times, read back per port sample for sample.
TEST_F(StreamReader, GeneratedStream_EveryPacketOfAPortComesBackInOrder) {
  qsim::StreamGenerator generator;
  std::vector<uint8_t> stream;
  constexpr uint32_t kTicks = 1080;  // whole LFP periods of 12 ticks
  for (uint32_t t = 0; t < kTicks; ++t) generator.generateTick(0b1011, stream);  // ports 1, 2, 4
  {
    std::ofstream out("generated.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  ASSERT_GT(stream.size(), 4 * qp::kStreamWindow);
  for (int port : {2, 4}) {
    SCOPED_TRACE(port);
    Navigator n = open("generated.bin", static_cast<int8_t>(port));
    // Per tick one AP packet, every 12th tick an LFP packet behind it.
    constexpr int32_t kPackets = kTicks + kTicks / 12;
    std::vector<uint32_t> timestamps(kPackets + 1);
    std::vector<int16_t> samples(static_cast<size_t>(kPackets + 1) * 384);
    ASSERT_EQ(streamRead(n.get(), timestamps.data(), samples.data(), kPackets + 1), kPackets);
    size_t i = 0;
    for (uint32_t t = 0; t < kTicks; ++t) {
      for (bool lfp : {false, true}) {
        if (lfp && t % 12 != 0) continue;
        ASSERT_EQ(timestamps[i], t) << i;
        for (int c = 0; c < 384; ++c)
          ASSERT_EQ(samples[i * 384 + static_cast<size_t>(c)],
                    lfp ? qsim::patternLfp(port, c, t) : qsim::patternAp(port, c, t))
              << "tick " << t << " channel " << c << (lfp ? " LFP" : " AP");
        ++i;
      }
    }
  }
}

// ---- streamSeek --------------------------------------------------------------------

TEST_F(StreamReader, Seek_FindsTheFirstPacketOfTheSourceAndTheNextReadSkipsIt) {
  Recording a;
  a.add(2, 1000);
  a.add(0, 5000);
  a.add(2, 1001);
  a.add(2, 1002);
  a.write("seek.bin");
  Navigator n = open("seek.bin", 2);
  uint32_t timestamp = 0;
  EXPECT_EQ(streamSeek(n.get(), 0, &timestamp), SUCCESS);
  EXPECT_EQ(timestamp, 1000u);
  EXPECT_EQ(streamTell(n.get()), 16u);  // behind the header, before its payload
  uint32_t next = 0;
  EXPECT_EQ(streamRead(n.get(), &next, nullptr, 1), 1);
  EXPECT_EQ(next, 1001u);

  // From inside the first packet the search goes on to the next one of port 2.
  EXPECT_EQ(streamSeek(n.get(), 20, &timestamp), SUCCESS);
  EXPECT_EQ(timestamp, 1001u);
  EXPECT_EQ(streamTell(n.get()), a.packets()[2].offset + 16);
  EXPECT_EQ(streamSeek(n.get(), a.packets()[3].offset, nullptr), SUCCESS);
}

TEST_F(StreamReader, Seek_BeyondTheEndOrToNoPacketOfTheSource_GivesTimestampNotFound) {
  Recording a;
  a.add(2, 1000);
  a.add(0, 5000);
  a.write("seek.bin");
  Navigator n = open("seek.bin", 2);
  uint32_t timestamp = 123;
  EXPECT_EQ(streamSeek(n.get(), a.bytes().size() + 1000, &timestamp), TIMESTAMPNOTFOUND);
  EXPECT_EQ(streamSeek(n.get(), UINT64_MAX, &timestamp), TIMESTAMPNOTFOUND);
  EXPECT_EQ(streamSeek(n.get(), 1, &timestamp), TIMESTAMPNOTFOUND);  // only port 1 after offset 1
  EXPECT_EQ(timestamp, 123u);
}

TEST_F(StreamReader, Seek_PacketWithoutPayload_GivesTimestampNotFound) {
  Recording a;
  a.add(2, 1000, 0);
  a.write("empty.bin");
  Navigator n = open("empty.bin", 2);
  uint32_t timestamp = 123;
  EXPECT_EQ(streamSeek(n.get(), 0, &timestamp), TIMESTAMPNOTFOUND);
  EXPECT_EQ(timestamp, 123u);
}

TEST_F(StreamReader, SetPosAndTell_MoveTheReadPosition) {
  Recording a;
  a.add(2, 1);
  a.add(2, 2);
  a.write("pos.bin");
  Navigator n = open("pos.bin", 2);
  EXPECT_EQ(streamTell(n.get()), 0u);
  EXPECT_EQ(streamSetPos(n.get(), a.packets()[1].offset), SUCCESS);
  EXPECT_EQ(streamTell(n.get()), a.packets()[1].offset);
  expectNextPacket(n.get(), a.packets()[1]);
  EXPECT_EQ(streamSetPos(n.get(), 0), SUCCESS);
  expectNextPacket(n.get(), a.packets()[0]);
}

// ---- End of file, counts, bounds ------------------------------------------------

TEST_F(StreamReader, AtTheEnd_ReadPacketGivesEofWithNothingRead) {
  Recording a;
  a.add(2, 1);
  a.write("end.bin");
  Navigator n = open("end.bin", 2);
  expectNextPacket(n.get(), a.packets()[0]);
  std::array<uint8_t, 16> header{};
  header.fill(0xAA);
  std::vector<int16_t> samples(384, 0x7777);
  uint64_t read = 99;
  EXPECT_EQ(streamReadPacket(n.get(), header.data(), samples.data(), 384, &read), STREAM_EOF);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(header[0], 0xAA);
  EXPECT_EQ(samples[0], 0x7777);
  EXPECT_EQ(streamRead(n.get(), nullptr, nullptr, 5), 0);
}

TEST_F(StreamReader, StreamRead_WantedBelowOne_ReadsNothing) {
  Recording a;
  a.add(2, 1);
  a.write("zero.bin");
  Navigator n = open("zero.bin", 2);
  uint32_t timestamp = 55;
  for (int32_t wanted : {0, -1, INT32_MIN}) EXPECT_EQ(streamRead(n.get(), &timestamp, nullptr, wanted), 0);
  EXPECT_EQ(timestamp, 55u);
  EXPECT_EQ(streamTell(n.get()), 0u);
}

TEST_F(StreamReader, ReadPacket_MaximumSamplesBoundsTheUnpack) {
  Recording a;
  a.add(2, 1);
  a.write("max.bin");
  Navigator n = open("max.bin", 2);
  std::vector<int16_t> samples(11, 0x7777);
  uint64_t read = 0;
  EXPECT_EQ(streamReadPacket(n.get(), nullptr, samples.data(), 10, &read), SUCCESS);
  EXPECT_EQ(read, 10u);
  const auto expected = a.packets()[0].samples();
  EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + 10, expected.begin()));
  EXPECT_EQ(samples[10], 0x7777);
  EXPECT_EQ(streamTell(n.get()), a.bytes().size());  // the whole payload is consumed
}

// A header whose CRC is right but whose payload could not be any packet's:
// the reader passes over it and goes on with the next packet.
TEST_F(StreamReader, OversizePayload_IsSkippedWithoutOverrunningTheBuffer) {
  struct OversizeCase {
    const char* name;
    uint16_t count;
    uint8_t format;
  };
  const OversizeCase cases[] = {
      {"unpacked 600 samples (1200 bytes)", 600, 0x00},
      {"packed 10-bit, 820 samples (1025 bytes + 8)", 820, 0x91},
      {"count 0xFFFF", 0xFFFF, 0x91},
  };
  for (const OversizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Recording a;
    a.add(2, 1);
    qsim::PacketFields fields;
    fields.count = c.count;
    fields.format = c.format;
    fields.source = 2;
    fields.timestamp = 77;
    const auto header = qsim::makeHeader(fields);
    a.raw(header);
    const uint32_t length = qp::packet_payloadlength(c.count, c.format);
    ASSERT_GT(length, 1024u);
    // The payload is 0x11 bytes; for count 0xFFFF the file ends before its end.
    a.garbage(std::min<uint32_t>(length, 4000), 0x11);
    const bool followed = length <= 4000;
    if (followed) a.add(2, 2);
    a.write("oversize.bin");

    Navigator n = open("oversize.bin", 2);
    expectNextPacket(n.get(), a.packets()[0]);
    if (followed) {
      expectNextPacket(n.get(), a.packets()[1]);
    } else {
      std::vector<int16_t> samples(0x10000);
      EXPECT_EQ(streamReadPacket(n.get(), nullptr, samples.data(), samples.size(), nullptr), STREAM_EOF);
    }

    Navigator counted = open("oversize.bin", 2);
    std::vector<uint32_t> timestamps(4, 0);
    std::vector<int16_t> samples(0x10000 * 4);
    EXPECT_EQ(streamRead(counted.get(), timestamps.data(), samples.data(), 4), followed ? 2 : 1);
    EXPECT_EQ(timestamps[0], 1u);
    EXPECT_EQ(timestamps[1], followed ? 2u : 0u);
  }
}

// The file may be appended to while it is read: a packet found incomplete at
// the end is not handed out (neither zero-filled nor short); the position
// stays before its header, and once the rest is appended it comes back whole.
TEST_F(StreamReader, FileGrowingWhileRead_CutPacketWaitsUntilItIsWhole) {
  Recording all;
  all.add(2, 1);
  all.add(2, 2);
  all.add(2, 3);
  const auto& bytes = all.bytes();
  const size_t firstPart = all.packets()[1].offset + 100;  // inside the second packet's payload
  {
    std::ofstream out("growing.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(firstPart));
  }
  Navigator n = open("growing.bin", 2);
  expectNextPacket(n.get(), all.packets()[0]);
  std::array<uint8_t, 16> header{};
  std::vector<int16_t> samples(384, 0x7777);
  uint64_t read = 99;
  EXPECT_EQ(streamReadPacket(n.get(), header.data(), samples.data(), 384, &read), STREAM_EOF);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(samples[0], 0x7777);  // nothing unpacked
  EXPECT_EQ(streamTell(n.get()), all.packets()[1].offset);
  std::vector<uint32_t> timestamps(2, 0);
  EXPECT_EQ(streamRead(n.get(), timestamps.data(), samples.data(), 2), 0);
  EXPECT_EQ(streamTell(n.get()), all.packets()[1].offset);
  {
    std::ofstream out("growing.bin", std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data() + firstPart),
              static_cast<std::streamsize>(bytes.size() - firstPart));
  }
  expectNextPacket(n.get(), all.packets()[1]);
  expectNextPacket(n.get(), all.packets()[2]);
}

// streamRead of a packet cut by the end of the recording: the packets before
// it are returned, it is not, and the position is left before its header.
TEST_F(StreamReader, StreamRead_PacketCutByTheEnd_IsNotReturned) {
  Recording a;
  a.add(2, 1);
  a.add(2, 2);
  a.cut(10);
  a.write("cut.bin");
  Navigator n = open("cut.bin", 2);
  std::vector<uint32_t> timestamps(2, 0);
  std::vector<int16_t> samples(2 * 384, 0x7777);
  EXPECT_EQ(streamRead(n.get(), timestamps.data(), samples.data(), 2), 1);
  EXPECT_EQ(timestamps[1], 0u);
  EXPECT_EQ(samples[384], 0x7777);
  EXPECT_EQ(streamTell(n.get()), a.packets()[1].offset);
}

// A header with a valid CRC and a count no packet kind has (here 8192 one-bit
// samples, a payload that fits the packet buffer) is skipped by streamRead
// like a packet of another source: the caller's buffer, sized for 384
// samples a packet, is not overrun.
TEST_F(StreamReader, StreamRead_CountOfNoPacketKind_IsSkipped) {
  Recording a;
  a.add(2, 1);
  qsim::PacketFields fields;
  fields.count = 8192;
  fields.format = 0x01;  // packed, one bit a sample
  fields.source = 2;
  fields.timestamp = 50;
  const uint32_t length = qp::packet_payloadlength(fields.count, fields.format);
  ASSERT_LE(length, 1024u);
  a.raw(qsim::makeHeader(fields));
  a.garbage(length, 0xFF);
  a.add(2, 2, 32);
  a.write("count.bin");
  Navigator n = open("count.bin", 2);
  std::vector<uint32_t> timestamps(3, 0);
  std::vector<int16_t> samples(384 + 32 + 384, 0x7777);  // the last 384 must stay untouched
  EXPECT_EQ(streamRead(n.get(), timestamps.data(), samples.data(), 2), 2);
  EXPECT_EQ(timestamps[0], 1u);
  EXPECT_EQ(timestamps[1], 2u);
  EXPECT_TRUE(std::all_of(samples.begin() + 384 + 32, samples.end(), [](int16_t v) { return v == 0x7777; }));
}

// A CRC-valid header announcing a payload longer than any packet's is passed
// over alone: the good packets its "payload" would cover are all read.
TEST_F(StreamReader, OversizeHeader_IsSkippedAloneAndThePacketsBehindItAreRead) {
  Recording a;
  for (uint32_t t = 1; t <= 3; ++t) a.add(2, t);
  qsim::PacketFields fields;
  fields.count = 0xFFFF;
  fields.format = 0x00;  // 131 070 bytes announced
  fields.source = 2;
  a.raw(qsim::makeHeader(fields));
  for (uint32_t t = 4; t <= 10; ++t) a.add(2, t);
  a.write("oversize_header.bin");

  Navigator n = open("oversize_header.bin", 2);
  for (const Packet& p : a.packets()) expectNextPacket(n.get(), p);
  EXPECT_EQ(streamReadPacket(n.get(), nullptr, nullptr, 0, nullptr), STREAM_EOF);

  Navigator counted = open("oversize_header.bin", 2);
  std::vector<uint32_t> timestamps(12, 0);
  std::vector<int16_t> samples(12 * 384);
  ASSERT_EQ(streamRead(counted.get(), timestamps.data(), samples.data(), 12), 10);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(timestamps[i], i + 1);
}

// ---- Beyond 4 GiB ----------------------------------------------------------------

// Whether this file system stores a file with a hole without the hole's blocks.
bool sparseFilesWork() {
  const int fd = ::open("sparse.probe", O_CREAT | O_RDWR | O_TRUNC, 0644);
  if (fd < 0) return false;
  const uint8_t one = 1;
  const bool written = ::pwrite(fd, &one, 1, off_t{64} << 20) == 1;
  struct stat info {};
  const bool sparse = written && ::fstat(fd, &info) == 0 && info.st_blocks * 512 < (off_t{1} << 20);
  ::close(fd);
  ::unlink("sparse.probe");
  return sparse;
}

TEST_F(StreamReader, TellBeyondFourGiB_GivesTheTrueOffset) {
  if (!sparseFilesWork()) GTEST_SKIP() << "the file system does not keep sparse files";
  Recording a;
  a.add(2, 7);
  a.add(2, 8);
  // The first packet straddles 2^32, so a position kept in 32 bits would be
  // wrong on both sides of it.
  const uint64_t start = (uint64_t{1} << 32) - 200;
  struct Remove {
    ~Remove() { ::unlink("large.bin"); }
  } remove;
  const int fd = ::open("large.bin", O_CREAT | O_RDWR | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const bool written = ::pwrite(fd, a.bytes().data(), a.bytes().size(), static_cast<off_t>(start)) ==
                       static_cast<ssize_t>(a.bytes().size());
  ::close(fd);
  if (!written) GTEST_SKIP() << "the file system refuses files beyond 4 GiB";
  Navigator n = open("large.bin", 2);
  EXPECT_EQ(streamSetPos(n.get(), start - 3000), SUCCESS);  // in the hole: zeros, no header
  std::array<uint8_t, 16> header{};
  ASSERT_EQ(streamReadPacket(n.get(), header.data(), nullptr, 0, nullptr), SUCCESS);
  EXPECT_EQ(qp::packet_timestamp(header.data()), 7u);
  EXPECT_EQ(streamTell(n.get()), start + 496);
  EXPECT_GT(streamTell(n.get()), uint64_t{1} << 32);
  uint32_t timestamp = 0;
  EXPECT_EQ(streamSeek(n.get(), start + 1, &timestamp), SUCCESS);
  EXPECT_EQ(timestamp, 8u);
  EXPECT_EQ(streamTell(n.get()), start + 496 + 16);
}

// ---- Opening, closing, bad arguments -----------------------------------------------

TEST_F(StreamReader, OpenMissingFile_GivesFileIoErrorAndNoNavigator) {
  QPStreamNavigator* n = reinterpret_cast<QPStreamNavigator*>(0x1);
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(streamOpenFile("does-not-exist.bin", 2, 0, &n), FILE_IO_ERR);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, nullptr);
  EXPECT_TRUE(qptest::hasLibraryLine(text, "streamnav_Create")) << text;
  EXPECT_NE(text.find(":streamnav_Create(): return [SUCCESS] (code 0)\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(":streamOpenFile(): return [FILE_IO_ERR] (code 21)\r\n"), std::string::npos) << text;
  EXPECT_NE(qptest::lastError().find("does-not-exist.bin"), std::string::npos) << qptest::lastError();

  std::filesystem::create_directory("adir");
  EXPECT_EQ(streamOpenFile("adir", 2, 0, &n), FILE_IO_ERR);
  EXPECT_EQ(n, nullptr);
}

TEST_F(StreamReader, OpenAndClose_ReportTheirResults) {
  Recording a;
  a.add(2, 1);
  a.write("ok.bin");
  QPStreamNavigator* n = nullptr;
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(streamOpenFile("ok.bin", 2, 0, &n), SUCCESS);
  EXPECT_EQ(streamSetPos(n, 0), SUCCESS);
  EXPECT_EQ(streamClose(n), SUCCESS);
  EXPECT_EQ(streamClose(nullptr), SUCCESS);
  const std::string text = testing::internal::GetCapturedStderr();
  for (const char* line :
       {":streamOpenFile(): return [SUCCESS] (code 0)\r\n", ":streamSetPos(): return [SUCCESS] (code 0)\r\n",
        ":streamClose(): return [SUCCESS] (code 0)\r\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

TEST_F(StreamReader, BadArguments_AreRefused) {
  Recording a;
  a.add(2, 1);
  a.write("ok.bin");
  QPStreamNavigator* n = nullptr;
  n = reinterpret_cast<QPStreamNavigator*>(0x1);
  EXPECT_EQ(streamOpenFile(nullptr, 2, 0, &n), PARAMETER_INVALID);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(streamOpenFile("ok.bin", 2, 0, nullptr), PARAMETER_INVALID);
  for (int8_t port : {int8_t{0}, int8_t{5}, int8_t{-1}}) {
    EXPECT_EQ(streamOpenFile("ok.bin", port, 0, &n), WRONG_PORT);
    EXPECT_EQ(n, nullptr);
  }
  EXPECT_EQ(streamOpenFile("ok.bin", 2, 2, &n), PARAMETER_INVALID);
  EXPECT_EQ(n, nullptr);

  uint32_t timestamp = 0;
  uint64_t read = 9;
  EXPECT_EQ(streamSeek(nullptr, 0, &timestamp), PARAMETER_INVALID);
  EXPECT_EQ(streamSetPos(nullptr, 0), PARAMETER_INVALID);
  EXPECT_EQ(streamTell(nullptr), 0u);
  EXPECT_EQ(streamReadPacket(nullptr, nullptr, nullptr, 0, &read), PARAMETER_INVALID);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(streamRead(nullptr, &timestamp, nullptr, 3), 0);
}

}  // namespace
