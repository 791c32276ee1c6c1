// The transform beside FFTW for the block lengths the self-tests use: 1024
// (radix-2), 1000 (Bluestein) and 65536. FFTW runs an estimate plan made
// before the timed loop; our transform computes its tables on each call, as
// it does in the library. Both work in place and start each iteration from
// the same input, copied in inside the loop.
#include "selftest/fourier.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

struct Input {
  std::vector<double> re, im;
  explicit Input(size_t n) : re(n), im(n) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (size_t i = 0; i < n; ++i) {
      re[i] = value(gen);
      im[i] = value(gen);
    }
  }
};

void BM_Ours(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Input input(n);
  std::vector<double> re(n), im(n);
  for (auto _ : state) {
    std::copy(input.re.begin(), input.re.end(), re.begin());
    std::copy(input.im.begin(), input.im.end(), im.begin());
    benchmark::DoNotOptimize(qp::spectral::transform(re, im));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_Fftw(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Input input(n);
  fftw_complex* data = fftw_alloc_complex(n);
  fftw_plan plan = fftw_plan_dft_1d(static_cast<int>(n), data, data, FFTW_FORWARD, FFTW_ESTIMATE);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      data[i][0] = input.re[i];
      data[i][1] = input.im[i];
    }
    fftw_execute(plan);
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(plan);
  fftw_free(data);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

BENCHMARK(BM_Ours)->Arg(1024)->Arg(1000)->Arg(65536);
BENCHMARK(BM_Fftw)->Arg(1024)->Arg(1000)->Arg(65536);

BENCHMARK_MAIN();
