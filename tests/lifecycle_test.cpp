// Opening, connecting, releasing and closing a slot, and the connect board's
// configuration reboot.
#include <chrono>

#include "connectboard.h"
#include "pcieslot.h"
#include "report.h"
#include "settings.h"
#include "test_support.h"

namespace {

using qptest::lastError;

qsim::ConnectBoard& board(int device) { return qsim::station(device)->connectBoard(); }

TEST(SlotOpen, SlotNotFoundGivesNoSlot) {
  EXPECT_EQ(qp::pcie_open(4, qp::kNormalImageAddress), NO_SLOT);
  EXPECT_EQ(qp::pcie_open(10, qp::kNormalImageAddress), WRONG_SLOT);
  EXPECT_EQ(qp::pcie_open(-1, qp::kNormalImageAddress), WRONG_SLOT);
}

TEST(SlotOpen, CallOrderOfOpenAndRelease) {
  qp::settings().bufferCount = 2;
  scanPXI(nullptr);
  qsim::clearCallRecord();
  ASSERT_EQ(qp::pcie_open(2, qp::kNormalImageAddress), SUCCESS);
  std::vector<std::string> called;
  for (const auto& c : qsim::callRecord())
    if (c.function.rfind("MmAccessApi_Write", 0) != 0) called.push_back(c.function);
  const std::vector<std::string> expected = {
      "DeviceApi_CreateObj",   "MmAccessApi_Create",    "DeviceApi_CreateMmAccess", "StreamApi_Create",
      "DeviceApi_CreateStream", "DeviceApi_Open",       "MmAccessApi_Open",         "TransferApi_CreateObj",
      "TransferApi_SetCallback", "TransferApi_CreateObj", "TransferApi_SetCallback", "StreamApi_Open",
      "StreamApi_Receive",     "StreamApi_Receive"};
  EXPECT_EQ(called, expected);

  qsim::clearCallRecord();
  EXPECT_EQ(qp::pcie_close(2), SUCCESS);
  const std::vector<std::string> released = {
      "MmAccessApi_Close", "MmAccessApi_Delete", "StreamApi_Close",  "StreamApi_Delete",
      "TransferApi_Delete", "TransferApi_Delete", "DeviceApi_Close", "DeviceApi_Delete"};
  EXPECT_EQ(qptest::calledFunctions(), released);
  EXPECT_EQ(qp::openSlot(2), nullptr);
}

TEST(SlotOpen, BufferParametersApplyAtOpen) {
  qp::settings().bufferSize = 0x8000;
  qp::settings().bufferCount = 2;
  ASSERT_EQ(qp::pcie_open(2, qp::kNormalImageAddress), SUCCESS);
  qp::settings().bufferSize = 0x10000;  // affects only slots opened later
  const qp::SlotRecord* record = qp::openSlot(2);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->transfers.size(), 2u);
  for (const auto& t : record->transfers) {
    EXPECT_EQ(t.capacity, 0x8000u);
    EXPECT_EQ(t.requested, 0x8000u);
  }
  EXPECT_TRUE(record->flags & qp::kFlagReceiving);
  ASSERT_EQ(qp::pcie_open(3, qp::kNormalImageAddress), SUCCESS);
  EXPECT_EQ(qp::openSlot(3)->transfers[0].capacity, 0x10000u);
}

TEST(SlotOpen, FirstOpenRebootsTheConnectBoardOnce) {
  ASSERT_EQ(qp::pcie_open(2, qp::kNormalImageAddress), SUCCESS);
  EXPECT_EQ(board(0).reboots(), 1u);
  EXPECT_EQ(board(0).lastBootImage(), 0x400000u);
  const std::vector<uint32_t> words(board(0).configWords().begin(), board(0).configWords().end());
  const std::vector<uint32_t> expected = {0xFFFFFFFF, 0xAA995566, 0x20000000, 0x30020001,
                                          0x00004000, 0x30008001, 0x0000000F, 0x20000000};
  EXPECT_EQ(words, expected);
  EXPECT_EQ(qp::pcie_close(2), SUCCESS);
  ASSERT_EQ(qp::pcie_open(2, qp::kNormalImageAddress), SUCCESS);
  EXPECT_EQ(board(0).reboots(), 1u);
  EXPECT_EQ(dbg_openclose(2), ALREADY_OPEN);
}

TEST(SlotOpen, BootPreventionSuppressesTheRebootForGood) {
  EXPECT_EQ(dbg_preventQBSCnormalboot(1), SUCCESS);
  EXPECT_EQ(dbg_openclose(3), SUCCESS);
  EXPECT_EQ(dbg_preventQBSCnormalboot(0), SUCCESS);
  EXPECT_EQ(dbg_openclose(3), SUCCESS);
  EXPECT_EQ(board(1).reboots(), 0u);
}

TEST(SlotOpen, SameImageIsAlreadyOpenOtherImageReopensWithoutReboot) {
  ASSERT_EQ(qp::pcie_open(2, qp::kNormalImageAddress), SUCCESS);
  const qp::SlotRecord* first = qp::openSlot(2);
  EXPECT_EQ(qp::pcie_open(2, qp::kNormalImageAddress), ALREADY_OPEN);
  EXPECT_EQ(qp::openSlot(2), first);
  ASSERT_EQ(qp::pcie_open(2, 0), SUCCESS);
  ASSERT_NE(qp::openSlot(2), nullptr);
  EXPECT_EQ(qp::openSlot(2)->imageAddress, 0u);
  EXPECT_EQ(board(0).reboots(), 1u);
}

TEST(SlotClose, ClosingASlotThatIsNotOpenSucceeds) {
  EXPECT_EQ(qp::pcie_close(2), SUCCESS);  // before any scan
  scanPXI(nullptr);
  EXPECT_EQ(qp::pcie_close(2), SUCCESS);
  EXPECT_EQ(qp::pcie_close(11), SUCCESS);
}

struct ConnectFailure {
  const char* function;
  QPStatus status;
  const char* message;  // empty: no detail message
};

TEST(SlotOpen, EachConnectFailureLeavesNothingOpen) {
  const ConnectFailure cases[] = {
      {"DeviceApi_CreateObj", NO_SLOT, "DeviceApi_CreateObj(pcie://device=0) failed with error code -42"},
      {"MmAccessApi_Create", NO_SLOT, "MmAccessApi_Create on slot 2 failed with error code -42"},
      {"DeviceApi_CreateMmAccess", NO_SLOT, "DeviceApi_CreateMmAccess on slot 2 failed with error code -42"},
      {"StreamApi_Create", NO_SLOT, "StreamApi_Create on slot 2 failed with error code -42"},
      {"DeviceApi_CreateStream", NO_SLOT, "DeviceApi_CreateStream on slot 2 failed with error code -42"},
      {"DeviceApi_Open", NO_SLOT, "DeviceApi_Open on slot 2 failed with error code -42"},
      {"MmAccessApi_Open", NO_SLOT, "MmAccessApi_Open on slot 2 failed with error code -42"},
      {"TransferApi_CreateObj", NO_SLOT, "TransferApi_CreateObj on slot 2 failed with error code -42"},
      {"TransferApi_SetCallback", NO_SLOT, "TransferApi_SetCallback on slot 2 failed with error code -42"},
      {"StreamApi_Open", NO_SLOT, ""},
      {"StreamApi_Receive", PCIE_IO_ERROR, "StreamApi_Receive on slot 2 failed with error code -42"},
  };
  scanPXI(nullptr);
  dbg_setlevel(5);
  for (const auto& c : cases) {
    qp::setLastErrorMessage("%s", "");
    qsim::failCall(c.function, 1, -42);
    EXPECT_EQ(qp::pcie_open(2, qp::kNormalImageAddress), c.status) << c.function;
    EXPECT_EQ(lastError(), c.message) << c.function;
    EXPECT_EQ(qp::openSlot(2), nullptr) << c.function;
    qsim::clearFaults();
  }
  // Every object made before a failure was released again: the slot opens.
  EXPECT_EQ(qp::pcie_open(2, qp::kNormalImageAddress), SUCCESS);
}

TEST(SlotReset, ReconnectsAndRestartsTheSequenceCheck) {
  ASSERT_EQ(qp::pcie_open(2, qp::kNormalImageAddress), SUCCESS);
  qp::SlotRecord* record = qp::openSlot(2);
  FpgaHandle oldStream = record->stream;
  EXPECT_EQ(qp::pcie_reset(2), SUCCESS);
  EXPECT_EQ(qp::openSlot(2), record);
  EXPECT_EQ(record->lastSequence, -1);
  EXPECT_TRUE(record->flags & qp::kFlagReceiving);
  EXPECT_NE(record->stream, nullptr);
  (void)oldStream;
  EXPECT_EQ(qp::pcie_reset(4), NOT_OPEN);
  EXPECT_EQ(qp::pcie_reset(10), WRONG_SLOT);
}

TEST(IcapBoot, WritesTheWarmBootWordsAndWaits) {
  ASSERT_EQ(qp::pcie_open(2, qp::kNormalImageAddress), SUCCESS);
  board(0).clearConfigRecord();
  qsim::clearCallRecord();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dbg_ICAPBoot(2, 0x123456), SUCCESS);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  const auto writes = qptest::registerWrites(0);
  ASSERT_EQ(writes.size(), 10u);
  EXPECT_EQ(writes.front(), std::make_pair(0x4000310Cu, 0x1Cu));
  EXPECT_EQ(writes[5], std::make_pair(0x40003100u, 0x56341200u));
  EXPECT_EQ(writes.back(), std::make_pair(0x4000310Cu, 0x01u));
  EXPECT_EQ(board(0).lastBootImage(), 0x123456u);
}

TEST(IcapBoot, SlotChecksAndFirstFailingWordEndsIt) {
  EXPECT_EQ(dbg_ICAPBoot(10, 0x400000), WRONG_SLOT);
  EXPECT_EQ(dbg_ICAPBoot(2, 0x400000), NOT_OPEN);
  ASSERT_EQ(qp::pcie_open(2, qp::kNormalImageAddress), SUCCESS);
  qsim::failAddress(0x40003100, -3, qsim::Access::Write, 0);
  qsim::clearCallRecord();
  EXPECT_EQ(dbg_ICAPBoot(2, 0x400000), PCIE_IO_ERROR);
  EXPECT_EQ(qptest::registerWrites(0).size(), 1u) << "only the 0x1C control write succeeded";
}

}  // namespace
