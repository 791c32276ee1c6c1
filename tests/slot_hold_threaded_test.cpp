// A slot closed from another thread while a long operation (a self-test,
// the headstage tester, a firmware update) runs on it: the close waits until
// the operation has ended, the operation finishes on an intact slot, and a
// close from the operation's own progress callback is refused.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "bus/pcieslot.h"
#include "fast_time.h"
#include "nor_flash.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kSlot = 2;  // device 0 of the default rig
constexpr uint8_t kPort = 1;

void writeImage(size_t bytes) {
  std::ofstream out("image.bin", std::ios::binary);
  for (size_t i = 0; i < bytes; ++i) out.put(static_cast<char>(i * 13 + 5));
}

struct LongOperation {
  const char* name;
  std::function<void()> setup;
  std::function<QPStatus()> run;
  QPStatus closed;  // what the close answers once the operation has ended
};

const LongOperation kOperations[] = {
    {"bistHB", [] { ASSERT_EQ(openProbe(kSlot, kPort), SUCCESS); }, [] { return bistHB(kSlot, kPort); }, SUCCESS},
    {"bistEEPROM", [] { ASSERT_EQ(openProbe(kSlot, kPort), SUCCESS); }, [] { return bistEEPROM(kSlot, kPort); },
     SUCCESS},
    {"HSTestVDDA1V2",
     [] {
       qsim::station(0)->plugTester(kPort);
       ASSERT_EQ(openBS(kSlot), SUCCESS);
       ASSERT_EQ(openProbeHSTest(kSlot, kPort), SUCCESS);
     },
     [] { return HSTestVDDA1V2(kSlot, kPort); }, SUCCESS},
    // The update closes the base station itself: the close then finds nothing open.
    {"bs_update",
     [] {
       writeImage(16u << 10);
       ASSERT_EQ(openBS(kSlot), SUCCESS);
     },
     [] { return bs_update(kSlot, "image.bin", nullptr); }, NOT_OPEN},
};

class SlotHeld : public testing::TestWithParam<LongOperation> {
 protected:
  void SetUp() override { qptest::enterTempDir("slot_hold"); }
  void TearDown() override {
    closeBS(kSlot);
    qp::pcie_close(kSlot);
  }
  // Ten times as fast: the heartbeat's 200 samples, the tester's pauses and
  // the flash's busy times take a fraction of a second.
  qptest::FastTime fast_{10};
};

TEST_P(SlotHeld, CloseDuringTheOperation_WaitsForItAndItEndsIntact) {
  const LongOperation& op = GetParam();
  op.setup();
  if (HasFatalFailure()) return;
  std::atomic<QPStatus> result{-1};
  std::thread worker([&] { result = op.run(); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (qp::pcie_holds(kSlot) == 0 && result.load() == -1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  const QPStatus closed = qp_close(kSlot, 255);
  worker.join();
  EXPECT_EQ(result.load(), SUCCESS) << qptest::lastError();
  EXPECT_EQ(closed, op.closed);
  EXPECT_EQ(qp::openSlot(kSlot), nullptr);
  EXPECT_EQ(qp::pcie_holds(kSlot), 0u);
}

INSTANTIATE_TEST_SUITE_P(Operations, SlotHeld, testing::ValuesIn(kOperations),
                         [](const testing::TestParamInfo<LongOperation>& p) { return std::string(p.param.name); });

// A close from the update's own progress callback cannot wait for the update:
// it is refused and the update goes on.
std::atomic<QPStatus> gCloseFromCallback{-1};
int32_t closeFromCallback(uint64_t) {
  if (gCloseFromCallback.load() == -1) gCloseFromCallback = qp_close(kSlot, 255);
  return 1;
}

TEST(SlotHeldByThisThread, CloseFromTheUpdatesCallback_IsRefused) {
  qptest::enterTempDir("slot_hold");
  writeImage(1000);
  ASSERT_EQ(openBS(kSlot), SUCCESS);
  EXPECT_EQ(qbsc_update(kSlot, "image.bin", closeFromCallback), SUCCESS);
  EXPECT_EQ(gCloseFromCallback.load(), PARAMETER_INVALID);
  EXPECT_EQ(qp_close(kSlot, 255), SUCCESS);  // afterwards it closes
}

}  // namespace
