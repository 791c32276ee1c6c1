// ADC calibration (trims in the chain images, the offset/threshold table,
// the CSV file) and gain calibration (fixed-point words, the connect board's
// coefficients, the gain correction, the CSV file).
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "frame/settings.h"
#include "probe/calibration.h"
#include "probe_support.h"

namespace {

using qptest::lastError;
using qptest::ProbeTest;
using qptest::writeFile;

using qptest::kSlot;
using qptest::kPort;
// Serial number given to the simulated headstage in SetUp. A calibration file has to open with
// this number before its rows are considered, and the mismatch messages below spell it out as
// SN123, so the file texts and those messages change together with it.
constexpr uint64_t kSerial = 123;

// Fixture for both kinds of calibration. Each case works in a temporary directory, so the bare
// names adc.csv and gain.csv cannot pick up other files. The base class must be set up first,
// because the headstage that receives the serial number belongs to it.
class Calibration : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    qptest::enterTempDir("probe_calibration");
    // The station lock is kept until the end of SetUp, so the serial number changes while the
    // simulated device is held.
    auto hold = qsim::station(kDevice)->lock();
    headstage().setProbeSerialNumber(kSerial);
  }
  // Reads a record back through the public getter. A failed read is reported as a test failure but
  // does not stop the test; the caller then gets the zeroed record.
  static ADCCalibParams adc(uint32_t index) {
    ADCCalibParams p{};
    EXPECT_EQ(getADCparams(kSlot, kPort, index, &p), SUCCESS);
    return p;
  }
  // Flattens a record into its nine values, in the order in which a row of the ADC file lists
  // them. One comparison then covers the whole record and a failure prints every value.
  static std::vector<uint32_t> fields(const ADCCalibParams& p) {
    return {p.adcIndex, p.compP, p.compN, p.slope, p.coarse, p.fine, p.cfix, p.offset, p.threshold};
  }
};

// ---- ADC records ---------------------------------------------------------------------

TEST_F(Calibration, AdcRecord_TrimsOfAdc5AtTheirBitsOfTheOddImage) {
  // Each trim is at its maximum, so its whole bit field shows up as ones: 5 + 5 bits for the
  // comparators and 3 + 2 + 2 + 4 for the rest. Bits 2374 to 2383 between the two runs stay clear;
  // by the layout in the position table below, they hold the comparator trims of ADC 7.
  const ADCCalibParams p{5, 31, 31, 7, 3, 3, 15, 0, 0};
  ASSERT_EQ(setADCparams(kSlot, kPort, &p), SUCCESS);
  std::vector<uint32_t> expected;
  for (uint32_t b = 2364; b <= 2373; ++b) expected.push_back(b);  // CompP, CompN
  for (uint32_t b = 2384; b <= 2394; ++b) expected.push_back(b);  // Slope, Fine, Coarse, Cfix
  EXPECT_EQ(setBits(oddImage()), expected);
  EXPECT_TRUE(setBits(evenImage()).empty());
  EXPECT_EQ(fields(adc(5)), fields(p));
}

// One row of the position table. The image is not stored here: the parity of the ADC index selects
// it, even ADCs in the even image and odd ones in the odd image.
struct TrimPosition {
  uint32_t adc;
  uint32_t field;  // record field 1-6
  uint32_t firstBit;
  uint32_t width;
};

// Single trims, each set to all ones on a clear record, land at these bits.
TEST_F(Calibration, AdcRecord_EachTrimAtItsPosition) {
  // Two ADCs of equal parity share a block of 42 bits: CompP and CompN of the first, the same of
  // the second, then the other trims of the first and of the second. ADC 0 and 2 fill 2406 to
  // 2447, and each later pair lies 42 bits lower. ADC 28 opens the eighth block, so its CompP is
  // at 2406 - 7 * 42 = 2112. Within an ADC, Fine (field 5) lies below Coarse (field 4), unlike the
  // record order.
  const TrimPosition cases[] = {
      {0, 1, 2406, 5},  {0, 2, 2411, 5},  {0, 3, 2426, 3},  {0, 5, 2429, 2},  {0, 4, 2431, 2},
      {0, 6, 2433, 4},  {1, 1, 2406, 5},  {2, 1, 2416, 5},  {2, 2, 2421, 5},  {2, 3, 2437, 3},
      {2, 5, 2440, 2},  {2, 4, 2442, 2},  {2, 6, 2444, 4},  {30, 1, 2122, 5}, {30, 2, 2127, 5},
      {30, 3, 2143, 3}, {30, 5, 2146, 2}, {30, 4, 2148, 2}, {30, 6, 2150, 4}, {28, 1, 2112, 5},
  };
  // Largest value of each trim, indexed by record field number; entry 0 stands for the ADC index
  // and is not used. Each is all ones for the field's width, for example 15 for the 4 bits of
  // Cfix.
  const uint32_t maxima[] = {0, 31, 31, 7, 3, 3, 15};
  for (const TrimPosition& c : cases) {
    SCOPED_TRACE(std::to_string(c.adc) + "/" + std::to_string(c.field));
    // Without this the bits of the previous case would remain in the images and appear in the
    // comparison.
    probe_->chains.fill(0);
    // Building the record as an array lets the table choose a field by number. The copy relies on
    // ADCCalibParams being nine consecutive 32-bit words in this order; a field added or moved
    // there would break it.
    uint32_t r[9] = {c.adc, 0, 0, 0, 0, 0, 0, 0, 0};
    r[c.field] = maxima[c.field];
    ADCCalibParams p{};
    std::memcpy(&p, r, sizeof p);
    ASSERT_EQ(setADCparams(kSlot, kPort, &p), SUCCESS);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < c.width; ++i) expected.push_back(c.firstBit + i);
    EXPECT_EQ(setBits(c.adc % 2 ? oddImage() : evenImage()), expected);
  }
}

// Several records break more than one limit, and the message tells which check came first. The ADC
// index precedes the trims, Cfix precedes Slope, Slope precedes Coarse and Coarse precedes Fine,
// so the order is not that of the record. The last record shows that a value with the top bit set
// is refused and printed as a signed number.
TEST_F(Calibration, AdcRecord_ChecksInOrderAndRejectedRecordChangesNothing) {
  struct Refusal {
    ADCCalibParams p;
    QPStatus status;
    const char* message;
  };
  const Refusal refusals[] = {
      {{32, 99, 99, 99, 99, 99, 99, 0, 0}, WRONG_CHANNEL, "ADC channel out of bound: 32"},
      {{3, 32, 0, 0, 0, 0, 0, 0, 0}, PARAMETER_INVALID, "ADC3 CompP out of bound: 32"},
      {{3, 0, 32, 0, 0, 0, 0, 0, 0}, PARAMETER_INVALID, "ADC3 CompN out of bound: 32"},
      {{3, 0, 0, 8, 0, 0, 16, 0, 0}, PARAMETER_INVALID, "ADC3 Cfix out of bound: 16"},
      {{3, 0, 0, 8, 4, 0, 0, 0, 0}, PARAMETER_INVALID, "ADC3 Slope out of bound: 8"},
      {{3, 0, 0, 0, 4, 4, 0, 0, 0}, PARAMETER_INVALID, "ADC3 Coarse out of bound: 4"},
      {{3, 0, 0, 0, 0, 4, 0, 0, 0}, PARAMETER_INVALID, "ADC3 Fine out of bound: 4"},
      {{3, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0}, PARAMETER_INVALID, "ADC3 CompP out of bound: -1"},
  };
  // A record with every field non-zero is stored first, so a refused call that cleared or partly
  // overwrote it would be noticed.
  const ADCCalibParams kept{3, 1, 2, 3, 1, 2, 3, 4, 5};
  ASSERT_EQ(setADCparams(kSlot, kPort, &kept), SUCCESS);
  // The comparison with this copy covers all the images, not only the bits of ADC 3, and it is
  // repeated after each refusal.
  const auto before = probe_->chains;
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    EXPECT_EQ(setADCparams(kSlot, kPort, &r.p), r.status);
    EXPECT_EQ(lastError(), r.message);
    EXPECT_EQ(probe_->chains, before);
    EXPECT_EQ(fields(adc(3)), fields(kept));
  }
  // The 77s mark the caller's record: after a refused read the index must still be 77, so the
  // getter does not fill in the index before checking it.
  ADCCalibParams untouched{77, 77, 77, 77, 77, 77, 77, 77, 77};
  EXPECT_EQ(getADCparams(kSlot, kPort, 32, &untouched), WRONG_CHANNEL);
  EXPECT_EQ(untouched.adcIndex, 77u);
}

// Neither value is limited to the range of a trim: 5000 would fit none of the bit fields, yet it
// comes back as given. The getter has to combine these two with the trims.
TEST_F(Calibration, AdcRecord_OffsetAndThresholdStoredUnchanged) {
  const ADCCalibParams p{9, 0, 0, 0, 0, 0, 0, 100, 5000};
  ASSERT_EQ(setADCparams(kSlot, kPort, &p), SUCCESS);
  EXPECT_EQ(adc(9).offset, 100u);
  EXPECT_EQ(adc(9).threshold, 5000u);
}

// ---- ADC calibration file --------------------------------------------------------------

TEST_F(Calibration, AdcFile_ValidRowsAreApplied) {
  // The first line is the serial number, and each row after it holds the nine record fields. ADC 0
  // and 31 are the two ends of the valid range. ADC 1 has no row and therefore still reads as
  // zeros behind its own index.
  writeFile("adc.csv", "123\n0,16,16,0,0,0,0,1,2\n31,1,2,3,1,2,3,4,5\n");
  ASSERT_EQ(setADCCalibration(kSlot, kPort, "adc.csv"), SUCCESS);
  EXPECT_EQ(fields(adc(0)), (std::vector<uint32_t>{0, 16, 16, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(fields(adc(31)), (std::vector<uint32_t>{31, 1, 2, 3, 1, 2, 3, 4, 5}));
  EXPECT_EQ(fields(adc(1)), (std::vector<uint32_t>{1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Calibration, AdcFile_HexOctalSignsFreeLineEndsAndTheLastRowWins) {
  // Numbers follow C notation: 0x1f is 31, 010 is octal 8, and -1 is stored as 0xFFFFFFFF. A row
  // is nine fields, not a line: the first row for ADC 7 is followed by another on the same line,
  // which continues after its trailing comma on the next line. That second row wins, so ADC 7 ends
  // with twos.
  writeFile("adc.csv", "  123 \r\n\r\n 0x1F,0x1f,010,07,3,+2,0xF,-1,0\n7,1,1,1,1,1,1,1,1 7,\n2,2,2,2,2,2,2,2\n");
  ASSERT_EQ(setADCCalibration(kSlot, kPort, "adc.csv"), SUCCESS);
  EXPECT_EQ(fields(adc(31)), (std::vector<uint32_t>{31, 31, 8, 7, 3, 2, 15, 0xFFFFFFFF, 0}));
  EXPECT_EQ(fields(adc(7)), (std::vector<uint32_t>{7, 2, 2, 2, 2, 2, 2, 2, 2}));
}

// One file and its expected outcome, shared by the ADC and the gain suites. Both of them derive
// from the status, and from which pointers are null, whether the first data row took effect.
struct FileCase {
  const char* what;
  const char* text;  // null: no file
  QPStatus status;
  const char* message;  // null: not looked at
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FileCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.what; }

// GoogleTest accepts only letters, digits and underscores in a parameter name, so "ADC 40" becomes
// ADC_40. Two descriptions in a suite must still differ after the replacement. The cast matters
// because isalnum is undefined for negative char values.
std::string caseName(const ::testing::TestParamInfo<FileCase>& param) {
  std::string name = param.param.what;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

class AdcFileRefused : public Calibration, public ::testing::WithParamInterface<FileCase> {};

TEST_P(AdcFileRefused, StatusAndEarlierRowsKept) {
  const FileCase c = GetParam();
  if (c.text != nullptr) writeFile("adc.csv", c.text);
  // Counted after the helper has written the file and before the call, so a difference can only
  // come from a handle that the loader keeps on one of its error paths.
  const size_t files = qptest::openFiles();
  EXPECT_EQ(setADCCalibration(kSlot, kPort, "adc.csv"), c.status);
  if (c.message != nullptr) {
    EXPECT_EQ(lastError(), c.message);
  }
  EXPECT_EQ(qptest::openFiles(), files) << "the file is closed";
  // Every file here that gets as far has a first row for ADC 4 with CompP 9.
  const bool firstRowApplied = c.status == WRONG_CHANNEL || (c.status == CSV_READ_ERROR && c.message != nullptr) ||
                               c.status == PARAMETER_INVALID;
  // Rows are applied as they are read and are not rolled back when a later one fails. The case
  // "text first" is told from the other read errors by its null message alone, so giving it a
  // message would turn the expected 0 into 9.
  EXPECT_EQ(adc(4).compP, firstRowApplied ? 9u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdcFileRefused,
    ::testing::Values(FileCase{"missing", nullptr, FILE_OPEN_ERROR, nullptr},
                      FileCase{"text first", "serial\n4,9,0,0,0,0,0,0,0\n", CSV_READ_ERROR, nullptr},
                      FileCase{"wrong serial", "124\n4,9,0,0,0,0,0,0,0\n", WRONG_PROBESN,
                               "ERROR: probe(2.1) SN mismatch (probe:SN123, csv:SN124)"},
                      FileCase{"ADC 40", "123\n4,9,0,0,0,0,0,0,0\n40,0,0,0,0,0,0,0,0\n", WRONG_CHANNEL,
                               "ADC channel out of bound: 40"},
                      FileCase{"trim", "123\n4,9,0,0,0,0,0,0,0\n5,0,0,0,0,0,16,0,0\n", PARAMETER_INVALID,
                               "ADC5 Cfix out of bound: 16"},
                      FileCase{"partial row", "123\n4,9,0,0,0,0,0,0,0\n5,1,2\n6,0,0,0,0,0,0,0,0\n", CSV_READ_ERROR,
                               "csv file 'adc.csv': row 2 (line 3) has 3 of 9 fields"},
                      FileCase{"row one field short", "123\n4,9,0,0,0,0,0,0,0\n5,1,2,3,1,2,3,4\n", CSV_READ_ERROR,
                               "csv file 'adc.csv': row 2 (line 3) has 8 of 9 fields"},
                      FileCase{"text field", "123\n4,9,0,0,0,0,0,0,0\n5,1,2,3,x,0,0,0,0\n", CSV_READ_ERROR,
                               "csv file 'adc.csv': row 2 (line 3), field 5: not a number"},
                      FileCase{"beyond 32 bits", "123\n4,9,0,0,0,0,0,0,0\n5,0,0,0,0,0,0,4294967296,0\n", CSV_READ_ERROR,
                               "csv file 'adc.csv': row 2 (line 3), field 8: number out of range"},
                      FileCase{"below -2^31", "123\n4,9,0,0,0,0,0,0,0\n5,0,0,0,0,0,0,-0x80000001,0\n", CSV_READ_ERROR,
                               "csv file 'adc.csv': row 2 (line 3), field 8: number out of range"}),
    caseName);

TEST_F(Calibration, AdcFile_OnlyTheSerialNumberOrTextAfterItLoadsNothing) {
  // The last two texts do contain a row for ADC 4 with CompP 9. Reading ends quietly at the text
  // or comma behind the serial number, so CompP stays 0 although the call succeeds.
  for (const char* text : {"123\n", "123", "123 abc\n4,9,0,0,0,0,0,0,0\n", "123,4,9,0,0,0,0,0,0,0\n"}) {
    SCOPED_TRACE(text);
    writeFile("adc.csv", text);
    EXPECT_EQ(setADCCalibration(kSlot, kPort, "adc.csv"), SUCCESS);
    EXPECT_EQ(adc(4).compP, 0u);
  }
}

// ---- fixed-point words ---------------------------------------------------------------

TEST(GainFixed, ConversionsBothWays) {
  struct Case {
    float factor;
    uint32_t word;
  };
  const Case toFixed[] = {{1.0f, 0x00004000}, {-1.0f, 0xFFFFC000}, {0.5f, 0x00002000}, {1.99994f, 0x00007FFF},
                          {2.0f, 0x00008000}, {4.0f, 0x00000000},  {0.0f, 0},          {-0.5f, 0xFFFFE000},
                          // Scaled values with a fraction of .5 and more: truncated towards zero.
                          {1.0f + 0.5f / 16384, 0x00004000}, {1.0f + 0.75f / 16384, 0x00004000},
                          {-(1.0f + 0.75f / 16384), 0xFFFFC000}};
  for (const Case& c : toFixed) EXPECT_EQ(qp::probecal::gain_toFixed(c.factor), c.word) << c.factor;
  const Case fromFixed[] = {{1.0f, 0x4000},      {-1.0f, 0xC000}, {2.0f, 0x8000},
                            {-1.0f, 0xFFFFC000}, {0.5f, 0x2000},  {-32766.0f / 16384, 0x8002},
                            {0.0f, 0x10000}};
  for (const Case& c : fromFixed) EXPECT_FLOAT_EQ(qp::probecal::gain_fromFixed(c.word), c.factor) << c.word;
}

// Representable means that the word reads back with the same value, which leaves the range above
// -2 up to and including +2. 2.001 would become 0x8010 and read as about -1.999. With inversion
// on, the factor is negated first, so the end that includes its limit moves from +2 to -2.
TEST(GainFixed, RepresentableFactorsDependOnTheSign) {
  // The setting outlives a single call and there is no fixture here, so the test sets it
  // explicitly before each group instead of relying on its initial value.
  qp::settings().gainInvert = false;
  for (float f : {0.0f, 1.0f, -1.0f, 1.99994f, 2.0f, -1.99994f}) EXPECT_TRUE(qp::probecal::gainRepresentable(f)) << f;
  for (float f : {4.0f, 2.001f, -2.0f, -3.0f, NAN, INFINITY, -INFINITY})
    EXPECT_FALSE(qp::probecal::gainRepresentable(f)) << f;
  qp::settings().gainInvert = true;
  EXPECT_FALSE(qp::probecal::gainRepresentable(2.0f));
  EXPECT_TRUE(qp::probecal::gainRepresentable(-2.0f));
}

// ---- one channel's coefficients ------------------------------------------------------

TEST_F(Calibration, ChannelGain_WordsWithAndWithoutInversionAndReadBack) {
  struct Case {
    uint32_t invert;
    uint32_t apWord, lfpWord;
  };
  for (const Case& c : {Case{1, 0xFFFFC000, 0xFFFFE000}, Case{0, 0x00004000, 0x00002000}}) {
    SCOPED_TRACE(c.invert);
    ASSERT_EQ(setParameter(QP_PARAM_GAININVERT, c.invert), SUCCESS);
    ASSERT_EQ(dbg_setchannelgain(kSlot, kPort, 17, 1.0, 0.5), SUCCESS);
    EXPECT_EQ(memoryWord(4 * 17), c.apWord);
    EXPECT_EQ(memoryWord(0x800 + 4 * 17), c.lfpWord);
    double ap = 0, lfp = 0;
    ASSERT_EQ(dbg_getchannelgain(kSlot, kPort, 17, &ap, &lfp), SUCCESS);
    EXPECT_EQ(ap, 1.0);
    EXPECT_EQ(lfp, 0.5);
  }
  // 2.0 is the word 0x8000 and reads back as itself while nothing is negated.
  ASSERT_EQ(dbg_setchannelgain(kSlot, kPort, 3, 2.0, -1.5), SUCCESS);
  EXPECT_EQ(memoryWord(4 * 3), 0x8000u);
  double ap = 0, lfp = 0;
  ASSERT_EQ(dbg_getchannelgain(kSlot, kPort, 3, &ap, &lfp), SUCCESS);
  EXPECT_EQ(ap, 2.0);
  EXPECT_EQ(lfp, -1.5);
}

TEST_F(Calibration, ChannelGain_FactorsTheWordCannotHoldAreRefusedBeforeAnyWrite) {
  // Only the LFP factor is bad, so the absence of any register access shows that both factors are
  // checked before the valid AP word is written. With the default negation, -2.5 would become
  // 0xA000 and read back as -1.5, a plausible but wrong coefficient.
  const double refused[] = {4.0, 2.0 /* negated by default: reads back as +2 */, -2.5, NAN, INFINITY, 1e300};
  for (double f : refused) {
    SCOPED_TRACE(f);
    // The record is emptied in each round so that the last expectation concerns this call alone.
    qsim::clearCallRecord();
    EXPECT_EQ(dbg_setchannelgain(kSlot, kPort, 9, 1.0, f), PARAMETER_INVALID);
    EXPECT_NE(lastError().find("channel9: LFP gain 0 factor"), std::string::npos) << lastError();
    EXPECT_FALSE(qptest::anyRegisterAccess());
  }
  EXPECT_EQ(dbg_setchannelgain(kSlot, kPort, 9, 4.0, 1.0), PARAMETER_INVALID);
  EXPECT_NE(lastError().find("channel9: AP gain 0 factor 4"), std::string::npos) << lastError();
}

// 384 is the first index past the end, and 0xFFFFFFFF is what -1 becomes in an unsigned argument.
// The caller's AP value stays at 5 because the refusal comes before the outputs are touched.
TEST_F(Calibration, ChannelGain_ChannelOutside0To383RefusedWithoutRegisterAccess) {
  double ap = 5, lfp = 5;
  EXPECT_EQ(dbg_setchannelgain(kSlot, kPort, 384, 1.0, 1.0), WRONG_CHANNEL);
  EXPECT_EQ(lastError(), "invalid channel: 384");
  EXPECT_EQ(dbg_getchannelgain(kSlot, kPort, 0xFFFFFFFF, &ap, &lfp), WRONG_CHANNEL);
  EXPECT_FALSE(qptest::anyRegisterAccess());
  EXPECT_EQ(ap, 5.0);
}

TEST_F(Calibration, ChannelGain_FailedWritesAndReadsNameThePortAndOffset) {
  // The fault is set on the absolute bus address, while the message gives the offset within the
  // memory: 4 * 5 = 20, or 0014h. Covering both directions lets the same fault serve the write and
  // the read below.
  qsim::failAddress(0x70000000 + 4 * 5, -9, qsim::Access::Both);
  EXPECT_EQ(dbg_setchannelgain(kSlot, kPort, 5, 1.0, 1.0), PCIE_IO_ERROR);
  EXPECT_EQ(lastError(), "probe(2,1): connect-board memory of port 1 not written at offset 0014h");
  EXPECT_EQ(memoryWord(0x800 + 4 * 5), 0u) << "the LFP word is not written after a failed AP word";
  double ap = 7, lfp = 7;
  EXPECT_EQ(dbg_getchannelgain(kSlot, kPort, 5, &ap, &lfp), PCIE_IO_ERROR);
  EXPECT_EQ(ap, 7.0);
  qsim::clearFaults();
}

// ---- gain correction -----------------------------------------------------------------

TEST_F(Calibration, GainCorrection_LowestConnectedBankAtTheChannelsGainIndices) {
  ASSERT_EQ(setParameter(QP_PARAM_GAININVERT, 0), SUCCESS);
  auto factor = [&](uint32_t electrode, uint32_t index) -> float& {
    return probe_->gainCorrection[electrode * 16 + index];
  };
  factor(10, 3) = 0.25f;          // channel 10, bank 0, AP index 3
  factor(394, 3) = 0.75f;         // the same channel's bank-1 electrode
  factor(394 + 1, 8 + 6) = 1.5f;  // channel 11, bank 1, LFP index 6
  // Bank 1 is selected before bank 0 on purpose: if the first selection won, channel 10 would get
  // 0.75, the word 0x3000.
  ASSERT_EQ(selectElectrode(kSlot, kPort, 10, 1), SUCCESS);
  ASSERT_EQ(selectElectrode(kSlot, kPort, 10, 0), SUCCESS);
  ASSERT_EQ(selectElectrode(kSlot, kPort, 11, 1), SUCCESS);
  ASSERT_EQ(setGain(kSlot, kPort, 10, 3, 0), SUCCESS);
  ASSERT_EQ(setGain(kSlot, kPort, 11, 0, 6), SUCCESS);
  // Makes a wrong lookup visible: an unconnected channel that used its bank-0 factor would hold
  // 0x0800 instead of 0x4000. Channel 10 is connected but has AP index 3, so its AP word does not
  // depend on this value.
  for (uint32_t c = 0; c < 384; ++c) factor(c, 0) = 0.125f;  // bank 0, AP index 0: not connected except 10
  ASSERT_EQ(qp::probe_updateGainCorrection(*probe_), SUCCESS);
  EXPECT_EQ(memoryWord(4 * 10), 0x1000u);          // 0.25: bank 0 wins over bank 1
  EXPECT_EQ(memoryWord(0x800 + 4 * 11), 0x6000u);  // 1.5
  EXPECT_EQ(memoryWord(4 * 12), 0x4000u);          // no electrode: 1.0
  EXPECT_EQ(memoryWord(0x800 + 4 * 383), 0x4000u);
}

// A failed write is returned whether or not the channel has an electrode, but only the failure on
// a connected channel ends the loop. The expected words are negative because inversion is left at
// its default.
TEST_F(Calibration, GainCorrection_FailuresAreTheResultInBothBranches) {
  ASSERT_EQ(selectElectrode(kSlot, kPort, 20, 0), SUCCESS);
  // Channel 3 has no electrode: its failure does not stop the others.
  qsim::failAddress(0x70000000 + 4 * 3, -9, qsim::Access::Write);
  EXPECT_EQ(qp::probe_updateGainCorrection(*probe_), PCIE_IO_ERROR);
  EXPECT_EQ(memoryWord(4 * 383), 0xFFFFC000u);
  // Channel 3 has to work again, or its error alone would explain the result of the second update.
  qsim::clearFaults();
  // Channel 20 has one: the channels after it are not written.
  qsim::failAddress(0x70000000 + 0x800 + 4 * 20, -9, qsim::Access::Write);
  // Gives channel 20 a new AP word, -0.5 or 0xFFFFE000, that differs from the -1.0 of the first
  // pass. It is still written because AP precedes LFP and the fault sits on the LFP word.
  std::fill(probe_->gainCorrection.begin(), probe_->gainCorrection.end(), 0.5f);
  EXPECT_EQ(qp::probe_updateGainCorrection(*probe_), PCIE_IO_ERROR);
  EXPECT_EQ(memoryWord(4 * 20), 0xFFFFE000u);
  EXPECT_EQ(memoryWord(4 * 21), 0xFFFFC000u) << "channel 21 keeps the old coefficient";
  qsim::clearFaults();
}

// ---- gain calibration file ------------------------------------------------------------

std::string gainRow(int electrode, float ap, float lfp) {
  std::string row = std::to_string(electrode);
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "," + std::string.
  for (int i = 0; i < 8; ++i) row.append(",").append(std::to_string(ap + 0.0625f * static_cast<float>(i)));
  for (int i = 0; i < 8; ++i) row.append(",").append(std::to_string(lfp));
  return row + "\n";
}

TEST_F(Calibration, GainFile_RowsReplaceTheirElectrodesAndTheCoefficientsAreWritten) {
  ASSERT_EQ(setParameter(QP_PARAM_GAININVERT, 0), SUCCESS);
  ASSERT_EQ(selectElectrode(kSlot, kPort, 2, 0), SUCCESS);
  ASSERT_EQ(setGain(kSlot, kPort, 2, 4, 1), SUCCESS);
  // Electrode 5 appears twice with electrode 2 between, so the repeated row is not adjacent to the
  // first. The last row checks that the electrode may be hexadecimal and a factor may have an
  // exponent.
  writeFile("gain.csv", "123\n" + gainRow(5, 0.5f, 0.25f) + gainRow(2, 0.25f, 0.75f) + gainRow(5, 0.75f, 1.0f) +
                            "0x3,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1.5e0\n");
  ASSERT_EQ(setGainCalibration(kSlot, kPort, "gain.csv"), SUCCESS);
  EXPECT_EQ(probe_->gainCorrection[5 * 16 + 0], 0.75f);  // the later row wins
  EXPECT_EQ(probe_->gainCorrection[5 * 16 + 8], 1.0f);
  EXPECT_EQ(probe_->gainCorrection[3 * 16 + 15], 1.5f);
  EXPECT_EQ(probe_->gainCorrection[4 * 16 + 0], 1.0f);  // no row: kept
  EXPECT_EQ(memoryWord(4 * 2), 0x2000u);                // 0.25 + 4 * 0.0625 = 0.5
  EXPECT_EQ(memoryWord(0x800 + 4 * 2), 0x3000u);        // 0.75
}

class GainFileRefused : public Calibration, public ::testing::WithParamInterface<FileCase> {};

TEST_P(GainFileRefused, StatusMessageAndNothingWritten) {
  const FileCase c = GetParam();
  if (c.text != nullptr) writeFile("gain.csv", c.text);
  const size_t files = qptest::openFiles();
  // Needed so that the search for writes below sees only what the load itself did.
  qsim::clearCallRecord();
  EXPECT_EQ(setGainCalibration(kSlot, kPort, "gain.csv"), c.status);
  if (c.message != nullptr) {
    EXPECT_EQ(lastError(), c.message);
  }
  EXPECT_EQ(qptest::openFiles(), files) << "the file is closed";
  // This range encloses the AP and LFP coefficients of all channels, the last of which ends at
  // 0xE00. Writes elsewhere are not judged.
  for (const auto& [address, value] : qptest::registerWrites(kDevice))
    EXPECT_FALSE(address >= 0x70000000 && address < 0x70001000) << std::hex << address;
  // The files that get past the serial number start with a row for electrode 7.
  const bool firstRow = c.status == PARAMETER_INVALID || (c.status == CSV_READ_ERROR && c.text != nullptr &&
                                                          std::string(c.text).find("\n7,") != std::string::npos);
  // The table and the board behave differently on failure: rows read before the error stay in the
  // table, but no coefficient is sent. A factor of 1.0 means that the row for electrode 7 was
  // never reached.
  EXPECT_EQ(probe_->gainCorrection[7 * 16], firstRow ? 0.5f : 1.0f);
}

// A row has 17 fields, the electrode and 16 factors. In "factor 4" the bad value is the eleventh
// factor, index 10, reported as LFP gain 10 - 8 = 2. The text nan parses as a number and fails the
// range check as PARAMETER_INVALID, while 1e39 exceeds the float range and already fails as a read
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, GainFileRefused,
    ::testing::Values(
        FileCase{"missing", nullptr, FILE_OPEN_ERROR, "ERROR: could not open file 'gain.csv'"},
        FileCase{"text first", "SN123\n", CSV_READ_ERROR, "ERROR: no serial number found in csv file 'gain.csv'"},
        FileCase{"wrong serial", "9\n", WRONG_PROBESN, "ERROR: probe(2.1) SN mismatch (probe:SN123, csv:SN9)"},
        FileCase{"electrode 960", "123\n7,.5,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n960,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n",
                 PARAMETER_INVALID, "Electrode960 out of bound"},
        FileCase{"negative electrode", "123\n7,.5,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n-1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n",
                 PARAMETER_INVALID, "Electrode-1 out of bound"},
        FileCase{"factor 4", "123\n7,.5,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n8,1,1,1,1,1,1,1,1,1,1,4,1,1,1,1,1\n",
                 PARAMETER_INVALID, "Electrode8: LFP gain 2 factor 4 cannot be held by the gain correction word"},
        FileCase{"factor nan", "123\n7,.5,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n8,nan,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n",
                 PARAMETER_INVALID, "Electrode8: AP gain 0 factor nan cannot be held by the gain correction word"},
        FileCase{"partial row", "123\n7,.5,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n8,1,1\n", CSV_READ_ERROR,
                 "csv file 'gain.csv': row 2 (line 3) has 3 of 17 fields"},
        FileCase{"row one field short", "123\n7,.5,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n8,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n",
                 CSV_READ_ERROR, "csv file 'gain.csv': row 2 (line 3) has 16 of 17 fields"},
        FileCase{"text field", "123\n7,.5,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n8,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,z\n",
                 CSV_READ_ERROR, "csv file 'gain.csv': row 2 (line 3), field 17: not a number"},
        FileCase{"factor beyond float",
                 "123\n7,.5,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n8,1e39,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n", CSV_READ_ERROR,
                 "csv file 'gain.csv': row 2 (line 3), field 2: number out of range"}),
    caseName);

// A file with just the serial number is accepted and still triggers the write. Channel 0 takes the
// 0.5 put into the table directly, negated to 0xFFFFE000; channel 100 has no electrode and gets
// 1.0, negated to 0xFFFFC000.
TEST_F(Calibration, GainFile_NoRowsRewritesTheCoefficientsFromTheTable) {
  probe_->gainCorrection[0] = 0.5f;  // electrode 0, AP index 0
  ASSERT_EQ(selectElectrode(kSlot, kPort, 0, 0), SUCCESS);
  writeFile("gain.csv", "123\n");
  ASSERT_EQ(setGainCalibration(kSlot, kPort, "gain.csv"), SUCCESS);
  EXPECT_EQ(memoryWord(0), 0xFFFFE000u);
  EXPECT_EQ(memoryWord(4 * 100), 0xFFFFC000u);
}

}  // namespace
