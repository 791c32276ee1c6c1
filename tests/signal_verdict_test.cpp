// The signal-path building blocks and verdicts on exact figures: magnitude
// spectra on both transform paths, the spectral peak between bins, the PSB
// pattern check, and the noise and test-signal bounds at their edges.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "selftest/signaltest.h"
#include "selftest/fourier.h"
#include "test_support.h"

namespace {

// Gives n samples of a cosine that runs through `cycles` periods over the whole block. A whole
// number k of cycles, with 0 < k < n/2, puts amplitude / 2 into bins k and n - k of |DFT| / n and
// the offset into bin 0; a fraction places the true frequency between two bins, which the peak
// tests need.
std::vector<double> cosine(size_t n, double cycles, double amplitude, double offset = 0.0) {
  std::vector<double> v(n);
  for (size_t t = 0; t < n; ++t)
    v[t] = offset + amplitude * std::cos(2.0 * std::numbers::pi * cycles * static_cast<double>(t) / static_cast<double>(n));
  return v;
}

// |DFT| / n by the definition.
std::vector<double> directMagnitudes(const std::vector<double>& x) {
  // Quadratic on purpose: it shares no code with either fast path, so an error common to both
  // still shows against it.
  const size_t n = x.size();
  std::vector<double> m(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<long double> sum = 0;
    // The index product is reduced modulo n before it becomes an angle, which keeps the angle
    // within one turn and spares the large-argument rounding that t * k near a million would
    // bring. With long double sums the reference is far more exact than the 1e-9 it is compared
    // with.
    for (size_t t = 0; t < n; ++t)
      sum += static_cast<long double>(x[t]) *
             std::polar(1.0L, -2.0L * std::numbers::pi_v<long double> * static_cast<long double>((t * k) % n) /
                                  static_cast<long double>(n));
    m[k] = static_cast<double>(std::abs(sum)) / static_cast<double>(n);
  }
  return m;
}

// The spectrum a given transform path gives, for telling the paths apart.
std::vector<double> viaPath(std::vector<double> x, bool radix2) {
  // The transform works in place on a real and an imaginary array. x is a copy, so the caller's
  // samples survive, and a real signal starts with an imaginary part of zeros.
  std::vector<double> im(x.size(), 0.0);
  EXPECT_TRUE(radix2 ? qp::spectral::radix2(x, im) : qp::spectral::bluestein(x, im));
  // Written as a plain square root of squares, not std::abs or std::hypot: the result is compared
  // bit for bit with bist_fft, so the order and kind of the operations matter here, not just the
  // value.
  for (size_t k = 0; k < x.size(); ++k) x[k] = std::sqrt(x[k] * x[k] + im[k] * im[k]) / static_cast<double>(x.size());
  return x;
}

// ---- bist_fft -------------------------------------------------------------------

struct FftCase {
  size_t n;
  // The path that bist_fft is expected to choose for this length: true for radix-2, false for
  // Bluestein.
  bool radix2;
};

class BistFftPaths : public ::testing::TestWithParam<FftCase> {};

TEST_P(BistFftPaths, TakesThePathOfItsLengthWithTheMagnitudesOfADirectDft) {
  const FftCase c = GetParam();
  // The fixed seed gives the same samples on each run, so a failure can be repeated. Noise fills
  // the whole spectrum, where a pure tone would leave most bins near zero and hide errors.
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> value(-500.0, 500.0);
  std::vector<double> x(c.n);
  for (double& v : x) v = value(gen);
  // bist_fft overwrites its array with the magnitudes, so the samples are kept in x for the two
  // reference spectra.
  std::vector<double> data = x;
  ASSERT_EQ(bist_fft(data.data(), c.n, 1), SUCCESS);
  // Bit for bit the result of the path the length calls for; for a power of
  // two not that of Bluestein's path, which could take it too.
  EXPECT_EQ(data, viaPath(x, c.radix2));
  // Needed because the equality above would prove nothing if both paths gave the same bits. At
  // 1000 the radix-2 path is no alternative, so there is nothing to tell apart.
  if (c.radix2) {
    EXPECT_NE(data, viaPath(x, false));
  }
  // The path comparison above would accept a fault inside the transform itself, as both sides
  // would carry it; only the direct sum checks the values.
  const auto direct = directMagnitudes(x);
  for (size_t k = 0; k < c.n; ++k) EXPECT_NEAR(data[k], direct[k], 1e-9) << k;
}

INSTANTIATE_TEST_SUITE_P(Lengths, BistFftPaths, ::testing::Values(FftCase{1024, true}, FftCase{1000, false}),
                         [](const auto& test) { return "Length" + std::to_string(test.param.n); });

TEST(BistFft, SeveralBlocks_EachItsOwnSpectrum) {
  // Two blocks of 1024 lie end to end in one array. The first should give 4 / 2 = 2 at bin 10 and
  // at its mirror 1014, the second its offset 1.5 at DC and 2 / 2 = 1 at bin 99.
  std::vector<double> data = cosine(1024, 10, 4.0);
  const auto second = cosine(1024, 99, 2.0, 1.5);
  data.insert(data.end(), second.begin(), second.end());
  ASSERT_EQ(bist_fft(data.data(), 1024, 2), SUCCESS);
  EXPECT_NEAR(data[10], 2.0, 1e-9);
  EXPECT_NEAR(data[1024 - 10], 2.0, 1e-9);
  EXPECT_NEAR(data[1024 + 0], 1.5, 1e-9);
  EXPECT_NEAR(data[1024 + 99], 1.0, 1e-9);
  // Bin 10 of the second block stays empty: nothing of the first block's tone leaks across the
  // boundary.
  EXPECT_NEAR(data[1024 + 10], 0.0, 1e-9);
}

TEST(BistFft, NothingToDoOrNoArray) {
  // A length or a block count of zero is settled before the pointer is looked at, so null succeeds
  // there and is refused only once there is data to transform.
  EXPECT_EQ(bist_fft(nullptr, 0, 5), SUCCESS);
  EXPECT_EQ(bist_fft(nullptr, 1024, 0), SUCCESS);
  EXPECT_EQ(bist_fft(nullptr, 1024, 1), PARAMETER_INVALID);
  // A valid pointer to a single value, so that the refusal below can only come from the size. The
  // product of length and count, UINT64_MAX * 3, wraps in 64 bits, so it can't be trusted as a
  // bound, and the call has to give up before it touches anything beyond this one value.
  double one = 1.0;
  EXPECT_EQ(bist_fft(&one, UINT64_MAX, 3), PARAMETER_INVALID);  // no array is that long
}

// ---- peak detection -------------------------------------------------------------

TEST(PeakDetect, CosineBetweenBins_InterpolatesCloserThanTheNearestBin) {
  constexpr size_t n = 1024;
  // One bin is 30000 / 1024 = 29.3 Hz wide. For 41.3 cycles the truth is 1209.96 Hz while bin 41
  // lies at 1201.17 Hz, an error of 8.79 Hz that the interpolation has to beat. 41.5 is the worst
  // case, halfway between bins; std::round takes it up to 42.
  for (double cycles : {41.3, 41.5, 42.8, 100.25}) {
    std::vector<double> x = cosine(n, cycles, 100.0, 20.0);
    ASSERT_EQ(qp::magnitude_spectra(x, n, 1), SUCCESS);
    qp::Peak peak{};
    ASSERT_EQ(qp::peak_detect(x, peak), SUCCESS);
    const double truth = cycles * 30000.0 / n;
    const double nearestBin = std::round(cycles) * 30000.0 / n;
    EXPECT_LT(std::abs(peak.frequency - truth), std::abs(nearestBin - truth) + 1e-9) << cycles;
    EXPECT_LT(std::abs(peak.frequency - truth), 0.5 * 30000.0 / n) << cycles;
    // Only the frequency is interpolated. The magnitude is the value of the highest bin as it
    // stands, hence the exact comparison.
    EXPECT_EQ(peak.magnitude, x[static_cast<size_t>(std::round(cycles))]) << cycles;
  }
}

TEST(PeakDetect, EdgeSpectra) {
  // Starts at -1 so that the zeros expected from the silent spectrum must have been written by the
  // call and can't be left over.
  qp::Peak peak{-1, -1};
  const std::vector<double> three = {5, 1, 1};
  EXPECT_EQ(qp::peak_detect(three, peak), PARAMETER_INVALID);  // no bin between DC and n/2
  // With no signal the interpolation would divide zero by zero; the answer has to be a plain 0 Hz
  // with magnitude 0, not a NaN.
  const std::vector<double> zero(16, 0.0);
  ASSERT_EQ(qp::peak_detect(zero, peak), SUCCESS);
  EXPECT_EQ(peak.frequency, 0.0);
  EXPECT_EQ(peak.magnitude, 0.0);
  // Equal maxima: the first wins; a DC bin above everything never does.
  const std::vector<double> ties = {100, 0, 3, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Bins 2 and 4 both hold 3, so the magnitude alone can't tell which one won; the frequency can.
  ASSERT_EQ(qp::peak_detect(ties, peak), SUCCESS);
  EXPECT_EQ(peak.magnitude, 3.0);
  // The vertex of the parabola through bins 1, 2 and 3 (0, 3, 1) lies (1 - 0) / (2 * (6 - 0 - 1))
  // = 0.1 bins to the right, so 2.1 * 1875 = 3937.5 Hz. Had bin 4 won, its neighbours 1 and 0
  // would give 3.9 bins.
  EXPECT_NEAR(peak.frequency, (2.0 + (1.0 - 0.0) / (2.0 * (6.0 - 0.0 - 1.0))) * 30000.0 / 16, 1e-9);
  // Peak at bin 1 under a larger DC bin: the parabola would open upwards
  // (here its curvature is 0); the bin itself is the answer.
  const std::vector<double> dc = {8, 5, 2, 0, 0, 0, 0, 0};
  // The neighbours of bin 1 are 8 and 2, so 2 * 5 - 8 - 2 = 0 would be the divisor. The result
  // falls back to 1 * 30000 / 8 = 3750 Hz.
  ASSERT_EQ(qp::peak_detect(dc, peak), SUCCESS);
  EXPECT_EQ(peak.frequency, 30000.0 / 8);
}

// ---- PSB pattern -----------------------------------------------------------------

std::array<uint16_t, 32> psbFrame() {
  std::array<uint16_t, 32> f{};
  // Even channels hold 0101010101b and odd ones the complement 1010101010b, so each of the ten
  // bits differs between neighbouring channels.
  for (size_t i = 0; i < f.size(); ++i) f[i] = i % 2 == 0 ? 0x155 : 0x2AA;
  return f;
}

TEST(PsbCheck, PatternPasses_OneWrongValueNamesItsIndex_SeveralLeaveTheLast) {
  auto frame = psbFrame();
  EXPECT_EQ(qp::psb_check(frame), SUCCESS);
  // One bit away from 2AAh: the smallest possible deviation must already fail.
  frame[7] = 0x2AB;
  EXPECT_EQ(qp::psb_check(frame), BIST_ERROR);
  EXPECT_EQ(qptest::lastError(), "bistPSB failed: ADC channel 7 read  2ABh, expected  2AAh");
  // Channel 7 is still wrong here, so the message shows that a later mismatch replaces an earlier
  // one. The value is right-aligned in four columns, which is why 55h has one more space before it
  // than 2ABh.
  frame[30] = 0x055;
  EXPECT_EQ(qp::psb_check(frame), BIST_ERROR);
  EXPECT_EQ(qptest::lastError(), "bistPSB failed: ADC channel 30 read   55h, expected  155h");
}

// ---- noise verdict ----------------------------------------------------------------

// The AP sum (over 10 sets) or LFP sum (over 2) of standard deviations whose
// noise figure is the nearest to `microvolts` on the inside of the band that
// starts or ends there: exactly it where a sum gives it exactly, else the
// nearest figure above a lower bound or below an upper one.
enum class Side { AtLeast, AtMost };
// Inverts the verdict's formula and then moves by single representable doubles until the sum sits
// right at the edge. Without this, rounding in the division could land a hair outside a bound and
// make the inclusive-bound cases fail by accident.
double sumFor(double microvolts, bool ap, Side side = Side::AtLeast) {
  // Must use the same operations in the same order as the verdict, or the last bit may differ: the
  // mean over the sets first, then the factor 0.732421875 to microvolts.
  const auto noise = [ap](double sum) { return ap ? sum / 10.0 * 0.732421875 : sum * 0.5 * 0.732421875; };
  const auto inside = [&](double sum) {
    return side == Side::AtLeast ? noise(sum) >= microvolts : noise(sum) <= microvolts;
  };
  const double outward = side == Side::AtLeast ? -INFINITY : INFINITY;
  // First guess by plain inversion, for example 8 uV AP gives 8 / 0.732421875 * 10 = 109.23. The
  // first loop then steps inward until the figure is inside; the second steps outward as long as
  // it stays inside.
  double sum = microvolts / 0.732421875 * (ap ? 10.0 : 2.0);
  while (!inside(sum)) sum = std::nextafter(sum, -outward);
  while (inside(std::nextafter(sum, outward))) sum = std::nextafter(sum, outward);
  EXPECT_NEAR(noise(sum), microvolts, 1e-14);
  return sum;
}

struct NoiseCase {
  const char* name;
  // Not always out of bounds: the at-bound cases put a value here that still has to pass.
  double apFailing, lfpFailing;  // noise of the failing channels
  int apCount, lfpCount;         // how many channels fail
  QPStatus expected;
};

class NoiseVerdict : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(NoiseVerdict, CountsAndJudgesTheShareOfFailingChannels) {
  const NoiseCase c = GetParam();
  std::array<double, 384> ap{}, lfp{};
  for (int ch = 0; ch < 384; ++ch) {
    // A figure above the normal 5 uV approaches its bound from below, one under it from above, so
    // 7.5 and 3.5 both end up on the passing side of their bound. The same side serves the normal
    // channels, where it makes no difference to the verdict.
    ap[ch] = sumFor(ch < c.apCount ? c.apFailing : 5.0, true, c.apFailing > 5.0 ? Side::AtMost : Side::AtLeast);
    lfp[ch] = sumFor(ch < c.lfpCount ? c.lfpFailing : 10.0, false, c.lfpFailing > 10.0 ? Side::AtMost : Side::AtLeast);
  }
  qp::NoiseCount failed;
  dbg_setlevel(2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qp::noise_verdict(ap, lfp, failed), c.expected);
  const std::string lines = testing::internal::GetCapturedStderr();
  // Worked out from the bounds and not from the case's count: ApAtLowerBound sets 384 channels to
  // 3.5 uV and yet expects a count of 0.
  const bool apOut = c.apFailing < 3.5 || c.apFailing > 7.5, lfpOut = c.lfpFailing < 5.0 || c.lfpFailing > 15.0;
  EXPECT_EQ(failed.ap, apOut ? c.apCount : 0);
  EXPECT_EQ(failed.lfp, lfpOut ? c.lfpCount : 0);
  EXPECT_NE(lines.find(c.expected == SUCCESS ? "Probe passed.\r\n\r\n" : "Probe failed.\r\n\r\n"), std::string::npos)
      << lines;
}

// A failed verdict explains itself in the last-error text, whatever the
// debug level: the counts per band and the first failing channels.
TEST(NoiseVerdictExplanation, CountsAndFirstFailingChannels) {
  std::array<double, 384> ap{}, lfp{};
  for (int ch = 0; ch < 384; ++ch) {
    // 100 of 384 channels are 26 %, clearly over the limit, and the list in the message must stop
    // after three of them with an ellipsis.
    ap[ch] = sumFor(ch < 100 ? 8.0 : 5.0, true, Side::AtMost);
    lfp[ch] = sumFor(10.0, false);
  }
  qp::NoiseCount failed;
  dbg_setlevel(5);
  EXPECT_EQ(qp::noise_verdict(ap, lfp, failed), BIST_ERROR);
  char text[1024] = {};
  getLastErrorMessage(text, sizeof text);
  EXPECT_STREQ(text,
               "noise outside its bounds on more than 20% of the channels: AP (3.5..7.5 uV) on 100 of 384 channels "
               "(ch0 8.00 uV, ch1 8.00 uV, ch2 8.00 uV, ...), LFP (5.0..15.0 uV) on 0");
}

// The limit of 20 % of 384 channels is 76.8, so 76 failing channels still pass and 77 fail. Either
// band over the limit is enough to fail the probe.
INSTANTIATE_TEST_SUITE_P(
    Bounds, NoiseVerdict,
    ::testing::Values(NoiseCase{"Ap76Fail", 8.0, 10.0, 76, 0, SUCCESS}, NoiseCase{"Ap77Fail", 8.0, 10.0, 77, 0, BIST_ERROR},
                      NoiseCase{"Lfp76Fail", 5.0, 4.0, 0, 76, SUCCESS}, NoiseCase{"Lfp77Fail", 5.0, 16.0, 0, 77, BIST_ERROR},
                      NoiseCase{"ApAtLowerBound", 3.5, 10.0, 384, 0, SUCCESS},
                      NoiseCase{"ApAtUpperBound", 7.5, 10.0, 384, 0, SUCCESS},
                      NoiseCase{"LfpAtLowerBound", 5.0, 5.0, 0, 384, SUCCESS},
                      NoiseCase{"LfpAtUpperBound", 5.0, 15.0, 0, 384, SUCCESS},
                      NoiseCase{"ApJustBelow", 3.4999, 10.0, 384, 0, BIST_ERROR},
                      NoiseCase{"LfpJustAbove", 5.0, 15.0001, 0, 384, BIST_ERROR}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(NoiseVerdictLines, OutOfBoundChannelAndSummaryLines) {
  std::array<double, 384> ap{}, lfp{};
  for (int ch = 0; ch < 384; ++ch) {
    ap[ch] = sumFor(5.0, true);
    lfp[ch] = sumFor(10.0, false);
  }
  // One channel per band out of bounds, 1 / 384 = 0.260417 %. The probe passes, yet both channels
  // are still reported.
  ap[12] = sumFor(8.0, true);
  lfp[300] = sumFor(4.0, false);
  qp::NoiseCount failed;
  testing::internal::CaptureStderr();
  EXPECT_EQ(qp::noise_verdict(ap, lfp, failed), SUCCESS);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("ch12.AP: noise 8.000000uV out of bound [3.500000:7.500000]uV\r\n\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("ch300.LFP: noise 4.000000uV out of bound [5.000000:15.000000]uV\r\n\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Channels failed: AP:1 (0.260417%), LFP:1 (0.260417%)\r\n\r\n"), std::string::npos) << lines;
  dbg_setlevel(3);  // explanations are printed below level 3 only
  testing::internal::CaptureStderr();
  (void)qp::noise_verdict(ap, lfp, failed);  // only the printing is checked here
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- test-signal verdict -----------------------------------------------------------

qp::SignalFigures passing() { return {1200.0, -3.0, 4.0, 0.5}; }

struct SignalCase {
  const char* name;
  // In the order frequency, minimum, maximum, mean; the amplitude that is judged is the third
  // value less the second.
  qp::SignalFigures failing;
  uint32_t failingCount;
  uint32_t expectedPassed;
};

class SignalVerdict : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalVerdict, CountsThePassingElectrodes) {
  const SignalCase c = GetParam();
  std::array<qp::SignalFigures, 960> figures;
  figures.fill(passing());
  // The failing electrodes are taken from the end, so a verdict that stopped before the last
  // electrode would miscount.
  for (uint32_t e = 0; e < c.failingCount; ++e) figures[959 - e] = c.failing;
  EXPECT_EQ(qp::signal_verdict(figures), c.expectedPassed);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, SignalVerdict,
    ::testing::Values(SignalCase{"AllPass", passing(), 0, 960},
                      SignalCase{"FrequencyAtLowerBound", {1150.0, 0.0, 5.0, 0.0}, 960, 960},
                      SignalCase{"FrequencyAtUpperBound", {1300.0, 0.0, 9.0, 0.0}, 960, 960},
                      SignalCase{"FrequencyJustBelow", {1149.999, 0.0, 6.0, 0.0}, 96, 864},
                      SignalCase{"FrequencyJustAbove", {1300.001, 0.0, 6.0, 0.0}, 97, 863},
                      SignalCase{"AmplitudeJustBelow", {1200.0, 0.0, 4.999, 0.0}, 10, 950},
                      SignalCase{"AmplitudeJustAbove", {1200.0, -4.5, 4.501, 0.0}, 10, 950},
                      SignalCase{"FrequencyNotANumber", {NAN, 0.0, 6.0, 0.0}, 1, 959},
                      SignalCase{"AmplitudeNotANumber", {1200.0, NAN, 6.0, 0.0}, 1, 959}),
    [](const auto& param) { return std::string(param.param.name); });

// Exactly 864 of the 960 electrodes passing (90 %) passes the test; 863 fails it.
TEST(SignalVerdictPass, NinetyPercentOfTheElectrodesIncluded) {
  std::array<qp::SignalFigures, 960> figures;
  figures.fill(passing());
  for (uint32_t e = 864; e < 960; ++e) figures[e] = {1000.0, 0.0, 6.0, 0.0};
  const uint32_t passed = qp::signal_verdict(figures);
  EXPECT_EQ(passed, 864u);
  EXPECT_TRUE(qp::signal_passes(passed));
  // A 97th failing electrode, which takes the count from 864 to 863.
  figures[863] = figures[864];
  EXPECT_FALSE(qp::signal_passes(qp::signal_verdict(figures)));
  EXPECT_TRUE(qp::signal_passes(960));
  EXPECT_FALSE(qp::signal_passes(0));
}

TEST(SignalVerdictLines, FrequencyBeforeAmplitude) {
  std::array<qp::SignalFigures, 960> figures;
  figures.fill(passing());
  figures[5] = {1000.0, 0.0, 20.0, 0.0};  // both out: the frequency is named
  figures[6] = {1200.0, 0.0, 20.0, 0.0};
  dbg_setlevel(2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qp::signal_verdict(figures), 958u);
  const std::string lines = testing::internal::GetCapturedStderr();
  // The whole output is compared, so passing electrodes must print nothing and electrode 5 must
  // get one line, not two.
  EXPECT_EQ(lines, "electrode 5 frequency (1000.000000Hz) out of bound.\r\n\r\n"
                   "electrode 6 amplitude (20.000000) out of bound.\r\n\r\n");
}

TEST(SignalVerdictExplanation, BelowThePassMarkTheFirstFailingElectrodesAreGiven) {
  std::array<qp::SignalFigures, 960> figures;
  figures.fill(passing());
  for (uint32_t e = 0; e < 97; ++e) figures[e] = {0.0, 0.0, 0.0, 0.0};
  // Electrode 1 was already failing and now fails by amplitude instead, so the count of 97 stands
  // while the message has to show both kinds of reason.
  figures[1] = {1200.0, 0.0, 20.0, 0.0};
  dbg_setlevel(5);
  EXPECT_EQ(qp::signal_verdict(figures), 863u);
  char text[1024] = {};
  getLastErrorMessage(text, sizeof text);
  EXPECT_STREQ(text, "863 of 960 electrodes inside 1150..1300 Hz and 5..9 mVpp, 864 needed; outside: electrode 0 at "
                     "0.0 Hz, electrode 1 with 20.00 mVpp, electrode 2 at 0.0 Hz, ...");
}

TEST(SignalFigures, ScaledExtremesAndMean_ASignalBelowZeroKeepsANegativeMaximum) {
  // All samples are negative: a maximum that started from 0 would stay there, while the right one
  // is -100 * 0.0234375 = -2.34375.
  std::vector<double> row = {-400.0, -200.0, -300.0, -100.0};
  qp::SignalFigures f{};
  qp::signal_figures(row, f);
  EXPECT_DOUBLE_EQ(f.minimum, -400.0 * 0.0234375);
  EXPECT_DOUBLE_EQ(f.maximum, -100.0 * 0.0234375);
  EXPECT_DOUBLE_EQ(f.mean, -250.0 * 0.0234375);
  EXPECT_DOUBLE_EQ(row[1], -200.0 * 0.0234375);  // the row is scaled in place
}

}  // namespace
