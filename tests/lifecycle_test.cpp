// Opening, connecting, releasing and closing a slot, and the connect board's
// configuration reboot.
#include <chrono>
#include <cstring>
#include <fstream>

#include "bus/pcieslot.h"
#include "connectboard.h"
#include "frame/report.h"
#include "frame/settings.h"
#include "headstage/i2c.h"
#include "stream/proberecord.h"
#include "test_support.h"

namespace {

using qptest::lastError;

// Drives slots of a simulated chassis through the library's open, close, reset, reboot and unload
// paths, then compares what the simulator recorded with fixed expectations. Tests usually follow
// one pattern: set the buffer settings or inject a fault, clear the call record, make one call,
// then check its status, the calls made, the text on stderr and the slot record. In these checks
// slot 2 is simulated device 0 and slot 3 is device 1. The later tests leave the bus and check the
// probe records hung on a slot, then the FIFOs those records own. Settings, debug level, faults
// and last error are shared process state, so the order of the set-up lines matters.
qsim::ConnectBoard& board(int device) { return qsim::station(device)->connectBoard(); }

// Two refusals are kept apart: slot 4 is a valid number with nothing behind it, while 10 and -1
// are refused as numbers.
TEST(SlotOpen, SlotNotFoundGivesNoSlot) {
  EXPECT_EQ(qp::pcie_open(4, qp::reg::flashmap::kNormalImage), NO_SLOT);
  EXPECT_EQ(qp::pcie_open(10, qp::reg::flashmap::kNormalImage), WRONG_SLOT);
  EXPECT_EQ(qp::pcie_open(-1, qp::reg::flashmap::kNormalImage), WRONG_SLOT);
}

// The buffer count is fixed at 2 because it decides the length of both lists: each buffer adds one
// create and callback pair and one receive to the open, and one delete to the release.
TEST(SlotOpen, CallOrderOfOpenAndRelease) {
  qp::settings().bufferCount = 2;
  // Scanning before the record is cleared keeps the scan's own library calls out of the list
  // compared below.
  scanPXI(nullptr);
  qsim::clearCallRecord();
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  std::vector<std::string> called;
  // Register writes are dropped from the list, since the first open also sends the connect board's
  // reboot sequence. Any other call, a register read included, would still show up and fail the
  // comparison.
  for (const auto& c : qsim::callRecord())
    if (c.function.rfind("MmAccessApi_Write", 0) != 0) called.push_back(c.function);
  // Both transfers exist and have their callbacks before the stream opens, and the receives come
  // last, once there is an open stream to queue them on.
  const std::vector<std::string> expected = {
      "DeviceApi_CreateObj",     "MmAccessApi_Create",    "DeviceApi_CreateMmAccess", "StreamApi_Create",
      "DeviceApi_CreateStream",  "DeviceApi_Open",        "MmAccessApi_Open",         "TransferApi_CreateObj",
      "TransferApi_SetCallback", "TransferApi_CreateObj", "TransferApi_SetCallback",  "StreamApi_Open",
      "StreamApi_Receive",       "StreamApi_Receive"};
  EXPECT_EQ(called, expected);

  qsim::clearCallRecord();
  EXPECT_EQ(qp::pcie_close(2), SUCCESS);
  // The release takes the access object first, then the stream, then the transfers, and the device
  // they all hang on last. With two buffers that makes eight calls, the number other tests here
  // count on.
  const std::vector<std::string> released = {"MmAccessApi_Close", "MmAccessApi_Delete", "StreamApi_Close",
                                             "StreamApi_Delete",  "TransferApi_Delete", "TransferApi_Delete",
                                             "DeviceApi_Close",   "DeviceApi_Delete"};
  EXPECT_EQ(qptest::calledFunctions(), released);
  EXPECT_EQ(qp::openSlot(2), nullptr);
}

// A slot takes its buffer size when it opens. Slot 2 keeps 0x8000 after the setting changes to
// 0x10000, and slot 3, opened afterwards, gets the new size.
TEST(SlotOpen, BufferParametersApplyAtOpen) {
  qp::settings().bufferSize = 0x8000;
  qp::settings().bufferCount = 2;
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  qp::settings().bufferSize = 0x10000;  // affects only slots opened later
  const qp::SlotRecord* record = qp::openSlot(2);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->transfers.size(), 2u);
  for (const auto& t : record->transfers) {
    EXPECT_EQ(t.capacity, 0x8000u);
    EXPECT_EQ(t.requested, 0x8000u);
  }
  EXPECT_TRUE(record->flags & qp::kFlagReceiving);
  ASSERT_EQ(qp::pcie_open(3, qp::reg::flashmap::kNormalImage), SUCCESS);
  EXPECT_EQ(qp::openSlot(3)->transfers[0].capacity, 0x10000u);
}

// The reboot belongs to the first open only: closing the slot and opening it again leaves the
// count at 1.
TEST(SlotOpen, FirstOpenRebootsTheConnectBoardOnce) {
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  EXPECT_EQ(board(0).reboots(), 1u);
  EXPECT_EQ(board(0).lastBootImage(), 0x400000u);
  const std::vector<uint32_t> words(board(0).configWords().begin(), board(0).configWords().end());
  // The fifth word is the boot address with its bytes reversed: 0x00400000 becomes 0x00004000. The
  // other seven words do not depend on the image.
  const std::vector<uint32_t> expected = {0xFFFFFFFF, 0xAA995566, 0x20000000, 0x30020001,
                                          0x00004000, 0x30008001, 0x0000000F, 0x20000000};
  EXPECT_EQ(words, expected);
  EXPECT_EQ(qp::pcie_close(2), SUCCESS);
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  EXPECT_EQ(board(0).reboots(), 1u);
  EXPECT_EQ(dbg_openclose(2), ALREADY_OPEN);
}

// An open made while prevention is on uses up the one chance to reboot. Turning prevention off
// afterwards does not bring it back, so the second open and close of slot 3 still leaves the count
// at 0.
TEST(SlotOpen, BootPreventionSuppressesTheRebootForGood) {
  // Result lines are printed only below level 2, so the level drops to 1 for the capture and goes
  // back up afterwards.
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(dbg_preventQBSCnormalboot(1), SUCCESS);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(qptest::afterSourcePosition(out).rfind("dbg_preventQBSCnormalboot(): ", 0), 0u) << out;
  EXPECT_NE(out.find(":dbg_preventQBSCnormalboot(): return [SUCCESS] (code 0)\r\n"), std::string::npos) << out;
  dbg_setlevel(2);
  EXPECT_EQ(dbg_openclose(3), SUCCESS);
  EXPECT_EQ(dbg_preventQBSCnormalboot(0), SUCCESS);
  EXPECT_EQ(dbg_openclose(3), SUCCESS);
  EXPECT_EQ(board(1).reboots(), 0u);
}

// The image address decides what a second open means. The same image answers ALREADY_OPEN and
// leaves the record alone; a different one closes the slot and opens it anew, without a second
// reboot of the board.
TEST(SlotOpen, SameImageIsAlreadyOpenOtherImageReopensWithoutReboot) {
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  const qp::SlotRecord* first = qp::openSlot(2);
  EXPECT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), ALREADY_OPEN);
  EXPECT_EQ(qp::openSlot(2), first);
  ASSERT_EQ(qp::pcie_open(2, 0), SUCCESS);
  ASSERT_NE(qp::openSlot(2), nullptr);
  EXPECT_EQ(qp::openSlot(2)->imageAddress, 0u);
  EXPECT_EQ(board(0).reboots(), 1u);
}

// Changing the image needs a close first, and a close that fails must stop the change before
// anything is released. The old record then stays in place with its old image, so pointers to it
// remain valid.
TEST(SlotOpen, OtherImageOnASlotThatCannotBeClosedKeepsTheOpenSlot) {
  dbg_preventQBSCnormalboot(1);
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  const qp::SlotRecord* first = qp::openSlot(2);
  qsim::failAddress(0x40000100, -5, qsim::Access::Write, 0);  // closeBS cannot switch the supply off
  EXPECT_EQ(qp::pcie_open(2, 0), PCIE_IO_ERROR);
  EXPECT_EQ(qp::openSlot(2), first);
  EXPECT_EQ(first->imageAddress, qp::reg::flashmap::kNormalImage);
  // With the fault gone the same request succeeds, which shows that the failed attempt left the
  // slot in a state that can still be closed.
  qsim::clearFaults();
  EXPECT_EQ(qp::pcie_open(2, 0), SUCCESS);
  EXPECT_EQ(qp::openSlot(2)->imageAddress, 0u);
}

TEST(SlotClose, ClosingASlotThatIsNotOpenSucceedsSilently) {
  // Level 0 lets the most through, so an empty capture means the close had nothing to say, not
  // that the level hid it.
  dbg_setlevel(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qp::pcie_close(2), SUCCESS);  // before any scan
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The scan runs between the two captures, so whatever it prints at level 0 is not counted
  // against the closes.
  scanPXI(nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qp::pcie_close(2), SUCCESS);
  // Closing slot 11 succeeds as well, although pcie_open refuses slot 10 with WRONG_SLOT.
  EXPECT_EQ(qp::pcie_close(11), SUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The output is checked from both ends: the exact release steps at the start, the result line at
// the end. Only the source position between them is left open, as it moves whenever the library's
// code is edited.
TEST(SlotClose, ClosingPrintsTheReleaseStepsAndReportsSuccess) {
  qp::settings().bufferCount = 2;
  dbg_preventQBSCnormalboot(1);
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qp::pcie_close(2), SUCCESS);
  const std::string out = testing::internal::GetCapturedStderr();
  const std::string steps =
      "closing PCIE slot 2\r\n"
      "FPGAManager MmAccessApi_Close(hmmaccess)\r\n"
      "FPGAManager MmAccessApi_Delete(hmmaccess)\r\n"
      "FPGAManager StreamApi_Close(streamhandle)\r\n"
      "FPGAManager StreamApi_Delete(streamhandle)\r\n"
      "FPGAManager TransferApi_Delete(thandle)\r\n"
      "FPGAManager TransferApi_Delete(thandle)\r\n"
      "DeviceApi_Close()\r\n"
      "DeviceApi_Delete()\r\n";
  EXPECT_EQ(out.rfind(steps, 0), 0u) << out;
  EXPECT_NE(qptest::afterSourcePosition(out.substr(steps.size())), "<no source position>") << out;
  const std::string tail = ":pcie_close(): return [SUCCESS] (code 0)\r\n";
  // Without this stop, output shorter than the tail would make the unsigned subtraction below
  // wrap, and substr would throw instead of reporting a mismatch.
  ASSERT_GT(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

// One row for each distinct function of the release; the test makes its first call answer -21.
struct ReleaseFailure {
  const char* function;
  const char* message;  // detail message; empty: a line below debug level 2 instead
};

// Every step of the release runs whatever the earlier ones answered. The
// access object's close prints a line of the result-and-progress class; the
// other failures leave detail messages.
TEST(SlotClose, EachReleaseFailureIsToldAndTheReleaseGoesOn) {
  const ReleaseFailure cases[] = {
      {"MmAccessApi_Close", ""},
      {"MmAccessApi_Delete", "FPGAManager MmAccessApi_Delete(hmmaccess) failed with Error Code -21"},
      {"StreamApi_Close", "FPGAManager StreamApi_Close(streamhandle) failed with Error Code -21"},
      {"StreamApi_Delete", "FPGAManager StreamApi_Delete(streamhandle) failed with Error Code -21"},
      {"TransferApi_Delete", "FPGAManager TransferApi_Delete(thandle) failed with Error Code -21"},
      {"DeviceApi_Close", "FPGAManager DeviceApi_Close() failed with Error Code -21"},
      {"DeviceApi_Delete", "FPGAManager DeviceApi_Delete() failed with Error Code -21"},
  };
  qp::settings().bufferCount = 2;
  dbg_preventQBSCnormalboot(1);
  // Each round opens the slot afresh, so a step that left something behind after a failure would
  // also upset the rounds after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
    // The marker text shows whether the close touched the last error at all: it must survive the
    // access object's failed close and be replaced by every other failure.
    qp::setLastErrorMessage("%s", "before");
    // Only the first call fails. For TransferApi_Delete, which runs once per buffer, the second
    // call succeeds, so exactly one message line is expected.
    qsim::failCall(c.function, 1, -21);
    qsim::clearCallRecord();
    dbg_setlevel(2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qp::pcie_close(2), SUCCESS);
    const std::string atTwo = testing::internal::GetCapturedStderr();
    // Eight is two calls each for the access object, the stream and the device, plus one delete
    // for each of the two transfers.
    EXPECT_EQ(qptest::calledFunctions().size(), 8u) << "every release call was made";
    EXPECT_EQ(qp::openSlot(2), nullptr);
    if (*c.message == '\0') {
      EXPECT_EQ(atTwo, "");
      EXPECT_EQ(qptest::lastError(), "before");
    } else {
      EXPECT_EQ(atTwo, std::string(c.message) + "\r\n");
      EXPECT_EQ(qptest::lastError(), c.message);
    }
    qsim::clearFaults();
  }
  // The line of the failing access-object close, below level 2.
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  qsim::failCall("MmAccessApi_Close", 1, -21);
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qp::pcie_close(2), SUCCESS);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("FPGAManager MmAccessApi_Close(hmmaccess)\r\n"
                     "FPGAManager MmAccessApi_Close(hmmaccess) failed with Error Code -21\r\n"
                     "FPGAManager MmAccessApi_Delete(hmmaccess)\r\n"),
            std::string::npos)
      << out;
}

// Library unload: every open slot is freed with its probes and their log
// files, and nothing is written to the hardware.
TEST(Unload, FreesEverySlotWithoutTouchingRegisters) {
  // The log file goes to the working directory under a name made of slot and port, so the test
  // moves to a directory of its own before switching the log on.
  qptest::enterTempDir("lifecycle_test");
  qp::settings().bufferCount = 2;
  dbg_preventQBSCnormalboot(1);
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  ASSERT_EQ(qp::pcie_open(3, qp::reg::flashmap::kNormalImage), SUCCESS);
  qp::ProbeRecord* probe = nullptr;
  // The probe record is made directly, without opening a probe, so slot 3 has something to free
  // beyond its bus objects.
  ASSERT_EQ(qp::pcie_createprobe(*qp::openSlot(3), 4, probe), SUCCESS);
  ASSERT_EQ(setLog(3, 4, true), SUCCESS);
  // This call runs with the log already on, so its result line has a file to go to and can be
  // looked for after the unload.
  ASSERT_EQ(setLog(3, 4, true), SUCCESS);
  // From here on the record holds only what the unload does, which is what allows the check that
  // no register was read or written.
  qsim::clearCallRecord();
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  qp::libraryUnload();
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.rfind("quilmar API DLL_PROCESS_DETACH\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("closing PCIE slot 2\r\n"), std::string::npos);
  EXPECT_NE(out.find("closing PCIE slot 3\r\n"), std::string::npos);
  EXPECT_EQ(qp::openSlot(2), nullptr);
  EXPECT_EQ(qp::openSlot(3), nullptr);
  std::vector<std::string> released;
  for (const auto& c : qsim::callRecord()) {
    EXPECT_NE(c.function, "MmAccessApi_Write");
    EXPECT_NE(c.function, "MmAccessApi_Read");
    if (c.function == "DeviceApi_Delete") released.push_back(std::to_string(c.device));
  }
  // Slots are freed in rising order: device 0 is slot 2 and device 1 is slot 3.
  EXPECT_EQ(released, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(qptest::calledFunctions().size(), 2u * 8u);
  std::ifstream log("api_log.3.4.txt");
  std::string line;
  // The library ends its lines with a carriage return and a newline. getline removes only the
  // newline, hence the carriage return in the expected text.
  std::getline(log, line);
  EXPECT_EQ(line, "setLog: [SUCCESS] (code 0)\r") << "the log was closed, so its line reached the file";

  // A second unload finds no slots and must be harmless.
  dbg_setlevel(2);
  testing::internal::CaptureStderr();
  qp::libraryUnload();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing left to free, nothing printed at level 2";
}

// One row for each library function the open calls, with the status and the last error expected
// when its first call fails.
struct ConnectFailure {
  const char* function;
  QPStatus status;
  const char* message;  // empty: no detail message
};

TEST(SlotOpen, EachConnectFailureLeavesNothingOpen) {
  // The rows follow the order of the calls in a successful open, so each row leaves more objects
  // to undo than the early ones. Up to the stream's open the slot counts as absent; once it is
  // open, a failed receive is an I/O error instead.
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
  // With the scan already done, the first call of each function falls inside the open and not
  // inside the scan.
  scanPXI(nullptr);
  dbg_setlevel(5);
  for (const auto& c : cases) {
    // Clearing the last error keeps the message of the row before from being taken for this row's
    // answer, above all for StreamApi_Open, which leaves none.
    qp::setLastErrorMessage("%s", "");
    qsim::failCall(c.function, 1, -42);
    EXPECT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), c.status) << c.function;
    EXPECT_EQ(lastError(), c.message) << c.function;
    EXPECT_EQ(qp::openSlot(2), nullptr) << c.function;
    qsim::clearFaults();
  }
  // Every object made before a failure was released again: the slot opens.
  EXPECT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
}

// A reset renews the bus connection inside the existing record, so pointers to the record stay
// good while its handles may change. The sequence check goes back to -1 and receiving is on again.
TEST(SlotReset, ReconnectsAndRestartsTheSequenceCheck) {
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  qp::SlotRecord* record = qp::openSlot(2);
  FpgaHandle oldStream = record->stream;
  EXPECT_EQ(qp::pcie_reset(2), SUCCESS);
  EXPECT_EQ(qp::openSlot(2), record);
  EXPECT_EQ(record->lastSequence, -1);
  EXPECT_TRUE(record->flags & qp::kFlagReceiving);
  EXPECT_NE(record->stream, nullptr);
  (void)oldStream;
  // For an empty slot a reset answers NOT_OPEN, where pcie_open answers NO_SLOT.
  EXPECT_EQ(qp::pcie_reset(4), NOT_OPEN);
  EXPECT_EQ(qp::pcie_reset(10), WRONG_SLOT);
}

TEST(IcapBoot, WritesTheWarmBootWordsAndWaits) {
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  // The open has already rebooted the board once, so both records are cleared to leave only the
  // writes of dbg_ICAPBoot.
  board(0).clearConfigRecord();
  qsim::clearCallRecord();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dbg_ICAPBoot(2, 0x123456), SUCCESS);
  // The call itself blocks for at least 200 ms, so a caller need not add this wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  const auto writes = qptest::registerWrites(0);
  // Ten writes are one control write of 0x1C, the eight configuration words and the closing
  // control write of 0x01. Index 5 is therefore the fifth word, the image address with its bytes
  // reversed: 0x00123456 becomes 0x56341200.
  ASSERT_EQ(writes.size(), 10u);
  EXPECT_EQ(writes.front(), std::make_pair(0x4000310Cu, 0x1Cu));
  EXPECT_EQ(writes[5], std::make_pair(0x40003100u, 0x56341200u));
  EXPECT_EQ(writes.back(), std::make_pair(0x4000310Cu, 0x01u));
  EXPECT_EQ(board(0).lastBootImage(), 0x123456u);
}

// The slot number is checked before the open state. After that the first data word that fails ends
// the sequence, so the closing 0x01 control write is not sent either.
TEST(IcapBoot, SlotChecksAndFirstFailingWordEndsIt) {
  EXPECT_EQ(dbg_ICAPBoot(10, 0x400000), WRONG_SLOT);
  EXPECT_EQ(dbg_ICAPBoot(2, 0x400000), NOT_OPEN);
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  qsim::failAddress(0x40003100, -3, qsim::Access::Write, 0);
  qsim::clearCallRecord();
  EXPECT_EQ(dbg_ICAPBoot(2, 0x400000), PCIE_IO_ERROR);
  EXPECT_EQ(qptest::registerWrites(0).size(), 1u) << "only the 0x1C control write succeeded";
}

// ---- Probe records ---------------------------------------------------------------

class SlotWithoutProbes : public testing::Test {
 protected:
  // Preventing the reboot keeps the set-up to the bus connection. A failed assertion here makes
  // the framework skip the test body, so the tests may use the record without checking it.
  void SetUp() override {
    dbg_preventQBSCnormalboot(1);
    ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
    record = qp::openSlot(2);
  }
  // Borrowed from the library, which owns the slot; it is good only while slot 2 stays open.
  qp::SlotRecord* record = nullptr;
};

TEST_F(SlotWithoutProbes, ProbeAllocForPortTwoFillsItsEntryWithEmptyFifos) {
  // Entries are indexed from 0 and ports from 1, so port 2 lives in probes[1], while
  // record->probe() takes the port number itself. The reference matters because the record
  // remembers the address of its entry as its home.
  auto& entry = record->probes[1];
  ASSERT_EQ(qp::probe_alloc(2, 2, entry), SUCCESS);
  ASSERT_NE(entry, nullptr);
  const qp::ProbeRecord& probe = *entry;
  EXPECT_EQ(probe.home, &entry);
  EXPECT_EQ(probe.slot, 2);
  EXPECT_EQ(probe.port, 2);
  EXPECT_EQ(probe.flags.load(), 0u);
  EXPECT_EQ(probe.log, nullptr);
  EXPECT_EQ(record->probe(2), entry.get());
  const struct {
    qp::Fifo* fifo;
    uint64_t capacity;
  } fifos[] = {{probe.electrodeFifo.get(), 4096},
               {probe.ap.fifo.get(), 1024},
               {probe.lfp.fifo.get(), 1024},
               {probe.adc.fifo.get(), 1024}};
  for (const auto& f : fifos) {
    ASSERT_NE(f.fifo, nullptr);
    // Both start with values that would fail the checks, so outputs left unwritten cannot pass as
    // an empty FIFO.
    uint64_t fill = 99, room = 0;
    qp::fifo_state(f.fifo, &fill, &room);
    EXPECT_EQ(fill, 0u);
    EXPECT_EQ(room, f.capacity);
  }
  EXPECT_EQ(probe.electrodeFifo->elementSize, sizeof(ElectrodeDataBlock));
  EXPECT_EQ(probe.ap.fifo->elementSize, sizeof(qp::ApRowRef));
  // LFP and ADC elements have the same size although the ADC band has 32 channels and the LFP band
  // 384.
  EXPECT_EQ(probe.lfp.fifo->elementSize, 1040u);
  EXPECT_EQ(probe.adc.fifo->elementSize, 1040u);
  EXPECT_EQ(probe.ap.channelCount, 384);
  EXPECT_EQ(probe.lfp.channelCount, 384);
  EXPECT_EQ(probe.adc.channelCount, 32);
  for (const qp::BandDescriptor* band : {&probe.ap, &probe.lfp, &probe.adc}) {
    EXPECT_EQ(band->statsEnabled.load(), 0);
    EXPECT_EQ(band->statsTarget, 0);
    EXPECT_EQ(band->statsCount, 0);
    for (int32_t c = 0; c < band->channelCount; ++c) EXPECT_EQ(band->samples[static_cast<size_t>(c)], 0);
  }

  // Freeing goes through the owning entry and empties it, which is why a second call finds nothing
  // to do. The probe reference and the FIFO pointers above dangle from here on.
  EXPECT_EQ(qp::probe_free(entry), SUCCESS);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(record->probe(2), nullptr);
  EXPECT_EQ(qp::probe_free(entry), SUCCESS) << "an emptied reference";
  EXPECT_EQ(entry, nullptr);
}

TEST_F(SlotWithoutProbes, CreateProbeChecksThePortAndHandsOutAnExistingRecord) {
  qp::ProbeRecord* probe = nullptr;
  ASSERT_EQ(qp::pcie_createprobe(*record, 3, probe), SUCCESS);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(record->probes[2].get(), probe);
  EXPECT_EQ(probe->home, &record->probes[2]);
  EXPECT_EQ(probe->port, 3);
  for (int32_t port : {0, 5, -1, 255}) {
    // Starting from a valid pointer shows that a refused port clears the output and does not leave
    // the caller holding an old record.
    qp::ProbeRecord* out = probe;
    EXPECT_EQ(qp::pcie_createprobe(*record, port, out), WRONG_PORT) << port;
    EXPECT_EQ(out, nullptr);
  }
  for (int port : {1, 2, 4}) EXPECT_EQ(record->probe(port), nullptr) << port;
  // This mark would be lost if the second call made a new record or reset the existing one.
  probe->apRows = 7;
  qp::ProbeRecord* again = nullptr;
  ASSERT_EQ(qp::pcie_createprobe(*record, 3, again), SUCCESS);
  EXPECT_EQ(again, probe);
  EXPECT_EQ(again->apRows, 7) << "handed out unchanged";
}

// ---- FIFOs -----------------------------------------------------------------------

// Elements are 32-bit numbers; the default copy-out's cursor is the address
// of the reader's byte pointer.
std::vector<uint32_t> readAll(qp::Fifo& fifo, uint64_t n) {
  std::vector<uint32_t> out(n);
  auto* at = reinterpret_cast<uint8_t*>(out.data());
  // The buffer has its full n elements before the read, and is then cut to the number delivered,
  // so a short read shows as a shorter vector and not as trailing zeros.
  out.resize(qp::fifo_read(&fifo, &at, n));
  return out;
}

TEST(Fifo, CapacityAndSize_ZeroOrOverflowingAreRefused) {
  EXPECT_EQ(qp::fifo_create(0, 4), nullptr);
  EXPECT_EQ(qp::fifo_create(4, 0), nullptr);
  // 1024 elements of about 2^55 bytes each come to about 2^65 bytes, more than 64 bits can hold.
  EXPECT_EQ(qp::fifo_create(1024, UINT64_MAX / 512), nullptr) << "size overflows";
  // Four places plus a spare of UINT64_MAX would wrap round to 3, fewer than the capacity asked
  // for.
  EXPECT_EQ(qp::fifo_create(4, 4, nullptr, nullptr, {.spare = UINT64_MAX}), nullptr) << "places overflow";
  EXPECT_EQ(qp::fifo_create(4, UINT64_MAX - 10, nullptr, nullptr, {.lineAligned = 0}), nullptr) << "lines overflow";
  // A capacity need not be a power of two: 3, 1000 and 4097 are accepted as they are.
  for (uint64_t capacity : {1ull, 3ull, 1000ull, 4096ull, 4097ull})
    EXPECT_NE(qp::fifo_create(capacity, 4), nullptr) << capacity;
}

// The counts are 64 bits: past 2^32 and with any capacity an element's place
// follows from its count, the order holds and the oldest are dropped.
TEST(Fifo, CountsPastTwoToTheThirtyTwo_KeepOrderAndDropTheOldest) {
  // Capacities 3 and 5 are the telling ones. If the place is the count modulo the capacity, a
  // count wrapping at 2^32 does no harm for 1, 2 or 8, but with 3 both 0xFFFFFFFF and 0 give place
  // 0 and one element would overwrite its neighbour.
  for (uint64_t capacity : {1ull, 2ull, 3ull, 5ull, 8ull}) {
    SCOPED_TRACE(capacity);
    auto fifo = qp::fifo_create(capacity, sizeof(uint32_t));
    ASSERT_NE(fifo, nullptr);
    // Equal counts mean an empty FIFO, whatever their value. From 0xFFFFFFFD the third push takes
    // the write count to 2^32.
    fifo->writeCount = fifo->readCount = 0xFFFFFFFDu;
    // A push into a full FIFO still answers 1: it makes room by dropping the oldest element and
    // does not refuse the new one.
    for (uint32_t v = 1; v <= 10; ++v) EXPECT_EQ(qp::fifo_push(fifo.get(), &v), 1);
    uint64_t fill = 0, room = 1;
    qp::fifo_state(fifo.get(), &fill, &room);
    EXPECT_EQ(fill, capacity);
    EXPECT_EQ(room, 0u);
    std::vector<uint32_t> expected;
    // Of the values 1 to 10 the last ones remain: capacity 3 leaves 8, 9 and 10, and capacity 8
    // leaves 3 to 10.
    for (uint32_t v = 11 - static_cast<uint32_t>(capacity); v <= 10; ++v) expected.push_back(v);
    EXPECT_EQ(readAll(*fifo, capacity), expected);
  }
}

// Null is accepted throughout: a push stores nothing, a read delivers nothing, and destroying an
// empty owner does nothing. Destroying a real FIFO empties the owner passed in.
TEST(Fifo, AbsentFifoTakesAndGivesNothing) {
  const uint32_t v = 1;
  EXPECT_EQ(qp::fifo_push(nullptr, &v), 0);
  uint8_t* at = nullptr;
  EXPECT_EQ(qp::fifo_read(nullptr, &at, 3), 0u);
  std::unique_ptr<qp::Fifo> none;
  qp::fifo_destroy(none);
  auto fifo = qp::fifo_create(4, 4);
  qp::fifo_destroy(fifo);
  EXPECT_EQ(fifo, nullptr);
}

}  // namespace
