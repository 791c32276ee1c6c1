// The transform beside FFTW for the block lengths the self-tests use: 1024
// (radix-2), 1000 (Bluestein) and 65536. FFTW runs an estimate plan made
// before the timed loop; our transform makes its tables on the first call of
// a length and keeps them, as it does in the library. Both work in place and
// start each iteration from the same input, copied in inside the loop.
// BM_Ratio times the two in turn in one run and reports x_fftw, our time as
// a multiple of FFTW's (the figure to compare with the targets: 3 at 1024 and
// 65536, 8 at 1000).
#include "selftest/fourier.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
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

// Seconds per transform of ours and of FFTW, each over rounds of `reps`
// transforms alternating, so both see the same machine.
void BM_Ratio(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Input input(n);
  std::vector<double> re(n), im(n);
  fftw_complex* data = fftw_alloc_complex(n);
  fftw_plan plan = fftw_plan_dft_1d(static_cast<int>(n), data, data, FFTW_FORWARD, FFTW_ESTIMATE);
  const int reps = static_cast<int>(std::max<size_t>(1, (1u << 20) / n));
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int r = 0; r < reps; ++r) {
      std::copy(input.re.begin(), input.re.end(), re.begin());
      std::copy(input.im.begin(), input.im.end(), im.begin());
      benchmark::DoNotOptimize(qp::spectral::transform(re, im));
      benchmark::ClobberMemory();
    }
    auto t1 = Clock::now();
    ours += t1 - t0;
    for (int r = 0; r < reps; ++r) {
      for (size_t i = 0; i < n; ++i) {
        data[i][0] = input.re[i];
        data[i][1] = input.im[i];
      }
      fftw_execute(plan);
      benchmark::ClobberMemory();
    }
    theirs += Clock::now() - t1;
  }
  fftw_destroy_plan(plan);
  fftw_free(data);
  const double count = static_cast<double>(state.iterations()) * reps;
  state.counters["ours_us"] = std::chrono::duration<double, std::micro>(ours).count() / count;
  state.counters["fftw_us"] = std::chrono::duration<double, std::micro>(theirs).count() / count;
  state.counters["x_fftw"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(theirs).count();
}

}  // namespace

BENCHMARK(BM_Ratio)->Arg(1024)->Arg(1000)->Arg(65536)->MinTime(0.5);
BENCHMARK(BM_Ours)->Arg(1024)->Arg(1000)->Arg(65536);
BENCHMARK(BM_Fftw)->Arg(1024)->Arg(1000)->Arg(65536);

BENCHMARK_MAIN();
