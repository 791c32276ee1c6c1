// The headstage tester against the simulated test module: the raw access,
// the bounds of every test with their messages, the busy waits and their
// limit, and the lookups. The tests' pauses only count (no real waiting).
#include <array>
#include <chrono>
#include <functional>
#include <string>

#include "connectboard.h"
#include "frame/clock.h"
#include "hstest/tester.h"
#include "test_module.h"
#include "test_support.h"
#include "uart_port.h"

namespace {

using qptest::lastError;
using qsim::TesterRail;
using qsim::TestModule;

using qptest::kSlot;
// Index of the simulated station behind kSlot: the rig text at the end of the file, "0 2 ...",
// describes device 0 as slot 2, the slot number seen in the messages.
constexpr int kDevice = 0;
using qptest::kPort;

// Kept at namespace scope because the observer is a plain function with no object to write to. The
// Tester fixture sets it to zero once the probe is open, so a test can compare it with an exact
// total.
int64_t gPausedMs = 0;
void countPause(qp::clock::Duration t) {
  // The cast truncates each pause on its own, so a pause shorter than one millisecond would add
  // nothing to the total.
  gPausedMs += std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
}

// The tests' pauses are counted on the library's clock instead of waited.
struct CountedPauses {
  // The observer is installed for the lifetime of this object, so it must exist before the first
  // library call whose pauses are to be counted.
  CountedPauses() { qp::clock::setSleepObserver(countPause); }
  ~CountedPauses() { qp::clock::setSleepObserver(nullptr); }
  // A copy would remove the observer in its own destructor while the first object still relies on
  // it.
  CountedPauses(const CountedPauses&) = delete;
  CountedPauses& operator=(const CountedPauses&) = delete;
};

// The pointer is dereferenced without a check, so the rig in use must contain this device.
qsim::Station& station() { return *qsim::station(kDevice); }

// Base of the fixtures below: a tester plugged on kPort, its probe open, pauses counted and the
// total at zero. Tests change the module through change(), call the library, then take the station
// lock again to look at the module's state.
class Tester : public ::testing::Test {
 protected:
  // The tester is plugged first so that opening finds it on the port. The total is cleared last,
  // which keeps pauses made while opening out of the sums the tests expect.
  void SetUp() override {
    module_ = &station().plugTester(kPort);
    ASSERT_EQ(openProbeHSTest(kSlot, kPort), SUCCESS);
    gPausedMs = 0;
  }

  // Changes the module under the station lock (the library may use it).
  void change(const std::function<void(TestModule&)>& f) {
    // The lock is held until f has returned, so several settings made in one lambda reach the
    // library together, and it is free again before the test calls the library.
    auto hold = station().lock();
    f(*module_);
  }

  // As a member it is constructed before SetUp runs, so pauses while the probe is opened are
  // already counted.
  const CountedPauses counted_;
  TestModule* module_ = nullptr;
};

// ---- raw access -----------------------------------------------------------------

TEST_F(Tester, Command_WritesTheLowByteOfValueToTheLowByteOfRegister) {
  // Both arguments are wider than a byte on purpose: 0x103 has to reach register 0x03, and 0x1FF
  // has to arrive as 0xFF.
  ASSERT_EQ(HST_Command(kSlot, kPort, 0x103, 0x1FF), SUCCESS);
  auto hold = station().lock();
  EXPECT_EQ(module_->lastCommand(), uint8_t{0xFF});
  EXPECT_EQ(module_->reg(TestModule::kRegCommand), 0xFF);
}

TEST_F(Tester, ReadMemMap_GivesTheFourteenBytesWithTheEcho) {
  // A known value in the test register makes the read verifiable: the same 0x5A must come back at
  // the echo position of the map.
  ASSERT_EQ(HST_Command(kSlot, kPort, qp::reg::tester::kTest, 0x5A), SUCCESS);
  uint8_t map[14] = {};
  ASSERT_EQ(HST_ReadMemMap(kSlot, kPort, map), SUCCESS);
  EXPECT_EQ(map[qp::reg::tester::kMapEcho], 0x5A);
  EXPECT_EQ(HST_ReadMemMap(kSlot, kPort, nullptr), PARAMETER_INVALID);
}

// ---- busy waits -------------------------------------------------------------------

TEST_F(Tester, Measurement_WaitsOutTheBusyTimeAndReadsTheNewResult) {
  // The two rails get clearly different values, so a result left over from the other measurement
  // would show up as the wrong number.
  change([](TestModule& m) {
    m.setBusyReads(3);
    m.setRail(TesterRail::VddA1V2, 601);
    m.setRail(TesterRail::VddD1V8, 899);
  });
  qp::HsMemMap map{};
  ASSERT_EQ(qp::TryGetHSMemMap(kSlot, kPort, qp::reg::tester::kMeasureVddA1V2, map), SUCCESS);
  EXPECT_EQ(qp::HsMeasurement::from(map).average, 601);
  // A 100 ms pause before each poll: three that show it busy, one that shows it done.
  EXPECT_EQ(gPausedMs, 400);
  // The next command is only written once the module is idle again.
  ASSERT_EQ(HST_Command(kSlot, kPort, qp::reg::tester::kCommand, qp::reg::tester::kMeasureVddA1V2), SUCCESS);
  // The raw command above returned without waiting, so this call meets a busy module. It has to
  // wait that measurement out before writing its own command; 899 rather than 601 shows that the
  // result belongs to the new one.
  ASSERT_EQ(qp::TryGetHSMemMap(kSlot, kPort, qp::reg::tester::kMeasureVddD1V8, map), SUCCESS);
  EXPECT_EQ(qp::HsMeasurement::from(map).average, 899);
  auto hold = station().lock();
  EXPECT_EQ(module_->commandsWhileBusy(), 0u);
}

// At 100 ms before each poll, the 5000 ms limit is reached after 50 polls. The total is counted,
// so the test does not take that time.
TEST_F(Tester, MeasurementThatNeverFinishes_GivesTimeoutNamingTheCommand) {
  change([](TestModule& m) { m.setNeverFinishes(true); });
  EXPECT_EQ(HSTestVDDD1V8(kSlot, kPort), TIMEOUT);
  EXPECT_EQ(lastError(), "TryGetHSMemMap(2,1) command 5: the measurement did not finish within 5000 ms");
  EXPECT_EQ(gPausedMs, 5000);
}

TEST_F(Tester, EarlierMeasurementStillRunning_GivesTimeoutWithoutANewCommand) {
  change([](TestModule& m) { m.setNeverFinishes(true); });
  // Starts a measurement behind the tester's back, and with setNeverFinishes it keeps the module
  // busy for good.
  ASSERT_EQ(HST_Command(kSlot, kPort, qp::reg::tester::kCommand, qp::reg::tester::kMeasureMclkLow), SUCCESS);
  EXPECT_EQ(HSTestVDDA1V8(kSlot, kPort), TIMEOUT);
  // The number in the message is the command that was wanted, not the one still running. This
  // wording separates the case from a measurement that was started and did not finish.
  EXPECT_EQ(lastError(), "TryGetHSMemMap(2,1) command 1: the test module stayed busy with an earlier measurement");
  auto hold = station().lock();
  // The single start is the raw command above, so the timed out call wrote no measurement command.
  EXPECT_EQ(module_->measurementsStarted(), 1u);
  EXPECT_EQ(module_->commandsWhileBusy(), 0u);
}

// ---- supply rails -------------------------------------------------------------------

struct RailCase {
  // The exported test under check, called with slot and port.
  QPStatus (*test)(uint8_t, uint8_t);
  TesterRail rail;
  // The average the simulated rail reports, which is the figure the test judges.
  uint16_t millivolts;
  QPStatus expected;
  const char* message;  // the whole detail message, or "" for a pass
};

std::string railName(TesterRail rail) {
  // The names are indexed by the enumerator's value, so their order must follow TesterRail. A
  // value beyond the table makes at() throw instead of reading past the end.
  constexpr std::array<const char*, 4> kNames = {"VddA1V8", "VddA1V2", "VddD1V8", "VddD1V2"};
  return kNames.at(static_cast<size_t>(rail));
}

// Tester already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class Rails : public Tester, public ::testing::WithParamInterface<RailCase> {};

TEST_P(Rails, Average_IsJudgedAgainstTheRailsBounds) {
  const RailCase& c = GetParam();
  change([&](TestModule& m) { m.setRail(c.rail, c.millivolts); });
  ASSERT_EQ(c.test(kSlot, kPort), c.expected);
  if (c.expected != SUCCESS) {
    EXPECT_EQ(lastError(), c.message);
  }
}

// The 1.2 V rails are judged around 600 mV and the 1.8 V rails around 900 mV, 2 percent either way
// with the limits included: 588 to 612 and 882 to 918. Grounded takes precedence over below
// tolerance: 299 is under both limits and is reported as grounded, while 300 is merely below 588.
// On the 1.8 V rails 599 is still grounded.
INSTANTIATE_TEST_SUITE_P(
    Bounds, Rails,
    ::testing::Values(
        RailCase{HSTestVDDA1V2, TesterRail::VddA1V2, 588, SUCCESS, ""},
        RailCase{HSTestVDDA1V2, TesterRail::VddA1V2, 612, SUCCESS, ""},
        RailCase{HSTestVDDA1V2, TesterRail::VddA1V2, 587, BIST_ERROR,
                 "HSTestVDDA1V2(2,1) FAIL: at least 1 VDDA 1.2V pin is below tolerance limit 588mV (587mV)"},
        RailCase{HSTestVDDA1V2, TesterRail::VddA1V2, 299, BIST_ERROR,
                 "HSTestVDDA1V2(2,1) FAIL: at least 1 VDDA 1.2V pin is grounded (299mV)"},
        RailCase{HSTestVDDA1V2, TesterRail::VddA1V2, 300, BIST_ERROR,
                 "HSTestVDDA1V2(2,1) FAIL: at least 1 VDDA 1.2V pin is below tolerance limit 588mV (300mV)"},
        RailCase{HSTestVDDD1V2, TesterRail::VddD1V2, 613, BIST_ERROR,
                 "HSTestVDDD1V2(2,1) FAIL: at least 1 VDDD 1.2V pin is above its tolerance limit 612mV (613mV)"},
        RailCase{HSTestVDDD1V2, TesterRail::VddD1V2, 600, SUCCESS, ""},
        RailCase{HSTestVDDA1V8, TesterRail::VddA1V8, 882, SUCCESS, ""},
        RailCase{HSTestVDDA1V8, TesterRail::VddA1V8, 918, SUCCESS, ""},
        RailCase{HSTestVDDA1V8, TesterRail::VddA1V8, 919, BIST_ERROR,
                 "HSTestVDDA1V8(2,1) FAIL: at least 1 VDDA 1.8V pin is above its tolerance limit 918mV (919mV)"},
        RailCase{HSTestVDDD1V8, TesterRail::VddD1V8, 881, BIST_ERROR,
                 "HSTestVDDD1V8(2,1) FAIL: at least 1 VDDD 1.8V pin is below tolerance limit 882mV (881mV)"},
        RailCase{HSTestVDDD1V8, TesterRail::VddD1V8, 599, BIST_ERROR,
                 "HSTestVDDD1V8(2,1) FAIL: at least 1 VDDD 1.8V pin is grounded (599mV)"}),
    [](const auto& test) { return railName(test.param.rail) + "At" + std::to_string(test.param.millivolts) + "mV"; });

TEST_F(Tester, Rail_WritesBothMeasurementLinesBelowLevelThree) {
  change([](TestModule& m) { m.setRail(TesterRail::VddA1V2, 605); });
  // Level 2 lets the measurement lines through and level 3 holds them back, so the same passing
  // call is made at both.
  dbg_setlevel(2);
  testing::internal::CaptureStderr();
  ASSERT_EQ(HSTestVDDA1V2(kSlot, kPort), SUCCESS);
  const std::string lines = testing::internal::GetCapturedStderr();
  // The simulated module reports a minimum and maximum 2 mV either side of the average, hence 603
  // and 607 for 605.
  EXPECT_NE(lines.find("HSTestVDDA1V2(2,1) -> min: 603mV, avg:605mV, max:607mV\r\n\r\n"
                       "HSTestVDDA1V2(2,1) : 605mV\r\n"),
            std::string::npos)
      << lines;
  dbg_setlevel(3);
  testing::internal::CaptureStderr();
  ASSERT_EQ(HSTestVDDA1V2(kSlot, kPort), SUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- oscillator ------------------------------------------------------------------------

struct OscillatorCase {
  uint16_t vpp;
  uint16_t hertz;
  // Amplitude that remains while the oscillator is switched off, in mV.
  uint16_t offVpp;
  QPStatus expected;
  const char* message;
};

class Oscillator : public Tester, public ::testing::WithParamInterface<OscillatorCase> {};

TEST_P(Oscillator, OnAndOff_AreJudgedAgainstThePassBand) {
  const OscillatorCase& c = GetParam();
  change([&](TestModule& m) {
    m.setOscillator(c.vpp, c.hertz);
    m.setOscillatorOffVpp(c.offVpp);
  });
  // One call covers both halves, the signal with the oscillator on and the remainder with it off,
  // so a case can fail in either.
  ASSERT_EQ(HSTestOscillator(kSlot, kPort), c.expected);
  if (c.expected != SUCCESS) {
    EXPECT_EQ(lastError(), c.message);
  } else {
    auto hold = station().lock();
    EXPECT_FALSE(module_->oscillatorOn()) << "left off after a pass";
  }
}

// Limits are inclusive: 5 to 20 mV, 400 to 2500 Hz, and up to 5 mV when off. The first case sits
// on the three upper limits, the second on the lower ones. The failing cases have one value just
// outside, so the message shows which check caught it.
INSTANTIATE_TEST_SUITE_P(
    Bounds, Oscillator,
    ::testing::Values(
        OscillatorCase{20, 2500, 5, SUCCESS, ""}, OscillatorCase{5, 400, 0, SUCCESS, ""},
        OscillatorCase{21, 1000, 2, BIST_ERROR, "HSTestOscillator(2,1) FAIL: Vpp(cal_signal)=21mV > 20mV"},
        OscillatorCase{4, 1000, 2, BIST_ERROR, "HSTestOscillator(2,1) FAIL: Vpp(cal_signal)=4mV < 5mV"},
        OscillatorCase{12, 2501, 2, BIST_ERROR, "HSTestOscillator(2,1) FAIL: freq(cal_signal)=2501Hz > 2500Hz"},
        OscillatorCase{12, 399, 2, BIST_ERROR, "HSTestOscillator(2,1) FAIL: freq(cal_signal)=399Hz < 400Hz"},
        OscillatorCase{12, 1000, 6, BIST_ERROR,
                       "HSTestOscillator(2,1) FAIL: V(cal_signal)=6 > 5mV -> Is OSC_PDOWN_N pin floating?"}),
    [](const auto& test) {
      return "Vpp" + std::to_string(test.param.vpp) + "At" + std::to_string(test.param.hertz) + "HzOff" +
             std::to_string(test.param.offVpp);
    });

// ---- MCLK -------------------------------------------------------------------------------

struct MclkCase {
  // Both levels are in mV, and the low one is the larger number in the cases below.
  uint16_t low;
  uint16_t high;
  QPStatus expected;
  const char* message;
};

class Mclk : public Tester, public ::testing::WithParamInterface<MclkCase> {};

TEST_P(Mclk, Levels_AreCheckedHighFirst) {
  const MclkCase& c = GetParam();
  change([&](TestModule& m) { m.setMclk(c.low, c.high); });
  ASSERT_EQ(HSTestMCLK(kSlot, kPort), c.expected);
  if (c.expected != SUCCESS) {
    EXPECT_EQ(lastError(), c.message);
  }
}

// Low may be 1000 to 1400 and high 350 to 750, limits included. The case 900/349 has both levels
// out of range and expects the MCLK_H message, which is what pins the order of the checks.
INSTANTIATE_TEST_SUITE_P(Bounds, Mclk,
                         ::testing::Values(MclkCase{1000, 750, SUCCESS, ""}, MclkCase{1400, 350, SUCCESS, ""},
                                           MclkCase{1000, 751, BIST_ERROR, "HSTestMCLK(2,1) FAIL: MCLK_H=751mV > 750mV"},
                                           MclkCase{900, 349, BIST_ERROR, "HSTestMCLK(2,1) FAIL: MCLK_H=349mV < 350mV"},
                                           MclkCase{1401, 550, BIST_ERROR, "HSTestMCLK(2,1) FAIL: MCLK_L=1401mV > 1400mV"},
                                           MclkCase{999, 550, BIST_ERROR, "HSTestMCLK(2,1) FAIL: MCLK_L=999mV < 1000mV"}),
                         [](const auto& test) {
                           return "Low" + std::to_string(test.param.low) + "High" + std::to_string(test.param.high);
                         });

// The line prints low before high, the reverse of the order in which they are checked.
TEST_F(Tester, Mclk_LineShowsLowThenHigh) {
  change([](TestModule& m) { m.setMclk(1000, 750); });
  dbg_setlevel(2);
  testing::internal::CaptureStderr();
  ASSERT_EQ(HSTestMCLK(kSlot, kPort), SUCCESS);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("HSTestMCLK(2,1) -> MCLK_L: 1000mV, MCK_H:750mV\r\n\r\n"), std::string::npos) << lines;
}

// ---- PSB lines ----------------------------------------------------------------------------

TEST_F(Tester, Psb_HealthyLinesPassAndSyncIsLeftHigh) {
  ASSERT_EQ(HSTestPSB(kSlot, kPort), SUCCESS);
  auto hold = station().lock();
  EXPECT_EQ(module_->reg(TestModule::kRegPsbDrive), 0x80);
  EXPECT_EQ(station().connectBoard().read(qp::reg::bsc::psbStatus(kPort)), 0x8000u);
}

struct PsbCase {
  const char* name;
  // Run through change(), so under the station lock, after the probe has been opened on a healthy
  // module.
  std::function<void(TestModule&)> fault;
  const char* message;
};

class Psb : public Tester, public ::testing::WithParamInterface<PsbCase> {};

TEST_P(Psb, LineFault_IsNamed) {
  change(GetParam().fault);
  ASSERT_EQ(HSTestPSB(kSlot, kPort), BIST_ERROR);
  EXPECT_EQ(lastError(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Psb,
    ::testing::Values(
        PsbCase{"SyncLow", [](TestModule& m) { m.setPsbStuck(7, false); },
                "HSTestPSB(2,1) Failed on Sync (stuck low or floating)"},
        PsbCase{"SyncHigh", [](TestModule& m) { m.setPsbStuck(7, true); },
                "HSTestPSB(2,1) Failed on Sync (stuck high or floating)"},
        PsbCase{"Line3Low", [](TestModule& m) { m.setPsbStuck(3, false); },
                "HSTestPSB(2,1) Failed on bit 3 (stuck low or floating)"},
        PsbCase{"Line0High", [](TestModule& m) { m.setPsbStuck(0, true); },
                "HSTestPSB(2,1) Failed on bit 0 (stuck high or floating)"},
        PsbCase{"Lines5And2Shorted", [](TestModule& m) { m.setPsbShort(5, 2); }, "HSTestPSB(2,1) Failed on bit 2"},
        PsbCase{"Lines6And4Shorted", [](TestModule& m) { m.setPsbShort(6, 4); }, "HSTestPSB(2,1) Failed on bit 4"}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- test register, reset lines, PSB clock ---------------------------------------------------

TEST_F(Tester, I2c_EchoesEveryValueButNotFF) {
  ASSERT_EQ(HSTestI2C(kSlot, kPort), SUCCESS);
  auto hold = station().lock();
  // The register keeps the last value written, so 254 shows that the run ended there and 255 was
  // not the final value.
  EXPECT_EQ(module_->reg(TestModule::kRegTest), 254);
}

TEST_F(Tester, I2c_ValueNotEchoed_FailsWithThatValue) {
  // The module answers 201 when 200 is written, so the message must carry both the value sent and
  // the value read.
  change([](TestModule& m) { m.setEchoFault(200); });
  ASSERT_EQ(HSTestI2C(kSlot, kPort), BIST_ERROR);
  EXPECT_EQ(lastError(), "HSTestI2C(2,1) Failed: test register value 200 expected, but 201 read.");
}

TEST_F(Tester, Nrst_ReleasedPassesHeldFails) {
  EXPECT_EQ(HSTestNRST(kSlot, kPort), SUCCESS);
  change([](TestModule& m) { m.setNrstHeld(true); });
  EXPECT_EQ(HSTestNRST(kSlot, kPort), BIST_ERROR);
  EXPECT_EQ(lastError(), "HSTestNRST(2,1) Failed: NRST signal asserted.");
}

TEST_F(Tester, RecNReset_FollowsTheSettingAndIsLeftLow) {
  ASSERT_EQ(HSTestREC_NRESET(kSlot, kPort), SUCCESS);
  // The total is exact because the fixture cleared it after opening; a changed or added pause in
  // the test shows here.
  EXPECT_EQ(gPausedMs, 400);
  auto hold = station().lock();
  EXPECT_FALSE(station().connectBoard().recNReset(kPort));
}

TEST_F(Tester, RecNReset_LineThatDoesNotFollow_NamesTheLevelExpected) {
  // Replacing the source cuts the line off from the board's setting. Stuck low fails where 1 is
  // expected and stuck high where 0 is, so together the two halves prove that both levels are
  // tried.
  change([](TestModule& m) { m.setRecNResetSource([] { return false; }); });
  ASSERT_EQ(HSTestREC_NRESET(kSlot, kPort), BIST_ERROR);
  EXPECT_EQ(lastError(), "HSTestREC_NRESET(2,1) Failed: REC_NRESET signal 1 expected.");
  change([](TestModule& m) { m.setRecNResetSource([] { return true; }); });
  ASSERT_EQ(HSTestREC_NRESET(kSlot, kPort), BIST_ERROR);
  EXPECT_EQ(lastError(), "HSTestREC_NRESET(2,1) Failed: REC_NRESET signal 0 expected.");
}

TEST_F(Tester, Pclk_EnablesThePsbClockAndChecksTheLock) {
  ASSERT_EQ(HSTestPCLK(kSlot, kPort), SUCCESS);
  EXPECT_EQ(gPausedMs, 100);
  auto hold = station().lock();
  // The clock has to be running on the module too, so the pass does not rest on the lock alone.
  EXPECT_TRUE(module_->psbClockOn());
}

TEST_F(Tester, Pclk_ClockThatDoesNotArrive_NoLock) {
  change([](TestModule& m) { m.setPsbClockDead(true); });
  ASSERT_EQ(HSTestPCLK(kSlot, kPort), BIST_ERROR);
  EXPECT_EQ(lastError(), "HSTestPCLK(2,1) Failed: no lock present on deserializer");
}

TEST_F(Tester, TransferFailure_IsReturnedAsItIs) {
  // A module that stops answering: the bridge's own status.
  change([](TestModule&) { station().uart(kPort).setPlugKind(qsim::PlugKind::SerializerNoLock); });
  // TIMEOUT and not BIST_ERROR: a lost link must stay distinguishable from a headstage that
  // answered and failed its test.
  EXPECT_EQ(HSTestNRST(kSlot, kPort), TIMEOUT);
  EXPECT_EQ(HSTestPSB(kSlot, kPort), TIMEOUT);
}

// ---- lookups -----------------------------------------------------------------------------------

TEST(TesterLookup, EveryTest_RefusesAPortWithoutAnOpenProbe) {
  // Opens the slot without any probe, so the lookup gets past the slot and stops at the port.
  ASSERT_EQ(openBS(kSlot), SUCCESS);
  // A new headstage test belongs in this table too, otherwise its lookup goes unchecked.
  QPStatus (*const tests[])(uint8_t, uint8_t) = {HSTestVDDA1V2, HSTestVDDD1V2, HSTestVDDA1V8, HSTestVDDD1V8,
                                                 HSTestOscillator, HSTestMCLK,  HSTestPCLK,    HSTestPSB,
                                                 HSTestI2C,       HSTestNRST,   HSTestREC_NRESET};
  for (auto* test : tests) {
    // Port 2 exists but has no open probe, port 5 is outside the port range, and 10 is outside the
    // slot range; each has its own status.
    EXPECT_EQ(test(kSlot, 2), NOT_OPEN);
    EXPECT_EQ(test(kSlot, 5), WRONG_PORT);
    EXPECT_EQ(test(10, 1), WRONG_SLOT);
  }
  EXPECT_EQ(HST_Command(kSlot, 3, 0, 0), NOT_OPEN);
  uint8_t map[14];
  // Port 0 is refused as a wrong port, not as a closed one: headstage ports count from 1.
  EXPECT_EQ(HST_ReadMemMap(kSlot, 0, map), WRONG_PORT);
}

// ---- rig descriptions ------------------------------------------------------------------------------

TEST(TesterRig, DescribedTesterWithAFault_IsFoundByItsTest) {
  // One line describes device 0 in slot 2 with a tester on ports 1 and 2; faultN takes a comma
  // separated list for port N.
  ASSERT_TRUE(qsim::loadRig("0 2 hs1=tester hs2=tester fault1=psbshort,nopclk fault2=echo200,grounded\n"));
  // This test does not use the Tester fixture, so it installs the pause counter itself, before the
  // probes are opened.
  const CountedPauses counted;
  ASSERT_EQ(openProbeHSTest(kSlot, 1), SUCCESS);
  ASSERT_EQ(openProbeHSTest(kSlot, 2), SUCCESS);
  EXPECT_EQ(HSTestPSB(kSlot, 1), BIST_ERROR);
  EXPECT_EQ(lastError(), "HSTestPSB(2,1) Failed on bit 2");
  EXPECT_EQ(HSTestPCLK(kSlot, 1), BIST_ERROR);
  // Port 2 passes the two tests that port 1 just failed, so a fault stays on the port it was
  // described for.
  EXPECT_EQ(HSTestPSB(kSlot, 2), SUCCESS);
  EXPECT_EQ(HSTestPCLK(kSlot, 2), SUCCESS);
  EXPECT_EQ(HSTestI2C(kSlot, 2), BIST_ERROR);
  EXPECT_EQ(HSTestVDDA1V2(kSlot, 2), BIST_ERROR);
  EXPECT_EQ(lastError(), "HSTestVDDA1V2(2,2) FAIL: at least 1 VDDA 1.2V pin is grounded (0mV)");
  // The grounded fault pulls VDDA 1.2V to 0 mV but leaves this rail within its limits.
  EXPECT_EQ(HSTestVDDD1V2(kSlot, 2), SUCCESS);
  std::string why;
  // An unknown fault name rejects the rig. The reason gives the line, the key and the accepted
  // names in order, so adding a fault name changes this text.
  EXPECT_FALSE(qsim::loadRig("0 2 hs1=tester fault1=melted\n", &why));
  EXPECT_EQ(why, "line 1: fault1 'melted' is none of grounded, lowrail, psbstuck, psbshort, echo200, hang, nopclk");
}

}  // namespace
