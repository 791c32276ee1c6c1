// End to end on the simulated rig: the base station streams its pattern
// content (every sample encodes its port, channel and tick), the library
// receives and demultiplexes it, and every sample of every electrode data
// block is checked against the pattern, for a minute of simulated data.
#include <chrono>

#include "frame/settings.h"
#include "stream_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer five seconds of data: the minute takes minutes there.
constexpr uint32_t kTicks = 150000;
#else
constexpr uint32_t kTicks = 1800000;  // one minute at 30 kHz
#endif
// One budget step: 3750 electrode data blocks per port, fewer than the
// electrode FIFO's 4096, so nothing is overwritten while the test waits.
constexpr uint32_t kStepTicks = 12 * 3750;
constexpr size_t kPeriod = 1024;  // the pattern repeats after this many ticks (LFP: LFP samples)

// The expected AP and LFP rows of a port for every pattern phase.
struct PatternRows {
  std::vector<int16_t> ap, lfp;  // kPeriod rows of 384

  explicit PatternRows(int port) : ap(kPeriod * 384), lfp(kPeriod * 384) {
    for (uint32_t i = 0; i < kPeriod; ++i)
      for (int c = 0; c < 384; ++c) {
        ap[i * 384 + static_cast<size_t>(c)] = qsim::patternAp(port, c, i);
        lfp[i * 384 + static_cast<size_t>(c)] = qsim::patternLfp(port, c, i * qsim::kLfpDivider);
      }
  }
  const int16_t* apRow(uint32_t tick) const { return &ap[(tick % kPeriod) * 384]; }
  // The LFP packet of this tick (a multiple of 12).
  const int16_t* lfpRow(uint32_t tick) const { return &lfp[((tick / qsim::kLfpDivider) % kPeriod) * 384]; }
};

class StreamEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    qp::settings().bufferSize = 0x20000;
    qp::settings().bufferCount = 16;
    dbg_preventQBSCnormalboot(1);
    ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
    record = qp::openSlot(2);
    ASSERT_NE(record, nullptr);
  }
  void TearDown() override { qp::pcie_close(2); }

  void run(std::initializer_list<int> ports);

  qp::SlotRecord* record = nullptr;
};

// Per port: what has been checked so far.
struct PortCheck {
  int port;
  PatternRows rows;
  qp::ProbeRecord* probe;
  uint32_t nextTick = 0;  // first AP timestamp of the next block
  uint64_t failures = 0;

  void fail(const std::string& what) {
    if (failures++ < 10) ADD_FAILURE() << "port " << port << ": " << what;
  }

  void checkBlock(const ElectrodeDataBlock& b) {
    for (uint32_t r = 0; r < 12; ++r) {
      const uint32_t tick = nextTick + r;
      if (b.apTimestamps[r] != tick) {
        fail("AP timestamp " + std::to_string(b.apTimestamps[r]) + " where " + std::to_string(tick) + " belongs");
        nextTick = b.apTimestamps[r] - r;  // go on from there
      }
      if (b.apStatus[r] != 0) fail("status " + std::to_string(b.apStatus[r]) + " at tick " + std::to_string(tick));
      if (std::memcmp(b.apFrames + r * 384, rows.apRow(b.apTimestamps[r]), 384 * 2) != 0)
        fail("AP samples of tick " + std::to_string(b.apTimestamps[r]));
    }
    // The LFP row is the latest LFP packet before the next block began.
    const uint32_t last = b.apTimestamps[11];
    if (std::memcmp(b.lfpFrame, rows.lfpRow(last - last % qsim::kLfpDivider), 384 * 2) != 0)
      fail("LFP samples of the block ending at tick " + std::to_string(last));
    nextTick += 12;
  }

  void drainBlocks() {
    std::vector<ElectrodeDataBlock> blocks(256);
    for (;;) {
      auto* cursor = reinterpret_cast<uint8_t*>(blocks.data());
      const uint64_t n = qp::fifo_take(probe->electrodeFifo.get(), &cursor, blocks.size());
      for (uint64_t i = 0; i < n; ++i) checkBlock(blocks[i]);
      if (n < blocks.size()) return;
    }
  }

  // The band FIFOs keep the newest 1024 packets: consecutive and right.
  void checkBand(qp::BandDescriptor& band, uint32_t step, bool lfp) {
    const auto c = qptest::drainBand(band, 384);
    for (size_t i = 0; i < c.timestamps.size(); ++i) {
      const uint32_t tick = c.timestamps[i];
      if (i > 0 && tick != c.timestamps[i - 1] + step) fail("band timestamp " + std::to_string(tick));
      const int16_t* want = lfp ? rows.lfpRow(tick) : rows.apRow(tick);
      if (std::memcmp(&c.samples[i * 384], want, 384 * 2) != 0) fail("band samples of tick " + std::to_string(tick));
    }
  }
};

void StreamEndToEnd::run(std::initializer_list<int> ports) {
  qsim::Station& station = *qsim::station(0);
  uint32_t mask = 0;
  for (int p : ports) mask |= 1u << (p - 1);
  station.setStreamingPorts(mask);
  station.setPacing(qsim::Pacing::Unpaced);
  station.setTickBudget(0);
  qptest::openProbes(*record, ports);
  std::vector<std::unique_ptr<PortCheck>> checks;
  for (int p : ports) checks.push_back(std::make_unique<PortCheck>(PortCheck{p, PatternRows(p), record->probe(p)}));
  qptest::startStream(2);

  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t done = 0; done < kTicks; done += kStepTicks) {
    station.setTickBudget(std::min(kStepTicks, kTicks - done));
    ASSERT_TRUE(station.waitStreamIdle(120s)) << "after " << done << " ticks";
    for (auto& c : checks) c->drainBlocks();
  }
  for (auto& c : checks) {
    c->checkBand(c->probe->ap, 1, false);
    c->checkBand(c->probe->lfp, qsim::kLfpDivider, true);
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  RecordProperty("seconds", std::to_string(seconds));

  const auto stats = station.streamStats();
  EXPECT_EQ(stats.ticks, kTicks);
  EXPECT_EQ(stats.packetsDropped, 0u);
  EXPECT_EQ(record->diag.bytes, stats.bytesDelivered);
  EXPECT_EQ(record->diag.magicErrors, 0u);
  EXPECT_EQ(record->diag.crcErrors, 0u);
  EXPECT_EQ(record->diag.sequenceGaps, 0u);
  // Only the bytes of the last, partly filled receive are still out.
  const uint64_t receive = qp::settings().bufferSize * checks.size() / 4;
  const uint64_t packetBytes = qptest::kApPacketBytes;
  for (auto& c : checks) {
    EXPECT_EQ(c->failures, 0u);
    const uint64_t blocksSent = kTicks / 12;
    EXPECT_LE(c->nextTick / 12, blocksSent);
    EXPECT_GE(c->nextTick / 12 + receive / (12 * packetBytes) + 2, blocksSent) << "port " << c->port;
    EXPECT_EQ(record->sources[static_cast<size_t>(c->port - 1) * 2].pushFailures, 0u);
  }
}

TEST_F(StreamEndToEnd, OnePort_AMinuteOfPatternDataArrivesWhole) { run({3}); }

TEST_F(StreamEndToEnd, ArmBetweenAcquisitions_TheNextOneArrivesWholeFromTickZero) {
  // arm stops the acquisition and connects the stream anew; the trigger after
  // it starts the timestamps at 0 again. The block being built at the arm
  // goes on with the new acquisition's rows.
  qsim::Station& station = *qsim::station(0);
  station.setStreamingPorts(0b0010);
  station.setPacing(qsim::Pacing::Unpaced);
  station.setTickBudget(12 * 1000 + 5);
  qptest::openProbes(*record, {2});
  qptest::startStream(2);
  ASSERT_TRUE(station.waitStreamIdle(60s));
  ASSERT_EQ(arm(2), SUCCESS);
  station.setTickBudget(12 * 1000);
  ASSERT_EQ(setSWTrigger(2), SUCCESS);
  ASSERT_TRUE(station.waitStreamIdle(60s));

  const PatternRows rows(2);
  std::vector<ElectrodeDataBlock> blocks(4096);
  auto* cursor = reinterpret_cast<uint8_t*>(blocks.data());
  blocks.resize(qp::fifo_take(record->probe(2)->electrodeFifo.get(), &cursor, blocks.size()));
  ASSERT_GT(blocks.size(), 1900u);
  std::vector<uint32_t> restarts;
  uint32_t expected = 0;
  for (size_t b = 0; b < blocks.size(); ++b)
    for (size_t r = 0; r < 12; ++r) {
      const uint32_t tick = blocks[b].apTimestamps[r];
      if (tick != expected) {
        restarts.push_back(tick);
        EXPECT_EQ(tick, 0u) << "block " << b << " row " << r;
      }
      EXPECT_EQ(std::memcmp(blocks[b].apFrames + r * 384, rows.apRow(tick), 384 * 2), 0) << "tick " << tick;
      expected = tick + 1;
    }
  EXPECT_EQ(restarts, std::vector<uint32_t>{0});
  EXPECT_EQ(record->diag.magicErrors, 0u);
  EXPECT_EQ(record->diag.crcErrors, 0u);
  EXPECT_EQ(record->diag.sequenceGaps, 0u);
}

TEST_F(StreamEndToEnd, TwoPorts_AMinuteOfPatternDataArrivesWhole) { run({1, 4}); }

}  // namespace
