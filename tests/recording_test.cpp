// Recording a slot's raw stream to a file: the file and flag states of
// setFileStream and enableFileStream, failures, and a recording of the
// simulated stream compared byte for byte with what the base station sent.
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>

#include "frame/report.h"
#include "frame/settings.h"
#include "stream_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using qptest::ReceptionRig;

std::vector<uint8_t> fileBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> bytesOf(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

std::string resultLine(const char* name, QPStatus status) {
  return std::string(name) + "(): return [" + qp_GetErrorMessage(status) + "] (code " + std::to_string(status) +
         ")\r\n";
}

class Recording : public testing::Test {
 protected:
  void SetUp() override {
    qptest::enterTempDir("recording");
    qp::settings().bufferSize = 0x8000;
    qp::settings().bufferCount = 4;
    dbg_preventQBSCnormalboot(1);  // no configuration reboot: it takes 200 ms
    ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
    record = qp::openSlot(2);
    ASSERT_NE(record, nullptr);
  }
  void TearDown() override { qp::pcie_close(2); }

  bool recordingFlag() const { return (record->flags.load() & qp::kFlagRecording) != 0; }
  void feed(const std::vector<uint8_t>& bytes) { ReceptionRig::feedTo(*record, bytes); }

  qp::SlotRecord* record = nullptr;
};

TEST_F(Recording, FileAndFlagStates_DecideWhatIsCopied) {
  const auto x = bytesOf(1000, 1), y = bytesOf(777, 2), z = bytesOf(500, 3), w = bytesOf(300, 4), v = bytesOf(200, 5),
             u = bytesOf(100, 6);

  EXPECT_EQ(enableFileStream(2, true), SUCCESS);  // no file: copying stays off
  EXPECT_FALSE(recordingFlag());

  ASSERT_EQ(setFileStream(2, "a.bin"), SUCCESS);  // first file: copying off
  EXPECT_FALSE(recordingFlag());
  feed(z);
  EXPECT_TRUE(fileBytes("a.bin").empty());

  EXPECT_EQ(enableFileStream(2, true), SUCCESS);
  EXPECT_TRUE(recordingFlag());
  feed(x);
  EXPECT_EQ(fileBytes("a.bin"), x);

  ASSERT_EQ(setFileStream(2, "b.bin"), SUCCESS);  // a second file while copying: copying goes on there
  EXPECT_TRUE(recordingFlag());
  feed(y);
  EXPECT_EQ(fileBytes("a.bin"), x);
  EXPECT_EQ(fileBytes("b.bin"), y);

  ASSERT_EQ(setFileStream(2, nullptr), SUCCESS);  // no name: the file is closed, the flag stays
  EXPECT_EQ(record->recording, nullptr);
  EXPECT_TRUE(recordingFlag());
  feed(z);
  EXPECT_EQ(fileBytes("b.bin"), y);

  ASSERT_EQ(setFileStream(2, "c.bin"), SUCCESS);  // a file after none: copying off
  EXPECT_FALSE(recordingFlag());
  feed(w);
  EXPECT_TRUE(fileBytes("c.bin").empty());

  EXPECT_EQ(enableFileStream(2, true), SUCCESS);
  feed(v);
  EXPECT_EQ(enableFileStream(2, false), SUCCESS);
  EXPECT_FALSE(recordingFlag());
  feed(u);
  EXPECT_EQ(fileBytes("c.bin"), v);

  // Buffers follow each other in the file.
  EXPECT_EQ(enableFileStream(2, true), SUCCESS);
  feed(x);
  auto vx = v;
  qptest::append(vx, x);
  EXPECT_EQ(fileBytes("c.bin"), vx);
  EXPECT_EQ(setFileStream(2, nullptr), SUCCESS);
  EXPECT_EQ(setFileStream(2, nullptr), SUCCESS);  // nothing open: nothing to close
  EXPECT_FALSE(recordingFlag());
}

TEST_F(Recording, ExistingFile_IsReplacedAndReadableWhileRecording) {
  {
    std::ofstream old("rec.bin", std::ios::binary);
    old << std::string(5000, 'j');
  }
  ASSERT_EQ(setFileStream(2, "rec.bin"), SUCCESS);
  EXPECT_TRUE(fileBytes("rec.bin").empty());
  ASSERT_EQ(enableFileStream(2, true), SUCCESS);
  std::ifstream reader("rec.bin", std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  const auto x = bytesOf(4096, 9);
  feed(x);
  // Each buffer is in the file as soon as it has been processed.
  std::vector<uint8_t> got(x.size());
  reader.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size()));
  EXPECT_EQ(reader.gcount(), static_cast<std::streamsize>(x.size()));
  EXPECT_EQ(got, x);
}

TEST_F(Recording, NameInAMissingDirectory_FileIoErrorAndTheRecordingGoesOn) {
  ASSERT_EQ(setFileStream(2, "first.bin"), SUCCESS);
  ASSERT_EQ(enableFileStream(2, true), SUCCESS);
  const auto x = bytesOf(100, 1);
  feed(x);
  dbg_setlevel(1);  // result lines on
  testing::internal::CaptureStderr();
  EXPECT_EQ(setFileStream(2, "no/such/directory/rec.bin"), FILE_IO_ERR);
  const std::string lines = testing::internal::GetCapturedStderr();
  const auto inner = lines.find(resultLine("pcie_setfilestream", FILE_IO_ERR));
  const auto outer = lines.find(resultLine("setFileStream", FILE_IO_ERR));
  ASSERT_NE(inner, std::string::npos) << lines;
  ASSERT_NE(outer, std::string::npos) << lines;
  EXPECT_TRUE(qptest::hasLibraryLine(lines, "pcie_setfilestream")) << lines;
  EXPECT_TRUE(qptest::hasLibraryLine(lines, "setFileStream")) << lines;
  EXPECT_LT(inner, outer);
  char message[1024] = {};
  getLastErrorMessage(message, sizeof message);
  EXPECT_NE(std::string(message).find("No such file or directory"), std::string::npos) << message;
  // The current file and the recording flag are as they were.
  EXPECT_NE(record->recording, nullptr);
  EXPECT_TRUE(recordingFlag());
  const auto y = bytesOf(50, 2);
  feed(y);
  auto both = x;
  both.insert(both.end(), y.begin(), y.end());
  EXPECT_EQ(fileBytes("first.bin"), both);
  EXPECT_FALSE(std::filesystem::exists("no/such/directory/rec.bin"));
}

QPRecordingStatus recordingStatus() {
  QPRecordingStatus status{};
  EXPECT_EQ(qp_getRecordingStatus(2, &status), SUCCESS);
  return status;
}

// A full disk: every buffer whose write fails is counted with its bytes and
// the system's error, one detail message tells of it, and the next file
// starts a new status and records again.
TEST_F(Recording, DiskFull_LostBuffersAreCountedAndTheNextFileRecords) {
  ASSERT_EQ(setFileStream(2, "/dev/full"), SUCCESS);
  ASSERT_EQ(enableFileStream(2, true), SUCCESS);
  qp::detailMessage("before");
  feed(bytesOf(1000, 1));
  char message[1024] = {};
  getLastErrorMessage(message, sizeof message);
  EXPECT_NE(std::string(message).find("No space left on device"), std::string::npos) << message;
  qp::detailMessage("after the first failure");
  feed(bytesOf(500, 2));
  getLastErrorMessage(message, sizeof message);
  EXPECT_STREQ(message, "after the first failure");  // once per run of failures
  QPRecordingStatus status = recordingStatus();
  EXPECT_EQ(status.bytesWritten, 0u);
  EXPECT_EQ(status.bytesLost, 1500u);
  EXPECT_EQ(status.failures, 2u);
  EXPECT_EQ(status.lastError, ENOSPC);

  ASSERT_EQ(setFileStream(2, "roomy.bin"), SUCCESS);
  EXPECT_TRUE(recordingFlag());
  const auto z = bytesOf(300, 3);
  feed(z);
  status = recordingStatus();
  EXPECT_EQ(status.bytesWritten, 300u);
  EXPECT_EQ(status.bytesLost + status.failures, 0u);
  EXPECT_EQ(status.lastError, 0);
  EXPECT_EQ(fileBytes("roomy.bin"), z);
  EXPECT_EQ(qp_getRecordingStatus(2, nullptr), PARAMETER_INVALID);
  EXPECT_EQ(qp_getRecordingStatus(5, &status), NOT_OPEN);
}

// A write that takes only part of a buffer (the file reaches its size
// limit part-way): the part written is counted as written, the rest as lost.
TEST_F(Recording, ShortWrite_ThePartWrittenCountsAsWrittenTheRestAsLost) {
  ASSERT_EQ(setFileStream(2, "limited.bin"), SUCCESS);
  ASSERT_EQ(enableFileStream(2, true), SUCCESS);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
  rlimit limited = saved;
  limited.rlim_cur = 700;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const auto bytes = bytesOf(1000, 4);
  feed(bytes);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  const QPRecordingStatus status = recordingStatus();
  EXPECT_EQ(status.bytesWritten, 700u);
  EXPECT_EQ(status.bytesLost, 300u);
  EXPECT_EQ(status.failures, 1u);
  EXPECT_EQ(status.lastError, EFBIG);
  EXPECT_EQ(fileBytes("limited.bin"), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 700));
}

TEST_F(Recording, SlotOutOfRangeOrNotOpen_GivesStatus1) {
  const std::function<QPStatus(uint8_t)> calls[] = {
      [](uint8_t s) { return setFileStream(s, "x.bin"); },
      [](uint8_t s) { return enableFileStream(s, true); },
  };
  const char* names[] = {"setFileStream", "enableFileStream"};
  dbg_setlevel(1);
  for (size_t i = 0; i < 2; ++i) {
    for (uint8_t s : {uint8_t{12}, uint8_t{10}, uint8_t{3}, uint8_t{255}}) {
      testing::internal::CaptureStderr();
      EXPECT_EQ(calls[i](s), 1) << names[i] << " slot " << int{s};
      const std::string lines = testing::internal::GetCapturedStderr();
      EXPECT_NE(lines.find(resultLine(names[i], 1)), std::string::npos) << lines;
    }
  }
  EXPECT_FALSE(std::filesystem::exists("x.bin"));
}

TEST_F(Recording, SlotClose_ClosesTheFileWithAllItsBytes) {
  ASSERT_EQ(setFileStream(2, "rec.bin"), SUCCESS);
  ASSERT_EQ(enableFileStream(2, true), SUCCESS);
  const auto x = bytesOf(3000, 4);
  feed(x);
  EXPECT_EQ(qp::pcie_close(2), SUCCESS);
  EXPECT_EQ(fileBytes("rec.bin"), x);
  EXPECT_EQ(setFileStream(2, "rec.bin"), 1);
}

TEST_F(Recording, RecordingOfTheSimulatedStream_IsByteIdenticalToWhatWasSent) {
  qsim::Station& station = *qsim::station(0);
  station.setStreamContent(qsim::Content::Signal);
  station.setStreamSeed(5);
  station.setAdcInterval(10);  // ADC packets, whose format bit 1 the reception rewrites in its buffers
  station.setStreamingPorts(0b0101);
  station.setPacing(qsim::Pacing::Unpaced);
  station.setTickBudget(3000);
  qptest::openProbes(*record, {1, 3});
  ASSERT_EQ(setFileStream(2, "stream.bin"), SUCCESS);
  ASSERT_EQ(enableFileStream(2, true), SUCCESS);
  qptest::startStream(2);
  ASSERT_TRUE(station.waitStreamIdle(30s));
  const auto file = fileBytes("stream.bin");

  qsim::StreamGenerator gen(5, qsim::Content::Signal);
  gen.setFormat(0x91);
  gen.setAdcInterval(10);
  std::vector<uint8_t> sent;
  for (int t = 0; t < 3000; ++t) gen.generateTick(0b0101, sent);
  ASSERT_EQ(file.size(), station.streamStats().bytesDelivered);
  EXPECT_EQ(file.size(), record->diag.bytes);
  EXPECT_GT(file.size(), sent.size() - 0x8000);  // all but the last, partly filled receive
  ASSERT_LE(file.size(), sent.size());
  EXPECT_TRUE(std::equal(file.begin(), file.end(), sent.begin()));
  EXPECT_EQ(record->diag.crcErrors, 0u);
  EXPECT_EQ(record->diag.magicErrors, 0u);
}

}  // namespace
