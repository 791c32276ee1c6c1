// Trigger routing, the trigger edge and bridge check, and the sync scheme
// across the slots of the chassis (default rig: slot 2 on device 0, slot 3 on
// device 1).
#include <string>
#include <utility>
#include <vector>

#include "basestation/sync.h"
#include "bus/pcieslot.h"
#include "test_support.h"

namespace {

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kTriggerInput = 0x80000160;
constexpr uint32_t kSharedSync = 0x8000015C;
constexpr uint32_t kLine1Output = 0x80000168;
// The trigger edge is bit 2 (0x4) of this register. The other bits must survive an edge update.
constexpr uint32_t kStreamControl = 0x80000100;
constexpr uint32_t kHalfPeriod = 0x8000013C;
// Output registers of lines 2-8, then line 1, in the order they are written.
constexpr uint32_t kOutputs[8] = {0x80000140, 0x80000144, 0x80000148, 0x8000014C,
                                  0x80000150, 0x80000154, 0x80000158, 0x80000168};

// Reads the simulated station directly, so an expectation sees what the register holds and not
// what the library remembers.
uint32_t reg(int device, uint32_t address) { return qsim::station(device)->read(address); }

// Keeps the write order and drops everything outside 0x80000140 to 0x80000168. The stream control
// register (0x80000100) lies outside, so an edge update made by the bridge check does not disturb
// an exact comparison of routing writes.
Writes routingWrites(int device) {
  Writes out;
  for (const auto& w : qptest::registerWrites(device))
    if (w.first >= 0x80000140 && w.first <= 0x80000168) out.push_back(w);
  return out;
}

// Slots 2 and 3 open without the connect board's reboot (it only costs time).
class Triggers : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running on a slot that is not open. The record
  // is cleared last, so that the writes made while opening do not count in a test.
  void SetUp() override {
    dbg_preventQBSCnormalboot(1);
    ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
    ASSERT_EQ(qp::pcie_open(3, qp::reg::flashmap::kNormalImage), SUCCESS);
    qsim::clearCallRecord();
  }
};

// The line is signed so that -1 and -2 can be written plainly; the call casts it to the unsigned
// parameter, where -1 becomes 0xFFFFFFFF.
struct InputCase {
  int32_t line;
  QPStatus status;
  uint32_t routed;  // 0x80000160 afterwards
};

TEST_F(Triggers, InputLineRoutesItsSourceBesideTheSoftwareTrigger) {
  const InputCase cases[] = {
      {-1, SUCCESS, 0xFFFFF7FF},
      {0, SUCCESS, 0xFFFFF7FF},
      {1, SUCCESS, 0xFFFFF3FF},
      {2, SUCCESS, 0xFFFFF7FE},
      {5, SUCCESS, 0xFFFFF7F7},
      {9, SUCCESS, 0xFFFFF77F},
      {10, SUCCESS, 0xFFFFE7FF},
      {11, WRONG_TRIGGERLINE, 0xFFFFE7FF},
      {-2, WRONG_TRIGGERLINE, 0xFFFFE7FF},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.line);
    qsim::clearCallRecord();
    EXPECT_EQ(setTriggerInput(2, static_cast<uint32_t>(c.line)), c.status);
    EXPECT_EQ(reg(0, kTriggerInput), c.routed);
    // An accepted line costs exactly one routing write, a refused one none. The record is cleared
    // in each round, so earlier cases do not add to the count.
    EXPECT_EQ(routingWrites(0).size(), c.status == SUCCESS ? 1u : 0u);
    uint32_t recorded = 0;
    EXPECT_EQ(getTriggerInput(2, &recorded), SUCCESS);
    // A refused line leaves the record at the last accepted one (10).
    EXPECT_EQ(static_cast<int32_t>(recorded), c.status == SUCCESS ? c.line : 10);
  }
  EXPECT_EQ(reg(1, kTriggerInput), 0xFFFFF7FFu) << "slot 3 untouched";
}

// Example: output 4 fed by input 1 has outputIndex 2, so kOutputs[2] (0x80000148) receives
// 0xFFFFFBFF, with bit 10 cleared. Output 1 has index 7 because its register is written last.
struct OutputCase {
  int32_t output;
  int32_t input;
  uint32_t value;   // what the output line's register receives
  int outputIndex;  // index into kOutputs, -1: no register gets it
};

// Unlike the input routing, no software trigger bit is added here: input 2 gives 0xFFFFFFFE, and
// only input 0 selects bit 11. Outputs 9, 0, 10 and -1 are accepted but feed none of the eight
// registers.
TEST_F(Triggers, OutputLineGetsTheInputAndEveryOtherOutputIsCleared) {
  const OutputCase cases[] = {
      {1, 2, 0xFFFFFFFE, 7}, {2, -1, 0xFFFFFFFF, 0}, {3, 9, 0xFFFFFF7F, 1}, {4, 1, 0xFFFFFBFF, 2},
      {5, 0, 0xFFFFF7FF, 3}, {8, 10, 0xFFFFEFFF, 6}, {7, 8, 0xFFFFFFBF, 5}, {9, 9, 0, -1},
      {0, 0, 0, -1},         {10, 2, 0, -1},         {-1, 3, 0, -1},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.output << " <- " << c.input);
    // Every register dirty first, so that each write shows.
    for (uint32_t a : kOutputs) qsim::station(0)->write(a, 0x12345678);
    // The dirtying writes above are preparation, so the record is cleared after them and before
    // the call under test.
    qsim::clearCallRecord();
    EXPECT_EQ(setTriggerOutput(2, static_cast<uint32_t>(c.output), static_cast<uint32_t>(c.input)), SUCCESS);
    Writes expected;
    // All eight registers are expected in kOutputs order, each with the source's value or
    // 0xFFFFFFFF. The vectors are compared whole, so an extra, absent or reordered write fails the
    // test.
    for (int i = 0; i < 8; ++i) expected.emplace_back(kOutputs[i], i == c.outputIndex ? c.value : 0xFFFFFFFFu);
    EXPECT_EQ(routingWrites(0), expected);
    uint32_t out = 0, in = 0;
    EXPECT_EQ(getTriggerOutput(2, &out, &in), SUCCESS);
    EXPECT_EQ(static_cast<int32_t>(out), c.output);
    EXPECT_EQ(static_cast<int32_t>(in), c.input);
  }
}

// The accepted pair 4 and 2 is set first, so that a refused call which changed the record would
// show up in the final read.
TEST_F(Triggers, RefusedOutputCombinationsWriteNothingAndKeepTheRecord) {
  ASSERT_EQ(setTriggerOutput(2, 4, 2), SUCCESS);
  qsim::clearCallRecord();
  dbg_setlevel(1);
  // The capture covers only the first refusal, whose two message lines are checked in full; the
  // later refusals are checked by status.
  testing::internal::CaptureStderr();
  EXPECT_EQ(setTriggerOutput(2, 3, 3), WRONG_TRIGGERLINE);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(qptest::hasLibraryLine(out, "setTriggerOutput")) << out;
  EXPECT_NE(out.find(":setTriggerOutput(): input and output trigger lines should not match.\r\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find(":setTriggerOutput(): return [WRONG_TRIGGERLINE] (code 38)\r\n"), std::string::npos) << out;
  EXPECT_EQ(setTriggerOutput(2, 2, 11), WRONG_TRIGGERLINE);
  EXPECT_EQ(setTriggerOutput(2, 2, static_cast<uint32_t>(-2)), WRONG_TRIGGERLINE);
  // This covers all three refusals, since the record was cleared after the accepted call.
  EXPECT_TRUE(qptest::registerWrites(0).empty());
  uint32_t output = 0, input = 0;
  EXPECT_EQ(getTriggerOutput(2, &output, &input), SUCCESS);
  EXPECT_EQ(output, 4u);
  EXPECT_EQ(input, 2u);
  // Line 9 as input and output is allowed: no output gets a source.
  EXPECT_EQ(setTriggerOutput(2, 9, 9), SUCCESS);
  for (uint32_t a : kOutputs) EXPECT_EQ(reg(0, a), 0xFFFFFFFFu) << std::hex << a;
}

TEST_F(Triggers, SlotChecksAndMissingOutputs) {
  uint32_t v = 0;
  EXPECT_EQ(setTriggerInput(10, 0), WRONG_SLOT);
  EXPECT_EQ(setTriggerInput(4, 0), NOT_OPEN);
  EXPECT_EQ(setTriggerOutput(4, 1, 2), NOT_OPEN);
  // Slot 4 is not open and the pointer is null: NOT_OPEN shows that the slot is checked before the
  // pointer. On the open slot 2 the null pointer itself is reported.
  EXPECT_EQ(getTriggerInput(4, nullptr), NOT_OPEN);
  EXPECT_EQ(getTriggerInput(2, nullptr), PARAMETER_INVALID);
  EXPECT_EQ(getTriggerOutput(2, &v, nullptr), PARAMETER_INVALID);
  EXPECT_EQ(getTriggerBinding(2, 1, nullptr), PARAMETER_INVALID);
  EXPECT_EQ(getTriggerBinding(11, 1, &v), WRONG_SLOT);
  EXPECT_EQ(setTriggerEdge(4, 1), NOT_OPEN);
  EXPECT_EQ(setTriggerBinding(4, 1, 1), NOT_OPEN);
  EXPECT_EQ(setSWTrigger(4), NOT_OPEN);
  EXPECT_EQ(dbg_setQBSCSWTrigger(10), WRONG_SLOT);
  EXPECT_TRUE(qptest::registerWrites(0).empty());
}

TEST_F(Triggers, EdgeBitOnlyWhileLineOneAndLineNineAreApart) {
  // Bits 0 and 3 are set beforehand as bystanders: 0x9 with the edge bit becomes 0xD, and must
  // fall back to 0x9 when the edge goes.
  qsim::station(0)->write(kStreamControl, 0x9);
  EXPECT_EQ(setTriggerEdge(2, 1), SUCCESS);
  EXPECT_EQ(reg(0, kStreamControl), 0xDu) << "bit 2 set, the others kept";

  // Line 9 drives line 1's output: bridged, the edge bit goes.
  EXPECT_EQ(setTriggerOutput(2, 1, 9), SUCCESS);
  EXPECT_EQ(reg(0, kStreamControl), 0x9u);
  EXPECT_TRUE(qp::openSlot(2)->flags & qp::kFlagBridged);
  // The request succeeds and is remembered although the register stays unchanged; the next step
  // depends on that memory.
  EXPECT_EQ(setTriggerEdge(2, 1), SUCCESS);
  EXPECT_EQ(reg(0, kStreamControl), 0x9u) << "asked for, but bridged";

  // Apart again: the edge asked for returns at the bridge check.
  EXPECT_EQ(setTriggerOutput(2, 0, 0), SUCCESS);
  EXPECT_EQ(reg(0, kStreamControl), 0xDu);

  // Line 1 drives line 9 (slot 2 master, sync source line 1): bridged too.
  ASSERT_EQ(setParameter(QP_PARAM_SYNCMASTER, 2), SUCCESS);
  ASSERT_EQ(setParameter(QP_PARAM_SYNCSOURCE, 1), SUCCESS);
  EXPECT_EQ(reg(0, kSharedSync), 0xFFFFFBFFu);
  EXPECT_EQ(reg(0, kStreamControl), 0x9u);

  // The request is withdrawn while the slot is still bridged, so that ending the bridge with
  // source 10 has no edge to restore.
  EXPECT_EQ(setTriggerEdge(2, 0), SUCCESS);
  ASSERT_EQ(setParameter(QP_PARAM_SYNCSOURCE, 10), SUCCESS);
  EXPECT_FALSE(qp::openSlot(2)->flags & qp::kFlagBridged);
  EXPECT_EQ(reg(0, kStreamControl), 0x9u) << "not asked for";
}

// The edge bit is changed by reading the register and writing it back. Without a good read the
// other bits are unknown, so nothing may be written.
TEST_F(Triggers, EdgeUpdateWithAFailedReadWritesNothing) {
  qsim::failAddress(kStreamControl, -9, qsim::Access::Read, 0);
  EXPECT_EQ(setTriggerEdge(2, 1), PCIE_IO_ERROR);
  EXPECT_EQ(qptest::lastError(), "slot(2) R [80000100h]-> FPGAManager Error Code -9");
  EXPECT_TRUE(qptest::registerWrites(0).empty());
  // A bridge check whose routing cannot be read assumes a bridge.
  qsim::clearFaults();
  qsim::failAddress(kLine1Output, -9, qsim::Access::Read, 0);
  EXPECT_EQ(setTriggerOutput(2, 0, 0), SUCCESS);
  EXPECT_TRUE(qp::openSlot(2)->flags & qp::kFlagBridged);
  EXPECT_EQ(reg(0, kStreamControl) & 0x4u, 0u);
}

TEST_F(Triggers, BindingWritesAndReadsRawMasks) {
  // Destination bits above 10 are ignored; no bridge check runs.
  EXPECT_EQ(setTriggerBinding(2, (1u << 0) | (1u << 10) | (1u << 11) | (1u << 31), 0x1005), SUCCESS);
  // Source mask 0x1005 is written inverted as 0xFFFFEFFA. Destination bit 0 is register 0x80000140
  // and bit 10 is 0x80000168.
  EXPECT_EQ(routingWrites(0), (Writes{{0x80000140, 0xFFFFEFFA}, {0x80000168, 0xFFFFEFFA}}));
  EXPECT_EQ(qptest::registerWrites(0).size(), 2u);
  uint32_t sources = 0xDEAD;
  // Destination 8 is the input register 0x80000160, which still holds 0xFFFFF7FF from opening:
  // inverted, that adds 0x800 to destination 0's 0x1005.
  EXPECT_EQ(getTriggerBinding(2, (1u << 0) | (1u << 8), &sources), SUCCESS);
  EXPECT_EQ(sources, 0x1805u) << "destination 0 or-ed with the software trigger of destination 8";
  EXPECT_EQ(getTriggerBinding(2, 0, &sources), SUCCESS);
  EXPECT_EQ(sources, 0u);
  // Only the 13 source bits count.
  qsim::station(0)->write(0x80000144, 0x0000F000);
  EXPECT_EQ(getTriggerBinding(2, 1u << 1, &sources), SUCCESS);
  // 0x0000F000 inverted is 0xFFFF0FFF; keeping bits 0 to 12 leaves 0x0FFF, as bit 12 was set in
  // the register.
  EXPECT_EQ(sources, 0x0FFFu);
  // A failed write is the answer and the other destinations are still
  // written; a failed read contributes nothing.
  qsim::failAddress(0x80000140, -4, qsim::Access::Both, 0);
  EXPECT_EQ(setTriggerBinding(2, (1u << 0) | (1u << 10), 0), PCIE_IO_ERROR);
  // This register held 0xFFFFEFFA before, so the new value proves that the write after the failed
  // one was made.
  EXPECT_EQ(reg(0, 0x80000168), 0xFFFFFFFFu);
  EXPECT_EQ(getTriggerBinding(2, (1u << 0) | (1u << 8), &sources), SUCCESS);
  EXPECT_EQ(sources, 0x0800u);
}

TEST_F(Triggers, SoftwareTriggersWriteTheCommandRegisters) {
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(setSWTrigger(2), SUCCESS);
  EXPECT_EQ(dbg_setQBSCSWTrigger(2), SUCCESS);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(":setSWTrigger(): SW Trigger slot(2)\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(":dbg_setQBSCSWTrigger(): QBSC SW Trigger slot(2)\r\n"), std::string::npos) << out;
  // One register per command, in call order: the second trigger goes to a different address range
  // and writes 2, not 1.
  EXPECT_EQ(qptest::registerWrites(0), (Writes{{0x80000200, 1}, {0x40000104, 2}}));
}

// ---- sync ---------------------------------------------------------------------

TEST_F(Triggers, SyncPeriodKeepsHalfThePeriodAndReachesEveryOpenSlot) {
  // The half is the period divided by two, held between 1 and 65535: 11 gives 5, -8 gives 1 and
  // 200000 gives 65535. A write is expected only when the half differs from the previous case, so
  // the order of the cases matters.
  struct Case {
    int32_t ms;
    uint32_t half;
    bool written;
  };
  const Case cases[] = {{1, 1, false}, {3, 1, false},         {10, 5, true},          {11, 5, false},
                        {-8, 1, true}, {200000, 65535, true}, {0x1FFFF, 65535, false}};
  dbg_setlevel(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    qsim::clearCallRecord();
    testing::internal::CaptureStderr();
    EXPECT_EQ(qp::sync_setPeriod_ms(c.ms), SUCCESS);
    const std::string out = testing::internal::GetCapturedStderr();
    uint32_t period = 0;
    EXPECT_EQ(getParameter(QP_PARAM_SYNCPERIOD_MS, &period), SUCCESS);
    // The period read back is twice the stored half, not the number asked for: 1 reads as 2 and 11
    // as 10.
    EXPECT_EQ(period, 2 * c.half);
    const Writes expected = c.written ? Writes{{kHalfPeriod, c.half}} : Writes{};
    EXPECT_EQ(qptest::registerWrites(0), expected);
    EXPECT_EQ(qptest::registerWrites(1), expected);
    // The message carries the requested number even where the half was limited, for example
    // 200000ms, and is printed only when something was written.
    EXPECT_EQ(out.find("sync period changed to " + std::to_string(c.ms) + "ms\r\n") != std::string::npos, c.written)
        << out;
  }
}

TEST_F(Triggers, SyncMasterDrivesLineNineAndMovesWithTheParameter) {
  ASSERT_EQ(setParameter(QP_PARAM_SYNCMASTER, 2), SUCCESS);
  EXPECT_EQ(reg(0, kSharedSync), 0xFFFFEFFFu) << "local sync generator on the master";
  EXPECT_EQ(reg(1, kSharedSync), 0xFFFFFFFFu);
  // Only the slot number in the low bits of 0x103 counts, so slot 3 becomes master. The former
  // master must let go of the shared line, hence 0xFFFFFFFF on device 0.
  ASSERT_EQ(setParameter(QP_PARAM_SYNCMASTER, 0x103), SUCCESS);
  EXPECT_EQ(reg(0, kSharedSync), 0xFFFFFFFFu);
  EXPECT_EQ(reg(1, kSharedSync), 0xFFFFEFFFu);
  uint32_t master = 0;
  EXPECT_EQ(getParameter(QP_PARAM_SYNCMASTER, &master), SUCCESS);
  EXPECT_EQ(master, 3u);

  qsim::clearCallRecord();
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(setParameter(QP_PARAM_SYNCMASTER, 3), SUCCESS);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(qptest::hasLibraryLine(out, "sync_setMaster")) << out;
  EXPECT_NE(out.find(":sync_setMaster(): sync_setMaster slot(3)\r\n"), std::string::npos) << out;
  EXPECT_EQ(qsim::callRecord().size(), 0u) << "same master: nothing scanned or written";
}

TEST_F(Triggers, SyncSourceNineIsRefusedOtherLinesReachTheMaster) {
  ASSERT_EQ(setParameter(QP_PARAM_SYNCMASTER, 2), SUCCESS);
  qsim::clearCallRecord();
  EXPECT_EQ(setParameter(QP_PARAM_SYNCSOURCE, 9), PARAMETER_INVALID);
  EXPECT_TRUE(qptest::registerWrites(0).empty());
  uint32_t line = 0;
  EXPECT_EQ(getParameter(QP_PARAM_SYNCSOURCE, &line), SUCCESS);
  EXPECT_EQ(line, 10u);

  EXPECT_EQ(setParameter(QP_PARAM_SYNCSOURCE, 2), SUCCESS);
  EXPECT_EQ(reg(0, kSharedSync), 0xFFFFFFFEu);
  EXPECT_EQ(setParameter(QP_PARAM_SYNCSOURCE, static_cast<uint32_t>(-1)), SUCCESS);
  EXPECT_EQ(reg(0, kSharedSync), 0xFFFFFFFFu);
  // An invalid line is kept and refused each time it would be used.
  EXPECT_EQ(setParameter(QP_PARAM_SYNCSOURCE, 11), WRONG_TRIGGERLINE);
  EXPECT_EQ(getParameter(QP_PARAM_SYNCSOURCE, &line), SUCCESS);
  EXPECT_EQ(line, 11u);
  EXPECT_EQ(qp::sync_configuresharedsync(2), WRONG_TRIGGERLINE);
  EXPECT_EQ(qp::sync_configuresharedsync(4), SUCCESS) << "no record: nothing to do";
  EXPECT_EQ(qp::sync_configuresharedsync(200), SUCCESS);
}

// Without the fixture: the sync settings before any scan or open.
TEST(Sync, SettingsBeforeTheScanTouchNoSlot) {
  // The record is cleared once and checked after the two configure calls: without a slot record
  // they succeed and make no call to the device.
  qsim::clearCallRecord();
  EXPECT_EQ(qp::sync_configuresharedsync(2), SUCCESS);
  EXPECT_EQ(qp::sync_configureslot(2), SUCCESS);
  EXPECT_TRUE(qsim::callRecord().empty());
  EXPECT_EQ(setParameter(QP_PARAM_SYNCMASTER, 5), SUCCESS);  // scans, writes nothing
  for (int d : {0, 1}) EXPECT_TRUE(qptest::registerWrites(d).empty());
}

TEST(Sync, ConfigureSlotWritesThePeriodThenTheSharedSync) {
  dbg_preventQBSCnormalboot(1);
  // The period is set before the slot opens, and the write expected later is half of it: 20 ms
  // gives 10.
  ASSERT_EQ(setParameter(QP_PARAM_SYNCPERIOD_MS, 20), SUCCESS);
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  ASSERT_EQ(setParameter(QP_PARAM_SYNCMASTER, 2), SUCCESS);
  qsim::clearCallRecord();
  EXPECT_EQ(qp::sync_configureslot(2), SUCCESS);
  // The order is fixed: period, shared sync, then stream control, where the edge bit stays off
  // because no edge was asked for.
  EXPECT_EQ(qptest::registerWrites(0), (Writes{{kHalfPeriod, 10}, {kSharedSync, 0xFFFFEFFF}, {kStreamControl, 0}}));

  // Failing the first write of the sequence shows that the function stops there and returns the
  // error, with no later register written.
  qsim::failAddress(kHalfPeriod, -5, qsim::Access::Write, 0);
  qsim::clearCallRecord();
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qp::sync_configureslot(2), PCIE_IO_ERROR);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(":sync_configureslot(): return [PCIE_IO_ERROR] (code 30)\r\n"), std::string::npos) << out;
  EXPECT_TRUE(qptest::registerWrites(0).empty()) << "the shared sync is left alone";
}

}  // namespace
