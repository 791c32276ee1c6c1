// End to end on the default rig: two probes opened over their headstage
// links, a software trigger, one second of samples read by the application as
// electrode data blocks while the slot's stream is recorded, and the
// recording read back.
#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "hs_support.h"
#include "packet_gen.h"
#include "simrig.h"
#include "stream/packet.h"

namespace {

using qptest::kSlot;
constexpr int kDevice = 0;
constexpr std::array<uint8_t, 2> kPorts{1, 3};
constexpr uint32_t kPortMask = 0b0101;
constexpr uint64_t kBlocks = 2500;        // one second: 30000 AP frames of 12 per block
constexpr uint64_t kTicks = 30000 + 240;  // a little more, so that the last blocks complete
constexpr int kFrames = 12;
constexpr int kChannels = 384;

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> fileBytes(const char* name) {
  const std::string text = qptest::readWholeFile(name);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The first `size` bytes of the stream the station generates for these ports
// from its first acquisition on.
std::vector<uint8_t> generatedStream(size_t size) {
  qsim::StreamGenerator generator;
  generator.setFormat(0x91);
  generator.restart();
  std::vector<uint8_t> bytes;
  while (bytes.size() < size) generator.generateTick(kPortMask, bytes);
  bytes.resize(size);
  return bytes;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    qptest::enterTempDir("end_to_end");
    // Unpaced with a tick budget: exactly the packets asked for, none
    // dropped however slowly the test runs.
    station_.setPacing(qsim::Pacing::Unpaced);
    station_.setTickBudget(kTicks);
  }

  qsim::Station& station_ = *qsim::station(kDevice);
};

TEST_F(EndToEnd, TwoProbes_OneSecondOfConsecutiveBlocksRecordedAndReadBackIdentical) {
  for (uint8_t port : kPorts) ASSERT_EQ(openProbe(kSlot, port), SUCCESS) << "port " << int(port);
  EXPECT_EQ(station_.activePorts(), kPortMask);
  ASSERT_EQ(setFileStream(kSlot, "two_probes.bin"), SUCCESS);
  ASSERT_EQ(enableFileStream(kSlot, true), SUCCESS);
  ASSERT_EQ(setSWTrigger(kSlot), SUCCESS);

  std::array<std::vector<ElectrodeDataBlock>, kPorts.size()> blocks;
  for (auto& b : blocks) b.resize(kBlocks);
  std::array<uint64_t, kPorts.size()> got{};
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while ((got[0] < kBlocks || got[1] < kBlocks) && Clock::now() < deadline) {
    for (size_t i = 0; i < kPorts.size(); ++i) {
      uint64_t actual = 0;
      if (got[i] == kBlocks) continue;
      ASSERT_EQ(readElectrodeData(kSlot, kPorts[i], blocks[i].data() + got[i], &actual, kBlocks - got[i]), SUCCESS);
      got[i] += actual;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(got[0], kBlocks);
  ASSERT_EQ(got[1], kBlocks);
  ASSERT_TRUE(station_.waitStreamIdle(std::chrono::seconds(60)));

  QPDiagStats diag{};
  ASSERT_EQ(dbg_diagstats_read(kSlot, &diag), SUCCESS);
  EXPECT_EQ(diag.sequenceGaps, 0u);
  EXPECT_EQ(diag.magicErrors, 0u);
  EXPECT_EQ(diag.crcErrors, 0u);

  // Consecutive timestamps from the trigger on, and each probe's own samples.
  for (size_t i = 0; i < kPorts.size(); ++i) {
    for (uint64_t b = 0; b < kBlocks; ++b) {
      for (int f = 0; f < kFrames; ++f) {
        const uint32_t tick = static_cast<uint32_t>(b * kFrames + static_cast<uint64_t>(f));
        ASSERT_EQ(blocks[i][b].apTimestamps[f], tick) << "port " << int(kPorts[i]) << " block " << b;
      }
    }
    for (uint64_t b : {uint64_t{0}, kBlocks / 2, kBlocks - 1})
      for (int f = 0; f < kFrames; ++f)
        for (int ch = 0; ch < kChannels; ch += 37)
          EXPECT_EQ(blocks[i][b].apFrames[f * kChannels + ch],
                    qsim::patternAp(kPorts[i], ch, blocks[i][b].apTimestamps[f]))
              << "port " << int(kPorts[i]) << " block " << b << " frame " << f << " channel " << ch;
  }

  // The recording holds the stream exactly as the base station sent it.
  ASSERT_EQ(setFileStream(kSlot, nullptr), SUCCESS);
  const std::vector<uint8_t> recorded = fileBytes("two_probes.bin");
  EXPECT_EQ(recorded.size(), station_.streamStats().bytesDelivered);
  ASSERT_GE(recorded.size(), 2 * kBlocks * kFrames * 496);
  EXPECT_TRUE(recorded == generatedStream(recorded.size())) << "the recording differs from the generated stream";

  // Read back through the recording reader: each port's AP packets are the
  // frames the application received, in the same order.
  QPStreamNavigator* nav = nullptr;
  ASSERT_EQ(streamOpenFile("two_probes.bin", 1, 0, &nav), SUCCESS);
  std::array<uint64_t, kPorts.size()> frames{};
  std::array<uint8_t, 16> header{};
  std::vector<int16_t> samples(kChannels);
  uint64_t read = 0;
  while (streamReadPacket(nav, header.data(), samples.data(), samples.size(), &read) == SUCCESS) {
    if (qp::packet_count(header.data()) != kChannels || (qp::packet_status(header.data()) & 0x02) != 0) continue;
    const uint8_t source = qp::packet_source(header.data());
    for (size_t i = 0; i < kPorts.size(); ++i) {
      if (source != (kPorts[i] - 1) * 2 || frames[i] == kBlocks * kFrames) continue;
      const ElectrodeDataBlock& block = blocks[i][frames[i] / kFrames];
      const auto f = static_cast<int>(frames[i] % kFrames);
      ASSERT_EQ(qp::packet_timestamp(header.data()), block.apTimestamps[f]);
      ASSERT_EQ(read, uint64_t{kChannels});
      ASSERT_TRUE(std::equal(samples.begin(), samples.end(), block.apFrames + f * kChannels))
          << "port " << int(kPorts[i]) << " frame " << frames[i];
      ++frames[i];
    }
  }
  EXPECT_EQ(streamClose(nav), SUCCESS);
  EXPECT_EQ(frames[0], kBlocks * kFrames);
  EXPECT_EQ(frames[1], kBlocks * kFrames);

  for (uint8_t port : kPorts) EXPECT_EQ(qp_close(kSlot, port), SUCCESS);
  EXPECT_EQ(closeBS(kSlot), SUCCESS);
}

}  // namespace
