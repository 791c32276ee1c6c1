// The connect board's identity record in its flash (version, serial number,
// part number) and the two temperature sensors, through the exported
// operations on an open slot of the simulated rig.
#include <chrono>
#include <cstring>
#include <functional>

#include "bus/pcieslot.h"
#include "flash/spi_flash.h"
#include "frame/report.h"
#include "nor_flash.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using qptest::lastError;

using qptest::kSlot;
// The connect board flash address of the record. The timeout test spells the same address out in
// its expected message, so both must change together.
constexpr uint32_t kRecord = 0x800000;

// The station that holds the flash of kSlot; it is looked up on each call, so no test keeps a
// reference of its own.
qsim::Station& station() { return *qsim::station(0); }

// A record whose unused bytes are not what an erase leaves, so that a
// read-modify-write that drops them shows.
std::array<uint8_t, 40> sampleRecord() {
  auto r = qsim::makeBscDataRecord(3, 14, 0x0123456789ABCDEFull, "QBSC-TEST-PN-0042");
  // These offsets are the gaps around the fields: version at 0-1, serial at 8-15, part number at
  // 16-35. Each gap byte gets its own value, from 0xA2 at offset 2 to 0xC7 at offset 39, so a lost
  // or shifted byte is told apart from 0xFF.
  for (size_t i : {2, 3, 4, 5, 6, 7, 36, 37, 38, 39}) r[i] = static_cast<uint8_t>(0xA0 + i);
  return r;
}
Bytes sampleBytes() {
  const auto r = sampleRecord();
  return Bytes(r.begin(), r.end());
}

// Starts each test with the sample record in flash and kSlot open. Tests that need an unopened
// slot use IdentitySlot instead.
class Identity : public testing::Test {
 protected:
  void SetUp() override {
    {
      // The inner block releases the station lock before the slot is opened.
      auto lock = station().lock();
      station().bscFlash().setEraseTime(2ms);
      station().bscFlash().load(kRecord, sampleRecord());
    }
    // If the open fails, googletest skips the test body but still runs TearDown.
    ASSERT_EQ(qp::pcie_open(kSlot, qp::reg::flashmap::kNormalImage), SUCCESS);
  }
  void TearDown() override { qp::pcie_close(kSlot); }

  // Reads the 40 bytes straight from the simulated flash, not through the library, so a setter and
  // a getter that share the same mistake can't hide it. It takes the station lock itself.
  static Bytes stored() {
    auto lock = station().lock();
    return station().bscFlash().peek(kRecord, 40);
  }
};

// ---- read-modify-write ------------------------------------------------------------

struct SetterCase {
  const char* name;
  std::function<QPStatus()> set;
  size_t offset;  // the field the setter replaces
  Bytes field;
};
// googletest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const SetterCase& c, std::ostream* os) { *os << c.name; }

// Eight letters and twelve written zeros fill the 20-byte field; the literal's own terminator is
// the 21st byte. The setter therefore has a full field of defined bytes to read.
const char kPart[21] = "NEW-PART\0\0\0\0\0\0\0\0\0\0\0\0";

class IdentitySetter : public Identity, public testing::WithParamInterface<SetterCase> {};

TEST_P(IdentitySetter, ReplacesItsFieldAndKeepsEveryOtherByte) {
  const SetterCase& c = GetParam();
  EXPECT_EQ(c.set(), SUCCESS);
  // Starts from the whole sample record and overwrites just the field, so the comparison also
  // covers the neighbouring fields and the gap bytes.
  Bytes expected = sampleBytes();
  std::copy(c.field.begin(), c.field.end(), expected.begin() + static_cast<long>(c.offset));
  EXPECT_EQ(stored(), expected);
  auto lock = station().lock();
  // Both counts rely on the load in SetUp not counting as an erase or a program.
  EXPECT_EQ(station().bscFlash().eraseCount(), 1u);  // the sector is erased before each write
  EXPECT_EQ(station().bscFlash().programCount(), 1u);
}

// The serial is stored lowest byte first: 0x88 is expected at offset 8 and 0x11 at offset 15. The
// part number case ends at kPart + 20, which leaves out the terminator.
INSTANTIATE_TEST_SUITE_P(Fields, IdentitySetter,
                         testing::Values(SetterCase{"Version", [] { return setBSCVersion(kSlot, 7, 9); }, 0, {7, 9}},
                                         SetterCase{"Serial",
                                                    [] { return writeBSCSN(kSlot, 0x1122334455667788ull); },
                                                    8,
                                                    {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
                                         SetterCase{"PartNumber", [] { return writeBSCPN(kSlot, kPart); }, 16,
                                                    Bytes(kPart, kPart + 20)}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Identity, Getters_ReadTheFieldsOfTheRecord) {
  uint8_t major = 0, minor = 0;
  uint64_t serial = 0;
  char part[20];
  EXPECT_EQ(getBSCVersion(kSlot, &major, &minor), SUCCESS);
  EXPECT_EQ(readBSCSN(kSlot, &serial), SUCCESS);
  EXPECT_EQ(readBSCPN(kSlot, part, sizeof part), SUCCESS);
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 14);
  EXPECT_EQ(serial, 0x0123456789ABCDEFull);
  // The text has 17 characters, so the initialiser fills the last three bytes with zeros. memcmp
  // is needed because a string comparison would stop at the first of them.
  const char expected[20] = "QBSC-TEST-PN-0042";  // zero bytes after the text belong to the field
  EXPECT_EQ(std::memcmp(part, expected, 20), 0);

  // Written values come back through the getters.
  EXPECT_EQ(setBSCVersion(kSlot, 200, 1), SUCCESS);
  // This is 0xFFFFFFFFFFFFFFFA, so a serial cut to 32 bits on the way would show. Writing it after
  // the version also checks that the second rewrite keeps the first one's result.
  EXPECT_EQ(writeBSCSN(kSlot, ~0ull - 5), SUCCESS);
  EXPECT_EQ(getBSCVersion(kSlot, &major, &minor), SUCCESS);
  EXPECT_EQ(readBSCSN(kSlot, &serial), SUCCESS);
  EXPECT_EQ(major, 200);
  EXPECT_EQ(minor, 1);
  EXPECT_EQ(serial, ~0ull - 5);
}

TEST_F(Identity, ReadPartNumber_CopiesAtMostTwentyBytesAndAddsNothing) {
  // The lengths cover nothing, part of the field, exactly the field, and more than the field.
  for (size_t length : {size_t{0}, size_t{8}, size_t{20}, size_t{32}}) {
    std::string buffer(40, 'X');
    EXPECT_EQ(readBSCPN(kSlot, buffer.data(), length), SUCCESS) << length;
    const size_t copied = std::min<size_t>(length, 20);
    // The explicit length keeps the three trailing zeros; built from the literal alone, the string
    // would end after 17 characters.
    const std::string field("QBSC-TEST-PN-0042\0\0\0", 20);
    EXPECT_EQ(buffer.substr(0, copied), field.substr(0, copied)) << length;
    // Everything past the copied bytes must still be 'X', so a terminator or padding written by
    // the call would fail here. For length 32, bytes 20 to 39 are checked.
    EXPECT_EQ(buffer.substr(copied), std::string(40 - copied, 'X')) << length;
  }
}

// Erased NOR flash holds ones. The getters are expected to hand those back with SUCCESS, so a
// caller must recognise a blank record by its values.
TEST_F(Identity, ErasedSector_ReadsAllOnes) {
  {
    auto lock = station().lock();
    station().bscFlash().eraseAll();
  }
  uint8_t major = 0, minor = 0;
  uint64_t serial = 0;
  char part[20] = {};
  EXPECT_EQ(getBSCVersion(kSlot, &major, &minor), SUCCESS);
  EXPECT_EQ(readBSCSN(kSlot, &serial), SUCCESS);
  EXPECT_EQ(readBSCPN(kSlot, part, sizeof part), SUCCESS);
  EXPECT_EQ(major, 255);
  EXPECT_EQ(minor, 255);
  EXPECT_EQ(serial, 0xFFFFFFFFFFFFFFFFull);
  // The parentheses select the count-and-value constructor, giving twenty bytes of 0xFF; braces
  // would make a list of two bytes.
  EXPECT_EQ(Bytes(part, part + 20), Bytes(20, 0xFF));
}

TEST_F(Identity, ResultLines_OfTheSetUpAndTheOperation) {
  // The level is lowered just for the captured call and put back to 2 before the checks.
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  uint8_t major = 0, minor = 0;
  EXPECT_EQ(getBSCVersion(kSlot, &major, &minor), SUCCESS);
  const std::string out = testing::internal::GetCapturedStderr();
  dbg_setlevel(2);
  // The set-up reports itself; the record read adds no line of its own on success.
  EXPECT_TRUE(qptest::hasLibraryLine(out, "qbsc_spi_init")) << out;
  EXPECT_NE(out.find(":qbsc_spi_init(): return [SUCCESS] (code 0)\r\n"), std::string::npos) << out;
  EXPECT_TRUE(qptest::hasLibraryLine(out, "getBSCVersion")) << out;
  EXPECT_NE(out.find(":getBSCVersion(): return [SUCCESS] (code 0)\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("readBSC_Data"), std::string::npos) << out;
}

// A missing output is refused before the flash or the sensor register is
// touched: no register access, and only the operation's own result line.
TEST_F(Identity, NullOutputs_GiveParameterInvalidWithoutAnyAccess) {
  uint8_t byte = 0;
  struct NullCase {
    const char* name;
    std::function<QPStatus(uint8_t)> call;
  };
  // The two version cases each pass one valid pointer, so each output has to be checked on its
  // own.
  const NullCase cases[] = {
      {"getBSCVersion", [&](uint8_t s) { return getBSCVersion(s, nullptr, &byte); }},
      {"getBSCVersion", [&](uint8_t s) { return getBSCVersion(s, &byte, nullptr); }},
      {"readBSCSN", [](uint8_t s) { return readBSCSN(s, nullptr); }},
      {"readBSCPN", [](uint8_t s) { return readBSCPN(s, nullptr, 20); }},
      {"writeBSCPN", [](uint8_t s) { return writeBSCPN(s, nullptr); }},
      {"getBSTemperature", [](uint8_t s) { return getBSTemperature(s, nullptr); }},
      {"getBSCTemperature", [](uint8_t s) { return getBSCTemperature(s, nullptr); }},
  };
  dbg_setlevel(1);
  for (const NullCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the record checked below holds nothing but this call's register
    // accesses.
    qsim::clearCallRecord();
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.call(kSlot), PARAMETER_INVALID);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(qsim::callRecord().empty());
    const std::string line = std::string(":") + c.name + "(): return [PARAMETER_INVALID] (code 6)\r\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // Searches again from just past the first "return"; a second hit would mean that an inner
    // function also reported a result.
    EXPECT_EQ(out.find("return", out.find("return") + 1), std::string::npos) << "one result line: " << out;
    // The slot lookup comes first and keeps its codes.
    EXPECT_EQ(c.call(3), NOT_OPEN);
    EXPECT_EQ(c.call(10), WRONG_SLOT);
  }
  dbg_setlevel(2);
  // Covers the writeBSCPN case: a refused null input must not have erased or changed the record.
  EXPECT_EQ(stored(), sampleBytes());
}

// A flash that never finishes its erase ends the setter after the erase time
// limit with TIMEOUT, reported by the record write and by the setter.
TEST_F(Identity, FlashStuckBusy_SetterTimesOutInsteadOfHanging) {
  {
    auto lock = station().lock();
    station().bscFlash().setStuckBusyFault(true);
  }
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  const QPStatus st = writeBSCSN(kSlot, 42);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string out = testing::internal::GetCapturedStderr();
  dbg_setlevel(2);
  EXPECT_EQ(st, TIMEOUT);
  // The lower bound shows that the whole limit was waited out; the ten seconds of slack above it
  // allow for a slow machine.
  EXPECT_GE(took, qp::kFlashEraseLimit);
  EXPECT_LT(took, qp::kFlashEraseLimit + 10s);
  EXPECT_EQ(lastError(), "connect board flash sector erase at 0x800000 timed out");
  EXPECT_NE(out.find(":writeBSC_Data(): return [TIMEOUT] (code 8)\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(":writeBSCSN(): return [TIMEOUT] (code 8)\r\n"), std::string::npos) << out;
  EXPECT_EQ(stored(), sampleBytes());  // the busy part took nothing
}

// A bridge register that refuses its write (the set-up or the chip select)
// fails the read and the write with PCIE_IO_ERROR instead of letting the
// flash command go on unframed; the stored record stays as it was.
TEST_F(Identity, BridgeSetUpOrChipSelectRefused_ReadAndWriteAnswerPcieIoError) {
  for (const uint32_t address : {qp::reg::bsc::kSpiBridgeControl, qp::reg::bsc::kSpiBridgeChipSelect}) {
    SCOPED_TRACE(testing::Message() << std::hex << address);
    // The slot is already open when the fault is set, so a failure here shows that the bridge is
    // set up for each operation and not just at the open.
    qsim::failAddress(address, -6, qsim::Access::Write, 0);
    uint64_t serial = 0;
    EXPECT_EQ(readBSCSN(kSlot, &serial), PCIE_IO_ERROR);
    EXPECT_EQ(writeBSCSN(kSlot, 42), PCIE_IO_ERROR);
    qsim::clearFaults();
    EXPECT_EQ(stored(), sampleBytes());
    // The same open slot must work again once the fault is gone, without a reopen.
    EXPECT_EQ(readBSCSN(kSlot, &serial), SUCCESS);
    EXPECT_EQ(serial, 0x0123456789ABCDEFull);
  }
}

// ---- slot checks ------------------------------------------------------------------

struct SlotCase {
  const char* name;
  std::function<QPStatus(uint8_t)> call;
};
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

// Has no SetUp that opens a slot, which the NOT_OPEN check depends on.
class IdentitySlot : public testing::TestWithParam<SlotCase> {};

TEST_P(IdentitySlot, SlotTenIsWrong_UnopenedSlotIsNotOpen) {
  const SlotCase& c = GetParam();
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.call(10), WRONG_SLOT);
  EXPECT_EQ(c.call(kSlot), NOT_OPEN);  // a base station is there, but nobody opened it
  const std::string out = testing::internal::GetCapturedStderr();
  dbg_setlevel(2);
  EXPECT_NE(out.find(std::string(":") + c.name + "(): return [WRONG_SLOT] (code 32)\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(":") + c.name + "(): return [NOT_OPEN] (code 3)\r\n"), std::string::npos) << out;
  // The refused calls must not have opened the slot as a side effect.
  EXPECT_EQ(qp::openSlot(kSlot), nullptr);
  auto lock = station().lock();
  EXPECT_EQ(station().bscFlash().eraseCount(), 0u);
}

// The lambdas below run long after the suite is registered, so their outputs need static storage.
// That also zeroes text, which writeBSCPN takes as input. Their values are never checked.
uint8_t u8;
uint64_t u64;
char text[20];
float celsius;

// Each name is also the function name expected in the log line, so it must match the called
// operation exactly.
INSTANTIATE_TEST_SUITE_P(
    Operations, IdentitySlot,
    testing::Values(SlotCase{"getBSCVersion", [](uint8_t s) { return getBSCVersion(s, &u8, &u8); }},
                    SlotCase{"setBSCVersion", [](uint8_t s) { return setBSCVersion(s, 1, 2); }},
                    SlotCase{"readBSCSN", [](uint8_t s) { return readBSCSN(s, &u64); }},
                    SlotCase{"writeBSCSN", [](uint8_t s) { return writeBSCSN(s, 1); }},
                    SlotCase{"readBSCPN", [](uint8_t s) { return readBSCPN(s, text, sizeof text); }},
                    SlotCase{"writeBSCPN", [](uint8_t s) { return writeBSCPN(s, text); }},
                    SlotCase{"getBSTemperature", [](uint8_t s) { return getBSTemperature(s, &celsius); }},
                    SlotCase{"getBSCTemperature", [](uint8_t s) { return getBSCTemperature(s, &celsius); }}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- temperatures -------------------------------------------------------------------

struct TemperatureCase {
  const char* name;
  uint32_t raw;
  // The expected values fit code x 503.975 / 4096 - 273.15. For code 2500 that is 1259937.5 / 4096
  // = 307.602, less 273.15, about 34.452.
  float celsius;
};
void PrintTo(const TemperatureCase& c, std::ostream* os) { *os << c.name; }

class Temperature : public testing::TestWithParam<TemperatureCase> {};

TEST_P(Temperature, SensorCodeInBitsThirtyOneToFour_ConvertsToCelsius) {
  const TemperatureCase& c = GetParam();
  // The other sensor holds a different code, so a swapped register shows.
  qsim::setStation(0, {.geographicAddress = 2, .bsTemperature = c.raw, .bscTemperature = 1000u << 4});
  qsim::setStation(1, {.geographicAddress = 3, .bsTemperature = 1000u << 4, .bscTemperature = c.raw});
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  ASSERT_EQ(qp::pcie_open(3, qp::reg::flashmap::kNormalImage), SUCCESS);
  float bs = 0, bsc = 0;
  EXPECT_EQ(getBSTemperature(2, &bs), SUCCESS);
  EXPECT_EQ(getBSCTemperature(3, &bsc), SUCCESS);
  // Exact: the conversion runs in single precision, code x 503.975 first.
  EXPECT_EQ(bs, c.celsius);
  // An exact comparison is needed: the single and double precision results are only two float
  // steps apart, which EXPECT_FLOAT_EQ would accept as equal.
  EXPECT_EQ(bsc, c.celsius);
  qp::pcie_close(2);
  qp::pcie_close(3);
}

INSTANTIATE_TEST_SUITE_P(Codes, Temperature,
                         // 34.4519348 in single precision; the same formula in
                         // double precision rounds to 34.4519272.
                         testing::Values(TemperatureCase{"Code2500", 2500u << 4, 34.4519348f},
                                         TemperatureCase{"LowBitsIgnored", (2500u << 4) | 0xF, 34.4519348f},
                                         TemperatureCase{"CodeZero", 0, -273.15f}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(TemperatureRead, RegisterFailure_IsReportedAndReturned) {
  ASSERT_EQ(qp::pcie_open(kSlot, qp::reg::flashmap::kNormalImage), SUCCESS);
  qsim::failAddress(0x40001200, -9, qsim::Access::Read);
  // An arbitrary start value that must survive the failed read, so the output is written on
  // success only.
  float t = 12.5f;
  EXPECT_EQ(getBSCTemperature(kSlot, &t), PCIE_IO_ERROR);
  EXPECT_EQ(lastError(), "slot(2) R [40001200h]-> FPGAManager Error Code -9");
  EXPECT_EQ(t, 12.5f);
  // The fault is removed before the close, so the clean-up does not run into it.
  qsim::clearFaults();
  qp::pcie_close(kSlot);
}

}  // namespace
