// Fault injection: every platform call that a scenario (the bus scan, openBS,
// openProbe, arm, the stream, closeBS; init, the configuration upload, the
// calibration loads, the link and memory self-tests, the headstage tester and
// both firmware updates) makes fails once in turn (the simulator's k-th-call
// fault). The operation that meets the fault answers a
// failure where the call matters, nothing is left behind (no platform object
// once the slot is closed), nothing hangs, and the same scenario then
// succeeds from the start in the same process.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "bus/pcieslot.h"
#include "fast_time.h"
#include "frame/settings.h"
#include "frame/clock.h"
#include "nor_flash.h"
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
  // Library and rig time this many times as fast: the operations pause by
  // design (the connect board's boot, the link's settling, the heartbeat
  // test's 200 samples 10 ms apart), and a case would otherwise spend about
  // a second asleep. A hang is still one in real time (kHang).
  uint32_t speed = 50;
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

void openSlotAndProbeOnly() {
  openSlot();
  openProbe(kSlot, 1);
}

void writeText(const char* name, const std::string& text) {
  std::FILE* f = std::fopen(name, "wb");
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Calibration files of one row each, and a firmware image of two pages and a bit.
void writeInputFiles() {
  qsim::station(0)->headstage(1).setProbeSerialNumber(123);
  writeText("adc.csv", "123\n0,16,16,0,0,0,0,1,2\n");
  writeText("gain.csv", "123\n0,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n");
  std::string image(600, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 1);
  writeText("image.bin", image);
}

void quickFlashes() {
  qsim::Station& station = *qsim::station(0);
  auto hold = station.lock();
  for (qsim::NorFlash* f : {&station.bsFlash(), &station.bscFlash()}) {
    f->setEraseTime(std::chrono::microseconds(0));
    f->setProgramTime(std::chrono::microseconds(0));
  }
}

void openTester() {
  qsim::station(0)->plugTester(1);
  openSlot();
  openProbeHSTest(kSlot, 1);
}

bool runTester() {
  QPStatus (*const tests[])(uint8_t, uint8_t) = {HSTestVDDA1V2, HSTestVDDD1V2, HSTestVDDA1V8, HSTestVDDD1V8,
                                                  HSTestOscillator, HSTestMCLK, HSTestPCLK, HSTestPSB,
                                                  HSTestI2C, HSTestNRST, HSTestREC_NRESET};
  // The module's measurements are busy for a number of reads, not for a
  // time: the tester's pauses between them need not wait.
  qp::clock::setSleepObserver([](qp::clock::Duration) {});
  bool ok = true;
  for (auto test : tests) ok = test(kSlot, 1) == SUCCESS && ok;  // every test runs, as the tool runs them
  qp::clock::setSleepObserver(nullptr);
  return ok;
}

bool runLinkTests() {
  uint8_t errors = 0;
  return bistHB(kSlot, 1) == SUCCESS && bistI2CMM(kSlot, 1) == SUCCESS && bistSR(kSlot, 1) == SUCCESS &&
         bistStartPRBS(kSlot, 1) == SUCCESS && bistStopPRBS(kSlot, 1, &errors) == SUCCESS;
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
    {"init", openSlotAndProbeOnly, [] { return qp_init(kSlot, 1) == SUCCESS; }},
    {"upload", openSlotAndProbeOnly, [] { return writeProbeConfiguration(kSlot, 1, 1) == SUCCESS; }},
    {"calibration",
     [] {
       writeInputFiles();
       openSlotAndProbeOnly();
     },
     [] {
       return setADCCalibration(kSlot, 1, "adc.csv") == SUCCESS && setGainCalibration(kSlot, 1, "gain.csv") == SUCCESS;
     }},
    {"bistBS", [] {}, [] { return bistBS(kSlot) == SUCCESS; }},
    {"linkTests", openSlotAndProbeOnly, runLinkTests, 0, 1, 100},
    {"memoryTests", openSlotAndProbeOnly, [] { return bistEEPROM(kSlot, 1) == SUCCESS; }},
    {"tester", openTester, runTester},
    {"bsUpdate",
     [] {
       writeInputFiles();
       quickFlashes();
       openSlot();
     },
     [] { return bs_update(kSlot, "image.bin", nullptr) == SUCCESS; }},
    {"qbscUpdate",
     [] {
       writeInputFiles();
       quickFlashes();
       openSlot();
     },
     [] { return qbsc_update(kSlot, "image.bin", nullptr) == SUCCESS; }},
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
// Scenarios with more cases than this are sampled: every n-th case, n
// chosen to keep about this many, so that the sweep stays short (each case
// opens the slot again; the upload and the updates make thousands of
// distinct register accesses).
constexpr size_t kSampledCases = 120;
// A case that takes longer than this has hung (the slowest take a tenth of a
// second).
constexpr auto kHang = std::chrono::seconds(20);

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
    qptest::enterTempDir("fault_sweep");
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
  std::optional<qptest::FastTime> fast;
  if (s.speed > 1) fast.emplace(s.speed);
  ASSERT_EQ(qsim::liveObjects(), 0u);
  s.setup();
  qsim::clearCallRecord();
  ASSERT_TRUE(s.run()) << "the scenario without faults";
  const std::vector<Case> cases = casesOf(qsim::callRecord());
  teardown();
  ASSERT_EQ(qsim::liveObjects(), 0u);

  size_t met = 0, answered = 0, leaked = 0, run = 0, hangs = 0;
  std::chrono::steady_clock::duration slowest{};
  const size_t stride = s.shards * std::max<size_t>(1, (cases.size() / s.shards + kSampledCases - 1) / kSampledCases);
  for (size_t i = s.shard; i < cases.size(); i += stride) {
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
    const auto took = std::chrono::steady_clock::now() - t0;
    slowest = std::max(slowest, took);
    if (took > kHang) {
      ++hangs;
      ADD_FAILURE() << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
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
  std::printf("fault sweep %s: %zu cases of %zu (every %zu-th), %zu met their fault, %zu answered with a failure, %zu objects left "
              "by failed deletes, %zu hangs, slowest case %lld ms\n",
              s.name, run, cases.size(), stride, met, answered, leaked, hangs,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& p) { return std::string(p.param.name); });

}  // namespace
