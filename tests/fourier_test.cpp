// The transform against FFTW over random complex inputs of many lengths, the
// small cases whose results are known exactly, the circular convolution
// against its definition, and the length limits.
#include "selftest/fourier.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace {

using qp::spectral::transform;

// Checks an in-place Fourier transform against independent results: FFTW, the defining sum and
// signals whose spectrum is known in closed form. A Signal holds real and imaginary parts in two
// arrays of equal length, passed straight to the functions under test, which overwrite them; a
// test therefore copies its input while a reference still needs it. Random comparisons divide the
// largest bin error by n times the largest input magnitude and hold it under one shared tolerance.
// The last tests cover convolution and the lengths that must be refused.
struct Signal {
  std::vector<double> re, im;
  explicit Signal(size_t n) : re(n, 0.0), im(n, 0.0) {}
  size_t size() const { return re.size(); }
};

// A fixed seed makes a failure repeatable. Real and imaginary values are drawn in turn from one
// generator, so changing the order of the draws changes every signal.
Signal randomSignal(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> value(-1000.0, 1000.0);
  Signal s(n);
  for (size_t i = 0; i < n; ++i) {
    s.re[i] = value(gen);
    s.im[i] = value(gen);
  }
  return s;
}

// FFTW's forward transform of the same signal (same sign convention, no scaling).
Signal fftwReference(const Signal& x) {
  const int n = static_cast<int>(x.size());
  fftw_complex* in = fftw_alloc_complex(x.size());
  fftw_complex* out = fftw_alloc_complex(x.size());
  // FFTW_ESTIMATE plans without touching the arrays. Filling them only after planning would stay
  // correct with the measuring planners too, which overwrite them.
  fftw_plan plan = fftw_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
  for (size_t i = 0; i < x.size(); ++i) {
    in[i][0] = x.re[i];
    in[i][1] = x.im[i];
  }
  fftw_execute(plan);
  Signal y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    y.re[i] = out[i][0];
    y.im[i] = out[i][1];
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
  return y;
}

// Direct O(n^2) DFT in long double, the definition itself.
Signal directDft(const Signal& x) {
  const size_t n = x.size();
  Signal y(n);
  for (size_t k = 0; k < n; ++k) {
    long double sr = 0, si = 0;
    for (size_t t = 0; t < n; ++t) {
      // The exponential has period n in t * k, so the product is reduced first to keep the angle
      // within one turn and precise. For n = 1000 and t = k = 999, 998001 becomes 1.
      const long double a = -2.0L * std::numbers::pi_v<long double> * static_cast<long double>((t * k) % n) /
                            static_cast<long double>(n);
      sr += x.re[t] * std::cos(a) - x.im[t] * std::sin(a);
      si += x.re[t] * std::sin(a) + x.im[t] * std::cos(a);
    }
    y.re[k] = static_cast<double>(sr);
    y.im[k] = static_cast<double>(si);
  }
  return y;
}

double maxAbs(const Signal& x) {
  double m = 0;
  for (size_t i = 0; i < x.size(); ++i) m = std::max(m, std::abs(std::complex<double>(x.re[i], x.im[i])));
  return m;
}

// Largest difference between two spectra, relative to n * max|x|, the bound
// of any bin's magnitude.
double relativeError(const Signal& got, const Signal& want, double scale) {
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i)
    worst = std::max(worst, std::abs(std::complex<double>(got.re[i] - want.re[i], got.im[i] - want.im[i])));
  // The scale must not be zero, so this suits signals with at least one nonzero sample.
  return worst / scale;
}

// Errors seen are below 1e-15 of n * max|x| for every length here; 1e-13
// leaves a wide margin and still catches one wrong twiddle or chirp entry,
// which moves some bin by about 1/n of that bound.
constexpr double kTolerance = 1e-13;

class SpectralAgainstFftw : public ::testing::TestWithParam<size_t> {};

TEST_P(SpectralAgainstFftw, RandomComplexInput_MatchesWithinTolerance) {
  const size_t n = GetParam();
  // The length doubles as the seed, so each length gets its own repeatable signal.
  const Signal x = randomSignal(n, static_cast<uint32_t>(n));
  Signal y = x;
  ASSERT_TRUE(transform(y.re, y.im));
  EXPECT_LE(relativeError(y, fftwReference(x), static_cast<double>(n) * maxAbs(x)), kTolerance);
}

INSTANTIATE_TEST_SUITE_P(Lengths, SpectralAgainstFftw,
                         ::testing::Values(1, 2, 3, 5, 7, 1000, 1024, 1031, 4096, 65537),
                         ::testing::PrintToStringParamName());

TEST(Spectral, BluesteinOnPowerOfTwo_MatchesRadix2) {
  const Signal x = randomSignal(1024, 7);
  Signal a = x, b = x;
  ASSERT_TRUE(qp::spectral::radix2(a.re, a.im));
  ASSERT_TRUE(qp::spectral::bluestein(b.re, b.im));
  EXPECT_LE(relativeError(a, b, 1024 * maxAbs(x)), kTolerance);
}

TEST(Spectral, ThousandPoints_MatchesDirectDftWithConvolutionLength2048) {
  // The lengths checked in this file fit the smallest power of two not below 2n + 1: 2001 gives
  // 2048 here, while 3 gives 4 and 2049 gives 4096 further down.
  EXPECT_EQ(qp::spectral::bluesteinLength(1000), 2048u);
  const Signal x = randomSignal(1000, 3);
  Signal y = x;
  ASSERT_TRUE(qp::spectral::bluestein(y.re, y.im));
  EXPECT_LE(relativeError(y, directDft(x), 1000 * maxAbs(x)), kTolerance);
}

TEST(Spectral, LengthOneAndTwo_KnownResults) {
  Signal one(1);
  one.re = {3.5};
  one.im = {-2.0};
  ASSERT_TRUE(transform(one.re, one.im));
  EXPECT_EQ(one.re[0], 3.5);
  EXPECT_EQ(one.im[0], -2.0);

  Signal two(2);
  two.re = {3.0, 5.0};
  two.im = {1.0, -4.0};
  ASSERT_TRUE(transform(two.re, two.im));
  // Bin 0 is the sum, 3 + 5 = 8 and 1 - 4 = -3; bin 1 is the difference, 3 - 5 = -2 and 1 + 4 = 5.
  EXPECT_DOUBLE_EQ(two.re[0], 8.0);
  EXPECT_DOUBLE_EQ(two.im[0], -3.0);
  EXPECT_DOUBLE_EQ(two.re[1], -2.0);
  EXPECT_DOUBLE_EQ(two.im[1], 5.0);
}

TEST(Spectral, LengthZero_SucceedsWithoutWork) {
  std::vector<double> re, im;
  // Empty input counts as done here, whereas calling radix2 directly with empty arrays is refused.
  EXPECT_TRUE(transform(re, im));
  EXPECT_TRUE(qp::spectral::bluestein(re, im));
}

// Impulse, constant and cosine on both paths.
class SpectralKnownSignals : public ::testing::TestWithParam<size_t> {};

TEST_P(SpectralKnownSignals, ImpulseGivesFlatSpectrum) {
  const size_t n = GetParam();
  Signal x(n);
  // With the only nonzero sample at index 0 every twiddle factor is 1, so each bin equals the
  // sample itself.
  x.re[0] = 2.5;
  ASSERT_TRUE(transform(x.re, x.im));
  for (size_t k = 0; k < n; ++k) {
    EXPECT_NEAR(x.re[k], 2.5, 1e-12) << k;
    EXPECT_NEAR(x.im[k], 0.0, 1e-12) << k;
  }
}

TEST_P(SpectralKnownSignals, ConstantGivesOnlyDcBin) {
  const size_t n = GetParam();
  Signal x(n);
  std::fill(x.re.begin(), x.re.end(), -1.25);
  ASSERT_TRUE(transform(x.re, x.im));
  // Bin 0 adds up n equal samples: -1280 for 1024 points, -1250 for 1000. In the other bins the
  // factors cancel, leaving rounding error only.
  EXPECT_NEAR(x.re[0], -1.25 * static_cast<double>(n), 1e-9);
  EXPECT_NEAR(x.im[0], 0.0, 1e-9);
  for (size_t k = 1; k < n; ++k) EXPECT_NEAR(std::hypot(x.re[k], x.im[k]), 0.0, 1e-9) << k;
}

INSTANTIATE_TEST_SUITE_P(Lengths, SpectralKnownSignals, ::testing::Values(1024, 1000),
                         ::testing::PrintToStringParamName());

TEST(Spectral, CosineOfK0Cycles_HalfTheLengthInBinsK0AndNMinusK0) {
  constexpr size_t n = 1024;
  // 1 and 511 are the extremes for which the two peaks stay apart and off bin 0: 511 peaks at 511
  // and 513. At 512 both would meet in one bin of height 1024.
  for (size_t k0 : {1u, 37u, 511u}) {
    Signal x(n);
    for (size_t t = 0; t < n; ++t)
      x.re[t] = std::cos(2.0 * std::numbers::pi * static_cast<double>(k0 * t) / static_cast<double>(n));
    ASSERT_TRUE(transform(x.re, x.im));
    for (size_t k = 0; k < n; ++k) {
      // A real cosine is two exponentials of half the amplitude, so each peak is n / 2 = 512; for
      // k0 = 37 they stand in bins 37 and 987.
      const double expected = (k == k0 || k == n - k0) ? 512.0 : 0.0;
      EXPECT_NEAR(std::hypot(x.re[k], x.im[k]), expected, 1e-9) << "k0 " << k0 << " bin " << k;
    }
  }
}

TEST(Spectral, CircularConvolution_MatchesDefinitionAndKeepsInputs) {
  constexpr size_t n = 16;
  const Signal x = randomSignal(n, 11), y = randomSignal(n, 12);
  const Signal x0 = x, y0 = y;
  Signal out(n);
  ASSERT_TRUE(qp::spectral::circularConvolution(x.re, x.im, y.re, y.im, out.re, out.im));
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0;
    // Adding n before subtracting t keeps the unsigned index from wrapping: k = 2 and t = 5 give
    // 13.
    for (size_t t = 0; t < n; ++t)
      sum += std::complex<double>(x.re[t], x.im[t]) * std::complex<double>(y.re[(k + n - t) % n], y.im[(k + n - t) % n]);
    EXPECT_NEAR(out.re[k], sum.real(), 1e-8) << k;
    EXPECT_NEAR(out.im[k], sum.imag(), 1e-8) << k;
  }
  // Compared exactly, since the convolution must leave its inputs alone and not merely restore
  // them roughly.
  EXPECT_EQ(x.re, x0.re);
  EXPECT_EQ(x.im, x0.im);
  EXPECT_EQ(y.re, y0.re);
  EXPECT_EQ(y.im, y0.im);
}

TEST(Spectral, Radix2_RefusesOtherLengths) {
  Signal x = randomSignal(1000, 1);
  EXPECT_FALSE(qp::spectral::radix2(x.re, x.im));
  std::vector<double> empty;
  EXPECT_FALSE(qp::spectral::radix2(empty, empty));
}

TEST(Spectral, MismatchedArrays_Refused) {
  std::vector<double> re(8), im(7);
  EXPECT_FALSE(transform(re, im));
  EXPECT_FALSE(qp::spectral::bluestein(re, im));
}

// Lengths whose working storage cannot be expressed are refused before any
// allocation is tried.
TEST(Spectral, LengthsBeyondAllocation_Refused) {
  constexpr size_t maxDoubles = std::numeric_limits<size_t>::max() / sizeof(double);
  EXPECT_EQ(qp::spectral::bluesteinLength(1), 4u);
  EXPECT_EQ(qp::spectral::bluesteinLength(1024), 4096u);
  // With a 64-bit size_t maxDoubles is 2^61 - 1, so n is 2^60 - 1 here. 2n + 1 is then 2^61 - 1
  // and rounds up to 2^61, one more than the limit.
  EXPECT_FALSE(qp::spectral::bluesteinLength(maxDoubles / 2).has_value());  // m would exceed it
  EXPECT_FALSE(qp::spectral::bluesteinLength(maxDoubles + 1).has_value());
  // Doubling this n would wrap around to a small number, so the refusal has to come before that
  // arithmetic.
  EXPECT_FALSE(qp::spectral::bluesteinLength(std::numeric_limits<size_t>::max()).has_value());
  // Half of 2^61 is 2^60 doubles, which can still be expressed; the check looks at sizes only and
  // allocates nothing.
  EXPECT_TRUE(qp::spectral::radix2Length(size_t{1} << 61));
  EXPECT_FALSE(qp::spectral::radix2Length(size_t{1} << 63));  // n/2 = 2^62 doubles
  EXPECT_FALSE(qp::spectral::radix2Length(0));
  EXPECT_FALSE(qp::spectral::radix2Length(3));
}

}  // namespace
