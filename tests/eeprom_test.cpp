// Identity records in the flex and headstage EEPROMs: serial numbers,
// versions and part-number text fields, read and written byte by byte over
// the bridge.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hs_support.h"

namespace {

using qptest::LowLevelProbe;

// The device byte handed to pokeEeprom() and peekEeprom(): the flex and headstage memories are
// separate, so an offset means nothing without it. Offset 10, for instance, holds the flex
// version's major number on one and the headstage serial's lowest byte on the other.
constexpr uint8_t kFlex = 0xA0;
constexpr uint8_t kHs = 0xA4;

class Eeprom : public LowLevelProbe {};

// ---- text fields ------------------------------------------------------------------

using TextReader = QPStatus (*)(uint8_t, uint8_t, char*, size_t);
using TextWriter = QPStatus (*)(uint8_t, uint8_t, const char*);

// One text field together with the pair of library calls that read and write it, so that the same
// test bodies run for every field. The width counts stored bytes and includes no terminator.
struct TextField {
  const char* name;
  TextReader read;
  TextWriter write;
  uint8_t device;
  uint8_t offset;
  size_t width;
};

// The write cases below pick entries by index, so the order matters. The two flex fields adjoin:
// FlexPN takes bytes 20 to 39 and ProbePN 40 to 79, so a write running past FlexPN would damage
// ProbePN.
const TextField kTextFields[] = {
    {"FlexPN", readFlexPN, writeFlexPN, kFlex, 20, 20},
    {"ProbePN", readProbePN, writeProbePN, kFlex, 40, 40},
    {"HSPN", readHSPN, writeHSPN, kHs, 20, 20},
};

// A field whose bytes are all non-zero: "A", "B", ... repeating.
std::string fullText(size_t width) {
  std::string text;
  // At width 40 the letters wrap after 'Z' and end with 'N' (39 % 26 = 13). With no zero byte
  // stored, only the width or the buffer length can end a read.
  for (size_t i = 0; i < width; ++i) text.push_back(static_cast<char>('A' + i % 26));
  return text;
}

struct ReadCase {
  TextField field;
  size_t length;  // the caller's buffer length
};

class EepromTextRead : public Eeprom, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(EepromTextRead, FullField_ReadsUpToWidthOrBufferLessOneAndTerminates) {
  const ReadCase c = GetParam();
  const std::string stored = fullText(c.field.width);
  for (size_t i = 0; i < c.field.width; ++i)
    headstage().pokeEeprom(c.field.device, static_cast<uint8_t>(c.field.offset + i), static_cast<uint8_t>(stored[i]));
  // Larger than the longest length tested, 41, so the guard byte at buffer[c.length] exists in
  // each case.
  char buffer[64];
  std::memset(buffer, '#', sizeof buffer);
  ASSERT_EQ(c.field.read(kSlot, 1, buffer, c.length), SUCCESS);
  // Must return here: with length 0, c.length - 1 would wrap to a huge value and the full width
  // would be expected.
  if (c.length == 0) {
    EXPECT_EQ(buffer[0], '#');  // nothing received
    return;
  }
  // One byte of the buffer goes to the terminator: a 20-byte field gives 9 characters at length 10
  // and all 20 at length 41.
  const size_t chars = std::min(c.field.width, c.length - 1);
  EXPECT_EQ(std::string(buffer), stored.substr(0, chars));
  EXPECT_EQ(buffer[c.length], '#');  // nothing beyond the caller's buffer
}

// Length 41 just holds the widest field, 40 characters, and its terminator.
std::vector<ReadCase> readCases() {
  std::vector<ReadCase> cases;
  for (const TextField& f : kTextFields)
    for (size_t length : {size_t{0}, size_t{10}, size_t{41}}) cases.push_back({f, length});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Lengths, EepromTextRead, ::testing::ValuesIn(readCases()), [](const auto& param) {
  return std::string(param.param.field.name) + "Length" + std::to_string(param.param.length);
});

TEST_F(Eeprom, ReadFlexPN_StopsAtTheFirstZeroByte) {
  headstage().setFlexPartNumber("QFX");
  headstage().pokeEeprom(kFlex, 24, 'Z');  // after the terminator at 23
  char buffer[21];
  ASSERT_EQ(readFlexPN(kSlot, 1, buffer, sizeof buffer), SUCCESS);
  EXPECT_STREQ(buffer, "QFX");
  // The string comparison ends at the first zero and would pass even if the read had gone on to
  // the 'Z'; the packet count, one per byte read, shows that it stopped.
  EXPECT_EQ(uart().packetsReceived(), 4u);  // three characters and the zero byte
}

struct WriteCase {
  TextField field;
  std::string text;
};

class EepromTextWrite : public Eeprom, public ::testing::WithParamInterface<WriteCase> {};

// Marks the bytes on both sides of the field, writes the text and then checks the field byte by
// byte and both marks. For ProbePN the marks sit at 39 and 80.
TEST_P(EepromTextWrite, Text_WritesExactlyTheFieldWidthPaddedOrCut) {
  const WriteCase c = GetParam();
  const auto before = static_cast<uint8_t>(c.field.offset - 1);
  const auto after = static_cast<uint8_t>(c.field.offset + c.field.width);
  headstage().pokeEeprom(c.field.device, before, 0x5A);
  headstage().pokeEeprom(c.field.device, after, 0x5A);
  // Filled with a non-zero value so that a zero found later must have come from the write's
  // padding.
  for (size_t i = 0; i < c.field.width; ++i)
    headstage().pokeEeprom(c.field.device, static_cast<uint8_t>(c.field.offset + i), 0xFF);
  ASSERT_EQ(c.field.write(kSlot, 1, c.text.c_str()), SUCCESS);
  EXPECT_EQ(uart().packetsReceived(), c.field.width);
  for (size_t i = 0; i < c.field.width; ++i) {
    // "HS" in a 20-byte field is two letters and 18 zeros; a 50-character text fills the field to
    // its last byte, leaving no terminator in the EEPROM.
    const uint8_t expected = i < c.text.size() ? static_cast<uint8_t>(c.text[i]) : 0;
    EXPECT_EQ(headstage().peekEeprom(c.field.device, static_cast<uint8_t>(c.field.offset + i)), expected)
        << "byte " << i;
  }
  EXPECT_EQ(headstage().peekEeprom(c.field.device, before), 0x5A);
  EXPECT_EQ(headstage().peekEeprom(c.field.device, after), 0x5A);
}

INSTANTIATE_TEST_SUITE_P(Texts, EepromTextWrite,
                         ::testing::Values(WriteCase{kTextFields[2], "HS"}, WriteCase{kTextFields[1], fullText(50)},
                                           WriteCase{kTextFields[0], fullText(50)}),
                         [](const auto& param) {
                           return std::string(param.param.field.name) + "Text" +
                                  std::to_string(param.param.text.size());
                         });

// ---- serial numbers and versions -----------------------------------------------

TEST_F(Eeprom, WriteIdThenReadId_RoundTripsLeastSignificantByteFirst) {
  // All eight bytes differ, so any swapped or repeated byte shows up.
  constexpr uint64_t kId = 0x0123456789ABCDEFull;
  ASSERT_EQ(writeId(kSlot, 1, kId), SUCCESS);
  EXPECT_EQ(headstage().peekEeprom(kFlex, 0), 0xEF);
  EXPECT_EQ(headstage().peekEeprom(kFlex, 7), 0x01);
  EXPECT_EQ(headstage().probeSerialNumber(), kId);
  uint64_t id = 0;
  ASSERT_EQ(readId(kSlot, 1, &id), SUCCESS);
  EXPECT_EQ(id, kId);
}

TEST_F(Eeprom, HeadstageSerialAndVersions_SitAtTheirOffsets) {
  headstage().setHsSerialNumber(0x1122334455667788ull);
  uint64_t serial = 0;
  ASSERT_EQ(readHSSN(kSlot, 1, &serial), SUCCESS);
  EXPECT_EQ(serial, 0x1122334455667788ull);

  // Four different numbers are used across the two versions, so major and minor swapped, or flex
  // and headstage mixed up, would fail.
  ASSERT_EQ(setFlexVersion(kSlot, 1, 3, 7), SUCCESS);
  EXPECT_EQ(headstage().peekEeprom(kFlex, 10), 3);
  EXPECT_EQ(headstage().peekEeprom(kFlex, 11), 7);
  ASSERT_EQ(setHSVersion(kSlot, 1, 2, 9), SUCCESS);
  EXPECT_EQ(headstage().peekEeprom(kHs, 0), 2);
  EXPECT_EQ(headstage().peekEeprom(kHs, 1), 9);
  uint8_t major = 0, minor = 0;
  ASSERT_EQ(getFlexVersion(kSlot, 1, &major, &minor), SUCCESS);
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 7);
  ASSERT_EQ(getHSVersion(kSlot, 1, &major, &minor), SUCCESS);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 9);

  ASSERT_EQ(writeHSSN(kSlot, 1, 0xA5), SUCCESS);
  EXPECT_EQ(headstage().hsSerialNumber(), 0xA5u);
  EXPECT_EQ(headstage().peekEeprom(kHs, 10), 0xA5);
}

// ---- failures ------------------------------------------------------------------------

TEST_F(Eeprom, RefusedByte_ReportedByTheInternalOperationAndTheExport) {
  uart().setPlugKind(qsim::PlugKind::NoAck);
  dbg_setlevel(1);
  char buffer[41];
  testing::internal::CaptureStderr();
  EXPECT_EQ(readProbePN(kSlot, 1, buffer, sizeof buffer), UART_ACK_ERROR);
  const std::string lines = testing::internal::GetCapturedStderr();
  // The buffer was never initialised, so this holds only because the failed read still terminates
  // it.
  EXPECT_STREQ(buffer, "");
  EXPECT_NE(lines.find("eeprom_readstring(): return [UART_ACK_ERROR] (code 7)"), std::string::npos) << lines;
  EXPECT_TRUE(qptest::hasLibraryLine(lines, "readProbePN")) << lines;
  EXPECT_NE(lines.find("readProbePN(): return [UART_ACK_ERROR] (code 7)"), std::string::npos) << lines;
  // At this level the failure is logged by the string operation and the export, but not under the
  // name of the I2C read.
  EXPECT_EQ(lines.find("qbsc_readI2C"), std::string::npos) << lines;
}

TEST_F(Eeprom, FailureInTheMiddle_KeepsTheBytesBefore) {
  headstage().setProbePartNumber("QPR-960");
  // Every byte is one command packet: the fourth packet write fails.
  qsim::failCall("MmAccessApi_Write", 4, -5);
  char buffer[41];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(readProbePN(kSlot, 1, buffer, sizeof buffer), PCIE_IO_ERROR);
  EXPECT_STREQ(buffer, "QPR");

  // Emptied first, so that what is read back afterwards comes from the interrupted write alone:
  // 'Q', 'H' and 'S' are stored and the fourth byte fails.
  headstage().setHsPartNumber("");
  qsim::failCall("MmAccessApi_Write", 4, -5);
  EXPECT_EQ(writeHSPN(kSlot, 1, "QHS-1"), PCIE_IO_ERROR);
  EXPECT_EQ(headstage().hsPartNumber(), "QHS");
}

TEST_F(Eeprom, AbsentPointers_ParameterInvalidWithoutTraffic) {
  EXPECT_EQ(readId(kSlot, 1, nullptr), PARAMETER_INVALID);
  EXPECT_EQ(readHSSN(kSlot, 1, nullptr), PARAMETER_INVALID);
  uint8_t v = 0;
  // The two version calls leave out a different pointer each, so one valid pointer is not enough
  // to pass the check.
  EXPECT_EQ(getFlexVersion(kSlot, 1, &v, nullptr), PARAMETER_INVALID);
  EXPECT_EQ(getHSVersion(kSlot, 1, nullptr, &v), PARAMETER_INVALID);
  EXPECT_EQ(readFlexPN(kSlot, 1, nullptr, 10), PARAMETER_INVALID);
  EXPECT_EQ(writeHSPN(kSlot, 1, nullptr), PARAMETER_INVALID);
  // Checked after all the refused calls: arguments are rejected before the bridge is touched, so a
  // refused write leaves the EEPROM unchanged.
  EXPECT_FALSE(qptest::anyRegisterAccess());
  // The lookup's failure keeps its own code.
  EXPECT_EQ(readId(kSlot, 2, nullptr), NOT_OPEN);
}

}  // namespace
