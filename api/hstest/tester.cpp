// The headstage test module's protocol and the production tests. Each test
// writes its measurement lines (self-test explanations), judges them against
// its bounds and leaves one detail message for the first fault it finds.
#include "hstest/tester.h"

#include "basestation/basestation.h"
#include "bus/pcieslot.h"
#include "stream/proberecord.h"
#include "frame/clock.h"
#include "frame/report.h"

namespace qp {

namespace {

namespace tester = reg::tester;

// Every wait of the tests goes through the library's clock.
void pause(std::chrono::milliseconds time) { clock::sleepFor(time); }

// Time between switching on the PSB clock and reading the lock bit in hst_testPclk. That test
// looks only once, so this is all the time the deserializer gets to lock.
constexpr auto kPclkSettling = std::chrono::milliseconds(100);
// Wait after each change of REC_NRESET, so that the sample taken next sees the new level and not
// the old one.
constexpr auto kRecNResetSettling = std::chrono::milliseconds(200);

// Oscillator pass band: with the oscillator on, 5..20 mV peak to peak at
// 400..2500 Hz; with it off, at most 5 mV.
constexpr int kOscVppMax = 20;
// Both ends of the band pass: 5 mV and 20 mV are good, 4 mV and 21 mV fail.
constexpr int kOscVppMin = 5;
constexpr unsigned kOscFreqMax = 2500;
constexpr unsigned kOscFreqMin = 400;
constexpr int kOscOffMax = 5;

// MCLK levels in mV.
constexpr unsigned kMclkHighMax = 750;
// The two MCLK bands do not overlap: the high reading must lie in 350..750 mV, the low reading in
// 1000..1400 mV, limits included.
constexpr unsigned kMclkHighMin = 350;
constexpr unsigned kMclkLowMax = 1400;
constexpr unsigned kMclkLowMin = 1000;

// One bit per driven line: bits 0 to 6 are the data lines and bit 7 is Sync, as the walking one in
// hst_testPsb shows.
constexpr uint8_t kPsbAllHigh = 0xFF;
constexpr uint8_t kPsbAllLow = 0x00;
constexpr int kPsbDataLines = 7;
constexpr uint8_t kEchoValues = 255;  // 0..254; 0xFF is not written

// Joins two map bytes, low byte first: 0x2C followed by 0x01 gives 0x012C = 300. The caller must
// keep at + 1 inside the map.
uint16_t u16(const HsMemMap& map, size_t at) noexcept {
  return static_cast<uint16_t>(map[at] | (map[at + 1] << 8));
}

// The probe record of the port (the lookup reports its own failures).
QPStatus lookUp(uint8_t slot, uint8_t port, ProbeRecord*& probe) noexcept {
  return probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
}

// The last argument 0 makes the write unpaced: no 20 ms pause after the packet or between polls
// for the acknowledge. The acknowledge is still required, so a refused write comes back as an
// error.
QPStatus writeRegister(const ProbeRecord& probe, uint8_t address, uint8_t value) noexcept {
  return qbsc_writeI2C(probe, reg::i2c::kTestModule, address, value, 0);
}

bool busy(const HsMemMap& map) noexcept { return (map[tester::kMapStatus] & tester::kStatusBusy) != 0; }

// Reads the memory map until the module is idle: `quick` reads without a
// pause, then up to `paced` more after a pause each. TIMEOUT when it is
// still busy after the last one.
QPStatus waitIdle(const ProbeRecord& probe, HsMemMap& map, uint32_t quick, uint32_t paced) noexcept {
  // With quick = 20 and paced = 50 this is 20 reads back to back, then up to 50 reads with 100 ms
  // before each. With quick = 0 even the first read comes after a pause.
  for (uint32_t i = 0; i < quick + paced; ++i) {
    if (i >= quick) pause(hst::kPollPause);
    QPStatus st = qbsc_readI2Cex(probe, map);
    if (st != SUCCESS) return st;
    // The map of this idle read is what the caller gets, so no further read is needed to fetch the
    // results.
    if (!busy(map)) return SUCCESS;
  }
  return TIMEOUT;
}

void measurementLine(const char* name, uint8_t slot, uint8_t port, const HsMeasurement& m) {
  print(kExplain, "%s(%i,%i) -> min: %imV, avg:%imV, max:%imV\r\n\r\n", name, slot, port, m.minimum, m.average,
        m.maximum);
}

void oscillatorLine(uint8_t slot, uint8_t port, const HsMeasurement& m) {
  print(kExplain, "HSTestOscillator(%i,%i) -> min: %imV, avg:%imV, max:%imV, freq:%iHz\r\n\r\n", slot, port,
        m.minimum, m.average, m.maximum, m.frequency);
}

// One measurement's fields, or the failure of getting them.
QPStatus measure(uint8_t slot, uint8_t port, uint8_t command, HsMeasurement& out) noexcept {
  HsMemMap map{};
  QPStatus st = TryGetHSMemMap(slot, port, command, map);
  // On a failure out keeps its old contents, so callers check the status before they use the
  // fields.
  if (st == SUCCESS) out = HsMeasurement::from(map);
  return st;
}

// Writes 0 to register 0x00 (which samples the reset lines) and reads the
// status bits of the memory map.
QPStatus sampleLines(const ProbeRecord& probe, uint8_t& status) noexcept {
  // The write must come first: the status bits show the lines as they were last sampled, so a read
  // alone could return an older state.
  QPStatus st = writeRegister(probe, tester::kSampleLines, 0);
  HsMemMap map{};
  if (st == SUCCESS) st = qbsc_readI2Cex(probe, map);
  if (st == SUCCESS) status = map[tester::kMapStatus];
  return st;
}

// Drives the PSB lines and reads what the connect board sees of them.
QPStatus drivePsb(SlotRecord& slot, const ProbeRecord& probe, uint8_t pattern, uint32_t& word) noexcept {
  // The pattern goes out over I2C to the module and comes back through a PCIe register of the
  // port, so the comparison covers the PSB lines between the two.
  QPStatus st = writeRegister(probe, tester::kPsbDrive, pattern);
  if (st == SUCCESS) st = pcie_readreg(slot, reg::bsc::psbStatus(probe.port), word);
  return st;
}

// A line fault: its message (with the line number where it names one).
QPStatus psbFault(const char* fmt, uint8_t slot, uint8_t port, int line = -1) {
  // Formats without a third number leave the default -1 unshown. Returning the status here lets a
  // test report a fault and end in one statement.
  detailMessage(fmt, slot, port, line);
  return BIST_ERROR;
}

}  // namespace

// Minimum and maximum are reinterpreted as signed, since a signal may swing below zero: 0xFFFB
// becomes -5. Average and frequency stay unsigned.
HsMeasurement HsMeasurement::from(const HsMemMap& map) noexcept {
  HsMeasurement m;
  m.average = u16(map, tester::kMapAverage);
  m.minimum = static_cast<int16_t>(u16(map, tester::kMapMinimum));
  m.maximum = static_cast<int16_t>(u16(map, tester::kMapMaximum));
  m.frequency = u16(map, tester::kMapFrequency);
  return m;
}


QPStatus hst_command(uint8_t slot, uint8_t port, uint8_t address, uint8_t value) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = lookUp(slot, port, probe);
  if (st != SUCCESS) return st;
  return writeRegister(*probe, address, value);
}

// A single read without a look at the busy bit, so the map may belong to a measurement still
// running. TryGetHSMemMap is the variant that waits.
QPStatus hst_readMemMap(uint8_t slot, uint8_t port, HsMemMap& map) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = lookUp(slot, port, probe);
  if (st != SUCCESS) return st;
  return qbsc_readI2Cex(*probe, map);
}

// Every measurement of the tests comes through here. The polls write straight into map, so its
// contents change even when the call fails and count only after SUCCESS.
QPStatus TryGetHSMemMap(uint8_t slot, uint8_t port, uint8_t command, HsMemMap& map) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = lookUp(slot, port, probe);
  if (st != SUCCESS) return st;
  // A measurement still running would ignore the new command.
  st = waitIdle(*probe, map, hst::kQuickPolls, hst::kMeasurementPolls);
  if (st == TIMEOUT) {
    detailMessage("TryGetHSMemMap(%i,%i) command %i: the test module stayed busy with an earlier measurement",
                  slot, port, command);
  }
  if (st != SUCCESS) return st;
  st = writeRegister(*probe, tester::kCommand, command);
  if (st != SUCCESS) return st;
  // No quick reads this time: the first look comes 100 ms after the command. The bound is 50
  // pauses of 100 ms, the 5000 ms named in the message.
  st = waitIdle(*probe, map, 0, hst::kMeasurementPolls);
  if (st == TIMEOUT) {
    detailMessage("TryGetHSMemMap(%i,%i) command %i: the measurement did not finish within %i ms", slot, port,
                  command, static_cast<int>(hst::kMeasurementPolls * hst::kPollPause.count()));
  }
  return st;
}

// Judges only the average; minimum and maximum just appear in the measurement line, which is
// printed before judging so that a failing rail shows its values too.
QPStatus hst_testRail(uint8_t slot, uint8_t port, const HstRailTest& test) noexcept {
  HsMeasurement m;
  QPStatus st = measure(slot, port, test.command, m);
  if (st != SUCCESS) return st;
  measurementLine(test.name, slot, port, m);
  print(kExplain, "%s(%i,%i) : %imV\r\n", test.name, slot, port, m.average);
  // Must precede the check against low, because a grounded reading is also below the band. For a
  // 1.2 V rail 250 mV is reported as grounded, 450 mV as below tolerance, 588 to 612 mV pass and
  // 613 mV is too high.
  if (m.average < test.grounded) {
    detailMessage("%s(%i,%i) FAIL: at least 1 %s pin is grounded (%imV)", test.name, slot, port, test.rail,
                  m.average);
    return BIST_ERROR;
  }
  if (m.average < test.low) {
    detailMessage("%s(%i,%i) FAIL: at least 1 %s pin is below tolerance limit %imV (%imV)", test.name, slot, port,
                  test.rail, test.low, m.average);
    return BIST_ERROR;
  }
  if (m.average > test.high) {
    detailMessage("%s(%i,%i) FAIL: at least 1 %s pin is above its tolerance limit %imV (%imV)", test.name, slot,
                  port, test.rail, test.high, m.average);
    return BIST_ERROR;
  }
  return SUCCESS;
}

// Checks the oscillator in both states: first that it runs with the right amplitude and frequency,
// then that it really stops. The second half is reached only when the first has passed.
QPStatus hst_testOscillator(uint8_t slot, uint8_t port) noexcept {
  print(kExplain, "osc enabled:\r\n");
  QPStatus st = hst_command(slot, port, tester::kOscillator, tester::kOscillatorOn);
  HsMeasurement m;
  if (st == SUCCESS) st = measure(slot, port, tester::kMeasureOscillator, m);
  if (st != SUCCESS) return st;
  oscillatorLine(slot, port, m);
  // The 16-bit values are widened to int before the subtraction, so it cannot overflow. A minimum
  // of -6 and a maximum of 9 give 15 mV, inside the band.
  const int vpp = m.maximum - m.minimum;
  if (vpp > kOscVppMax) {
    detailMessage("HSTestOscillator(%i,%i) FAIL: Vpp(cal_signal)=%imV > %imV", slot, port, vpp, kOscVppMax);
    return BIST_ERROR;
  }
  if (vpp < kOscVppMin) {
    detailMessage("HSTestOscillator(%i,%i) FAIL: Vpp(cal_signal)=%imV < %imV", slot, port, vpp, kOscVppMin);
    return BIST_ERROR;
  }
  // Frequency is judged only once the amplitude is good; 400 Hz and 2500 Hz themselves pass.
  if (m.frequency > kOscFreqMax) {
    detailMessage("HSTestOscillator(%i,%i) FAIL: freq(cal_signal)=%iHz > %iHz", slot, port, m.frequency,
                  kOscFreqMax);
    return BIST_ERROR;
  }
  if (m.frequency < kOscFreqMin) {
    detailMessage("HSTestOscillator(%i,%i) FAIL: freq(cal_signal)=%iHz < %iHz", slot, port, m.frequency,
                  kOscFreqMin);
    return BIST_ERROR;
  }

  print(kExplain, "osc disabled:\r\n");
  // m is reused for the second measurement, so everything needed from the first must have been
  // judged by now.
  st = hst_command(slot, port, tester::kOscillator, tester::kOscillatorOff);
  if (st == SUCCESS) st = measure(slot, port, tester::kMeasureOscillator, m);
  if (st != SUCCESS) return st;
  oscillatorLine(slot, port, m);
  // With the oscillator off the frequency is ignored and only the remaining swing counts: 5 mV
  // passes, 6 mV fails.
  const int residual = m.maximum - m.minimum;
  if (residual <= kOscOffMax) return SUCCESS;
  detailMessage("HSTestOscillator(%i,%i) FAIL: V(cal_signal)=%i > %imV -> Is OSC_PDOWN_N pin floating?", slot, port,
                residual, kOscOffMax);
  return BIST_ERROR;
}

QPStatus hst_testMclk(uint8_t slot, uint8_t port) noexcept {
  HsMeasurement high, low;
  // Both levels are measured before either is judged, so the explanation line shows the pair even
  // when one is out of bounds.
  QPStatus st = measure(slot, port, tester::kMeasureMclkHigh, high);
  if (st == SUCCESS) st = measure(slot, port, tester::kMeasureMclkLow, low);
  if (st != SUCCESS) return st;
  const unsigned mclkH = high.average, mclkL = low.average;
  print(kExplain, "HSTestMCLK(%i,%i) -> MCLK_L: %imV, MCK_H:%imV\r\n\r\n", slot, port, mclkL, mclkH);
  struct Bound {
    unsigned value;
    bool above;  // the bound is a maximum
    unsigned limit;
    const char* format;
  };
  // The order decides which fault is reported when several apply: MCLK_H before MCLK_L, and the
  // maximum before the minimum.
  const Bound bounds[] = {
      {mclkH, true, kMclkHighMax, "HSTestMCLK(%i,%i) FAIL: MCLK_H=%imV > %imV"},
      {mclkH, false, kMclkHighMin, "HSTestMCLK(%i,%i) FAIL: MCLK_H=%imV < %imV"},
      {mclkL, true, kMclkLowMax, "HSTestMCLK(%i,%i) FAIL: MCLK_L=%imV > %imV"},
      {mclkL, false, kMclkLowMin, "HSTestMCLK(%i,%i) FAIL: MCLK_L=%imV < %imV"},
  };
  for (const Bound& b : bounds) {
    // The comparisons are strict, so a value equal to its limit passes: MCLK_H of 750 mV is good,
    // 751 mV fails.
    if (b.above ? b.value > b.limit : b.value < b.limit) {
      detailMessage(b.format, slot, port, b.value, b.limit);
      return BIST_ERROR;
    }
  }
  return SUCCESS;
}

// Proves the clock indirectly: it is switched on through the module, and the deserializer must
// then report lock. The clock is left on when the test returns.
QPStatus hst_testPclk(uint8_t slot, uint8_t port) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = lookUp(slot, port, probe);
  if (st != SUCCESS) return st;
  print(kProgress, "HSTestPCLK(%i,%i) enable PSB clk\r\n", slot, port);
  st = writeRegister(*probe, tester::kPsbClock, 1);
  if (st != SUCCESS) return st;
  pause(kPclkSettling);
  uint8_t link = 0;
  st = deserializer_readreg(*probe, reg::serdes::kLinkMode, link);
  if (st != SUCCESS) return st;
  if ((link & reg::serdes::kDeserializerLock) != 0) return SUCCESS;
  detailMessage("HSTestPCLK(%i,%i) Failed: no lock present on deserializer", slot, port);
  return BIST_ERROR;
}

// Needs two records: the probe for the I2C writes that drive the lines and the slot for reading
// them back. Static levels are checked first, so that a stuck line gets a precise message before
// the walking one looks for lines that affect each other.
QPStatus hst_testPsb(uint8_t slot, uint8_t port) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = lookUp(slot, port, probe);
  SlotRecord* record = nullptr;
  if (st == SUCCESS) st = slotLookup(slot, record);
  if (st != SUCCESS) return st;

  uint32_t high = 0, low = 0;
  st = drivePsb(*record, *probe, kPsbAllHigh, high);
  if (st == SUCCESS) st = drivePsb(*record, *probe, kPsbAllLow, low);
  if (st != SUCCESS) return st;
  // A line that reads 0 while all are driven high is stuck low; one that reads 1 while all are
  // driven low is stuck high. Sync is judged before the data lines.
  if ((high & reg::bsc::kPsbSync.mask()) == 0) return psbFault("HSTestPSB(%i,%i) Failed on Sync (stuck low or floating)", slot, port);
  if ((low & reg::bsc::kPsbSync.mask()) != 0) return psbFault("HSTestPSB(%i,%i) Failed on Sync (stuck high or floating)", slot, port);
  for (int n = 0; n < kPsbDataLines; ++n) {
    const uint32_t mask = reg::bsc::psbLine(n).mask();
    if ((high & mask) == 0) return psbFault("HSTestPSB(%i,%i) Failed on bit %i (stuck low or floating)", slot, port, n);
    if ((low & mask) != 0) return psbFault("HSTestPSB(%i,%i) Failed on bit %i (stuck high or floating)", slot, port, n);
  }

  // Walking one: each line alone, which also finds lines shorted together.
  for (int k = 0; k <= kPsbDataLines; ++k) {
    uint32_t word = 0;
    st = drivePsb(*record, *probe, static_cast<uint8_t>(1u << k), word);
    if (st != SUCCESS) return st;
    const uint32_t shown = word & 0xFFFFu;
    if (k < kPsbDataLines) {
      // Checked separately so that a high Sync is named as such and not blamed on data line k.
      if ((word & reg::bsc::kPsbSync.mask()) != 0)
        return psbFault("HSTestPSB(%i,%i) Failed on Sync (stuck high or floating)", slot, port);
      if (shown != reg::bsc::psbLine(k).mask()) return psbFault("HSTestPSB(%i,%i) Failed on bit %i", slot, port, k);
    } else if (shown != reg::bsc::kPsbSync.mask()) {
      // Reached with only Sync driven. A data line that reads high along with it ends here too,
      // since the whole word must equal the Sync mask.
      return psbFault("HSTestPSB(%i,%i) Failed on Sync (stuck low)", slot, port);
    }
  }
  return SUCCESS;
}

// Makes 255 round trips, each a register write and a read of the whole map, and stops at the first
// value that does not come back.
QPStatus hst_testI2c(uint8_t slot, uint8_t port) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = lookUp(slot, port, probe);
  if (st != SUCCESS) return st;
  for (unsigned v = 0; v < kEchoValues; ++v) {
    st = writeRegister(*probe, tester::kTest, static_cast<uint8_t>(v));
    HsMemMap map{};
    if (st == SUCCESS) st = qbsc_readI2Cex(*probe, map);
    if (st != SUCCESS) return st;
    if (map[tester::kMapEcho] != v) {
      detailMessage("HSTestI2C(%i,%i) Failed: test register value %i expected, but %i read.", slot, port, v,
                    map[tester::kMapEcho]);
      return BIST_ERROR;
    }
  }
  return SUCCESS;
}

QPStatus hst_testNrst(uint8_t slot, uint8_t port) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = lookUp(slot, port, probe);
  uint8_t status = 0;
  if (st == SUCCESS) st = sampleLines(*probe, status);
  if (st != SUCCESS) return st;
  // The line is active low: a set bit means the reset is released, which is the good state.
  if ((status & tester::kStatusNrst) != 0) return SUCCESS;
  detailMessage("HSTestNRST(%i,%i) Failed: NRST signal asserted.", slot, port);
  return BIST_ERROR;
}

QPStatus hst_testRecNReset(uint8_t slot, uint8_t port) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = lookUp(slot, port, probe);
  if (st != SUCCESS) return st;
  // High, then low: the line must follow each setting. It is left low.
  for (const uint8_t level : {uint8_t{1}, uint8_t{0}}) {
    // The base station sets the line and the module samples it, so the test sees both ends. Two
    // levels are needed because a stuck line would agree with one of them.
    st = bs_setrecnreset(slot, static_cast<int8_t>(port), level);
    if (st != SUCCESS) return st;
    pause(kRecNResetSettling);
    uint8_t status = 0;
    // Each round takes a fresh sample; without it the low round would judge the bit left from the
    // high one.
    st = sampleLines(*probe, status);
    if (st != SUCCESS) return st;
    // Both sides are reduced to true or false first, because the masked status bit need not have
    // the value 1.
    if (((status & tester::kStatusRecNReset) != 0) != (level != 0)) {
      detailMessage("HSTestREC_NRESET(%i,%i) Failed: REC_NRESET signal %i expected.", slot, port, level);
      return BIST_ERROR;
    }
  }
  return SUCCESS;
}

}  // namespace qp
