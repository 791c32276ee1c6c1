// The chain upload and the configuration upload (probe register traffic,
// read-check, connect-board words, failures), init and the operating modes.
#include <string>
#include <tuple>
#include <vector>

#include "probe/calibration.h"
#include "probe/upload.h"
#include "probe_support.h"

namespace {

using qptest::inOrder;
using qptest::lastError;
using qptest::ProbeTest;
using qptest::RecordingHeadstage;
using Access = RecordingHeadstage::Access;

using qptest::kSlot;
using qptest::kPort;
// The read-check reads this register after a chain has been shifted, and bit 7 holds the result.
constexpr uint8_t kStatusRegister = 0x08;

// Replaces the plain probe with one that records each register access in order, so the tests can
// compare whole sequences and not just the final state.
class Upload : public ProbeTest {
 protected:
  void SetUp() override {
    // The base class has to be set up first; the recording probe is then plugged into what it
    // prepared.
    ProbeTest::SetUp();
    probe_rec_ = &plugRecordingProbe();
  }
  RecordingHeadstage& rec() { return *probe_rec_; }
  void setStatus(uint8_t value) { rec().setProbeRegister(kStatusRegister, value); }

  // A configuration with something in every part of the images.
  void configureSomething() {
    // The bank is the channel's lowest bit, so channels 0, 1, 190 and 383 select electrodes 0,
    // 385, 190 and 767. Both banks and both base chains are touched.
    for (uint32_t c : {0u, 1u, 190u, 383u}) ASSERT_EQ(selectElectrode(kSlot, kPort, c, c % 2), SUCCESS);
    ASSERT_EQ(setReference(kSlot, kPort, 5, 1, 0), SUCCESS);
    ASSERT_EQ(setReference(kSlot, kPort, 6, 2, 2), SUCCESS);
    ASSERT_EQ(setGain(kSlot, kPort, 7, 6, 3), SUCCESS);
    ASSERT_EQ(setStdb(kSlot, kPort, 8, 1), SUCCESS);
    const ADCCalibParams adc{5, 31, 1, 2, 3, 1, 9, 0, 0};
    ASSERT_EQ(setADCparams(kSlot, kPort, &adc), SUCCESS);
  }

  // The probe register writes of shifting `image` into `reg` once.
  static std::vector<Access> shift(uint8_t reg, std::span<const uint8_t> image) {
    // The bit-chain length goes out in bytes, low byte first: 306 is 0x0132, so 0x32 goes to
    // register 0x10 and 0x01 to 0x0F. The image bytes follow in order, each mirrored.
    std::vector<Access> out{{true, 0x10, static_cast<uint8_t>(image.size() & 0xFF)},
                            {true, 0x0F, static_cast<uint8_t>(image.size() >> 8)}};
    for (uint8_t byte : image) out.push_back({true, reg, qp::reverseBits(byte)});
    return out;
  }
  static void append(std::vector<Access>& to, const std::vector<Access>& more) {
    to.insert(to.end(), more.begin(), more.end());
  }

  // The range includes first and excludes end. The writes come from the simulator's call record,
  // so a test clears that record first if earlier writes would blur the answer.
  static bool anyWriteIn(uint32_t first, uint32_t end) {
    for (const auto& [address, value] : qptest::registerWrites(kDevice))
      if (address >= first && address < end) return true;
    return false;
  }

  RecordingHeadstage* probe_rec_ = nullptr;
};

TEST(ReverseBits, ByteGoesOutMirrored) {
  // 0xA5 reads the same in both directions; the other values would expose a function that returns
  // its input or only swaps the two halves.
  const std::pair<uint8_t, uint8_t> cases[] = {{0x01, 0x80}, {0x06, 0x60}, {0xA5, 0xA5}, {0x80, 0x01}, {0xF0, 0x0F}};
  for (auto [in, out] : cases) EXPECT_EQ(qp::reverseBits(in), out) << int{in};
}

// ---- register traffic ------------------------------------------------------------------

TEST_F(Upload, WithoutReadCheck_LengthsThenOneWritePerByteForEachChainAndNoStatusRead) {
  configureSomething();
  ASSERT_EQ(writeProbeConfiguration(kSlot, kPort, 0), SUCCESS);
  std::vector<Access> expected = shift(0x0E, shank());
  append(expected, shift(0x0D, evenImage()));
  append(expected, shift(0x0C, oddImage()));
  // The whole list is compared, so one extra access, such as a read of the status register, would
  // fail the test as well.
  EXPECT_EQ(rec().accesses, expected);
  // Image bytes of the three chains plus two length writes for each: 121 + 306 + 306 + 6 = 739.
  EXPECT_EQ(expected.size(), 121u + 306 + 306 + 6);
  EXPECT_EQ(expected[0], (Access{true, 0x10, 0x79}));
  // The shank takes entries 0 to 122, two lengths and 121 bytes, so entry 123 is the first length
  // write of the next chain.
  EXPECT_EQ(expected[123], (Access{true, 0x10, 0x32}));
  EXPECT_EQ(expected[124], (Access{true, 0x0F, 0x01}));
}

TEST_F(Upload, WithReadCheck_BaseChainsShiftedTwiceAndCheckedTheShankOnce) {
  configureSomething();
  ASSERT_EQ(writeProbeConfiguration(kSlot, kPort, 1), SUCCESS);
  // The shank chain goes out once and no status read follows, even with the check asked for.
  std::vector<Access> expected = shift(0x0E, shank());
  // Each base chain is shifted twice in full, lengths included, and the status is read once, after
  // the second pass. 0x80 is the passing value with all other bits clear.
  for (auto [reg, image] : {std::pair{uint8_t{0x0D}, evenImage()}, std::pair{uint8_t{0x0C}, oddImage()}}) {
    append(expected, shift(reg, image));
    append(expected, shift(reg, image));
    expected.push_back({false, kStatusRegister, 0x80});
  }
  EXPECT_EQ(rec().accesses, expected);
}

TEST_F(Upload, Images_ReferenceFixUpRunsBeforeTheShankIsShifted) {
  ASSERT_EQ(setReference(kSlot, kPort, 0, 0, 0), SUCCESS);
  ASSERT_EQ(writeProbeConfiguration(kSlot, kPort, 0), SUCCESS);
  // Bits 2 and 965 are bit 2 of byte 0 and bit 5 of byte 120; they go out mirrored.
  const auto chain1 = rec().writesTo(0x0E);
  ASSERT_EQ(chain1.size(), 121u);
  EXPECT_EQ(chain1[0].value, 0x20);
  EXPECT_EQ(chain1[120].value, 0x04);
}

// The simulated probe decodes the images with a layout of its own: what it
// took is what was configured.
TEST_F(Upload, SimulatedProbeTakesTheConfiguration) {
  configureSomething();
  ASSERT_EQ(writeProbeConfiguration(kSlot, kPort, 1), SUCCESS);
  // The station's lock is held while the simulated probe's state is read, up to the end of the
  // test.
  auto hold = qsim::station(kDevice)->lock();
  const qsim::ProbeConfiguration& taken = rec().probe().configuration();
  EXPECT_EQ(taken.channels[0].electrode, 0);
  EXPECT_EQ(taken.channels[1].electrode, 385);
  EXPECT_EQ(taken.channels[383].electrode, 767);
  // No electrode was selected for channel 2, which the simulated probe reports as -1.
  EXPECT_EQ(taken.channels[2].electrode, -1);
  // The reference is one bit per choice: reference 1 sets bit 1 and reference 2 sets bit 2.
  EXPECT_EQ(taken.channels[5].reference, 0b010);
  EXPECT_EQ(taken.channels[6].reference, 0b100);
  EXPECT_EQ(taken.channels[7].apGain, 6);
  EXPECT_EQ(taken.channels[7].lfpGain, 3);
  EXPECT_TRUE(taken.channels[8].standby);
  EXPECT_EQ(taken.adcs[5], (qsim::AdcTrims{.compP = 31, .compN = 1, .slope = 2, .coarse = 3, .fine = 1, .cfix = 9}));
  EXPECT_EQ(taken.tipReference, (std::array<bool, 2>{true, true}));
  EXPECT_EQ(taken.externalReference, (std::array<bool, 2>{false, false}));
  // The internal reference of bank 2 serves channel 6: electrode 959 on channel 191.
  EXPECT_EQ(taken.channels[191].banks, 0b100);
}

// ---- read-check ------------------------------------------------------------------------

// The probe sets bit 7 of its status after a shift of the chain's length;
// the other bits are whatever the register holds.
TEST_F(Upload, ReadCheck_StatusBit7Decides) {
  // Starts with all bits but bit 7 set. A passing shift turns 7Fh into FFh and a failing one
  // leaves 7Fh, so a check of the whole byte instead of the one bit would give another result.
  setStatus(0x7F);
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qp::probe_writeSRChain(*probe_, 0x0D, evenImage(), 1), SUCCESS);
  rec().probe().setShiftCheckFault(2);
  EXPECT_EQ(qp::probe_writeSRChain(*probe_, 0x0D, evenImage(), 1), 1);
  // This call reads no status and prints no line, which is why four calls leave three lines in the
  // expected output.
  EXPECT_EQ(qp::probe_writeSRChain(*probe_, 0x0D, evenImage(), 0), SUCCESS) << "no check, no failure";
  rec().probe().setShiftCheckFault(0);
  // Ten bytes instead of 306: the fault is off again, so it is the length alone that fails the
  // check.
  EXPECT_EQ(qp::probe_writeSRChain(*probe_, 0x0D, evenImage().first(10), 1), 1) << "a shift of the wrong length";
  EXPECT_TRUE(inOrder(testing::internal::GetCapturedStderr(),
                      {"SR upload readcheck status: FFh.\r\n", "SR upload readcheck status: 7Fh.\r\n",
                       "SR upload readcheck status: 7Fh.\r\n"}));
}

TEST_F(Upload, ReadCheckFailureOnTheEvenChannels_OneAndTheOddChainAndAdcWordsUntouched) {
  rec().probe().setShiftCheckFault(2);
  // Clears what the setup has written, so the searches by address below see this upload alone.
  qsim::clearCallRecord();
  EXPECT_EQ(writeProbeConfiguration(kSlot, kPort, 1), 1);
  EXPECT_TRUE(rec().writesTo(0x0C).empty());
  // Both passes are complete before the check is made, hence twice 306 bytes even on failure.
  EXPECT_EQ(rec().writesTo(0x0D).size(), 2u * 306);
  // Offsets below 0x1000 hold the gain correction, and those from 0x1000 the ADC words. The upload
  // runs shank, gain correction, base chains, ADC words, and a failed check ends it before the
  // last part.
  EXPECT_TRUE(anyWriteIn(0x70000000, 0x70001000)) << "gain correction comes before the base chains";
  EXPECT_FALSE(anyWriteIn(0x70001000, 0x70002000));
}

TEST_F(Upload, TransferFailure_ReportedUnderTheChainUploadThenTheOperation) {
  // From here on the probe acknowledges nothing, so the upload already fails in the shank chain.
  rec().setKind(qsim::PlugKind::NoAck);
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(writeProbeConfiguration(kSlot, kPort, 0), UART_ACK_ERROR);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(inOrder(lines, {"start upload shank configuration on probe(2,1).\r\n",
                              "probe_writeSRChain(): return [UART_ACK_ERROR] (code 7)",
                              "writeProbeConfiguration(): return [UART_ACK_ERROR] (code 7)"}));
  // The line with "odd channel" announces the first base chain, so its absence shows that nothing
  // was started after the shank.
  EXPECT_EQ(lines.find("odd channel"), std::string::npos);
}

TEST_F(Upload, ProgressLines_InOrderWithTheirOddAndEvenWording) {
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(writeProbeConfiguration(kSlot, kPort, 1), SUCCESS);
  // The first base chain, evenImage() into register 0x0D, is announced as "odd channel" and the
  // second as "even channel". The lines follow the order of the shifts, each base chain with a
  // single status line.
  EXPECT_TRUE(inOrder(
      testing::internal::GetCapturedStderr(),
      {"0 channels use EXT electrode reference\r\n", "no internal references selected\r\n",
       "start upload shank configuration on probe(2,1).\r\n",
       "[ASIC Bug Workaround] readcheck on SR_CHAIN1 ignored.\r\n",
       "update QBSC BRAM gain correction coefficients on probe(2,1).\r\n",
       "start upload odd channel base configuration on probe(2,1).\r\n", "SR upload readcheck status: 80h.\r\n",
       "start upload even channel base configuration on probe(2,1).\r\n", "SR upload readcheck status: 80h.\r\n",
       "start upload ADC calibration offset / threshold on probe(2,1).\r\n",
       "writeProbeConfiguration(): return [SUCCESS] (code 0)"}));
}

// ---- connect-board words ---------------------------------------------------------------

TEST_F(Upload, AdcWords_TwelveChannelsOfEachAdcTwiceWithOffsetAndThresholdCut) {
  // The word is the offset's low six bits shifted up by 10, joined with the threshold's low ten
  // bits. Here both are at their largest: (0x3F << 10) | 0x3FF = 0xFFFF.
  const ADCCalibParams adc1{1, 0, 0, 0, 0, 0, 0, 0x3F, 0x3FF};
  // Both values are too large and get cut: 0x41 leaves 1, and 5000 leaves 5000 - 4096 = 904.
  const ADCCalibParams adc2{2, 0, 0, 0, 0, 0, 0, 0x41, 5000};
  ASSERT_EQ(setADCparams(kSlot, kPort, &adc1), SUCCESS);
  ASSERT_EQ(setADCparams(kSlot, kPort, &adc2), SUCCESS);
  ASSERT_EQ(writeProbeConfiguration(kSlot, kPort, 0), SUCCESS);
  // An ADC serves every second channel in a block of 24: ADC 0 has 0 to 22, ADC 1 has 1 to 23, ADC
  // 2 has 24 to 46 and ADC 3 starts at 25. Each word is written twice, at 0x1000 and at 0x1800.
  for (uint32_t c = 1; c <= 23; c += 2) {
    EXPECT_EQ(memoryWord(0x1000 + 4 * c), 0xFFFFu) << c;
    EXPECT_EQ(memoryWord(0x1800 + 4 * c), 0xFFFFu) << c;
  }
  for (uint32_t c = 24; c <= 46; c += 2) EXPECT_EQ(memoryWord(0x1800 + 4 * c), (0x01u << 10) | 904u) << c;
  EXPECT_EQ(memoryWord(0x1000 + 4 * 25), 0u);  // ADC 3: zero offset and threshold
}

TEST_F(Upload, FailedGainWrite_UploadGoesOnButFailsNamingThePortAndOffset) {
  // Fails the gain word at offset 4 * 10 = 0028h, the offset that the error text has to name.
  qsim::failAddress(0x70000000 + 4 * 10, -9, qsim::Access::Write);
  const ADCCalibParams adc{0, 0, 0, 0, 0, 0, 0, 1, 1};
  ASSERT_EQ(setADCparams(kSlot, kPort, &adc), SUCCESS);
  EXPECT_EQ(writeProbeConfiguration(kSlot, kPort, 0), PCIE_IO_ERROR);
  EXPECT_EQ(lastError(), "probe(2,1): connect-board memory of port 1 not written at offset 0028h");
  EXPECT_EQ(rec().writesTo(0x0C).size(), 306u) << "all chains are shifted";
  // Channel 22 is the last one of ADC 0, and (1 << 10) | 1 = 0x401. The upload carries on to the
  // end and returns the error only then.
  EXPECT_EQ(memoryWord(0x1800 + 4 * 22), 0x401u) << "the ADC words are written";
  // The fault is set in the simulator and not on the fixture's probe, so the test takes it back
  // itself.
  qsim::clearFaults();
}

TEST_F(Upload, FailedAdcWord_SkipsTheRestOfItsAdcAndFailsTheUpload) {
  for (uint32_t a : {0u, 1u}) {
    const ADCCalibParams adc{a, 0, 0, 0, 0, 0, 0, 0, 7};
    ASSERT_EQ(setADCparams(kSlot, kPort, &adc), SUCCESS);
  }
  qsim::failAddress(0x70000000 + 0x1000 + 4 * 2, -9, qsim::Access::Write);  // ADC 0, its second channel
  EXPECT_EQ(writeProbeConfiguration(kSlot, kPort, 0), PCIE_IO_ERROR);
  EXPECT_EQ(lastError(), "probe(2,1): connect-board memory of port 1 not written at offset 1008h");
  // Channel 0 was finished in both places before the fault. For channel 2 the write at 0x1000
  // comes first and fails, so its second word and all of channel 4 stay at 0.
  EXPECT_EQ(memoryWord(0x1800 + 4 * 0), 7u);
  EXPECT_EQ(memoryWord(0x1800 + 4 * 2), 0u);
  EXPECT_EQ(memoryWord(0x1000 + 4 * 4), 0u);
  EXPECT_EQ(memoryWord(0x1000 + 4 * 1), 7u) << "the next ADC is written";
  qsim::clearFaults();
}

// ---- init --------------------------------------------------------------------------------

class Init : public Upload {};

TEST_F(Init, ControlRegisterWrittenTwiceOnlyWhenBit4WasClear) {
  // Bit 4 is set first if it was clear, with two equal writes, and then 0xC0 is added. 0x21 gives
  // 0x31, 0x31 and 0xF1, so the other bits are kept; with bit 4 already set only the last write is
  // made.
  for (auto [before, writes] : {std::pair{uint8_t{0x00}, std::vector<uint8_t>{0x10, 0x10, 0xD0}},
                                std::pair{uint8_t{0x10}, std::vector<uint8_t>{0xD0}},
                                std::pair{uint8_t{0x21}, std::vector<uint8_t>{0x31, 0x31, 0xF1}}}) {
    SCOPED_TRACE(int{before});
    // The same probe serves all three cases, so the accesses of the one before have to go.
    rec().accesses.clear();
    rec().setProbeRegister(0x01, before);
    ASSERT_EQ(qp_init(kSlot, kPort), SUCCESS);
    std::vector<uint8_t> written;
    for (const Access& a : rec().writesTo(0x01)) written.push_back(a.value);
    EXPECT_EQ(written, writes);
  }
}

TEST_F(Init, RegisterOrderThenUploadWithReadCheckThenLedOff) {
  ASSERT_EQ(qp_init(kSlot, kPort), SUCCESS);
  // The last entry, 0x79 into register 0x10, is the shank's length and marks where the upload
  // begins, after all mode registers are set.
  const std::vector<Access> head{{true, 0x02, 0},   {true, 0x03, 0},    {true, 0x04, 0},    {true, 0x05, 0},
                                 {true, 0x06, 0},   {true, 0x07, 0},    {true, 0x09, 0},    {true, 0x00, 0x40},
                                 {false, 0x01, 0},  {true, 0x01, 0x10}, {true, 0x01, 0x10}, {true, 0x01, 0xD0},
                                 {true, 0x10, 0x79}};
  // Guards the next line, where begin() + head.size() would run past the end of a shorter list.
  ASSERT_GE(rec().accesses.size(), head.size());
  EXPECT_EQ(std::vector<Access>(rec().accesses.begin(), rec().accesses.begin() + head.size()), head);
  // One read for each base chain, so init uploads with the read-check on.
  EXPECT_EQ(rec().readsOf(kStatusRegister), 2u);
  // No probe register is touched after the last check. Switching the LED off goes to the
  // serializer's register instead.
  EXPECT_EQ(rec().accesses.back(), (Access{false, kStatusRegister, 0x80}));
  auto hold = qsim::station(kDevice)->lock();
  EXPECT_EQ(rec().serializerRegister(0x0F), 0xFE) << "LED off";
}

TEST_F(Init, DefaultConfigurationInTheImages) {
  // Selected before init to show what survives it: electrode 30 + 384 = 414 stays connected beside
  // the default electrode 30, whereas the ADC trims loaded next are put back to their defaults.
  ASSERT_EQ(selectElectrode(kSlot, kPort, 30, 1), SUCCESS);
  const ADCCalibParams loaded{4, 1, 2, 3, 1, 2, 3, 4, 5};
  ASSERT_EQ(setADCparams(kSlot, kPort, &loaded), SUCCESS);
  probe_->gainCorrection[7] = 0.5f;
  ASSERT_EQ(qp_init(kSlot, kPort), SUCCESS);
  for (int32_t c = 0; c < 384; ++c) {
    // The start values differ from the expected 4 and 0, so a call that left them unwritten would
    // be noticed.
    uint32_t ap = 0, lfp = 9;
    ASSERT_EQ(getGain(kSlot, kPort, c, &ap, &lfp), SUCCESS);
    ASSERT_EQ(ap, 4u) << c;
    ASSERT_EQ(lfp, 0u) << c;
  }
  EXPECT_EQ(probe_->referenceCount, (std::array<int32_t, 3>{384, 0, 0}));
  for (uint32_t e = 0; e < 960; ++e) {
    // Bank 0 for all channels, except 191, which is the reference electrode, plus the one selected
    // beforehand.
    const bool expected = (e < 384 && e != 191) || e == 30 + 384;
    ASSERT_EQ(qp::probecfg::electrodeConnected(*probe_, e), expected) << e;
  }
  // The two bits for the external reference, which all 384 channels use after init.
  EXPECT_TRUE(qp::probecfg::imageBit(shank(), 2));
  EXPECT_TRUE(qp::probecfg::imageBit(shank(), 965));
  for (uint32_t a = 0; a < 32; ++a) {
    ADCCalibParams p{};
    ASSERT_EQ(getADCparams(kSlot, kPort, a, &p), SUCCESS);
    const uint32_t r[9] = {p.adcIndex, p.compP, p.compN, p.slope, p.coarse, p.fine, p.cfix, p.offset, p.threshold};
    EXPECT_EQ(std::vector<uint32_t>(r, r + 9), (std::vector<uint32_t>{a, 16, 16, 0, 0, 0, 0, 0, 0})) << a;
  }
  EXPECT_EQ(probe_->gainCorrection[7], 0.5f) << "init leaves the gain table alone";
}

TEST_F(Init, FailedReadCheck_InitFailsWithOneAfterTheUploadReport) {
  rec().probe().setShiftCheckFault(3);
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qp_init(kSlot, kPort), 1);
  // The code 1 of the failed check is passed up unchanged through both calls. It has no name of
  // its own, hence the text for an unknown code.
  EXPECT_TRUE(inOrder(testing::internal::GetCapturedStderr(),
                      {"writeProbeConfiguration(): return [[unknown error code]] (code 1)",
                       "init(): return [[unknown error code]] (code 1)"}));
  auto hold = qsim::station(kDevice)->lock();
  // Switching the LED off is the last step of init, so it does not happen after a failed upload.
  EXPECT_EQ(rec().serializerRegister(0x0F), 0) << "the LED is not touched";
}

TEST_F(Init, FailedRegisterAccess_StopsThere) {
  rec().setKind(qsim::PlugKind::NoAck);
  EXPECT_EQ(qp_init(kSlot, kPort), UART_ACK_ERROR);
  EXPECT_TRUE(setBits(probe_->chains).empty()) << "the configuration is built after the first register writes";
}

// ---- operating modes -------------------------------------------------------------------

TEST_F(Upload, OpMode_WritesWithoutReadingAndRefusesOtherModes) {
  // Mode 1 adds bit 5 and mode 2 adds bit 4 to the 0x40 of mode 0, so the values do not rise with
  // the mode number.
  for (auto [mode, value] :
       {std::pair{0u, uint8_t{0x40}}, std::pair{1u, uint8_t{0x60}}, std::pair{2u, uint8_t{0x50}}}) {
    rec().accesses.clear();
    ASSERT_EQ(setOPMODE(kSlot, kPort, mode), SUCCESS);
    EXPECT_EQ(rec().accesses, (std::vector<Access>{{true, 0x00, value}}));
  }
  // Leaves the record empty, so that the last check sees only the refused call.
  qsim::clearCallRecord();
  EXPECT_EQ(setOPMODE(kSlot, kPort, 3), PARAMETER_INVALID);
  EXPECT_EQ(lastError(), "invalid parameter mode: 3");
  EXPECT_FALSE(qptest::anyRegisterAccess());
}

TEST_F(Upload, CalMode_ReadsFirstKeepsTheLowBitsAndRefusesAfterTheRead) {
  struct Case {
    uint8_t before;
    uint32_t mode;
    uint8_t after;
  };
  // The low five bits are kept and the mode sets the top three: 0 gives 0x80, 1 gives 0x40, 2
  // gives none and 3 gives 0x20. For 0x9F and mode 3 that is 0x1F | 0x20 = 0x3F.
  for (const Case& c : {Case{0xFF, 2, 0x1F}, Case{0x9F, 3, 0x3F}, Case{0x0F, 0, 0x8F}, Case{0xE0, 1, 0x40}}) {
    SCOPED_TRACE(c.mode);
    rec().setProbeRegister(0x02, c.before);
    rec().accesses.clear();
    ASSERT_EQ(setCALMODE(kSlot, kPort, c.mode), SUCCESS);
    EXPECT_EQ(rec().accesses, (std::vector<Access>{{false, 0x02, c.before}, {true, 0x02, c.after}}));
  }
  rec().accesses.clear();
  EXPECT_EQ(setCALMODE(kSlot, kPort, 4), PARAMETER_INVALID);
  EXPECT_EQ(lastError(), "invalid parameter mode: 4");
  // The mode is checked only after the read, so one read remains and no write. It returns 0x40,
  // left by the last case above, so the order of the cases matters.
  EXPECT_EQ(rec().accesses, (std::vector<Access>{{false, 0x02, 0x40}}));
}

TEST_F(Upload, TestSignal_SwitchesOnlyTheOscillatorBit) {
  for (auto [before, enable, after] :
       {std::tuple{uint8_t{0x80}, uint8_t{1}, uint8_t{0x90}}, std::tuple{uint8_t{0x90}, uint8_t{0}, uint8_t{0x80}},
        std::tuple{uint8_t{0x7F}, uint8_t{0}, uint8_t{0x6F}}}) {
    rec().setProbeRegister(0x02, before);
    rec().accesses.clear();
    ASSERT_EQ(setTestSignal(kSlot, kPort, enable), SUCCESS);
    // Only bit 4 may change, 0x7F to 0x6F for instance. Just the writes are compared here, not the
    // reads.
    EXPECT_EQ(rec().writesTo(0x02), (std::vector<Access>{{true, 0x02, after}}));
  }
}

TEST_F(Upload, ModeOperations_LookupAndTransferFailuresReturned) {
  // Slot and port are looked up before anything else: numbers out of range give their own codes,
  // while ports 2 and 3 are valid but not open.
  EXPECT_EQ(setOPMODE(10, kPort, 0), WRONG_SLOT);
  EXPECT_EQ(setCALMODE(kSlot, 0, 0), WRONG_PORT);
  EXPECT_EQ(qp_init(kSlot, 2), NOT_OPEN);
  EXPECT_EQ(writeProbeConfiguration(kSlot, 3, 0), NOT_OPEN);
  rec().setKind(qsim::PlugKind::NoAck);
  EXPECT_EQ(setTestSignal(kSlot, kPort, 1), UART_ACK_ERROR);
  EXPECT_EQ(setCALMODE(kSlot, kPort, 9), UART_ACK_ERROR) << "the read comes before the mode check";
}

}  // namespace
