// The simulated base station's trigger crossbar: which sources reach the
// acquisition's trigger input, arming, and the local sync generator with the
// trigger edge.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "basestation.h"

namespace {

using namespace std::chrono_literals;
using qsim::BaseStation;

constexpr uint32_t kStreamControl = 0x80000100;
constexpr uint32_t kHalfPeriod = 0x8000013C;
constexpr uint32_t kCommand = 0x80000200;
constexpr uint32_t route(int destination) { return 0x80000140 + 4 * static_cast<uint32_t>(destination); }
constexpr uint32_t listening(uint32_t sources) { return ~sources; }

struct RouteCase {
  const char* name;
  int destination[2];  // up to two destinations set, -1 unused
  uint32_t mask[2];
  uint32_t started;  // sources that reach destination 8; 0 = no start
};

TEST(SimTrigger, SoftwareTriggerStartsOnlyWhenItReachesTheTriggerInput) {
  const RouteCase cases[] = {
      {"reset routing", {-1, -1}, {0, 0}, 0x0800},
      {"trigger input without source", {8, -1}, {0xFFFFFFFF, 0}, 0},
      {"only line 1's output", {8, 10}, {0xFFFFFFFF, listening(0x0800)}, 0},
      {"trigger input on the sync generator", {8, -1}, {listening(0x1000), 0}, 0},
      {"over line 8", {6, 8}, {listening(0x0800), listening(0x0040)}, 0x0040},
      {"over line 9", {7, 8}, {listening(0x0800), listening(0x0080 | 0x0800)}, 0x0880},
      {"line 2 on another source", {0, 8}, {listening(0x0400), listening(0x0001)}, 0},
      {"high bits ignored", {8, -1}, {0x0000F7FF & 0xFFFFF7FF, 0}, 0x0800},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    BaseStation bs(2);
    for (int i = 0; i < 2; ++i)
      if (c.destination[i] >= 0) bs.write(route(c.destination[i]), c.mask[i]);
    bs.write(kCommand, 1);
    EXPECT_FALSE(bs.acquiring()) << "stream not enabled";
    bs.write(kStreamControl, 1);
    bs.write(kCommand, 1);
    EXPECT_EQ(bs.acquiring(), c.started != 0);
    EXPECT_EQ(bs.lastStartSources(), c.started);
    EXPECT_EQ(bs.softwareTriggers(), 2u);
  }
}

TEST(SimTrigger, ChainedBusLinesCarryTheTrigger) {
  BaseStation bs(2);
  bs.write(route(0), listening(0x0800));  // software trigger -> line 2
  bs.write(route(1), listening(0x0001));  // line 2 -> line 3
  bs.write(route(8), listening(0x0002));  // trigger input <- line 3
  EXPECT_EQ(bs.reaching(8, 0x0800), 0x0002u);
  EXPECT_EQ(bs.reaching(8, 0x0400), 0u);
  EXPECT_EQ(bs.reaching(1, 0x0800), 0x0001u);
}

TEST(SimTrigger, ArmEndsTheAcquisitionUntilTheNextTrigger) {
  int starts = 0;
  BaseStation bs(2);
  bs.setAcquisitionStartListener([&] { ++starts; });
  bs.write(kStreamControl, 1);
  bs.write(kCommand, 1);
  bs.write(kCommand, 1);  // already running: nothing new
  EXPECT_TRUE(bs.acquiring());
  bs.write(kCommand, 2);
  EXPECT_FALSE(bs.acquiring());
  bs.write(kCommand, 3);  // arm first, then the trigger
  EXPECT_TRUE(bs.acquiring());
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(bs.acquisitionStarts(), 2u);
  EXPECT_EQ(bs.armCommands(), 2u);
}

// Polls until the acquisition runs (at most 10 s); returns the time from
// `start` until the poll that saw it.
std::chrono::steady_clock::duration untilSyncStart(
    BaseStation& bs, std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now()) {
  while (!bs.acquiring()) {
    if (std::chrono::steady_clock::now() - start > 10s) break;
    std::this_thread::sleep_for(1ms);
  }
  return std::chrono::steady_clock::now() - start;
}

TEST(SimTrigger, SyncGeneratorFiresOnItsRisingEdgeOrWithTheEdgeBitItsFallingEdge) {
  constexpr auto kHalf = 60ms;
  for (bool falling : {false, true}) {
    SCOPED_TRACE(falling ? "falling" : "rising");
    BaseStation bs(2);
    bs.write(route(8), listening(0x1000));
    bs.write(kStreamControl, falling ? 0x5 : 0x1);
    const auto before = std::chrono::steady_clock::now();
    bs.write(kHalfPeriod, static_cast<uint32_t>(kHalf.count()));  // the generator starts here
    const auto waited = untilSyncStart(bs, before);
    ASSERT_TRUE(bs.acquiring());
    EXPECT_EQ(bs.lastStartSources(), 0x1000u);
    // Never before the edge: the first rising edge comes after one half
    // period, the first falling edge after a whole period.
    EXPECT_GE(waited, falling ? 2 * kHalf : kHalf);
  }
}

TEST(SimTrigger, SyncGeneratorNotRoutedOrStoppedStartsNothing) {
  BaseStation routedElsewhere(2);
  routedElsewhere.write(route(9), listening(0x1000));  // packet sync only
  routedElsewhere.write(kStreamControl, 1);
  routedElsewhere.write(kHalfPeriod, 1);
  BaseStation stopped(2);
  stopped.write(route(8), listening(0x1000));
  stopped.write(kStreamControl, 1);
  stopped.write(kHalfPeriod, 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(routedElsewhere.acquiring());
  EXPECT_FALSE(stopped.acquiring());
  // Over the shared sync line it does arrive.
  routedElsewhere.write(route(7), listening(0x1000));
  routedElsewhere.write(route(8), listening(0x0080));
  untilSyncStart(routedElsewhere);
  EXPECT_TRUE(routedElsewhere.acquiring());
  EXPECT_EQ(routedElsewhere.lastStartSources(), 0x0080u);
}

// The chassis: stations on one backplane share lines 2-9. Station A's
// software trigger on line 2 starts every station listening to line 2, as of
// the same instant; a deaf trigger input and a station armed after the pulse
// stay armed.
TEST(SimTrigger, Backplane_ASharedTriggerStartsEveryListeningStationAtOneInstant) {
  qsim::Backplane backplane;
  BaseStation a(2), b(3), deaf(4), late(5), other(6);
  deaf.setDeafTriggerInput(true);
  int device = 0;
  for (BaseStation* bs : {&a, &b, &deaf, &other}) {
    bs->attachBackplane(&backplane, device++);
    bs->write(kStreamControl, 1);
    bs->write(route(8), listening(0x0800 | 0x0001));  // software trigger and line 2
  }
  other.write(route(8), listening(0x0002));  // line 3: not the trigger's
  a.write(route(0), listening(0x0800));      // software trigger -> line 2
  a.write(kCommand, 1);
  late.attachBackplane(&backplane, device++);
  late.write(route(8), listening(0x0001));
  late.write(kStreamControl, 1);
  EXPECT_TRUE(a.acquiring());
  EXPECT_TRUE(b.acquiring());
  EXPECT_EQ(b.lastStartSources(), 0x0001u);
  EXPECT_EQ(b.acquisitionStart(), a.acquisitionStart());
  EXPECT_FALSE(deaf.acquiring());
  EXPECT_FALSE(other.acquiring());
  EXPECT_FALSE(late.acquiring());
  deaf.write(kCommand, 1);  // its own software trigger still starts it
  EXPECT_TRUE(deaf.acquiring());
  for (BaseStation* bs : {&a, &b, &deaf, &late, &other}) bs->attachBackplane(nullptr, -1);
}

// The sync master's generator on line 9 is the level every station's packet
// sync generator follows (after openBS it listens to line 9); a station
// whose packet sync generator follows its own generator sees that one.
TEST(SimTrigger, Backplane_PacketSyncFollowsTheLineRoutedToIt) {
  qsim::Backplane backplane;
  BaseStation master(2), follower(3), own(4);
  master.attachBackplane(&backplane, 0);
  follower.attachBackplane(&backplane, 1);
  own.attachBackplane(&backplane, 2);
  master.write(kHalfPeriod, 5);
  master.write(route(7), listening(0x1000));  // line 9 <- local sync generator
  for (BaseStation* bs : {&master, &follower}) bs->write(route(9), listening(0x0080));  // packet sync <- line 9
  own.write(kHalfPeriod, 3);
  own.write(route(9), listening(0x1000));
  const BaseStation::SyncView m = master.syncView(), f = follower.syncView(), o = own.syncView(),
                              none = BaseStation(5).syncView();
  EXPECT_EQ(f.count, 1u);
  EXPECT_EQ(none.count, 0u);
  const auto origin = backplane.drivers()[0].origin;
  const auto at = [&](int us) { return origin + std::chrono::microseconds(us); };
  // Low for the first 5 ms, high for the next 5, low again.
  for (const auto& [us, high] : {std::pair{100, false}, std::pair{4900, false}, std::pair{5100, true},
                                 std::pair{9900, true}, std::pair{10100, false}}) {
    EXPECT_EQ(m.level(at(us)), high) << us;
    EXPECT_EQ(f.level(at(us)), high) << us;
  }
  const auto ownOrigin = backplane.drivers()[2].origin;
  EXPECT_EQ(backplane.drivers()[2].lines, 0u);  // its generator drives no line
  EXPECT_FALSE(o.level(ownOrigin + std::chrono::microseconds(2900)));
  EXPECT_TRUE(o.level(ownOrigin + std::chrono::microseconds(3100)));
  for (BaseStation* bs : {&master, &follower, &own}) bs->attachBackplane(nullptr, -1);
}

}  // namespace
