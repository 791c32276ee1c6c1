// Two base stations of the simulated chassis on one trigger and one sync
// signal, through the library's public calls: slot 2 is the sync master and
// sends its software trigger on line 2, slot 3 takes line 2 as its trigger;
// both start at the same tick, the sync level (status bit 0 of the AP
// packets) changes on the same ticks in both streams, and a station whose
// trigger input hears no backplane line does not start.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "quilmarapi.h"
#include "simrig.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The first AP timestamp and the ticks where the sync bit changes, from a
// probe's electrode data, until `edges` edges were seen (bounded).
struct Seen {
  bool any = false;
  uint32_t first = 0;
  std::vector<uint32_t> edges;
};

void readEdges(uint8_t slot, Seen& seen, int& level, std::vector<ElectrodeDataBlock>& blocks) {
  uint64_t got = 0;
  ASSERT_EQ(readElectrodeData(slot, 1, blocks.data(), &got, blocks.size()), SUCCESS);
  for (uint64_t b = 0; b < got; ++b)
    for (int r = 0; r < 12; ++r) {
      const uint32_t tick = blocks[b].apTimestamps[r];
      const int high = blocks[b].apStatus[r] & 0x01;
      if (!seen.any) {
        seen.any = true;
        seen.first = tick;
      } else if (high != level) {
        seen.edges.push_back(tick);
      }
      level = high;
    }
}

class ChassisSync : public ::testing::Test {
 protected:
  void SetUp() override { dbg_setlevel(5); }
  void TearDown() override {
    closeBS(2);
    closeBS(3);
    qsim::resetRig();
  }

  // Opens both slots with a probe on port 1, sets up the shared start and
  // fires the master's software trigger.
  void start() {
    for (uint8_t slot : {2, 3}) ASSERT_EQ(openProbe(slot, 1), SUCCESS) << lastMessage();
    ASSERT_EQ(setParameter(QP_PARAM_SYNCMASTER, 2), SUCCESS);
    ASSERT_EQ(setParameter(QP_PARAM_SYNCSOURCE, 10), SUCCESS);
    ASSERT_EQ(setParameter(QP_PARAM_SYNCPERIOD_MS, 20), SUCCESS);  // an edge every 300 ticks
    ASSERT_EQ(setTriggerOutput(2, 2, 0), SUCCESS);
    for (uint8_t slot : {2, 3}) {
      ASSERT_EQ(setTriggerInput(slot, 2), SUCCESS);
      ASSERT_EQ(arm(slot), SUCCESS);
    }
    ASSERT_EQ(setSWTrigger(2), SUCCESS);
  }

  static std::string lastMessage() {
    char text[512] = {};
    getLastErrorMessage(text, sizeof text);
    return text;
  }
};

TEST_F(ChassisSync, SharedTrigger_BothSlotsStartTogetherAndSeeTheSameSyncEdges) {
  start();
  Seen a, b;
  int levelA = -1, levelB = -1;
  std::vector<ElectrodeDataBlock> blocks(256);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while ((a.edges.size() < 8 || b.edges.size() < 8) && Clock::now() < deadline) {
    readEdges(2, a, levelA, blocks);
    readEdges(3, b, levelB, blocks);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(a.any && b.any);
  EXPECT_EQ(a.first, b.first);
  ASSERT_GE(a.edges.size(), 8u);
  ASSERT_GE(b.edges.size(), 8u);
  for (size_t e = 0; e < 8; ++e) EXPECT_EQ(a.edges[e], b.edges[e]) << "edge " << e;
  for (size_t e = 1; e < 8; ++e) EXPECT_EQ(a.edges[e] - a.edges[e - 1], 300u) << "edge " << e;
}

TEST_F(ChassisSync, ADeafTriggerInput_StaysArmedWhileTheMasterRuns) {
  ASSERT_TRUE(qsim::loadRig("0 2\n1 3 hs2=nothing hs3=nothing hs4=nothing trigger=deaf\n"));
  start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  QPDiagStats master{}, deaf{};
  ASSERT_EQ(dbg_diagstats_read(2, &master), SUCCESS);
  ASSERT_EQ(dbg_diagstats_read(3, &deaf), SUCCESS);
  EXPECT_GT(master.packets, 0u);
  EXPECT_EQ(deaf.packets, 0u);
  ASSERT_EQ(setSWTrigger(3), SUCCESS);  // its own trigger still starts it
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline && dbg_diagstats_read(3, &deaf) == SUCCESS && deaf.packets == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(deaf.packets, 0u);
}

}  // namespace
