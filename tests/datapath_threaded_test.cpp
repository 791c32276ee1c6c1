// The data path across threads: the FIFOs' overwrite and timed wait, a
// reader waiting while its probe, its slot or the recording file goes away
// with the simulated stream running, and statistics read while updated.
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "frame/settings.h"
#include "stream_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- FIFO ---------------------------------------------------------------------------

class FifoWait : public testing::Test {
 protected:
  std::unique_ptr<qp::Fifo> fifo = qp::fifo_create(4, sizeof(uint32_t));
  void push(uint32_t v) { EXPECT_EQ(qp::fifo_push(fifo.get(), &v), 1); }
  // A read of n elements into out; returns the count and how long it took.
  std::pair<uint64_t, Clock::duration> read(std::vector<uint32_t>& out, uint64_t n) {
    out.assign(n, 0);
    auto* cursor = reinterpret_cast<uint8_t*>(out.data());
    const auto t0 = Clock::now();
    const uint64_t got = qp::fifo_read(fifo.get(), &cursor, n);
    const auto took = Clock::now() - t0;
    EXPECT_EQ(cursor, reinterpret_cast<uint8_t*>(out.data() + got));
    out.resize(got);
    return {got, took};
  }
};

TEST_F(FifoWait, PushBeyondCapacity_DropsOldestAndLongReadReturnsTheRestAfterTheTimeout) {
  for (uint32_t v = 1; v <= 6; ++v) push(v);
  uint64_t fill = 0, room = 0;
  qp::fifo_state(fifo.get(), &fill, &room);
  EXPECT_EQ(fill, 4u);
  EXPECT_EQ(room, 0u);
  std::vector<uint32_t> out;
  const auto [got, took] = read(out, 10);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(out, (std::vector<uint32_t>{3, 4, 5, 6}));
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  qp::fifo_state(fifo.get(), &fill, &room);
  EXPECT_EQ(fill, 0u);
  EXPECT_EQ(room, 4u);
}

TEST_F(FifoWait, ReadOfThree_ReturnsWhenThreeArePushedLater) {
  std::thread producer([&] {
    std::this_thread::sleep_for(200ms);
    for (uint32_t v = 7; v <= 9; ++v) push(v);
  });
  std::vector<uint32_t> out;
  const auto [got, took] = read(out, 3);
  producer.join();
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(out, (std::vector<uint32_t>{7, 8, 9}));
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 900ms);  // not the timeout
  // They were handed to the reader, not put into the ring.
  uint64_t fill = 1;
  qp::fifo_state(fifo.get(), &fill, nullptr);
  EXPECT_EQ(fill, 0u);
}

TEST_F(FifoWait, ReadOfThreeWithTwoPushes_ReturnsBothAfterTheTimeout) {
  push(1);  // one from the ring, then two handed over while waiting
  std::thread producer([&] {
    std::this_thread::sleep_for(100ms);
    push(2);
    push(3);
  });
  std::vector<uint32_t> out;
  const auto [got, took] = read(out, 4);
  producer.join();
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  push(4);  // after the read the next element goes to the ring again
  uint64_t fill = 0;
  qp::fifo_state(fifo.get(), &fill, nullptr);
  EXPECT_EQ(fill, 1u);
}

bool readerWaiting(qp::Fifo& fifo) {
  qp::LockGuard hold(fifo.lock);
  return fifo.waiting != nullptr;
}

void waitForReader(qp::Fifo& fifo) {
  const auto deadline = Clock::now() + 10s;
  while (!readerWaiting(fifo) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(readerWaiting(fifo));
}

TEST_F(FifoWait, DestroyedWhileAReaderWaits_ReaderReturnsWhatItGotAtOnce) {
  push(5);
  std::vector<uint32_t> out;
  std::pair<uint64_t, Clock::duration> result;
  qp::Fifo* raw = fifo.get();
  std::thread reader([&] { result = read(out, 3); });
  waitForReader(*raw);
  qp::fifo_destroy(fifo);
  reader.join();
  EXPECT_EQ(fifo, nullptr);
  EXPECT_EQ(result.first, 1u);
  EXPECT_EQ(out, std::vector<uint32_t>{5});
  EXPECT_LT(result.second, 900ms);
}

// ---- With the simulated stream running ------------------------------------------------

class StreamingSlot : public testing::Test {
 protected:
  void SetUp() override {
    qptest::enterTempDir("datapath_threaded");
    qp::settings().bufferSize = 0x8000;
    qp::settings().bufferCount = 8;
    dbg_preventQBSCnormalboot(1);
    ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
    record = qp::openSlot(2);
    ASSERT_NE(record, nullptr);
  }
  void TearDown() override { qp::pcie_close(2); }

  qsim::Station& station() { return *qsim::station(0); }

  // A reader waiting for far more AP timestamps of the port than arrive in
  // a second; it runs until the FIFO goes away or the read times out.
  struct WaitingReader {
    std::vector<uint32_t> timestamps = std::vector<uint32_t>(1u << 20);
    uint64_t got = 0;
    Clock::duration took{};
    std::thread thread;

    void start(qp::Fifo* fifo) {
      thread = std::thread([this, fifo] {
        qp::BandCursor cursor{timestamps.data(), nullptr};
        const auto t0 = Clock::now();
        got = qp::fifo_read(fifo, &cursor, timestamps.size());
        took = Clock::now() - t0;
      });
      waitForReader(*fifo);
    }
    void expectConsecutive() const {
      for (uint64_t i = 1; i < got; ++i)
        if (timestamps[i] != timestamps[i - 1] + 1) {
          ADD_FAILURE() << "timestamp " << timestamps[i] << " after " << timestamps[i - 1] << " at " << i;
          return;
        }
    }
  };

  qp::SlotRecord* record = nullptr;
};

TEST_F(StreamingSlot, ProbeClosedWhileItsReaderWaits_ReaderReturnsAndTheOtherProbeGoesOn) {
  qptest::openProbes(*record, {1, 2});
  station().setStreamingPorts(0b0011);
  qptest::startStream(2);
  ASSERT_TRUE(station().waitReceives(4, 10s));
  WaitingReader reader;
  reader.start(record->probe(2)->ap.fifo.get());
  std::this_thread::sleep_for(100ms);
  {
    // Closing a probe: out of the probe table while no buffer is processed.
    qp::LockGuard hold(record->processing);
    record->openProbeCount.fetch_sub(1);
    qp::probe_free(record->probes[1]);
  }
  reader.thread.join();
  EXPECT_EQ(record->probe(2), nullptr);
  EXPECT_GT(reader.got, 0u);
  EXPECT_LT(reader.took, 900ms);
  reader.expectConsecutive();

  // Port 1 is still received; port 2's packets are counted and dropped.
  qp::Fifo* other = record->probe(1)->electrodeFifo.get();
  std::vector<ElectrodeDataBlock> blocks(2);
  auto* cursor = reinterpret_cast<uint8_t*>(blocks.data());
  EXPECT_EQ(qp::fifo_read(other, &cursor, 2), 2u);
  QPSourceStats port2{};
  EXPECT_EQ(dbg_sourcestats_read(2, 2, &port2), SUCCESS);
  const uint32_t before = port2.packets;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dbg_sourcestats_read(2, 2, &port2), SUCCESS);
  EXPECT_GT(port2.packets, before);
}

TEST_F(StreamingSlot, SlotClosedWhileAReaderWaits_ReaderReturns) {
  qptest::openProbes(*record, {1});
  station().setStreamingPorts(0b0001);
  qptest::startStream(2);
  ASSERT_TRUE(station().waitReceives(4, 10s));
  WaitingReader reader;
  reader.start(record->probe(1)->ap.fifo.get());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(qp::pcie_close(2), SUCCESS);
  reader.thread.join();
  EXPECT_EQ(qp::openSlot(2), nullptr);
  EXPECT_GT(reader.got, 0u);
  EXPECT_LT(reader.took, 900ms);
  reader.expectConsecutive();
  EXPECT_FALSE(station().streamOpen());
}

// The loss counters read on another thread while the stream runs and no one
// reads the band FIFOs (so they drop packets): every count read is at least
// the one before, and the last equals what the stream's end leaves.
TEST_F(StreamingSlot, LossCountersReadWhileStreaming_NeverGoBackAndEndAtTheFinalCounts) {
  qptest::openProbes(*record, {1});
  station().setStreamingPorts(0b0001);
  station().setPacing(qsim::Pacing::Unpaced);
  station().setTickBudget(12000);
  ASSERT_EQ(setFileStream(2, "loss.bin"), SUCCESS);
  ASSERT_EQ(enableFileStream(2, true), SUCCESS);
  std::atomic<bool> stop{false};
  QPProbeDataLoss last{};
  QPRecordingStatus lastRecording{};
  int reads = 0, wentBack = 0;
  std::thread counters([&] {
    while (!stop.load()) {
      QPProbeDataLoss loss{};
      QPRecordingStatus recording{};
      if (qp_getProbeDataLoss(2, 1, &loss, 0) != SUCCESS || qp_getRecordingStatus(2, &recording) != SUCCESS) {
        ++wentBack;
        return;
      }
      if (loss.apPackets < last.apPackets || loss.lfpPackets < last.lfpPackets ||
          loss.adcPackets < last.adcPackets || loss.electrodeBlocks < last.electrodeBlocks ||
          recording.bytesWritten < lastRecording.bytesWritten)
        ++wentBack;
      last = loss;
      lastRecording = recording;
      ++reads;
    }
  });
  qptest::startStream(2);
  ASSERT_TRUE(station().waitStreamIdle(30s));
  // The reception may still be on its last buffer.
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    QPRecordingStatus now{};
    ASSERT_EQ(qp_getRecordingStatus(2, &now), SUCCESS);
    if (now.bytesWritten == station().streamStats().bytesDelivered) break;
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  counters.join();
  EXPECT_EQ(wentBack, 0);
  EXPECT_GT(reads, 0);
  QPProbeDataLoss final{};
  ASSERT_EQ(qp_getProbeDataLoss(2, 1, &final, 0), SUCCESS);
  EXPECT_GT(final.apPackets, 0u);  // 12000 AP packets into a band of 1024
  EXPECT_GE(final.apPackets, last.apPackets);
  QPRecordingStatus recording{};
  ASSERT_EQ(qp_getRecordingStatus(2, &recording), SUCCESS);
  EXPECT_EQ(recording.bytesWritten, station().streamStats().bytesDelivered);
  EXPECT_EQ(recording.bytesLost, 0u);
  ASSERT_EQ(setFileStream(2, nullptr), SUCCESS);
}

TEST_F(StreamingSlot, RecordingFileSwitchedWhileStreaming_FilesJoinToTheStreamWithoutLossOrRepeat) {
  qptest::openProbes(*record, {1});
  station().setStreamingPorts(0b0001);
  station().setPacing(qsim::Pacing::Unpaced);
  constexpr uint64_t kTicks = 40000;  // about 21 MB
  station().setTickBudget(kTicks);
  ASSERT_EQ(setFileStream(2, "part0.bin"), SUCCESS);
  ASSERT_EQ(enableFileStream(2, true), SUCCESS);

  std::atomic<bool> stop{false};
  uint64_t readerGot = 0;
  qp::Fifo* fifo = record->probe(1)->electrodeFifo.get();
  std::thread reader([&] {
    std::vector<ElectrodeDataBlock> blocks(64);
    while (!stop.load()) {
      auto* cursor = reinterpret_cast<uint8_t*>(blocks.data());
      readerGot += qp::fifo_read(fifo, &cursor, blocks.size());
    }
  });
  qptest::startStream(2);
  int files = 1;
  uint64_t lastSwitch = 0;
  while (!station().waitStreamIdle(0ms)) {
    const uint64_t receives = station().streamStats().receivesCompleted;
    if (receives >= lastSwitch + 100) {
      lastSwitch = receives;
      ASSERT_EQ(setFileStream(2, ("part" + std::to_string(files++) + ".bin").c_str()), SUCCESS);
    } else {
      std::this_thread::sleep_for(100us);
    }
  }
  ASSERT_EQ(setFileStream(2, nullptr), SUCCESS);
  stop = true;
  reader.join();
  EXPECT_GT(readerGot, 0u);

  std::vector<uint8_t> joined;
  for (int i = 0; i < files; ++i) {
    std::ifstream in("part" + std::to_string(i) + ".bin", std::ios::binary);
    joined.insert(joined.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(joined.size(), station().streamStats().bytesDelivered);
  EXPECT_EQ(station().streamStats().packetsDropped, 0u);
  qsim::StreamGenerator gen;
  std::vector<uint8_t> sent;
  for (uint64_t t = 0; t < kTicks; ++t) gen.generateTick(0b0001, sent);
  ASSERT_LE(joined.size(), sent.size());
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), sent.begin()));
  RecordProperty("files", files);
}

TEST_F(StreamingSlot, WaitingElectrodeReader_IsHandedWholeBlocksInOrder) {
  // Blocks published while the reader waits go straight to it, those
  // published while it copies go through the ring: the reader sees one
  // unbroken sequence either way.
  qptest::openProbes(*record, {2});
  station().setStreamingPorts(0b0010);
  station().setPacing(qsim::Pacing::Unpaced);
  station().setTickBudget(12 * 3000);
  qp::Fifo* fifo = record->probe(2)->electrodeFifo.get();
  std::vector<ElectrodeDataBlock> blocks;
  std::thread reader([&] {
    std::vector<ElectrodeDataBlock> chunk(7);
    for (;;) {
      auto* cursor = reinterpret_cast<uint8_t*>(chunk.data());
      const uint64_t n = qp::fifo_read(fifo, &cursor, chunk.size());
      if (n == 0) return;  // a second without blocks: the budget is used up
      blocks.insert(blocks.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
  });
  qptest::startStream(2);
  ASSERT_TRUE(station().waitStreamIdle(60s));
  reader.join();
  ASSERT_GT(blocks.size(), 2900u);
  for (size_t b = 0; b < blocks.size(); ++b)
    for (uint32_t r = 0; r < 12; ++r) {
      const uint32_t tick = static_cast<uint32_t>(b * 12 + r);
      ASSERT_EQ(blocks[b].apTimestamps[r], tick);
      ASSERT_EQ(blocks[b].apFrames[r * 384 + 17], qsim::patternAp(2, 17, tick)) << "tick " << tick;
    }
}

// ---- Statistics ---------------------------------------------------------------------------

TEST_F(StreamingSlot, StatisticsReadWhileUpdated_NeverShowAHalfUpdatedPacket) {
  // Every packet carries one value on all channels, so one state of the band
  // has the same record on every channel.
  qptest::openProbes(*record, {1});
  ASSERT_EQ(probeChannelStatistics_Start(2, 1, 2, 0), SUCCESS);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (uint32_t i = 0; i < 3000; ++i) {
      const int v = static_cast<int>((i * 37) % 1000) - 500;
      const auto p =
          qptest::makePacketWith({.timestamp = i}, std::vector<uint16_t>(384, static_cast<uint16_t>(v & 0x3FF)));
      qptest::ReceptionRig::feedTo(*record, p.bytes);
      if (i % 500 == 250) probeChannelStatistics_Reset(2, 1, 2);
    }
    done = true;
  });
  std::vector<ChannelStatistics> stats(384);
  int reads = 0;
  while (!done.load() || reads < 10) {
    ASSERT_EQ(probeChannelStatistics_ReadAP(2, 1, stats.data(), 0, 384), SUCCESS);
    ++reads;
    for (size_t c = 1; c < 384; ++c) {
      const ChannelStatistics& a = stats[0];
      const ChannelStatistics& b = stats[c];
      if (a.count != b.count || a.min != b.min || a.max != b.max || a.mean != b.mean || a.stdev != b.stdev) {
        feeder.join();
        FAIL() << "channel " << c << " differs from channel 0 in read " << reads;
      }
    }
  }
  feeder.join();
  ASSERT_EQ(probeChannelStatistics_ReadAP(2, 1, stats.data(), 0, 384), SUCCESS);
  EXPECT_EQ(stats[0].count, 3000u - 2751u);
}

// ---- Callbacks racing close, arm and switches -------------------------------------------

// Callbacks complete as fast as the stream goes while other threads close
// and reopen a probe, switch the recording file and reconnect the stream
// (the reset inside arm), and then the slot is closed under the running
// stream; the platform's deletes do not wait for a running callback. Under
// the sanitizers nothing may race or be used after it was freed, and no
// transfer may be queued while it is queued already.
TEST(CallbackRaces, CloseReopenSwitchResetAndSlotClose_WhileCallbacksRun) {
  qptest::enterTempDir("callback_races");
  qsim::setCallbackWaitOnDelete(0ms);
  qsim::Station& station = *qsim::station(0);
  station.setPacing(qsim::Pacing::Unpaced);
  station.setStreamingPorts(0b1111);
  dbg_setlevel(5);  // the detail messages of closed streams are expected
  qsim::clearCallRecord();
  for (int round = 0; round < 4; ++round) {
    qp::SlotRecord* record = qptest::openSmallSlot(2);
    ASSERT_NE(record, nullptr);
    qptest::openProbes(*record, {1, 2, 3});
    qptest::startStream(2);
    ASSERT_TRUE(station.waitReceives(8, 10s));
    std::atomic<bool> stop{false};
    std::thread probes([&] {
      while (!stop) {
        EXPECT_EQ(qp_close(2, 2), SUCCESS);
        qptest::openProbes(*record, {2});
      }
    });
    std::thread files([&] {
      for (int i = 0; !stop; ++i) {
        EXPECT_EQ(setFileStream(2, i % 2 == 0 ? "a.bin" : "b.bin"), SUCCESS);
        EXPECT_EQ(enableFileStream(2, true), SUCCESS);
      }
    });
    std::thread resets([&] {
      while (!stop) EXPECT_EQ(qp::pcie_reset(2), SUCCESS);
    });
    std::this_thread::sleep_for(100ms);
    stop = true;
    probes.join();
    files.join();
    resets.join();
    EXPECT_EQ(qp::pcie_close(2), SUCCESS);  // with callbacks still coming
  }
  qsim::setCallbackWaitOnDelete(std::nullopt);
  size_t queuedTwice = 0;
  for (const qsim::CallRecord& call : qsim::callRecord())
    queuedTwice += call.function == "StreamApi_Receive" && call.result == qsim::fpga_error::kBusy ? 1 : 0;
  EXPECT_EQ(queuedTwice, 0u);
}

}  // namespace
