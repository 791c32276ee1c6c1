// Link bring-up and the three ways of opening a probe, the headstage LED,
// the headstage register debug operations, the probe log, and the lookup
// failures of every operation that takes a slot and a port.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "connectboard.h"
#include "frame/report.h"
#include "hs_support.h"

namespace {

using qptest::inOrder;
using qptest::lastError;
using qsim::PlugKind;

using qptest::kSlot;
// The simulator takes a device index where the library takes a slot number, so this constant and
// kSlot have to keep naming the same base station. Slot 3 is device 1 in the same way.
constexpr int kDevice = 0;  // slot 2 of the default rig
// Address used to pick the connect board's control register out of the recorded register writes.
constexpr uint32_t kControl = qsim::ConnectBoard::kControl;

qsim::Station& station() { return *qsim::station(kDevice); }
qsim::Headstage& headstage(int port) { return station().headstage(port); }
qsim::ConnectBoard& board() { return station().connectBoard(); }

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- openProbe ---------------------------------------------------------------------

TEST(OpenProbe, UnopenedSlot_OpensTheBaseStationThenBringsTheProbeUp) {
  // The level is raised before the capture starts, because the register traffic and the return
  // lines compared below are traced at this level.
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  // No openBS call comes first. The slot is opened on the way, which is why the trace has to begin
  // with the return line of openBS.
  ASSERT_EQ(openProbe(kSlot, 1), SUCCESS);
  const std::string lines = testing::internal::GetCapturedStderr();
  // HS(2.1) stands for slot 2, port 1. The sequence pins both chip identities before the link
  // writes, and the probe registers, LED, data mode and REC_NRESET after them. The entry for W
  // [01h] stops before the value because that value depends on what the register held.
  EXPECT_TRUE(inOrder(lines, {"openBS(): return [SUCCESS] (code 0)",
                              "configure UART\r\n",
                              "check Deserializer ID\r\n",
                              "HS(2.1) Deserializer R [1Eh]\r\n",
                              "\t\t-> 0Ah\r\n",
                              "check Serializer ID\r\n",
                              "HS(2.1) Serializer R [1Eh] -> 09h\r\n",
                              "HS(2.1) Deserializer W [04h] <- 87h\r\n",
                              "HS(2.1) Serializer W [06h] <- 8Ch\r\n",
                              "HS(2.1) Serializer W [04h] <- 83h\r\n",
                              "HS(2.1) Serializer W [02h] <- FFh\r\n",
                              "HS(2.1) R [01h]\r\n",
                              "HS(2.1) W [01h] <- ",
                              "HS(2.1) W [00h] <- 40h\r\n",
                              "HS(2.1) Serializer W [0Fh] <- FCh\r\n",
                              "setHSLed(): return [SUCCESS]",
                              "setDataMode(): return [SUCCESS]",
                              "setREC_NRESET(): return [SUCCESS]",
                              "api/",
                              "openProbe(): return [SUCCESS] (code 0)"}));

  const qp::SlotRecord* record = qp::openSlot(kSlot);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->openProbeCount.load(), 1);
  const qp::ProbeRecord* probe = record->probe(1);
  ASSERT_NE(probe, nullptr);
  EXPECT_TRUE(probe->flags.load() & qp::kProbeOpen);
  EXPECT_EQ(probe->chains[0], 0);
  // A factor of 1.0 leaves gains uncorrected. The first and last entries stand for the whole table
  // here; an emulation open leaves the first one at 0.0 instead.
  EXPECT_EQ(probe->gainCorrection.front(), 1.0f);
  EXPECT_EQ(probe->gainCorrection.back(), 1.0f);

  // The station's lock is held to the end of the test while the state of the models is read.
  auto hold = station().lock();
  EXPECT_EQ(station().uart(1).uartConfig(), 0x00010020u);
  EXPECT_TRUE(headstage(1).linkConfigured());
  EXPECT_TRUE(headstage(1).ledOn());
  EXPECT_EQ(headstage(1).serializerRegister(0x0E), 0x42);
  // Only bits 4 and 6 are compared, since the other bits keep whatever the register held before
  // the open.
  EXPECT_EQ(headstage(1).probeRegister(0x01) & 0x50, 0x50);
  EXPECT_EQ(headstage(1).probeRegister(0x00), 0x40);
  EXPECT_EQ(board().dataModeBits(), 0u);  // data mode 1
  EXPECT_FALSE(board().probeEmulation(1));
  EXPECT_TRUE(board().recNReset(1));
  // Port n is bit n - 1 of the mask, so port 1 gives 0b0001 and port 4 would give 0b1000.
  EXPECT_EQ(station().activePorts(), 0b0001u);
}

TEST(OpenProbe, ProbeControlRegister_Bit6ClearedThenBits4And6Set) {
  ASSERT_EQ(openBS(kSlot), SUCCESS);
  // This start value has bit 6 set and bit 4 clear, so both the clearing and the setting show up
  // in the written bytes: 0xC3 & ~0x40 = 0x83, then 0x83 | 0x50 = 0xD3. The low bits and bit 7
  // have to survive.
  headstage(1).setProbeRegister(0x01, 0xC3);
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(openProbe(kSlot, 1), SUCCESS);
  const std::string lines = testing::internal::GetCapturedStderr();
  // 0xC3 without bit 6 is 0x83, twice; with bits 4 and 6 it is 0xD3, twice.
  EXPECT_EQ(count(lines, "HS(2.1) W [01h] <- 83h\r\n"), 2u) << lines;
  EXPECT_EQ(count(lines, "HS(2.1) W [01h] <- D3h\r\n"), 2u) << lines;
  EXPECT_EQ(headstage(1).probeRegister(0x01), 0xD3);
}

TEST(OpenProbe, RecNReset_PulsedLowThenHigh) {
  ASSERT_EQ(openBS(kSlot), SUCCESS);
  // The line starts out high, so the low level seen later must come from openProbe. The call stays
  // ahead of clearCallRecord to keep its own register write out of the list.
  ASSERT_EQ(setREC_NRESET(kSlot, 2, 1), SUCCESS);
  qsim::clearCallRecord();
  ASSERT_EQ(openProbe(kSlot, 2), SUCCESS);
  std::vector<bool> levels;
  // The control register is shared with data mode and emulation, so each write to it gives one
  // sample of port 2's reset bit, whether or not that write was meant to change it.
  for (const auto& [address, value] : qptest::registerWrites(kDevice))
    if (address == kControl) levels.push_back((value & qsim::ConnectBoard::recNResetBit(2)) != 0);
  // Data mode and emulation leave the line high; then low, then high.
  ASSERT_GE(levels.size(), 2u);
  // Only the last two samples are compared, which leaves the number of earlier control writes
  // open. The size check above keeps end() - 2 within the vector.
  EXPECT_EQ(std::vector<bool>(levels.end() - 2, levels.end()), (std::vector<bool>{false, true}));
}

TEST(OpenProbe, Twice_SecondIsAlreadyOpenAndChangesNothing) {
  ASSERT_EQ(openProbe(kSlot, 3), SUCCESS);
  // Packets are counted after the first open, so an equal count later shows that the second call
  // sent nothing over the link.
  const uint64_t packets = station().uart(3).packetsReceived();
  qsim::clearCallRecord();
  EXPECT_EQ(openProbe(kSlot, 3), ALREADY_OPEN);
  EXPECT_EQ(station().uart(3).packetsReceived(), packets);
  EXPECT_TRUE(qptest::registerWrites(kDevice).empty());
  // The refused call must not raise the count, which follows open probes and not calls.
  EXPECT_EQ(qp::openSlot(kSlot)->openProbeCount.load(), 1);
}

TEST(OpenProbe, HeadstageUnplugged_FourRetriesThenNoLockAndNoRecordLeft) {
  station().uart(2).setPlugKind(PlugKind::SerializerNoLock);
  ASSERT_EQ(openBS(kSlot), SUCCESS);
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(openProbe(kSlot, 2), NO_LOCK);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(inOrder(lines, {"configure serdes retry attempt 1/4\r\n", "configure serdes retry attempt 2/4\r\n",
                              "configure serdes retry attempt 3/4\r\n", "configure serdes retry attempt 4/4\r\n",
                              "configure serdes failed with NO_LOCK after 4 retries\r\n",
                              "openHS(): return [NO_LOCK] (code 24)", "openProbe(): return [NO_LOCK] (code 24)"}));
  // The ordered search would still pass with extra attempts in between or afterwards; the count
  // rules out a fifth.
  EXPECT_EQ(count(lines, "configure serdes retry attempt"), 4u);
  EXPECT_EQ(lastError(), "configure serdes failed with NO_LOCK after 4 retries");
  EXPECT_EQ(qp::openSlot(kSlot)->probe(2), nullptr);
  EXPECT_EQ(qp::openSlot(kSlot)->openProbeCount.load(), 0);
  // The slot is open but the failed link left no probe record, so even raw I2C access is refused.
  // A failure later in the open keeps the record and gives a different answer.
  uint8_t value = 0;
  EXPECT_EQ(readI2C(kSlot, 2, 0x90, 0x1E, &value), NOT_OPEN);
}

TEST(OpenProbe, ForeignChip_LinkIoErrorAtOnceWithoutRetry) {
  station().uart(4).setPlugKind(PlugKind::ForeignChip);
  ASSERT_EQ(openBS(kSlot), SUCCESS);
  // Reset after openBS, so the packet count below covers openProbe alone.
  station().uart(4).resetCounters();
  testing::internal::CaptureStderr();  // detail messages print at the default level
  EXPECT_EQ(openProbe(kSlot, 4), LINK_IO_ERROR);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      inOrder(lines, {"Bad deserializer ID :0B \r\n", "configure serdes failed with LINK_IO_ERROR after 1 retries"}));
  EXPECT_EQ(station().uart(4).packetsReceived(), 1u);  // the one identity read
  EXPECT_EQ(qp::openSlot(kSlot)->probe(4), nullptr);
}

TEST(OpenProbe, NothingPlugged_TimeoutFromTheDeserializerWithoutRetry) {
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(openProbe(3, 2), TIMEOUT);  // slot 3 has nothing on port 2
  const std::string lines = testing::internal::GetCapturedStderr();
  // The number in the final message is no count of these lines: a failure without a single retry
  // line still reads "after 1 retries", and four retry lines read "after 4 retries".
  EXPECT_EQ(count(lines, "configure serdes retry attempt"), 0u) << lines;
  EXPECT_TRUE(inOrder(
      lines, {"probe_configureSerdes(): return [TIMEOUT] (code 8)",
              "configure serdes failed with TIMEOUT after 1 retries", "openProbe(): return [TIMEOUT] (code 8)"}));
  EXPECT_EQ(qp::openSlot(3)->probe(2), nullptr);
}

TEST(OpenProbe, FailureAfterTheLink_LeavesTheRecordNotOpenAndIsRepeatedNextTime) {
  ASSERT_EQ(openBS(kSlot), SUCCESS);
  // Writes of openProbe: the UART configuration, six link packets, then the
  // probe register read's packet.
  qsim::failCall("MmAccessApi_Write", 8, -5);
  // The failing write is counted from the moment it is armed, so openBS has to run earlier. Write
  // 1 is the UART configuration, writes 2 to 7 are the link packets and write 8 is the first one
  // past the link.
  EXPECT_EQ(openProbe(kSlot, 1), PCIE_IO_ERROR);
  const qp::SlotRecord* record = qp::openSlot(kSlot);
  ASSERT_NE(record->probe(1), nullptr);
  EXPECT_FALSE(record->probe(1)->flags.load() & qp::kProbeOpen);
  EXPECT_EQ(record->openProbeCount.load(), 0);
  uint8_t value = 0;
  // I2C access needs the probe record but not the kProbeOpen flag, so it works on a half-opened
  // probe.
  EXPECT_EQ(readI2C(kSlot, 1, 0x80, 0x1E, &value), SUCCESS);  // the record is there

  // The probe is not flagged open, so this call runs the bring-up again instead of answering
  // ALREADY_OPEN. The record pointer taken above stays usable across it.
  EXPECT_EQ(openProbe(kSlot, 1), SUCCESS);
  EXPECT_EQ(record->openProbeCount.load(), 1);
  EXPECT_TRUE(headstage(1).ledOn());
}

TEST(OpenProbe, WrongSlotOrPort_Refused) {
  EXPECT_EQ(openProbe(10, 1), WRONG_SLOT);
  EXPECT_EQ(openProbe(4, 1), NO_SLOT);  // no base station in slot 4
  EXPECT_EQ(openProbe(kSlot, 5), WRONG_PORT);
  EXPECT_EQ(openProbe(kSlot, 0), WRONG_PORT);
  // The slot gets opened before the port is judged, so a record exists here although both calls
  // with kSlot were refused.
  EXPECT_EQ(qp::openSlot(kSlot)->openProbeCount.load(), 0);
}

// ---- openProbeHSTest and openEmulationProbe ------------------------------------------

TEST(OpenProbeHSTest, LinkOnly_LeavesProbeRegistersLedDataModeAndRecNReset) {
  ASSERT_EQ(openBS(kSlot), SUCCESS);
  // Marker values that a full open would change: register 0x00 would become 0x40, and 0x22 in
  // register 0x01 would become 0x72 once bits 4 and 6 are set.
  headstage(1).setProbeRegister(0x00, 0x11);
  headstage(1).setProbeRegister(0x01, 0x22);
  const uint32_t control = board().control();
  qsim::clearCallRecord();
  ASSERT_EQ(openProbeHSTest(kSlot, 1), SUCCESS);
  // Looking at the writes themselves also catches one that stores the value already there, which
  // the comparison of the register afterwards would miss.
  for (const auto& [address, value] : qptest::registerWrites(kDevice))
    EXPECT_NE(address, kControl) << "control register written with " << value;
  EXPECT_EQ(board().control(), control);
  EXPECT_TRUE(headstage(1).linkConfigured());
  EXPECT_EQ(headstage(1).probeRegister(0x00), 0x11);
  EXPECT_EQ(headstage(1).probeRegister(0x01), 0x22);
  EXPECT_EQ(headstage(1).serializerRegister(0x0E), 0);
  EXPECT_EQ(headstage(1).serializerRegister(0x0F), 0);
  const qp::SlotRecord* record = qp::openSlot(kSlot);
  // A link-only open counts and is flagged like a full one, so a second open of the port is
  // refused.
  EXPECT_EQ(record->openProbeCount.load(), 1);
  EXPECT_TRUE(record->probe(1)->flags.load() & qp::kProbeOpen);
  EXPECT_EQ(openProbeHSTest(kSlot, 1), ALREADY_OPEN);
}

TEST(OpenEmulationProbe, EmptyPort_OpensWithEmulationAndNoHeadstageTraffic) {
  ASSERT_EQ(openEmulationProbe(3, 4), SUCCESS);  // slot 3: nothing on port 4
  qsim::Station& three = *qsim::station(1);
  EXPECT_EQ(three.uart(4).packetsReceived(), 0u);
  EXPECT_TRUE(three.connectBoard().probeEmulation(4));
  EXPECT_TRUE(three.connectBoard().recNReset(4));
  EXPECT_EQ(three.activePorts(), 0b1000u);
  const qp::SlotRecord* record = qp::openSlot(3);
  EXPECT_EQ(record->openProbeCount.load(), 1);
  const qp::ProbeRecord* probe = record->probe(4);
  ASSERT_NE(probe, nullptr);
  EXPECT_TRUE(probe->flags.load() & qp::kProbeOpen);
  EXPECT_EQ(probe->gainCorrection.front(), 0.0f);  // configuration state left alone
  EXPECT_EQ(openEmulationProbe(3, 4), ALREADY_OPEN);
  EXPECT_EQ(openEmulationProbe(3, 9), WRONG_PORT);
}

// ---- LED and headstage registers --------------------------------------------------

TEST(HeadstageOps, SetHSLed_OnAndOffThroughTheSerializer) {
  // The link-only open leaves both serializer registers at 0, so the values below come from
  // setHSLed alone.
  ASSERT_EQ(openProbeHSTest(kSlot, 1), SUCCESS);
  ASSERT_EQ(setHSLed(kSlot, 1, 1), SUCCESS);
  EXPECT_EQ(headstage(1).serializerRegister(0x0E), 0x42);
  EXPECT_EQ(headstage(1).serializerRegister(0x0F), 0xFC);
  ASSERT_EQ(setHSLed(kSlot, 1, 0), SUCCESS);
  // On is 0xFC and off is 0xFE. They differ in bit 1 alone, which is low while the LED is lit.
  EXPECT_EQ(headstage(1).serializerRegister(0x0F), 0xFE);
  // Nonzero values other than 1 switch the LED on as well; 7 is the sample.
  ASSERT_EQ(setHSLed(kSlot, 1, 7), SUCCESS);
  EXPECT_TRUE(headstage(1).ledOn());
}

TEST(HeadstageOps, DebugRegisterAccess_TracedAsProbeRegisterAccess) {
  ASSERT_EQ(openProbeHSTest(kSlot, 1), SUCCESS);
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(dbg_headstageWriteRegister(kSlot, 1, 0x03, 0x5A), SUCCESS);
  uint8_t value = 0;
  ASSERT_EQ(dbg_headstageReadRegister(kSlot, 1, 0x03, &value), SUCCESS);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(value, 0x5A);
  EXPECT_EQ(headstage(1).probeRegister(0x03), 0x5A);
  EXPECT_TRUE(
      inOrder(lines, {"HS(2.1) W [03h] <- 5Ah\r\n", "api/", "dbg_headstageWriteRegister(): return [SUCCESS]",
                      "HS(2.1) R [03h]\r\n", "\t\t-> 5Ah\r\n", "dbg_headstageReadRegister(): return [SUCCESS]"}));
  EXPECT_EQ(dbg_headstageReadRegister(kSlot, 1, 0x03, nullptr), PARAMETER_INVALID);
}

// ---- probe log ----------------------------------------------------------------------

TEST(ProbeLog, SecondSetLogAppendsItsLineAndLaterReportsOfOtherOperationsDoNot) {
  // The log is created in the working directory, so the test moves to a directory of its own and
  // can compare the whole file.
  qptest::enterTempDir("probe_log");
  ASSERT_EQ(openProbe(kSlot, 1), SUCCESS);
  // The call that turns logging on adds no line for itself. With logging already on, the second
  // call does, which gives the single setLog line expected below.
  ASSERT_EQ(setLog(kSlot, 1, true), SUCCESS);
  ASSERT_EQ(setLog(kSlot, 1, true), SUCCESS);
  ASSERT_EQ(scanPXI(nullptr), SUCCESS);
  // A probe operation writes its own line.
  uint64_t id = 0;
  ASSERT_EQ(readId(kSlot, 1, &id), SUCCESS);
  EXPECT_EQ(id, 19000000201u);
  // Logging is off by the time this call reports, so it leaves no line in the file.
  ASSERT_EQ(setLog(kSlot, 1, false), SUCCESS);
  EXPECT_EQ(qptest::readWholeFile("api_log.2.1.txt"), "setLog: [SUCCESS] (code 0)\r\nreadId: [SUCCESS] (code 0)\r\n");
  EXPECT_EQ(setLog(10, 1, true), WRONG_SLOT);
  EXPECT_EQ(setLog(kSlot, 5, true), WRONG_PORT);
  EXPECT_EQ(setLog(kSlot, 2, true), NOT_OPEN);
}

// ---- lookup failures ------------------------------------------------------------------

struct LookupCase {
  uint8_t slot;
  uint8_t port;
  QPStatus expected;
};

using ProbeOp = std::function<QPStatus(uint8_t, uint8_t)>;

// The buffers are static so that the lambdas can use them without a capture and they outlive this
// function. Their contents do not matter, as the calls are meant to fail before using them.
std::vector<std::pair<std::string, ProbeOp>> probeOps() {
  static uint8_t byte = 0;
  static uint64_t word = 0;
  static char text[41];
  return {
      {"writeI2C", [](uint8_t s, uint8_t p) { return writeI2C(s, p, 0xA0, 0, 1); }},
      {"readI2C", [](uint8_t s, uint8_t p) { return readI2C(s, p, 0xA0, 0, &byte); }},
      {"setHSLed", [](uint8_t s, uint8_t p) { return setHSLed(s, p, 1); }},
      {"dbg_headstageReadRegister", [](uint8_t s, uint8_t p) { return dbg_headstageReadRegister(s, p, 0, &byte); }},
      {"dbg_headstageWriteRegister", [](uint8_t s, uint8_t p) { return dbg_headstageWriteRegister(s, p, 0, 0); }},
      {"readId", [](uint8_t s, uint8_t p) { return readId(s, p, &word); }},
      {"writeId", [](uint8_t s, uint8_t p) { return writeId(s, p, 1); }},
      {"getFlexVersion", [](uint8_t s, uint8_t p) { return getFlexVersion(s, p, &byte, &byte); }},
      {"setFlexVersion", [](uint8_t s, uint8_t p) { return setFlexVersion(s, p, 1, 2); }},
      {"readFlexPN", [](uint8_t s, uint8_t p) { return readFlexPN(s, p, text, sizeof text); }},
      {"writeFlexPN", [](uint8_t s, uint8_t p) { return writeFlexPN(s, p, "X"); }},
      {"readProbePN", [](uint8_t s, uint8_t p) { return readProbePN(s, p, text, sizeof text); }},
      {"writeProbePN", [](uint8_t s, uint8_t p) { return writeProbePN(s, p, "X"); }},
      {"getHSVersion", [](uint8_t s, uint8_t p) { return getHSVersion(s, p, &byte, &byte); }},
      {"setHSVersion", [](uint8_t s, uint8_t p) { return setHSVersion(s, p, 1, 2); }},
      {"readHSSN", [](uint8_t s, uint8_t p) { return readHSSN(s, p, &word); }},
      {"writeHSSN", [](uint8_t s, uint8_t p) { return writeHSSN(s, p, 1); }},
      {"readHSPN", [](uint8_t s, uint8_t p) { return readHSPN(s, p, text, sizeof text); }},
      {"writeHSPN", [](uint8_t s, uint8_t p) { return writeHSPN(s, p, "X"); }},
  };
}

TEST(ProbeLookup, EveryProbeOperation_LookupFailureWithoutAnyRegisterAccess) {
  // One open slot with one open port lets the table tell the failures apart: a port outside 1 to 4
  // is WRONG_PORT, while a valid port without a record, or a valid slot not yet opened, is
  // NOT_OPEN.
  ASSERT_EQ(openProbeHSTest(kSlot, 1), SUCCESS);  // slot 2 open, a probe on port 1 only
  const LookupCase cases[] = {
      {10, 1, WRONG_SLOT},  {255, 1, WRONG_SLOT},   {3, 1, NOT_OPEN},  // slot 3 is not open
      {kSlot, 2, NOT_OPEN}, {kSlot, 0, WRONG_PORT}, {kSlot, 5, WRONG_PORT}, {kSlot, 255, WRONG_PORT},
  };
  for (const auto& [name, op] : probeOps()) {
    for (const LookupCase& c : cases) {
      // Cleared for each call, so that a register access found afterwards belongs to this
      // operation and this case.
      qsim::clearCallRecord();
      // The casts make the message show numbers; a uint8_t would be streamed as a character.
      EXPECT_EQ(op(c.slot, c.port), c.expected) << name << "(" << int(c.slot) << ", " << int(c.port) << ")";
      EXPECT_FALSE(qptest::anyRegisterAccess()) << name << "(" << int(c.slot) << ", " << int(c.port) << ")";
    }
  }
}

}  // namespace
