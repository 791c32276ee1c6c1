// The transform's table cache shared by threads: many lengths (more than the
// cache keeps, so plans are dropped and made again while other threads use
// theirs) transformed from several threads at once give, bit for bit, what
// each length gave alone, and that agrees with FFTW.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "selftest/fourier.h"

namespace {

struct Signal {
  std::vector<double> re, im;
};

Signal randomSignal(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  Signal s{std::vector<double>(n), std::vector<double>(n)};
  for (size_t i = 0; i < n; ++i) {
    s.re[i] = value(gen);
    s.im[i] = value(gen);
  }
  return s;
}

Signal transformed(const Signal& x) {
  Signal y = x;
  if (!qp::spectral::transform(y.re, y.im)) y.re.clear();
  return y;
}

// The largest distance from FFTW's result relative to the input's size.
double errorAgainstFftw(const Signal& x, const Signal& y) {
  const size_t n = x.re.size();
  fftw_complex* data = fftw_alloc_complex(n);
  fftw_plan plan = fftw_plan_dft_1d(static_cast<int>(n), data, data, FFTW_FORWARD, FFTW_ESTIMATE);
  for (size_t i = 0; i < n; ++i) {
    data[i][0] = x.re[i];
    data[i][1] = x.im[i];
  }
  fftw_execute(plan);
  double worst = 0;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::hypot(y.re[i] - data[i][0], y.im[i] - data[i][1]));
  fftw_destroy_plan(plan);
  fftw_free(data);
  return worst / static_cast<double>(n);
}

TEST(SpectralPlans, ManyLengthsFromFourThreads_SameResultsAsAlone) {
  // 24 lengths, powers of two and Bluestein lengths, more than the cache's 16 plans.
  std::vector<size_t> lengths;
  for (size_t n = 16; n <= 2048; n *= 2) lengths.push_back(n);
  for (size_t n : {3u, 17u, 100u, 257u, 500u, 999u, 1000u, 1001u, 1500u, 2000u, 2047u, 30u, 31u, 12u, 45u, 600u})
    lengths.push_back(n);
  std::vector<Signal> inputs, expected;
  for (size_t i = 0; i < lengths.size(); ++i) {
    inputs.push_back(randomSignal(lengths[i], static_cast<uint32_t>(i + 1)));
    expected.push_back(transformed(inputs.back()));
    ASSERT_EQ(expected.back().re.size(), lengths[i]);
    EXPECT_LE(errorAgainstFftw(inputs.back(), expected.back()), 1e-15) << lengths[i];
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 order(t);
      for (int round = 0; round < 20; ++round) {
        const size_t i = order() % lengths.size();
        const Signal y = transformed(inputs[i]);
        if (y.re != expected[i].re || y.im != expected[i].im) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
