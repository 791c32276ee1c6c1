// The connect board's UART/I2C bridge: purge, command packets, the answer
// budget with and without pacing, refused transfers, and the raw I2C exports.
#include <array>
#include <chrono>

#include "frame/report.h"
#include "hs_support.h"

namespace {

using qptest::lastError;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kReceive = 0x70003100;   // port 1
constexpr uint32_t kTransmit = 0x70003800;  // port 1

class Bridge : public qptest::LowLevelProbe {
 protected:
  // Reads of the port's receive register after the last command packet.
  static size_t pollsAfterPacket() {
    size_t polls = 0;
    for (const auto& c : qsim::callRecord()) {
      if (c.function == "MmAccessApi_Write" && c.address == kTransmit) polls = 0;
      if (c.function == "MmAccessApi_Read" && c.address == kReceive) ++polls;
    }
    return polls;
  }
};

TEST_F(Bridge, StaleBytes_AreAllDiscardedBeforeThePacketIsSent) {
  const std::array<uint8_t, 3> stale{0x11, 0x22, 0xC3};
  uart().injectReceiveBytes(stale);
  uint8_t value = 0;
  ASSERT_EQ(readI2C(kSlot, 1, 0x90, 0x1E, &value), SUCCESS);
  EXPECT_EQ(value, 0x0A);
  EXPECT_EQ(uart().pendingReceiveBytes(), 0u);
  // Three stale bytes and one empty read, all before the packet.
  size_t readsBeforePacket = 0;
  for (const auto& c : qsim::callRecord()) {
    if (c.function == "MmAccessApi_Write" && c.address == kTransmit) break;
    if (c.function == "MmAccessApi_Read" && c.address == kReceive) ++readsBeforePacket;
  }
  EXPECT_EQ(readsBeforePacket, 4u);
}

TEST_F(Bridge, StuckReceiver_PurgeGivesUpWithTimeoutAndSendsNothing) {
  uart().setStuck(true, 0x5A);
  EXPECT_EQ(writeI2C(kSlot, 1, 0x80, 0x0E, 0x42), TIMEOUT);
  EXPECT_EQ(lastError(), "slot(2) port 1 UART receive FIFO does not empty");
  EXPECT_EQ(uart().packetsReceived(), 0u);
  uint8_t value = 0;
  EXPECT_EQ(readI2C(kSlot, 1, 0x90, 0x1E, &value), TIMEOUT);
  EXPECT_EQ(uart().packetsReceived(), 0u);
}

TEST_F(Bridge, PurgeReadFailure_GivesPcieIoErrorAndSendsNothing) {
  qsim::failCall("MmAccessApi_Read", 1, -5);
  uint8_t value = 0;
  EXPECT_EQ(readI2C(kSlot, 1, 0x90, 0x1E, &value), PCIE_IO_ERROR);
  EXPECT_EQ(lastError(), "slot(2) R [70003100h]-> FPGAManager Error Code -5");
  EXPECT_EQ(uart().packetsReceived(), 0u);
}

TEST_F(Bridge, PacketWriteFailure_GivesPcieIoError) {
  const uint8_t before = headstage().peekEeprom(0xA0, 3);
  qsim::failCall("MmAccessApi_Write", 1, -6);
  EXPECT_EQ(writeI2C(kSlot, 1, 0xA0, 3, static_cast<uint8_t>(before ^ 0xFF)), PCIE_IO_ERROR);
  EXPECT_EQ(lastError(), "slot(2) W [70003800h]-> FPGAManager Error Code -6");
  EXPECT_EQ(headstage().peekEeprom(0xA0, 3), before);
}

TEST_F(Bridge, Packets_WriteIsTwentyBytesAndReadSetsTheReadFlag) {
  dbg_setlevel(0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(writeI2C(kSlot, 1, 0xA0, 0x21, 0x5C), SUCCESS);
  const std::string writeTrace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(uart().lastPacket(), (std::vector<uint32_t>{0x79, 0xA0, 0x21, 1, 0x5C}));
  EXPECT_NE(writeTrace.find("slot(2) W [70003800h]:=20 bytes\r\n"), std::string::npos) << writeTrace;
  EXPECT_EQ(uart().headstage().peekEeprom(0xA0, 0x21), 0x5C);

  uint8_t value = 0;
  testing::internal::CaptureStderr();
  ASSERT_EQ(readI2C(kSlot, 1, 0xA0, 0x21, &value), SUCCESS);
  const std::string readTrace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(uart().lastPacket(), (std::vector<uint32_t>{0x79, 0xA1, 0x21, 1}));
  EXPECT_NE(readTrace.find("slot(2) W [70003800h]:=16 bytes\r\n"), std::string::npos) << readTrace;
  EXPECT_EQ(value, 0x5C);
}

// The eleventh empty poll ends the transfer: an answer that shows after ten
// empty polls still arrives, one after eleven does not.
struct BudgetCase {
  bool write;
  unsigned delay;  // empty polls before the acknowledge shows
  QPStatus expected;
  size_t polls;  // receive reads after the packet
};

class BridgeBudget : public Bridge, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(BridgeBudget, AnswerDelay_TimesOutOnTheEleventhEmptyPoll) {
  const BudgetCase c = GetParam();
  uart().setResponseDelays(c.delay, 0);
  uint8_t value = 0;
  const QPStatus st =
      c.write ? qp::qbsc_writeI2C(*probe_, 0xA0, 7, 0x77, 0) : qp::qbsc_readI2C(*probe_, 0x90, 0x1E, value, 0);
  EXPECT_EQ(st, c.expected);
  EXPECT_EQ(pollsAfterPacket(), c.polls);
  if (!c.write && st == SUCCESS) {
    EXPECT_EQ(value, 0x0A);
  }
}

INSTANTIATE_TEST_SUITE_P(Delays, BridgeBudget,
                         ::testing::Values(BudgetCase{true, 10, SUCCESS, 11}, BudgetCase{true, 11, TIMEOUT, 11},
                                           BudgetCase{false, 10, SUCCESS, 12}, BudgetCase{false, 11, TIMEOUT, 11}),
                         [](const auto& param) {
                           return std::string(param.param.write ? "Write" : "Read") + "Delay" +
                                  std::to_string(param.param.delay);
                         });

TEST_F(Bridge, NoAnswer_UnpacedTimesOutAfterElevenPollsWithoutSleeping) {
  uart().setPlugKind(qsim::PlugKind::Nothing);
  const auto t0 = Clock::now();
  EXPECT_EQ(qp::qbsc_writeI2C(*probe_, 0xA0, 0, 1, 0), TIMEOUT);
  EXPECT_EQ(pollsAfterPacket(), 11u);
  uint8_t value = 0;
  EXPECT_EQ(readI2C(kSlot, 1, 0x90, 0x1E, &value), TIMEOUT);
  EXPECT_EQ(pollsAfterPacket(), 11u);
  // Far below the 220 ms that pacing would cost.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(200));
}

TEST_F(Bridge, NoAnswer_PacedSleepsAfterEachOfTheElevenPolls) {
  uart().setPlugKind(qsim::PlugKind::Nothing);
  uint8_t value = 0;
  auto t0 = Clock::now();
  EXPECT_EQ(qp::qbsc_readI2C(*probe_, 0xA0, 0, value, 1), TIMEOUT);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(220));
  EXPECT_EQ(pollsAfterPacket(), 11u);
  t0 = Clock::now();
  EXPECT_EQ(qp::qbsc_writeI2C(*probe_, 0xA0, 0, 1, 1), TIMEOUT);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(240));  // plus the pause after the packet
  EXPECT_EQ(pollsAfterPacket(), 11u);
}

// Failed register reads while waiting count as empty polls and are never
// taken for a byte (the simulated FpgaManager fills a failed read with
// 0xDEADBEEF, which has the byte-present bit set).
struct FailedPollCase {
  int failures;
  QPStatus expected;
};

class BridgeFailedPolls : public Bridge, public ::testing::WithParamInterface<FailedPollCase> {};

TEST_P(BridgeFailedPolls, FailedReadsWhilePolling_CountAsEmptyPolls) {
  const FailedPollCase c = GetParam();
  // Read 1 is the purge; the answer is ready from read 2 on.
  for (int n = 2; n < 2 + c.failures; ++n) qsim::failCall("MmAccessApi_Read", static_cast<uint32_t>(n), -5);
  uint8_t value = 0;
  EXPECT_EQ(readI2C(kSlot, 1, 0x90, 0x1E, &value), c.expected);
  if (c.expected == SUCCESS) {
    EXPECT_EQ(value, 0x0A);
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, BridgeFailedPolls,
                         ::testing::Values(FailedPollCase{1, SUCCESS}, FailedPollCase{10, SUCCESS},
                                           FailedPollCase{11, TIMEOUT}),
                         [](const auto& param) { return "Failed" + std::to_string(param.param.failures); });

// A refused transfer: UART_ACK_ERROR, no result line of the bridge, and the
// probe's log stays selected for the caller's own report.
TEST_F(Bridge, RefusedTransfer_NoLineAndTheCurrentLogFileIsKept) {
  qptest::enterTempDir("bridge_noack");
  ASSERT_EQ(setLog(kSlot, 1, true), SUCCESS);
  uart().setPlugKind(qsim::PlugKind::NoAck);
  dbg_setlevel(1);
  for (bool write : {true, false}) {
    qp::ProbeRecord* found = nullptr;
    ASSERT_EQ(qp::probe_acquirehandle(kSlot, 1, found), SUCCESS);
    ASSERT_NE(qp::currentLogFile(), nullptr);
    testing::internal::CaptureStderr();
    uint8_t value = 0;
    const QPStatus st = write ? qp::qbsc_writeI2C(*found, 0xA0, 1, 2, 0) : qp::qbsc_readI2C(*found, 0xA0, 1, value, 0);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, UART_ACK_ERROR);
    EXPECT_EQ(lines.find("return ["), std::string::npos) << lines;
    EXPECT_EQ(qp::currentLogFile(), found->log);
    qp::selectLogFile(nullptr);
  }
  // The export reports the refusal under its own name, once.
  EXPECT_EQ(writeI2C(kSlot, 1, 0xA0, 1, 2), UART_ACK_ERROR);
  ASSERT_EQ(setLog(kSlot, 1, false), SUCCESS);
  EXPECT_EQ(qptest::readWholeFile("api_log.2.1.txt"), "writeI2C: [UART_ACK_ERROR] (code 7)\r\n");
}

// The headstage test module at 0xCA answers its 14-byte memory map.
class TestModuleHeadstage : public qsim::Headstage {
 public:
  static constexpr std::array<uint8_t, 14> kMap{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xEE};

 protected:
  Answer transferOther(uint8_t address, uint8_t reg, uint8_t count, std::span<const uint8_t>) override {
    if (address != 0xCB) return std::nullopt;
    std::vector<uint8_t> out{0xC3};
    for (unsigned i = 0; i < count; ++i) out.push_back(kMap[(reg + i) % kMap.size()]);
    return out;
  }
};

struct ExtendedCase {
  unsigned first;  // empty polls before the acknowledge
  unsigned inter;  // empty polls before each of the 14 data bytes
  QPStatus expected;
};

class BridgeExtended : public Bridge, public ::testing::WithParamInterface<ExtendedCase> {};

TEST_P(BridgeExtended, ExtendedRead_FourteenBytesShareOneBudget) {
  const ExtendedCase c = GetParam();
  uart().plug(std::make_unique<TestModuleHeadstage>());
  uart().setResponseDelays(c.first, c.inter);
  uart().resetCounters();
  std::array<uint8_t, 14> map{};
  EXPECT_EQ(qp::qbsc_readI2Cex(*probe_, map), c.expected);
  EXPECT_EQ(uart().lastPacket(), (std::vector<uint32_t>{0x79, 0xCB, 0x00, 14}));
  if (c.expected == SUCCESS) {
    EXPECT_EQ(map, TestModuleHeadstage::kMap);
  } else {
    // The purge's empty read, the acknowledge's wait, then eleven empty polls.
    EXPECT_EQ(uart().emptyPolls(), 1u + c.first + 11u);
  }
}

INSTANTIATE_TEST_SUITE_P(Spread, BridgeExtended,
                         ::testing::Values(ExtendedCase{0, 0, SUCCESS},
                                           // The acknowledge has a budget of its own.
                                           ExtendedCase{10, 0, SUCCESS},
                                           // One empty poll per byte: each gap is short, together 14.
                                           ExtendedCase{0, 1, TIMEOUT}),
                         [](const auto& param) {
                           return "Ack" + std::to_string(param.param.first) + "Gap" + std::to_string(param.param.inter);
                         });

// Refuses the extended read with a byte other than 0xC3 but sends its data anyway.
class RefusingTestModule : public qsim::Headstage {
 protected:
  Answer transferOther(uint8_t address, uint8_t, uint8_t count, std::span<const uint8_t>) override {
    if (address != 0xCB) return std::nullopt;
    std::vector<uint8_t> out{0x3C};
    out.resize(1u + count, 0x77);
    return out;
  }
};

TEST_F(Bridge, RefusedRead_LeavesTheRestOfTheAnswerForTheNextPurge) {
  uart().plug(std::make_unique<RefusingTestModule>());
  std::array<uint8_t, 14> map{};
  EXPECT_EQ(qp::qbsc_readI2Cex(*probe_, map), UART_ACK_ERROR);
  EXPECT_EQ(uart().pendingReceiveBytes(), 14u);
  EXPECT_EQ(map, (std::array<uint8_t, 14>{}));
  uint8_t value = 0;
  ASSERT_EQ(readI2C(kSlot, 1, 0x90, 0x1E, &value), SUCCESS);
  EXPECT_EQ(value, 0x0A);
  EXPECT_EQ(uart().pendingReceiveBytes(), 0u);
}

TEST_F(Bridge, ReadI2C_AbsentResultPointer_ParameterInvalidWithoutTraffic) {
  EXPECT_EQ(readI2C(kSlot, 1, 0x90, 0x1E, nullptr), PARAMETER_INVALID);
  EXPECT_EQ(uart().packetsReceived(), 0u);
  EXPECT_EQ(readI2C(kSlot, 3, 0x90, 0x1E, nullptr), NOT_OPEN);
}

}  // namespace
