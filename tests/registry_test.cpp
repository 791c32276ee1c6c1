// The one-time bus scan, the slot and probe lookups and register access.
#include <unistd.h>

#include "basestation.h"
#include "bus/pcieslot.h"
#include "headstage/i2c.h"
#include "stream/proberecord.h"
#include "test_support.h"

namespace {

using qptest::lastError;

// Takes out the default stations, so a test sees just those it sets afterwards. Call it before the
// first scan, since a later scan keeps the old result.
void emptyChassis() {
  for (int d = 0; d < qsim::kDeviceCount; ++d) qsim::setEmpty(d);
}

// deviceIndex goes from slot to device index, with -1 for a slot where no station answered: device
// 0 reports address 2 and device 1 address 3.
TEST(Scan, DefaultRigFindsSlotsTwoAndThree) {
  uint32_t mask = 0;
  EXPECT_EQ(scanPXI(&mask), SUCCESS);
  EXPECT_EQ(mask, (1u << 2) | (1u << 3));
  EXPECT_EQ(qp::registry().deviceIndex[2], 0);
  EXPECT_EQ(qp::registry().deviceIndex[3], 1);
  EXPECT_EQ(qp::registry().deviceIndex[4], -1);
}

TEST(Scan, NoBaseStationGivesEmptyMaskAndNotOpen) {
  emptyChassis();
  // Starts non-zero, so the 0 expected below proves that the scan wrote the mask.
  uint32_t mask = 0xFFFF;
  EXPECT_EQ(scanPXI(&mask), SUCCESS);
  EXPECT_EQ(mask, 0u);
  uint32_t value = 0;
  // Slots 0 to 9 are in range but not open, while 10 already fails the range check and gets a
  // different status.
  for (uint8_t slot = 0; slot < 10; ++slot) EXPECT_EQ(readBSCMM(slot, 0x800000EC, &value), NOT_OPEN);
  EXPECT_EQ(readBSCMM(10, 0x800000EC, &value), WRONG_SLOT);
  EXPECT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), NO_SLOT);
}

// An address beyond the slot range sets no bit and is not mapped to another slot, hence NO_SLOT
// for 0 to 9 and WRONG_SLOT for 12 itself.
TEST(Scan, AddressTwelveIsIgnored) {
  emptyChassis();
  qsim::StationConfig config;
  config.geographicAddress = 12;
  qsim::setStation(0, config);
  uint32_t mask = 0;
  scanPXI(&mask);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(qp::pcie_open(12, qp::reg::flashmap::kNormalImage), WRONG_SLOT);
  for (int slot = 0; slot < 10; ++slot) EXPECT_EQ(qp::pcie_open(slot, qp::reg::flashmap::kNormalImage), NO_SLOT);
}

// Devices are visited in ascending index, so device 3 overwrites the entry device 0 left for slot
// 5; the mask still has a single bit for both.
TEST(Scan, LaterDeviceWinsASharedAddress) {
  emptyChassis();
  qsim::StationConfig config;
  config.geographicAddress = 5;
  qsim::setStation(0, config);
  qsim::setStation(3, config);
  uint32_t mask = 0;
  scanPXI(&mask);
  EXPECT_EQ(mask, 1u << 5);
  EXPECT_EQ(qp::registry().deviceIndex[5], 3);
}

// Stations sit at addresses 4, 5 and 6. The bind of device 1 fails, so the mask stays 1 << 4 =
// 0x10: address 6 is missing too, although its device is healthy.
TEST(Scan, FailingBindStopsTheScan) {
  emptyChassis();
  for (int d = 0; d < 3; ++d) {
    qsim::StationConfig config;
    config.geographicAddress = static_cast<uint32_t>(d + 4);
    qsim::setStation(d, config);
  }
  qsim::failCall("DeviceApi_CreateMmAccess", 2, -9);  // the second device cannot bind
  uint32_t mask = 0;
  scanPXI(&mask);
  EXPECT_EQ(mask, 1u << 4);
}

// Unlike a failed bind, a failed read of the address register lets the scan go on: device 0 (slot
// 2) drops out and device 1 still sets bit 3.
TEST(Scan, FailingAddressReadSkipsOnlyThatDevice) {
  qsim::failAddress(0x800000EC, -9, qsim::Access::Read, 0);
  uint32_t mask = 0;
  scanPXI(&mask);
  EXPECT_EQ(mask, 1u << 3);
}

TEST(Scan, CallOrderPerDevice) {
  emptyChassis();
  qsim::StationConfig config;
  config.geographicAddress = 1;
  qsim::setStation(0, config);
  qsim::clearCallRecord();
  scanPXI(nullptr);
  const auto called = qptest::calledFunctions();
  // Must stop the test here on a short record, because begin() + 9 would otherwise run past the
  // end of the vector.
  ASSERT_GE(called.size(), 9u);
  const std::vector<std::string> firstDevice(called.begin(), called.begin() + 9);
  const std::vector<std::string> expected = {"DeviceApi_CreateObj", "MmAccessApi_Create", "DeviceApi_CreateMmAccess",
                                             "MmAccessApi_Open",    "MmAccessApi_Read",   "MmAccessApi_Close",
                                             "DeviceApi_Close",     "MmAccessApi_Delete", "DeviceApi_Delete"};
  EXPECT_EQ(firstDevice, expected);
  // The nine other indexes are empty: one failing create each.
  EXPECT_EQ(called.size(), 9u + 9u);
}

// The station added after the first scan must not show up. The record is cleared between the two
// calls, so its being empty proves that the second answer came without touching a device.
TEST(Scan, RunsOnceAndKeepsItsMask) {
  uint32_t mask = 0;
  scanPXI(&mask);
  qsim::StationConfig config;
  config.geographicAddress = 7;
  qsim::setStation(5, config);
  qsim::clearCallRecord();
  uint32_t again = 0;
  EXPECT_EQ(scanPXI(&again), SUCCESS);
  EXPECT_EQ(again, mask);
  EXPECT_TRUE(qsim::callRecord().empty());
}

TEST(Scan, PrintsItsLinesBelowLevelTwoOnly) {
  dbg_setlevel(2);
  testing::internal::CaptureStderr();
  scanPXI(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  scanPXI(nullptr);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("scanPXI(): scanPXI\r\n"), std::string::npos) << out;
  const std::string tail = "scanPXI(): return [SUCCESS] (code 0)\r\n";
  ASSERT_GE(out.size(), tail.size());
  // Compares the end of the output, so nothing may be printed after the result line.
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // rfind with position 0 can match at index 0 alone, which makes this a starts-with test on the
  // text behind the source position.
  EXPECT_EQ(qptest::afterSourcePosition(out).rfind("scanPXI(): ", 0), 0u) << "relative source path first";
}

TEST(Scan, FirstScanPrintsScanAndFoundLines) {
  // The level has to be lowered before the first scan, as later calls no longer walk the devices.
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  scanPXI(nullptr);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("scan for [pcie://device=0]\r\n"), std::string::npos);
  EXPECT_NE(out.find("board found at GA 2\r\n"), std::string::npos);
  EXPECT_NE(out.find("scan for [pcie://device=9]\r\n"), std::string::npos);
}

// The access object is bound but never opened or read, and it is closed and deleted before the
// device is, whereas the scan closes the device before deleting the access object.
TEST(PcieReset, BindsAndDropsAnAccessObjectOfDeviceZero) {
  qsim::clearCallRecord();
  dbg_pcie_reset();
  const auto calls = qsim::callRecord();
  std::vector<std::string> called;
  for (const auto& c : calls) called.push_back(c.function);
  const std::vector<std::string> expected = {"DeviceApi_CreateObj", "MmAccessApi_Create", "DeviceApi_CreateMmAccess",
                                             "MmAccessApi_Close",   "MmAccessApi_Delete", "DeviceApi_Close",
                                             "DeviceApi_Delete"};
  EXPECT_EQ(called, expected);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].device, 0);
  EXPECT_EQ(calls[0].value, 2u) << "mode 2";
  for (const auto& c : calls) EXPECT_EQ(c.result, 0) << c.function;
  EXPECT_FALSE(qp::registry().scanned) << "no scan";
}

// With no device present the same number of calls as in the successful run is still made, so a
// failure does not cut the sequence short. Level 0 and the empty last error show that failures
// leave no trace.
TEST(PcieReset, IgnoresEveryFailureAndPrintsNothing) {
  emptyChassis();
  dbg_setlevel(0);
  testing::internal::CaptureStderr();
  qsim::clearCallRecord();
  dbg_pcie_reset();  // no device: every call fails
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(qptest::calledFunctions().size(), 7u);
  EXPECT_EQ(lastError(), "");
}

// Slot 3 is device 1 of the default rig, which is why these tests look at station(1) and inject
// failures on device 1. Slot 2 stays closed and serves as the slot that is present but not open.
class OpenSlot : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qp::pcie_open(3, qp::reg::flashmap::kNormalImage), SUCCESS); }
};

// The cases cover both sides of each limit: ports 0, 5 and -1 are out of range, while 1 and 4 are
// valid but have no open probe. The pointer must still be null after all these failures.
TEST_F(OpenSlot, ProbeLookupFailures) {
  qp::ProbeRecord* probe = nullptr;
  const struct {
    uint8_t slot;
    int8_t port;
    QPStatus expected;
  } cases[] = {{10, 1, WRONG_SLOT}, {255, 1, WRONG_SLOT}, {2, 1, NOT_OPEN}, {3, 0, WRONG_PORT},
               {3, 5, WRONG_PORT},  {3, -1, WRONG_PORT},  {3, 1, NOT_OPEN}, {3, 4, NOT_OPEN}};
  for (const auto& c : cases)
    EXPECT_EQ(qp::probe_acquirehandle(c.slot, c.port, probe), c.expected) << int(c.slot) << "." << int(c.port);
  EXPECT_EQ(probe, nullptr);
}

TEST_F(OpenSlot, WriteTraceLineAtLevelZero) {
  dbg_setlevel(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(writeBSCMM(3, 0x80000104, 0x91), SUCCESS);
  const std::string out = testing::internal::GetCapturedStderr();
  // Position 0 requires the register trace to come before the result line of the call.
  EXPECT_EQ(out.find("slot(3) W [80000104h]:=00000091h\r\n"), 0u) << out;
  EXPECT_NE(out.find("writeBSCMM(): return [SUCCESS] (code 0)\r\n"), std::string::npos);
  EXPECT_EQ(qsim::station(1)->baseStation().headerFormat(), 0x91);
}

TEST_F(OpenSlot, ReadTraceLineAndValue) {
  // Set directly on the simulated station, so the read is checked without relying on writeBSCMM.
  qsim::station(1)->write(0x80000104, 0xA5);
  dbg_setlevel(0);
  testing::internal::CaptureStderr();
  uint32_t value = 0;
  EXPECT_EQ(readBSCMM(3, 0x80000104, &value), SUCCESS);
  EXPECT_EQ(value, 0xA5u);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("slot(3) R [80000104h]->000000A5h\r\n"), 0u);
  EXPECT_EQ(readBSCMM(3, 0x80000104, nullptr), PARAMETER_INVALID);
}

// The error code reaches the caller as PCIE_IO_ERROR, and the original -77 survives in the last
// error message, which is stored even at a level that prints nothing.
TEST_F(OpenSlot, RefusedAccessGivesPcieIoErrorWithMessage) {
  qsim::failAddress(0x80000104, -77, qsim::Access::Both, 1);
  dbg_setlevel(5);
  testing::internal::CaptureStderr();
  uint32_t value = 0;
  EXPECT_EQ(readBSCMM(3, 0x80000104, &value), PCIE_IO_ERROR);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "level 5 prints nothing";
  EXPECT_EQ(lastError(), "slot(3) R [80000104h]-> FPGAManager Error Code -77");
  EXPECT_EQ(writeBSCMM(3, 0x80000104, 1), PCIE_IO_ERROR);
  EXPECT_EQ(lastError(), "slot(3) W [80000104h]-> FPGAManager Error Code -77");
}

TEST_F(OpenSlot, BlockWriteIsOneTransferWithItsTraceLine) {
  qp::SlotRecord* record = qp::openSlot(3);
  ASSERT_NE(record, nullptr);
  const uint32_t words[5] = {0x79, 0x80, 0x02, 0x01, 0xFF};
  // Drops the calls made while opening the slot, so that the single call counted below is the
  // block write.
  qsim::clearCallRecord();
  dbg_setlevel(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qp::pcie_writeblock(*record, 0x70003800, words), SUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "slot(3) W [70003800h]:=20 bytes\r\n");
  const auto calls = qsim::callRecord();
  ASSERT_EQ(calls.size(), 1u);
  // The count is in bytes: 5 words of 4 bytes give 20, the same figure as in the trace line.
  EXPECT_EQ(calls[0].count, 20u);
}

}  // namespace
