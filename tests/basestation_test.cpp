// Opening and closing a base station, arming, the stream and mode bits, and
// what the simulated base station does with the routing the library sets up
// (default rig: slot 2 on device 0, slot 3 on device 1).
#include "basestation.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus/pcieslot.h"
#include "connectboard.h"
#include "frame/report.h"
#include "headstage/i2c.h"
#include "stream/proberecord.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// Connect board control register. As the cases below show, each port has four bits: REC_NRESET on
// bit 4(port-1) and probe emulation on the bit above it, so port 3 uses bits 8 and 9. Bits 16-17
// hold the emulator mode, bits 20-21 the data mode, and bit 24 switches the supply off when set.
constexpr uint32_t kBscControl = 0x40000100;
// Stream control register: bit 0 runs the stream and bit 3 bypasses the DDR FIFO.
constexpr uint32_t kStreamControl = 0x80000100;

// Reads the simulated device directly, so a register check does not depend on the library's own
// getters.
uint32_t reg(int device, uint32_t address) { return qsim::station(device)->read(address); }

// The station lock is held until the flag has been read and is released on return, so a test can
// call this in a polling loop without keeping the station locked between polls.
bool acquiring(int device) {
  qsim::Station& s = *qsim::station(device);
  auto hold = s.lock();
  return s.baseStation().acquiring();
}

// Writes of one device, without the connect board's warm-boot words.
Writes setupWrites(int device) {
  // Dropping these two addresses keeps the expected list to the set-up proper; the order and the
  // repeats of the remaining writes are kept, because the comparison is exact.
  Writes out;
  for (const auto& w : qptest::registerWrites(device))
    if (w.first != 0x40003100 && w.first != 0x4000310C) out.push_back(w);
  return out;
}

// Progress fragments must appear in this order in `out`.
void expectInOrder(const std::string& out, const std::vector<std::string>& fragments) {
  // The search resumes behind each match, so a fragment listed twice needs two occurrences, while
  // other text may stand between matches. A failed ASSERT leaves only this helper; the calling
  // test goes on.
  size_t at = 0;
  for (const std::string& f : fragments) {
    const size_t found = out.find(f, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << f << "\n" << out;
    at = found + f.size();
  }
}

// ---- open and close ---------------------------------------------------------------

TEST(OpenBS, WritesTheDefaultSetUpAndArms) {
  // Scanning before the record is cleared keeps the scan's own accesses out of the compared list.
  scanPXI(nullptr);
  qsim::clearCallRecord();
  ASSERT_EQ(openBS(2), SUCCESS);
  const Writes expected = {
      {0x40000110, 0x4000},  // supply DAC
      {kBscControl, 0},      // supply on (bit 24 clear)
      {0x80000104, 0x91},    // packed 10-bit samples
      {0x40000160, 512},        {0x40000164, 512},        {0x40000168, 512},
      {0x4000016C, 512},        {0x80000160, 0xFFFFF7FF},  // software trigger only
      {0x80000140, 0xFFFFFFFF}, {0x80000144, 0xFFFFFFFF}, {0x80000148, 0xFFFFFFFF},
      {0x8000014C, 0xFFFFFFFF}, {0x80000150, 0xFFFFFFFF}, {0x80000154, 0xFFFFFFFF},
      {0x80000158, 0xFFFFFFFF}, {0x80000168, 0xFFFFFFFF}, {kStreamControl, 0},  // edge update of the bridge check
      {0x8000013C, 1},                                                          // sync half period
      {0x8000015C, 0xFFFFFFFF},                                                 // not the master (slot 0 is)
      {kStreamControl, 0},      {0x80000164, 0xFFFFFF7F},                       // packet sync from line 9
      {0x40000104, 1},                                                          // arm: connect board, base station
      {0x80000200, 2},          {kStreamControl, 0},  // stream off, new stream objects, stream on
      {kStreamControl, 1},
  };
  EXPECT_EQ(setupWrites(0), expected);
  // Opening slot 2 must leave the device of slot 3 alone.
  EXPECT_TRUE(qptest::registerWrites(1).empty());
  const auto names = qptest::calledFunctions();
  // Register writes cannot show that the stream objects were renewed, so this looks at the names
  // of the recorded calls.
  EXPECT_NE(std::find(names.begin(), names.end(), "StreamApi_Close"), names.end()) << "arm re-creates the stream";
  qsim::ConnectBoard& board = qsim::station(0)->connectBoard();
  EXPECT_TRUE(board.supplyOn());
  // The warm boot whose words were filtered out of the list is accounted for here.
  EXPECT_EQ(board.reboots(), 1u);
  EXPECT_EQ(board.armCommands(), 1u);
  // Starts at a value other than the expected 0, so the check passes only if the call stores its
  // result.
  uint32_t line = 7;
  EXPECT_EQ(getTriggerInput(2, &line), SUCCESS);
  EXPECT_EQ(line, 0u);
  EXPECT_EQ(openBS(2), ALREADY_OPEN);
}

// On the sync master the shared sync line carries the local sync generator,
// and the acquisition listens to the software trigger; the other slot does
// not drive line 9.
TEST(OpenBS, MasterDrivesTheSharedSyncLineFromTheDefaultSource) {
  dbg_preventQBSCnormalboot(1);
  // Set before either slot is opened, because each open chooses its sync routing by comparing
  // itself with the master.
  ASSERT_EQ(setParameter(QP_PARAM_SYNCMASTER, 2), SUCCESS);
  ASSERT_EQ(openBS(2), SUCCESS);
  ASSERT_EQ(openBS(3), SUCCESS);
  uint32_t sources = 0;
  EXPECT_EQ(getTriggerBinding(2, 0x180, &sources), SUCCESS);
  EXPECT_EQ(sources, 0x1800u);
  EXPECT_EQ(getTriggerBinding(3, 0x180, &sources), SUCCESS);
  EXPECT_EQ(sources, 0x0800u);
  EXPECT_EQ(getTriggerBinding(3, 0x200, &sources), SUCCESS);
  EXPECT_EQ(sources, 0x0080u) << "packet sync from line 9";
}

// Checks the order of the progress text rather than the full output. Only ports 1 and 4 of the
// four offset lines are listed, since expectInOrder lets other lines pass in between. Fragments
// begin at the colon, which leaves the text before the function name open.
TEST(OpenBS, ProgressLinesInOrder) {
  scanPXI(nullptr);
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(openBS(2), SUCCESS);
  const std::string out = testing::internal::GetCapturedStderr();
  expectInOrder(out, {
                         "api/",
                         ":openBS(): slotID=2\r\n",
                         ":getBSBootVersion(): return [SUCCESS] (code 0)\r\n",
                         ":openBS(): BS boot firmware version: 1.2.0\r\n",
                         ":openBS(): BSC boot firmware version: 1.2.0\r\n",
                         ":openBS(): set correct DAC to boost headstage voltage slot(2)\r\n",
                         ":openBS(): enable headstage supply on slot(2)\r\n",
                         ":openBS(): Set packet header format to 10 bit packet\r\n",
                         ":openBS(): Set fixed offset of port 1 to 512\r\n",
                         ":openBS(): Set fixed offset of port 4 to 512\r\n",
                         ":openBS(): enable software trigger input\r\n",
                         ":setTriggerInput(): setTriggerInput(2,  0)\r\n",
                         ":openBS(): disable output trigger\r\n",
                         ":setTriggerOutput(): setTriggerOutput(2, 0, 0)\r\n",
                         ":openBS(): bind local sync generator\r\n",
                         ":openBS(): bind shared sync line to packet sync generator\r\n",
                         ":arm(): Arm slot(2)\r\n",
                         ":stopInfiniteStream(): stop data stream slot(2)\r\n",
                         ":startInfiniteStream(): start data stream slot(2)\r\n",
                         ":arm(): return [SUCCESS] (code 0)\r\n",
                         ":openBS(): return [SUCCESS] (code 0)\r\n",
                     });
}

// One pair of boot versions with the result openBS must give; the message is empty where the open
// succeeds.
struct VersionCase {
  uint32_t bs;
  uint32_t bsc;
  QPStatus status;
  const char* message;
};

TEST(OpenBS, BootVersionChecks) {
  using qsim::packVersion;
  // Each minimum is tried exactly and one build below it. The last two rows show that the major
  // number decides first: 0.255.65535 is refused against 1.0.99 despite its larger minor and
  // build, and 2.0.0 is accepted despite its build of 0.
  const VersionCase cases[] = {
      {packVersion(1, 0, 98), packVersion(1, 2, 0), VERSION_MISMATCH,
       "Base station boot firmware version mismatch: 1.0.98, expected >= 1.0.99"},
      {packVersion(1, 0, 99), packVersion(1, 2, 0), SUCCESS, ""},
      {packVersion(1, 2, 0), packVersion(1, 0, 129), VERSION_MISMATCH,
       "Base station boot firmware version mismatch: 1.0.129, expected >= 1.0.130"},
      {packVersion(1, 2, 0), packVersion(1, 0, 130), SUCCESS, ""},
      {packVersion(0, 255, 65535), packVersion(1, 2, 0), VERSION_MISMATCH,
       "Base station boot firmware version mismatch: 0.255.65535, expected >= 1.0.99"},
      {packVersion(2, 0, 0), packVersion(1, 0, 130), SUCCESS, ""},
  };
  dbg_preventQBSCnormalboot(1);
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.message);
    // Nothing of device 0 is open between cases, so it can be replaced.
    qsim::setStation(0, {.geographicAddress = 2, .bsBootVersion = c.bs, .bscBootVersion = c.bsc});
    // Emptied for every case, as a successful open is expected to leave no message and would
    // otherwise be compared with the refusal of the case before.
    qp::setLastErrorMessage("%s", "");
    EXPECT_EQ(openBS(2), c.status);
    EXPECT_EQ(qptest::lastError(), c.message);
    // A refused open must not leave a slot record behind, or the next case could not replace the
    // station.
    EXPECT_EQ(qp::openSlot(2) != nullptr, c.status == SUCCESS);
    if (c.status != SUCCESS) {
      // Refused before anything was set up.
      EXPECT_EQ(qsim::station(0)->connectBoard().supplyDac(), 0u);
    } else {
      // Closed again so that the next case finds device 0 free.
      EXPECT_EQ(closeBS(2), SUCCESS);
    }
  }
}

TEST(OpenBS, SlotLookupFailures) {
  // Slot 10 is no valid slot number, while slot 4 is valid but has no base station in this rig,
  // hence the two different codes.
  EXPECT_EQ(openBS(10), WRONG_SLOT);
  EXPECT_EQ(openBS(4), NO_SLOT);
  EXPECT_EQ(closeBS(2), NOT_OPEN);
  // closeBS answers NOT_OPEN even for an invalid slot number, unlike arm and qp_close, which
  // answer WRONG_SLOT.
  EXPECT_EQ(closeBS(10), NOT_OPEN);
  uint8_t major = 0;
  EXPECT_EQ(getBSBootVersion(2, &major, nullptr, nullptr), NOT_OPEN);
  EXPECT_EQ(getBSCBootVersion(10, nullptr, nullptr, nullptr), WRONG_SLOT);
}

TEST(OpenBS, SetUpWriteFailureKeepsTheSlotOpen) {
  dbg_preventQBSCnormalboot(1);
  // The failing write lies between the supply steps and the port offsets, so the checks below can
  // look at one step on either side of it.
  qsim::failAddress(0x80000104, -6, qsim::Access::Write, 0);
  EXPECT_EQ(openBS(2), PCIE_IO_ERROR);
  // Unlike a version refusal, a failure during set-up leaves the slot open, so the caller has to
  // close it before opening again.
  EXPECT_NE(qp::openSlot(2), nullptr);
  EXPECT_EQ(qsim::station(0)->connectBoard().supplyDac(), 0x4000u) << "the steps before stay done";
  EXPECT_EQ(reg(0, 0x40000160), 0u) << "no step after the failure";
  // Failures of the routing steps do not fail the open.
  qsim::clearFaults();
  EXPECT_EQ(closeBS(2), SUCCESS);
  qsim::failAddress(0x80000160, -6, qsim::Access::Write, 0);
  qsim::failAddress(0x8000015C, -6, qsim::Access::Write, 0);
  EXPECT_EQ(openBS(2), SUCCESS);
}

TEST(BootVersion, FieldsAndAbsentOutputs) {
  qsim::setStation(0, {.geographicAddress = 2, .bsBootVersion = 0x01020063, .bscBootVersion = 0xFE7F1234});
  dbg_preventQBSCnormalboot(1);
  // The slot is opened at the PCIe layer only, which is all the version getters need; openBS and
  // its set-up are not involved.
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  uint8_t major = 0, minor = 0;
  uint16_t build = 0;
  EXPECT_EQ(getBSBootVersion(2, &major, &minor, &build), SUCCESS);
  // 0x01020063 splits into major 0x01, minor 0x02 and a 16-bit build 0x0063 = 99.
  EXPECT_EQ(std::vector<int>({major, minor, build}), std::vector<int>({1, 2, 99}));
  EXPECT_EQ(getBSCBootVersion(2, &major, &minor, &build), SUCCESS);
  // A major of 0xFE must come back as 254, so the top byte is not treated as signed.
  EXPECT_EQ(std::vector<int>({major, minor, build}), std::vector<int>({0xFE, 0x7F, 0x1234}));
  qsim::clearCallRecord();
  // Each output pointer may be null; the register is still read, exactly once.
  EXPECT_EQ(getBSBootVersion(2, nullptr, nullptr, nullptr), SUCCESS);
  const auto calls = qsim::callRecord();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, "MmAccessApi_Read");
  EXPECT_EQ(calls[0].address, 0x800000FCu);
  qsim::failAddress(0x400000FC, -2, qsim::Access::Read, 0);
  EXPECT_EQ(getBSCBootVersion(2, &major, nullptr, nullptr), PCIE_IO_ERROR);
  // The error text carries the slot, the direction, the address in hex and the driver's own code,
  // which the PCIE_IO_ERROR status alone does not tell.
  EXPECT_EQ(qptest::lastError(), "slot(2) R [400000FCh]-> FPGAManager Error Code -2");
}

// Gives each test slot 2 open on device 0 with an empty call record, so that recorded writes come
// from the test itself.
class OpenStation : public testing::Test {
 protected:
  void SetUp() override {
    dbg_preventQBSCnormalboot(1);
    // Buffer size and count have to be set before openBS, because opening also arms the slot and
    // that creates the stream objects.
    ASSERT_EQ(setParameter(QP_PARAM_BUFFERSIZE, 0x8000), SUCCESS);
    ASSERT_EQ(setParameter(QP_PARAM_BUFFERCOUNT, 4), SUCCESS);
    ASSERT_EQ(openBS(2), SUCCESS);
    qsim::clearCallRecord();
  }
  qsim::ConnectBoard& board() { return qsim::station(0)->connectBoard(); }
  qsim::BaseStation& bs() { return qsim::station(0)->baseStation(); }
};

TEST_F(OpenStation, CloseBSWritesTheShutDownAndFreesTheSlot) {
  // Mode bits that the close must clear, and a reset line it must keep.
  ASSERT_EQ(setREC_NRESET(2, 1, 1), SUCCESS);
  ASSERT_EQ(dbg_setProbeEmulationMode(2, 2, 1), SUCCESS);
  ASSERT_EQ(dbg_setEmulatorMode(2, 3), SUCCESS);
  // The sum of the three settings: 0x1 for REC_NRESET of port 1, 0x20 for probe emulation of port
  // 2 and 0x30000 for emulator mode 3.
  ASSERT_EQ(reg(0, kBscControl), 0x00030021u);
  qsim::clearCallRecord();
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(closeBS(2), SUCCESS);
  const std::string out = testing::internal::GetCapturedStderr();
  // Each port is switched off by its own read-modify-write, even where nothing changes: port 1
  // writes 0x00030021 back, port 2 clears 0x20, and ports 3 and 4 repeat 0x00030001. Mode 0 then
  // leaves 0x1, and switching the supply off adds bit 24 without losing the reset line in bit 0.
  const Writes expected = {
      {0x40000104, 1},                                                                  // restore armed state
      {kStreamControl, 0},                                                              // stop stream
      {kBscControl, 0x00030021}, {kBscControl, 0x00030001},                             // probe emulation ports 1-4 off
      {kBscControl, 0x00030001}, {kBscControl, 0x00030001}, {kBscControl, 0x00000001},  // emulator mode 0
      {0x80000160, 0xFFFFF7FF},                                                         // software trigger only
      {0x80000140, 0xFFFFFFFF},  {0x80000144, 0xFFFFFFFF},  {0x80000148, 0xFFFFFFFF},  {0x8000014C, 0xFFFFFFFF},
      {0x80000150, 0xFFFFFFFF},  {0x80000154, 0xFFFFFFFF},  {0x80000158, 0xFFFFFFFF},  {0x80000168, 0xFFFFFFFF},
      {kStreamControl, 0},       {0x8000015C, 0xFFFFFFFF},  // no sync generation
      {kBscControl, 0x01000001},                            // supply off
  };
  EXPECT_EQ(qptest::registerWrites(0), expected);
  EXPECT_EQ(qp::openSlot(2), nullptr);
  EXPECT_FALSE(board().supplyOn());
  expectInOrder(out, {":closeBS(): restore armed state\r\n", ":closeBS(): stop stream\r\n",
                      ":closeBS(): disable emulation mode on slot(2)\r\n",
                      ":closeBS(): disable hardware trigger input\r\n", ":closeBS(): disable output trigger\r\n",
                      ":closeBS(): disable sync generation\r\n", ":closeBS(): disable headstage supply on slot(2)\r\n",
                      "closing PCIE slot 2\r\n", ":closeBS(): return [SUCCESS] (code 0)\r\n"});
  EXPECT_EQ(closeBS(2), NOT_OPEN);
}

TEST_F(OpenStation, SupplyThatCannotBeSwitchedOffKeepsTheSlotOpen) {
  // The fault hits every write to the control register, so the supply bit cannot be set. Keeping
  // the slot open lets the caller repeat the close once writes work again.
  qsim::failAddress(kBscControl, -8, qsim::Access::Write, 0);
  EXPECT_EQ(closeBS(2), PCIE_IO_ERROR);
  EXPECT_NE(qp::openSlot(2), nullptr);
  EXPECT_TRUE(board().supplyOn());
  qsim::clearFaults();
  EXPECT_EQ(closeBS(2), SUCCESS);
  EXPECT_FALSE(board().supplyOn());
}

TEST_F(OpenStation, CloseOneProbeOrTheWholeBaseStation) {
  // Port 1 is valid but has no probe record; 0 and 5 are outside the port range. The value 255,
  // used further down, stands for the whole base station.
  EXPECT_EQ(qp_close(2, 1), NOT_OPEN);
  EXPECT_EQ(qp_close(2, 0), WRONG_PORT);
  EXPECT_EQ(qp_close(2, 5), WRONG_PORT);
  EXPECT_EQ(qp_close(10, 1), WRONG_SLOT);
  qp::SlotRecord* record = qp::openSlot(2);
  qp::ProbeRecord* probe = nullptr;
  ASSERT_EQ(qp::pcie_createprobe(*record, 3, probe), SUCCESS);
  // The open state is set by hand, without opening a real probe. Flag and count belong together:
  // closing lowers the count only for a record that carries the flag.
  probe->flags = qp::kProbeOpen;
  record->openProbeCount = 1;
  // A record that a failed open left allocated but not open is freed without
  // lowering the count of open probes.
  ASSERT_EQ(qp::pcie_createprobe(*record, 4, probe), SUCCESS);
  EXPECT_EQ(qp_close(2, 4), SUCCESS);
  EXPECT_EQ(record->openProbeCount, 1);
  EXPECT_EQ(record->probe(4), nullptr);
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qp_close(2, 3), SUCCESS);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(qptest::hasLibraryLine(out, "close")) << out;
  EXPECT_NE(out.find(":close(): return [SUCCESS] (code 0)\r\n"), std::string::npos) << out;
  EXPECT_EQ(record->openProbeCount, 0);
  EXPECT_EQ(record->probe(3), nullptr);
  EXPECT_TRUE(qptest::registerWrites(0).empty()) << "the probe's hardware is not touched";
  EXPECT_EQ(qp_close(2, 3), NOT_OPEN);

  testing::internal::CaptureStderr();
  EXPECT_EQ(qp_close(2, 255), SUCCESS);
  const std::string closing = testing::internal::GetCapturedStderr();
  // The return line of closeBS comes before that of close, so closing port 255 runs the full
  // closeBS inside it.
  expectInOrder(closing, {":closeBS(): return [SUCCESS] (code 0)\r\n", ":close(): return [SUCCESS] (code 0)\r\n"});
  EXPECT_EQ(qp::openSlot(2), nullptr);
  EXPECT_FALSE(board().supplyOn());
  EXPECT_EQ(qp_close(2, 255), NOT_OPEN);
}

// ---- the acquisition on the simulated rig ----------------------------------------

TEST_F(OpenStation, SoftwareTriggerStartsStreamingAndArmStopsItUntilTheNext) {
  qsim::Station& station = *qsim::station(0);
  station.setStreamingPorts(0b0001);
  EXPECT_FALSE(acquiring(0)) << "armed, waiting for a trigger";
  // Leaves time for a wrongly running sample clock to show up as ticks.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(station.streamStats().ticks, 0u);

  ASSERT_EQ(setSWTrigger(2), SUCCESS);
  EXPECT_TRUE(acquiring(0));
  EXPECT_EQ(bs().lastStartSources(), 0x0800u);
  // Ten seconds is only the upper limit; the wait ends as soon as two receives are complete.
  ASSERT_TRUE(station.waitReceives(2, 10s)) << "the library's receives fill";

  ASSERT_EQ(arm(2), SUCCESS);
  EXPECT_FALSE(acquiring(0));
  // Taken after arm has returned, so any later tick means that the clock was not stopped by then.
  const uint64_t ticks = station.streamStats().ticks;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(station.streamStats().ticks, ticks) << "no sample clock until the next trigger";

  ASSERT_EQ(setSWTrigger(2), SUCCESS);
  EXPECT_TRUE(acquiring(0));
  EXPECT_EQ(bs().acquisitionStarts(), 2u);
  // The count of receives carries on over a new arm, so the second run has to add two to the value
  // read here.
  const uint64_t before = station.streamStats().receivesCompleted;
  EXPECT_TRUE(station.waitReceives(before + 2, 10s));
}

TEST_F(OpenStation, TriggerNotRoutedToTheAcquisitionStartsNothing) {
  // The software trigger only drives line 3's output; the trigger input
  // listens to line 4.
  ASSERT_EQ(setTriggerOutput(2, 3, 0), SUCCESS);
  ASSERT_EQ(setTriggerBinding(2, 1u << 8, 1u << 2), SUCCESS);
  ASSERT_EQ(setSWTrigger(2), SUCCESS);
  EXPECT_FALSE(acquiring(0));
  // The trigger was issued and counted even though nothing listened to it.
  EXPECT_EQ(bs().softwareTriggers(), 1u);
  // Listening to line 3 instead: the trigger arrives over that line.
  ASSERT_EQ(setTriggerBinding(2, 1u << 8, 1u << 1), SUCCESS);
  ASSERT_EQ(setSWTrigger(2), SUCCESS);
  EXPECT_TRUE(acquiring(0));
  EXPECT_EQ(bs().lastStartSources(), 0x0002u);
  // The connect board's software trigger is only counted.
  ASSERT_EQ(arm(2), SUCCESS);
  // The slot was armed again just before, so an acquisition started by this trigger would be
  // visible.
  ASSERT_EQ(dbg_setQBSCSWTrigger(2), SUCCESS);
  EXPECT_EQ(board().softwareTriggers(), 1u);
  EXPECT_FALSE(acquiring(0));
}

TEST_F(OpenStation, RoutedSyncGeneratorStartsTheAcquisitionWithoutSoftwareTrigger) {
  ASSERT_EQ(setTriggerInput(2, 10), SUCCESS);  // local sync generator, half period 1 ms
  // The generator runs on its own time, so the test polls for the start, with a deadline to keep a
  // failure from hanging.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!acquiring(0) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(acquiring(0));
  EXPECT_EQ(bs().lastStartSources(), 0x1000u);
  // With no software trigger counted, the generator must have caused the start.
  EXPECT_EQ(bs().softwareTriggers(), 0u);
}

// ---- arming, stream and mode bits ----------------------------------------------

TEST(Arm, SlotThatIsNotOpenWritesNothing) {
  scanPXI(nullptr);
  qsim::clearCallRecord();
  // Slot 3 exists but is not open. The empty record checked afterwards rules out reads as well as
  // writes.
  EXPECT_EQ(arm(3), NOT_OPEN);
  EXPECT_EQ(arm(10), WRONG_SLOT);
  EXPECT_TRUE(qsim::callRecord().empty());
}

// One library call with the register value before it and the value it must leave; the call runs
// twice per case, once normally and once with a failing read.
struct BitCase {
  const char* name;
  std::function<QPStatus()> call;
  uint32_t address;
  uint32_t before;
  uint32_t after;
};

TEST_F(OpenStation, ReadModifyWriteOfTheModeBits) {
  // Starting values with foreign bits set show that these survive. setDataMode sets bits 20 and 21
  // for mode 0 and clears both for 1 or 5, while disablescale changes bit 20 only. Emulator mode 6
  // keeps its low two bits, 6 & 3 = 2, so 0x00030001 becomes 0x00020001. An on value of 7 counts
  // as on and sets a single bit.
  const BitCase cases[] = {
      {"setDataMode 0", [] { return setDataMode(2, 0); }, kBscControl, 0x00000001, 0x00300001},
      {"setDataMode 5", [] { return setDataMode(2, 5); }, kBscControl, 0x00300001, 0x00000001},
      {"setDataMode 1", [] { return setDataMode(2, 1); }, kBscControl, 0x00100000, 0x00000000},
      {"disablescale 1", [] { return dbg_disablescale(2, 1); }, kBscControl, 0x00000000, 0x00100000},
      {"disablescale 0", [] { return dbg_disablescale(2, 0); }, kBscControl, 0x00300000, 0x00200000},
      {"emulator 6", [] { return dbg_setEmulatorMode(2, 6); }, kBscControl, 0x00030001, 0x00020001},
      {"emulator 0", [] { return dbg_setEmulatorMode(2, 0); }, kBscControl, 0xFFFFFFFF, 0xFFFCFFFF},
      {"probe emulation 3 on", [] { return dbg_setProbeEmulationMode(2, 3, 1); }, kBscControl, 0, 0x200},
      {"probe emulation 3 off", [] { return dbg_setProbeEmulationMode(2, 3, 0); }, kBscControl, 0xFFFFFFFF, 0xFFFFFDFF},
      {"REC_NRESET 3 on", [] { return setREC_NRESET(2, 3, 1); }, kBscControl, 0x01000000, 0x01000100},
      {"REC_NRESET 3 off", [] { return setREC_NRESET(2, 3, 0); }, kBscControl, 0xFFFFFFFF, 0xFFFFFEFF},
      {"REC_NRESET 4 on", [] { return setREC_NRESET(2, 4, 7); }, kBscControl, 0, 0x1000},
      {"start stream", [] { return startInfiniteStream(2); }, kStreamControl, 0x8, 0x9},
      {"stop stream", [] { return stopInfiniteStream(2); }, kStreamControl, 0xF, 0xE},
      {"bypass DDR", [] { return dbg_bypassDDRFifo(2, 1); }, kStreamControl, 0x1, 0x9},
      {"no DDR bypass", [] { return dbg_bypassDDRFifo(2, 0); }, kStreamControl, 0xF, 0x7},
  };
  for (const BitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Written straight into the station so that the library call meets exactly this starting
    // value.
    qsim::station(0)->write(c.address, c.before);
    EXPECT_EQ(c.call(), SUCCESS);
    EXPECT_EQ(reg(0, c.address), c.after);
    // A failed read ends the operation before anything is written.
    qsim::station(0)->write(c.address, c.before);
    qsim::failAddress(c.address, -3, qsim::Access::Read, 0);
    qsim::clearCallRecord();
    EXPECT_EQ(c.call(), PCIE_IO_ERROR);
    // Going on after a failed read would write back a value built from unknown bits and upset the
    // other settings in the register.
    EXPECT_TRUE(qptest::registerWrites(0).empty());
    qsim::clearFaults();
  }
}

TEST_F(OpenStation, ModeReadBack) {
  uint8_t mode = 9;
  ASSERT_EQ(setDataMode(2, 0), SUCCESS);
  // Clears bit 20, which setDataMode(2, 0) had set together with bit 21; the mode must still read
  // 0.
  ASSERT_EQ(dbg_disablescale(2, 0), SUCCESS);
  EXPECT_EQ(getDataMode(2, &mode), SUCCESS);
  EXPECT_EQ(mode, 0) << "the mode reads bit 21 only";
  ASSERT_EQ(setDataMode(2, 5), SUCCESS);
  EXPECT_EQ(getDataMode(2, &mode), SUCCESS);
  // Any nonzero mode is stored the same way, so 5 reads back as 1.
  EXPECT_EQ(mode, 1);
  EXPECT_FALSE(board().scaleDisabled());

  uint32_t emulator = 9;
  ASSERT_EQ(dbg_setEmulatorMode(2, 6), SUCCESS);
  EXPECT_EQ(board().emulatorMode(), 2u);
  EXPECT_EQ(dbg_getEmulatorMode(2, &emulator), SUCCESS);
  EXPECT_EQ(emulator, 2u);

  uint8_t on = 9;
  ASSERT_EQ(dbg_setProbeEmulationMode(2, 3, 1), SUCCESS);
  EXPECT_TRUE(board().probeEmulation(3));
  EXPECT_EQ(dbg_getProbeEmulationMode(2, 3, &on), SUCCESS);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(dbg_getProbeEmulationMode(2, 2, &on), SUCCESS);
  EXPECT_EQ(on, 0);

  EXPECT_EQ(getDataMode(2, nullptr), PARAMETER_INVALID);
  // The slot is checked before the pointer: the same null gives PARAMETER_INVALID on the open slot
  // and NOT_OPEN here.
  EXPECT_EQ(getDataMode(4, nullptr), NOT_OPEN);
  EXPECT_EQ(dbg_getEmulatorMode(2, nullptr), PARAMETER_INVALID);
  EXPECT_EQ(dbg_getProbeEmulationMode(2, 3, nullptr), PARAMETER_INVALID);
  EXPECT_EQ(dbg_setEmulatorMode(10, 1), WRONG_SLOT);
  EXPECT_EQ(dbg_getEmulatorMode(4, &emulator), NOT_OPEN);
}

TEST_F(OpenStation, PortsOutsideOneToFourAreRefusedWithoutTouchingTheRegister) {
  // The range check protects neighbouring fields: by the four-bits-per-port layout, port 5 would
  // land on bits 16 and 17, which hold the emulator mode.
  const int8_t ports[] = {0, 5, -1, 24};
  dbg_setlevel(1);
  for (int8_t port : ports) {
    SCOPED_TRACE(int(port));
    uint8_t on = 0;
    qsim::clearCallRecord();
    testing::internal::CaptureStderr();
    EXPECT_EQ(dbg_setProbeEmulationMode(2, port, 1), WRONG_PORT);
    EXPECT_EQ(dbg_getProbeEmulationMode(2, port, &on), WRONG_PORT);
    // The capture ends before setREC_NRESET is called, so the demand for silence covers only the
    // two probe emulation calls.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no line at all";
    EXPECT_EQ(setREC_NRESET(2, port, 1), WRONG_PORT);
    EXPECT_TRUE(qsim::callRecord().empty());
  }
  EXPECT_TRUE(board().supplyOn());
  EXPECT_EQ(setREC_NRESET(4, 0, 1), NOT_OPEN) << "the slot is checked first";
  EXPECT_EQ(setREC_NRESET(10, 1, 1), WRONG_SLOT);
}

}  // namespace
