// Fault injection: every platform call that a scenario (the bus scan, openBS,
// openProbe, arm, the stream, closeBS) makes fails once in turn (the
// simulator's k-th-call fault). The operation that meets the fault answers a
// failure where the call matters, nothing is left behind (no platform object
// once the slot is closed), nothing hangs, and the same scenario then
// succeeds from the start in the same process.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "bus/pcieslot.h"
#include "frame/settings.h"
#include "stream_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

using qptest::kSlot;
constexpr int32_t kInjected = -77;

struct Scenario {
  const char* name;
  std::function<void()> setup;     // without faults, before the calls that are swept
  std::function<bool()> run;       // true when every operation succeeded
  // A long sweep is shared out between test processes: this one takes the
  // cases whose index modulo shards is shard.
  size_t shard = 0;
  size_t shards = 1;
};

// Everything the scenarios open is closed again; a slot left without its
// platform objects is freed too.
void teardown() {
  qsim::clearFaults();
  if (qp::openSlot(kSlot) != nullptr) closeBS(kSlot);
  qp::pcie_close(kSlot);
}

bool openSlot() { return openBS(kSlot) == SUCCESS; }

void openSlotAndProbe() {
  openSlot();
  openProbe(kSlot, 1);
  qsim::station(0)->setStreamingPorts(0b0001);
}

bool streamSomeBlocks() {
  if (setSWTrigger(kSlot) != SUCCESS) return false;
  // Twelve AP packets and the next make a block: wait for two.
  ElectrodeDataBlock blocks[2];
  uint64_t got = 0;
  for (auto until = std::chrono::steady_clock::now() + 2s; got < 2 && std::chrono::steady_clock::now() < until;) {
    uint64_t n = 0;
    if (readElectrodeData(kSlot, 1, blocks + got, &n, 2 - got) != SUCCESS) return false;
    got += n;
    if (got < 2) std::this_thread::sleep_for(5ms);
  }
  return got == 2;
}

const Scenario kScenarios[] = {
    {"scan",
     [] {
       // The scan runs once per library lifetime: start it afresh.
       qp::registry().scanned = false;
       qp::registry().foundMask = 0;
     },
     [] {
       uint32_t mask = 0;
       return scanPXI(&mask) == SUCCESS && mask == ((1u << 2) | (1u << 3));
     }},
    {"openBS_1", [] {}, openSlot, 0, 3},
    {"openBS_2", [] {}, openSlot, 1, 3},
    {"openBS_3", [] {}, openSlot, 2, 3},
    {"openProbe", [] { openSlot(); }, [] { return openProbe(kSlot, 1) == SUCCESS; }},
    {"arm", [] { openSlot(); }, [] { return arm(kSlot) == SUCCESS; }},
    {"stream", openSlotAndProbe, streamSomeBlocks},
    {"closeBS", [] { openSlot(); }, [] { return closeBS(kSlot) == SUCCESS; }},
};

// Calls whose failure makes the operation that meets it fail: the ones
// that create, bind or open the platform objects of a slot and queue its
// receives. (Failures of closes and deletes are printed and ignored, and
// many register writes are ignored by design, e.g. the trigger and sync
// routing of openBS and the steps of closeBS before the supply.)
const std::set<std::string> kMustFail = {
    "MmAccessApi_Create", "DeviceApi_CreateMmAccess", "StreamApi_Create", "DeviceApi_CreateStream",
    "DeviceApi_Open",     "MmAccessApi_Open",         "TransferApi_CreateObj", "TransferApi_SetCallback",
    "StreamApi_Open"};

struct Case {
  std::string function;
  uint32_t nth;
};

// One case per call of the scenario, with two exceptions: a register access
// is swept once per address and value (the same access repeated is swept
// at its first time), and calls the stream makes again for every buffer
// (receives, transfer states) are swept at their first kRepeated times.
constexpr uint32_t kRepeated = 6;

std::vector<Case> casesOf(const std::vector<qsim::CallRecord>& calls) {
  std::map<std::string, uint32_t> seen;
  std::set<std::tuple<std::string, uint32_t, uint32_t>> accesses;
  std::vector<Case> cases;
  for (const qsim::CallRecord& call : calls) {
    const uint32_t nth = ++seen[call.function];
    const bool registerAccess = call.function == "MmAccessApi_Read" || call.function == "MmAccessApi_Write";
    if (registerAccess && !accesses.insert({call.function, call.address, call.value}).second) continue;
    const bool perBuffer = call.function == "StreamApi_Receive" || call.function == "TransferApi_GetStatus";
    if (perBuffer && nth > kRepeated) continue;
    cases.push_back({call.function, nth});
  }
  return cases;
}

bool metTheFault(const std::vector<qsim::CallRecord>& calls, const std::string& function) {
  for (const qsim::CallRecord& call : calls)
    if (call.function == function && call.result == kInjected) return true;
  return false;
}

class FaultSweep : public testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    qp::settings().bufferSize = 0x8000;
    qp::settings().bufferCount = 2;
    dbg_preventQBSCnormalboot(1);
    dbg_setlevel(5);
    qsim::station(0)->setPacing(qsim::Pacing::Unpaced);
    scanPXI(nullptr);
  }
  void TearDown() override { teardown(); }
};

TEST_P(FaultSweep, EachCallFailingOnce_IsAnsweredLeavesNothingAndTheScenarioThenSucceeds) {
  const Scenario& s = GetParam();
  ASSERT_EQ(qsim::liveObjects(), 0u);
  s.setup();
  qsim::clearCallRecord();
  ASSERT_TRUE(s.run()) << "the scenario without faults";
  const std::vector<Case> cases = casesOf(qsim::callRecord());
  teardown();
  ASSERT_EQ(qsim::liveObjects(), 0u);

  size_t met = 0, answered = 0, leaked = 0, run = 0;
  std::chrono::steady_clock::duration slowest{};
  for (size_t i = s.shard; i < cases.size(); i += s.shards) {
    const Case& c = cases[i];
    ++run;
    SCOPED_TRACE(testing::Message() << s.name << ": call " << c.nth << " of " << c.function << " fails");
    // Objects whose delete failed in an earlier case stay with the platform.
    const size_t before = qsim::liveObjects();
    s.setup();
    qsim::clearCallRecord();
    qsim::failCall(c.function, c.nth, kInjected);
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = s.run();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    const bool hit = metTheFault(qsim::callRecord(), c.function);
    met += hit ? 1 : 0;
    answered += hit && !ok ? 1 : 0;
    if (hit && kMustFail.count(c.function) != 0) {
      EXPECT_FALSE(ok);
    }
    teardown();
    // A delete that failed leaves its object with the platform; nothing else may stay.
    const bool failedDelete = hit && c.function.find("_Delete") != std::string::npos;
    EXPECT_LE(qsim::liveObjects(), before + (failedDelete ? 1u : 0u));
    const size_t left = qsim::liveObjects();
    qsim::clearFaults();
    // After a failure, the same scenario from the start, without the fault.
    if (!ok) {
      s.setup();
      EXPECT_TRUE(s.run()) << "the scenario again";
      teardown();
      EXPECT_EQ(qsim::liveObjects(), left);
    }
    leaked += left - before;
    if (HasFailure()) break;
  }
  std::printf("fault sweep %s: %zu cases, %zu met their fault, %zu answered with a failure, %zu objects left "
              "by failed deletes, slowest case %lld ms\n",
              s.name, run, met, answered, leaked,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& p) { return std::string(p.param.name); });

}  // namespace
