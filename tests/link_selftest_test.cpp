// Link and memory self-tests on the simulated rig: each passes on the healthy
// default rig and fails with its own code and message on a rig with the
// fault it looks for.
#include <cstdio>
#include <string>

#include "bus/pcieslot.h"
#include "frame/clock.h"
#include "registers.h"
#include "selftest_support.h"

namespace {

using qptest::SelfTestRig;
using Beat = qsim::ConnectBoard::Heartbeat;
using BeatMode = qsim::ConnectBoard::HeartbeatMode;

// Runs the bist functions against a simulated base station, headstage and probe, once in good
// order and then with one fault injected at a time. The bus tests open and close slot 2
// themselves; the others build on a fixture that supplies an open slot and port. A typical test
// sets the fault in the simulator, calls the self-test, and compares its status, last error text
// and printed lines, often looking into the simulated chips afterwards. Simulator state is mostly
// read under the station's lock, held only for that look. A failed access must keep its own status
// and not be turned into a verdict on the hardware.
constexpr uint8_t kFlex = 0xA0;
constexpr uint8_t kHs = 0xA4;

// ---- bistBS ---------------------------------------------------------------------

TEST(BistBS, ClosedSlot_OpensAndClosesIt) {
  EXPECT_EQ(bistBS(2), SUCCESS);
  uint32_t value = 0;
  EXPECT_EQ(readBSCMM(2, 0x80000100, &value), NOT_OPEN);  // closed again
  const auto calls = qptest::calledFunctions();
  // Without this check a self-test that did nothing would pass as well, since the slot was closed
  // to begin with.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "DeviceApi_CreateObj"), calls.end());
}

// For an open slot the test takes the open state as its answer: no library call is made, and the
// slot is not closed behind its user's back.
TEST(BistBS, OpenSlot_PassesWithoutTouchingTheHardwareAndStaysOpen) {
  ASSERT_EQ(openBS(2), SUCCESS);
  qsim::clearCallRecord();
  EXPECT_EQ(bistBS(2), SUCCESS);
  EXPECT_TRUE(qsim::callRecord().empty());
  uint32_t value = 0;
  EXPECT_EQ(readBSCMM(2, 0x80000100, &value), SUCCESS);
}

TEST(BistBS, NoBaseStation_AnswersTheOpenStatus) {
  EXPECT_EQ(bistBS(10), openBS(10));
  EXPECT_EQ(bistBS(5), openBS(5));  // nothing in that slot
  // The comparisons above would also hold if both calls succeeded, so one of them is pinned down
  // as a failure.
  EXPECT_NE(bistBS(5), SUCCESS);
}

// A register read failing inside the test's own open (here each boot-version
// read): the test answers the failure, leaves nothing open, and a second
// run with the fault still there tests again instead of passing at once.
TEST(BistBS, FailedAccessInsideItsOpen_LeavesNothingOpenAndFailsAgain) {
  const uint32_t bootVersions[] = {qp::reg::bs::kBootVersion, qp::reg::bsc::kBootVersion};
  for (const uint32_t address : bootVersions) {
    SCOPED_TRACE(testing::Message() << std::hex << address);
    // The fault stays until it is cleared, so the second run below meets it again.
    qsim::failAddress(address, qsim::fpga_error::kNotOpen, qsim::Access::Read);
    EXPECT_EQ(bistBS(2), PCIE_IO_ERROR);
    EXPECT_EQ(qp::openSlot(2), nullptr);
    // No simulated library object survives, so the failed open has released everything it made and
    // not just dropped the slot record.
    EXPECT_EQ(qsim::liveObjects(), 0u);
    EXPECT_EQ(bistBS(2), PCIE_IO_ERROR);
    qsim::clearFaults();
    EXPECT_EQ(bistBS(2), SUCCESS);
    EXPECT_EQ(qp::openSlot(2), nullptr);
  }
}

// ---- bistHB ---------------------------------------------------------------------

struct HeartbeatCase {
  const char* name;
  Beat beat;
  QPStatus expected;
  const char* frequency;  // as the estimate line prints it
  // Success rows leave this null, and the last error is then not checked.
  const char* explanation = nullptr;  // the last-error text of a failure
};

class BistHBCases : public SelfTestRig, public ::testing::WithParamInterface<HeartbeatCase> {};

TEST_P(BistHBCases, JudgesTheEstimatedFrequency) {
  const HeartbeatCase c = GetParam();
  connectBoard().setHeartbeat(kPort, c.beat);
  // SUCCESS is 0, so starting from -1 keeps a status that was never assigned from passing.
  QPStatus st = -1;
  const std::string lines = printed([&] { st = bistHB(kSlot, kPort); });
  EXPECT_EQ(st, c.expected);
  EXPECT_NE(lines.find("bistHB slot(2,1)\r\n"), std::string::npos) << lines;
  // The estimate is printed for failing heartbeats too, so this line is expected in every case.
  EXPECT_NE(lines.find(std::string("bistHB estimated frequency (0.5< F <100):  ") + c.frequency + "\r\n"),
            std::string::npos)
      << lines;
  if (c.explanation != nullptr) {
    char text[1024] = {};
    getLastErrorMessage(text, sizeof text);
    EXPECT_STREQ(text, c.explanation);
  }
}

// With reads 10 ms apart and a level that changes every n reads, the frequency is 50/n Hz: n = 1
// gives 50, n = 99 gives 0.505051 and n = 100 gives 0.5, which fails because the bound itself is
// excluded. A stuck line shows no change over the 199 intervals between 200 reads, and 50/199 is
// 0.251256.
INSTANTIATE_TEST_SUITE_P(
    Heartbeats, BistHBCases,
    ::testing::Values(HeartbeatCase{"EverySample", {BeatMode::Toggling, 1}, SUCCESS, "50.000000"},
                      HeartbeatCase{"Default", {}, SUCCESS, "10.000000"},
                      HeartbeatCase{"Slowest", {BeatMode::Toggling, 99}, SUCCESS, "0.505051"},
                      HeartbeatCase{"AtLowerBound", {BeatMode::Toggling, 100}, BIST_ERROR, "0.500000",
                                    "port(2;1) heartbeat at 0.50 Hz, outside 0.5..100.0 Hz"},
                      HeartbeatCase{"StuckLow", {BeatMode::StuckLow, 1}, BIST_ERROR, "0.251256",
                                    "port(2;1) heartbeat did not change in 200 reads 10 ms apart (stuck)"},
                      HeartbeatCase{"StuckHigh", {BeatMode::StuckHigh, 1}, BIST_ERROR, "0.251256",
                                    "port(2;1) heartbeat did not change in 200 reads 10 ms apart (stuck)"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(SelfTestRig, BistHB_AFailedRead_AnswersTheReadStatusInsteadOfAVerdict) {
  connectBoard().setHeartbeat(kPort, {BeatMode::Toggling, 1});
  // The 57th read lies in the middle of the 200, so the measurement is already under way when the
  // bus fails. The answer is the read's status and not BIST_ERROR.
  qsim::failCall("MmAccessApi_Read", 57, -3);
  EXPECT_EQ(bistHB(kSlot, kPort), PCIE_IO_ERROR);
  qsim::clearFaults();
  EXPECT_EQ(bistHB(kSlot, kPort), SUCCESS);
}

TEST_F(SelfTestRig, BistHB_ReadsThePortsOwnRegister200Times) {
  // Port 3 is opened here and its set-up calls are then cleared, so that only the measurement is
  // counted. Reads of another port's register would not match the address and would leave the
  // count short.
  ASSERT_EQ(openProbe(kSlot, 3), SUCCESS);
  qsim::clearCallRecord();
  EXPECT_EQ(bistHB(kSlot, 3), SUCCESS);
  int reads = 0;
  for (const auto& c : qsim::callRecord())
    if (c.function == "MmAccessApi_Read" && c.address == 0x40000178) ++reads;
  EXPECT_EQ(reads, 200);
}

// A slot and port that the probe lookup refuses, with the status it answers.
struct LookupCase {
  uint8_t slot, port;
  QPStatus expected;
};

class SelfTestLookups : public SelfTestRig, public ::testing::WithParamInterface<LookupCase> {};

// Every probe-level test refuses what the probe lookup refuses, before any
// hardware access.
TEST_P(SelfTestLookups, RefusedBeforeAnyAccess) {
  const LookupCase c = GetParam();
  // The marker value must still be there at the end: a refused bistStopPRBS leaves the caller's
  // count unwritten.
  uint8_t errors = 0xEE;
  EXPECT_EQ(bistHB(c.slot, c.port), c.expected);
  EXPECT_EQ(bistStartPRBS(c.slot, c.port), c.expected);
  EXPECT_EQ(bistStopPRBS(c.slot, c.port, &errors), c.expected);
  EXPECT_EQ(bistI2CMM(c.slot, c.port), c.expected);
  EXPECT_EQ(errors, 0xEE);
  // The record is not cleared in this test, so it relies on the fixture handing it over empty.
  EXPECT_TRUE(qsim::callRecord().empty());
}

// The four rows are a slot number out of range, a port number out of range, an unopened port on
// the open slot, and a slot that is not open.
INSTANTIATE_TEST_SUITE_P(Lookups, SelfTestLookups,
                         ::testing::Values(LookupCase{10, 1, WRONG_SLOT}, LookupCase{2, 5, WRONG_PORT},
                                           LookupCase{2, 2, NOT_OPEN}, LookupCase{4, 1, NOT_OPEN}),
                         [](const auto& test) {
                           // to_string widens the 8-bit numbers to int, so the test names get
                           // digits such as Slot10Port1 and not raw characters.
                           return "Slot" + std::to_string(test.param.slot) + "Port" + std::to_string(test.param.port);
                         });

// ---- PRBS -------------------------------------------------------------------------

TEST_F(SelfTestRig, Prbs_StartThenStop_SwitchesBothChipsAndCountsNoErrorsOnAGoodLink) {
  ASSERT_EQ(bistStartPRBS(kSlot, kPort), SUCCESS);
  {
    // The inner block gives the lock back before the sleep and the stop.
    auto hold = station().lock();
    EXPECT_TRUE(headstage().serializerPrbsOn());
    EXPECT_TRUE(headstage().deserializerPrbsOn());
  }
  qp::clock::sleepFor(std::chrono::seconds(1));
  uint8_t errors = 0xEE;
  EXPECT_EQ(bistStopPRBS(kSlot, kPort, &errors), SUCCESS);
  EXPECT_EQ(errors, 0);
  auto hold = station().lock();
  // Both chips are back in normal mode: 0x83 and 0x87. PRBS mode is the same value with 0x20
  // added, 0xA3 and 0xA7, as the failure messages further down show.
  EXPECT_EQ(headstage().serializerRegister(0x04), 0x83);
  EXPECT_EQ(headstage().deserializerRegister(0x04), 0x87);
}

TEST_F(SelfTestRig, Prbs_NoisyLink_ErrorCountGrowsWhilePrbsRuns) {
  headstage().setPrbsBitErrorRate(1e-7);  // 100 errors a second
  ASSERT_EQ(bistStartPRBS(kSlot, kPort), SUCCESS);
  qp::clock::sleepFor(std::chrono::seconds(1));
  uint8_t errors = 0;
  EXPECT_EQ(bistStopPRBS(kSlot, kPort, &errors), SUCCESS);
  // One second at 100 errors a second should give about 100. The bound of 90 leaves room for
  // timing, and the expected count stays well below the 255 an 8-bit counter can show.
  EXPECT_GE(errors, 90);
  // Switched off, the count stays where it is.
  qp::clock::sleepFor(std::chrono::seconds(1));
  uint8_t again = 0;
  EXPECT_EQ(bistStopPRBS(kSlot, kPort, &again), SUCCESS);
  // Equal counts also show that reading the counter through bistStopPRBS does not clear it.
  EXPECT_EQ(again, errors);
}

TEST_F(SelfTestRig, Prbs_StartWhileStillInPrbsMode_FailsWithTheSerializerMessage) {
  ASSERT_EQ(bistStartPRBS(kSlot, kPort), SUCCESS);
  // The start expects normal mode and does not simply switch again: it finds 0xA3 where 0x83
  // should be, and the serializer is the first chip it looks at.
  EXPECT_EQ(bistStartPRBS(kSlot, kPort), BIST_ERROR);
  EXPECT_EQ(qptest::lastError(), "port(2;1) serializer[0x04]==A3 expected 0x83");
}

TEST_F(SelfTestRig, Prbs_DeserializerInPrbsMode_FailsWithTheDeserializerMessage) {
  // Only the deserializer is put in PRBS mode, so the serializer check passes and the second check
  // is the one that fails. Both checks come before the first switch.
  ASSERT_EQ(writeI2C(kSlot, kPort, 0x90, 0x04, 0xA7), SUCCESS);
  EXPECT_EQ(bistStartPRBS(kSlot, kPort), BIST_ERROR);
  EXPECT_EQ(qptest::lastError(), "port(2;1) deserializer[0x04]==A7 expected 0x87");
  auto hold = station().lock();
  EXPECT_FALSE(headstage().serializerPrbsOn());  // nothing switched
}

// Stopping needs no earlier start: it writes the normal modes and reports whatever the counter
// holds. A null count pointer is refused.
TEST_F(SelfTestRig, Prbs_StopWithoutStart_WritesNormalModesAndAnswersTheCount) {
  headstage().setPrbsErrorCount(7);
  uint8_t errors = 0;
  std::string lines = printed([&] { EXPECT_EQ(bistStopPRBS(kSlot, kPort, &errors), SUCCESS); });
  EXPECT_EQ(errors, 7);
  EXPECT_NE(lines.find("port(2;1) switch off serializer PRBS\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("port(2;1) deserializer PRBS error count:7\r\n"), std::string::npos) << lines;
  EXPECT_EQ(bistStopPRBS(kSlot, kPort, nullptr), PARAMETER_INVALID);
}

TEST_F(SelfTestRig, Prbs_SilentHeadstage_AnswersTheBridgeStatus) {
  {
    auto hold = station().lock();
    headstage().setKind(qsim::PlugKind::NoAck);
  }
  const QPStatus st = bistStartPRBS(kSlot, kPort);
  EXPECT_NE(st, SUCCESS);
  // A headstage that does not acknowledge has not been judged, so the status must differ from a
  // failed self-test.
  EXPECT_NE(st, BIST_ERROR);
}

// ---- bistI2CMM ----------------------------------------------------------------------

TEST_F(SelfTestRig, BistI2CMM_HealthyRegister_PassesAndRestoresIt) {
  // A value set beforehand shows that the register gets its own content back and is not left with
  // a test pattern.
  ASSERT_EQ(writeI2C(kSlot, kPort, 0xE0, 0x10, 0x3C), SUCCESS);
  EXPECT_EQ(bistI2CMM(kSlot, kPort), SUCCESS);
  auto hold = station().lock();
  EXPECT_EQ(headstage().probeRegister(0x10), 0x3C);
}

TEST_F(SelfTestRig, BistI2CMM_RegisterThatKeepsItsValue_ReadbackError) {
  ASSERT_EQ(writeI2C(kSlot, kPort, 0xE0, 0x10, 0x3C), SUCCESS);
  // The frozen register keeps 0x3C, which differs from the first pattern, 0x99. Had it been frozen
  // at 0x99, that first comparison would have matched.
  headstage().setFrozenProbeRegister(0x10);
  EXPECT_EQ(bistI2CMM(kSlot, kPort), READBACK_ERROR);
  EXPECT_EQ(qptest::lastError(), "port(2;1) bistI2CMM failed on readback, expected 99h, but 3Ch found");
}

// ---- bistEEPROM ---------------------------------------------------------------------

uint32_t eepromWord(qsim::Headstage& hs, uint8_t device) {
  uint32_t v = 0;
  // The word lies in the last four bytes, 0xFC to 0xFF, lowest byte first. Reading from 0xFF down
  // puts 0x12 on top, so the bytes 78 56 34 12 give 0x12345678.
  for (int i = 3; i >= 0; --i) v = v << 8 | hs.peekEeprom(device, static_cast<uint8_t>(0xFC + i));
  return v;
}

// Unlike bistI2CMM this self-test does not restore what was there: both EEPROMs end up holding the
// second pattern.
TEST_F(SelfTestRig, BistEEPROM_HealthyMemories_PassLeavingTheSecondPattern) {
  const std::string lines = printed([&] { EXPECT_EQ(bistEEPROM(kSlot, kPort), SUCCESS); });
  EXPECT_NE(lines.find("port(2;1) bist FLEX EEPROM\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("port(2;1) bist HS EEPROM\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("port(2;1) bist BSC EEPROM\r\n"), std::string::npos) << lines;
  auto hold = station().lock();
  EXPECT_EQ(eepromWord(headstage(), kFlex), 0x12345678u);
  EXPECT_EQ(eepromWord(headstage(), kHs), 0x12345678u);
  const auto flash = station().bscFlash().peek(0x840000, 9);
  // In the flash the two patterns stand side by side, lowest byte first: 0x0ABCDEF0, then
  // 0x12345678. The ninth byte, still 0xFF, shows that nothing was programmed beyond them.
  EXPECT_EQ(flash, (std::vector<uint8_t>{0xF0, 0xDE, 0xBC, 0x0A, 0x78, 0x56, 0x34, 0x12, 0xFF}));
}

// One broken memory, with the code and texts that tell it apart from the other two.
struct MemoryFault {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything; they reach the
  // rig only through the station passed in, which the test has locked.
  void (*inject)(qsim::Station&);
  QPStatus expected;
  const char* message;
  const char* failedUnder;  // the internal operation whose failure line is printed
};

class BistEEPROMFaults : public SelfTestRig, public ::testing::WithParamInterface<MemoryFault> {};

TEST_P(BistEEPROMFaults, FailsWithTheMemorysCode) {
  const MemoryFault c = GetParam();
  {
    auto hold = station().lock();
    c.inject(station());
  }
  QPStatus st = -1;
  const std::string lines = printed([&] { st = bistEEPROM(kSlot, kPort); });
  EXPECT_EQ(st, c.expected);
  EXPECT_EQ(qptest::lastError(), c.message);
  EXPECT_NE(lines.find(c.failedUnder), std::string::npos) << lines;
}

// A memory that drops writes shows its resting content in the message: 0 for the EEPROMs, FFFFFFFF
// for the erased flash. The general READBACK_ERROR of an inner step is turned into a code for the
// memory concerned before bistEEPROM returns.
INSTANTIATE_TEST_SUITE_P(
    Memories, BistEEPROMFaults,
    ::testing::Values(
        MemoryFault{"FlexDropsWrites", [](qsim::Station& s) { s.uart(1).headstage().setEepromDropsWrites(kFlex, true); },
                    READBACK_ERROR_FLEX, "EEPROM read/write bist failed (expected  ABCDEF0h, but        0h found)",
                    "eeprom_test(): return [READBACK_ERROR] (code 16)"},
        MemoryFault{"HsDropsWrites", [](qsim::Station& s) { s.uart(1).headstage().setEepromDropsWrites(kHs, true); },
                    READBACK_ERROR_HS, "EEPROM read/write bist failed (expected  ABCDEF0h, but        0h found)",
                    "bistEEPROM(): return [READBACK_ERROR_HS] (code 18)"},
        MemoryFault{"FlashDropsPrograms",
                    [](qsim::Station& s) { s.bscFlash().setDeafPageFault(0x840000); },
                    19, "BSC Flash sector erase bist failed (expected  ABCDEF0h, but FFFFFFFFh found)",
                    "BSCflash_test(): return [READBACK_ERROR] (code 16)"},
        MemoryFault{"FlashKeepsOnErase",
                    [](qsim::Station& s) {
                      // The first word already looks erased, so only a check that goes on to the
                      // second word notices the failed erase. Its bytes 00 11 22 33, lowest first,
                      // read as 33221100.
                      const uint8_t old[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x11, 0x22, 0x33};
                      s.bscFlash().load(0x840000, old);
                      s.bscFlash().setDeafEraseFault(0x840000);
                    },
                    19, "BSC Flash sector erase bist failed (expected FFFFFFFFh, but 33221100h found)",
                    "bistEEPROM(): return [[unknown error code]] (code 19)"}),
    [](const auto& param) { return std::string(param.param.name); });

// The flex memory is tested to the end before the headstage memory is touched, so it already holds
// the second pattern when the headstage fails.
TEST_F(SelfTestRig, BistEEPROM_HsFaultAfterTheFlexPassed_FlexHoldsThePattern) {
  headstage().setEepromDropsWrites(kHs, true);
  EXPECT_EQ(bistEEPROM(kSlot, kPort), READBACK_ERROR_HS);
  auto hold = station().lock();
  EXPECT_EQ(eepromWord(headstage(), kFlex), 0x12345678u);
}

// A flash that never finishes its erase is a flash that does not answer,
// not a flash whose content differs: the wait's status comes back.
TEST_F(SelfTestRig, BistEEPROM_FlashStuckBusy_AnswersTimeout) {
  {
    auto hold = station().lock();
    station().bscFlash().setStuckBusyFault(true);
  }
  EXPECT_EQ(bistEEPROM(kSlot, kPort), TIMEOUT);
}

}  // namespace

// ---- bistSR ---------------------------------------------------------------------------

namespace {

// Counts finished uploads of one chain on port 1. It takes the station's lock itself, so the
// callers do not hold it.
uint64_t uploads(qsim::Station& s, int chain) {
  auto hold = s.lock();
  return s.uart(1).headstage().probe().completedUploads(chain);
}

TEST_F(SelfTestRig, BistSR_HealthyProbe_LoadsTheTestImageAndBothChannelChains) {
  ASSERT_EQ(qp_init(kSlot, kPort), SUCCESS);
  std::vector<uint8_t> chain2(306), chain3(306);
  // The channel chains are read before the self-test runs, to have the probe's own images to
  // compare with afterwards.
  ASSERT_EQ(dbg_read_SRCHAIN2(kSlot, kPort, chain2.data(), chain2.size()), SUCCESS);
  ASSERT_EQ(dbg_read_SRCHAIN3(kSlot, kPort, chain3.data(), chain3.size()), SUCCESS);
  const std::string lines = printed([&] { EXPECT_EQ(bistSR(kSlot, kPort), SUCCESS); });
  EXPECT_NE(lines.find("port(2;1) bistSR CHAIN1\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("port(2;1) bistSR CHAIN2\r\n"), std::string::npos) << lines;
  std::vector<uint8_t> test(121, 0x00);
  // The end is exclusive: bytes 36 to 84 are 0xFF, 49 in all, with 36 zero bytes on either side,
  // which makes 121.
  std::fill(test.begin() + 36, test.begin() + 85, 0xFF);
  EXPECT_EQ(station().probeChainImage(kPort, 1), test);
  // The channel chains carry the probe's own images (whichever of the two
  // readers names which, both are uploaded unchanged).
  const auto sim2 = station().probeChainImage(kPort, 2), sim3 = station().probeChainImage(kPort, 3);
  EXPECT_TRUE((sim2 == chain2 && sim3 == chain3) || (sim2 == chain3 && sim3 == chain2));
}

// The parameter is the number of the chain whose shift check fails, 1 to 3.
class BistSRFaults : public SelfTestRig, public ::testing::WithParamInterface<int> {};

TEST_P(BistSRFaults, StopsAtTheFirstChainThatDoesNotLoadWithItsCode) {
  const int chain = GetParam();
  station().setShiftCheckFault(kPort, chain);
  // Earlier uploads may already be in the count, so the test compares before and after and does
  // not expect zero.
  const uint64_t before3 = uploads(station(), 3);
  // The three error codes must stay consecutive in chain order, as chain 3 is expected to answer
  // ERROR_SR_CHAIN_1 + 2.
  EXPECT_EQ(bistSR(kSlot, kPort), ERROR_SR_CHAIN_1 + chain - 1);
  // Chains after the failing one are not uploaded.
  if (chain < 3) {
    EXPECT_EQ(uploads(station(), 3), before3);
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, BistSRFaults, ::testing::Values(1, 2, 3), ::testing::PrintToStringParamName());

}  // namespace
