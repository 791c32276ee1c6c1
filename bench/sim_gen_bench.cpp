// Cost of the simulated base station's packet generation. The simulated rig
// must feed eight streaming probes (two base stations of four ports) in real
// time on one core: 8 x 30 000 AP packets/s plus LFP, about 130 MB/s with the
// default packed 10-bit format. The "stream_seconds" counter (seconds of stream made per second) is how many times
// faster than the 30 kHz sample clock the benchmarked ports are generated; for
// the 8-port cases it must stay above 1.
#include <benchmark/benchmark.h>

#include <vector>

#include "packet_gen.h"

namespace {

constexpr double kTickRate = 30000.0;
// About 10 ms of stream per buffer, as the rig's DMA engine hands it over.
constexpr int kTicksPerBuffer = 300;

void run(benchmark::State& state, qsim::Content content, uint8_t format, int stations) {
  std::vector<qsim::StreamGenerator> gens;
  for (int i = 0; i < stations; ++i) {
    gens.emplace_back(static_cast<uint64_t>(i + 1), content);
    gens.back().setFormat(format);
  }
  std::vector<uint8_t> out;
  for (auto& g : gens) g.generateTick(0xF, out);  // builds the tables outside the timing
  out.clear();
  out.reserve(size_t{1} << 20);

  int64_t bytes = 0;
  for (auto _ : state) {
    for (int t = 0; t < kTicksPerBuffer; ++t)
      for (auto& g : gens) g.generateTick(0xF, out);
    bytes += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
    out.clear();
  }
  state.SetBytesProcessed(bytes);
  state.counters["ports"] = 4.0 * stations;
  state.counters["stream_seconds"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kTicksPerBuffer / kTickRate, benchmark::Counter::kIsRate);
}

void BM_Generate4Ports_Pattern(benchmark::State& s) { run(s, qsim::Content::Pattern, 0x91, 1); }
void BM_Generate4Ports_Signal(benchmark::State& s) { run(s, qsim::Content::Signal, 0x91, 1); }
void BM_Generate8Ports_Pattern(benchmark::State& s) { run(s, qsim::Content::Pattern, 0x91, 2); }
void BM_Generate8Ports_Signal(benchmark::State& s) { run(s, qsim::Content::Signal, 0x91, 2); }
// Unpacked 16-bit samples: the largest packets (784 bytes).
void BM_Generate8Ports_Signal_Unpacked(benchmark::State& s) { run(s, qsim::Content::Signal, 0x00, 2); }

BENCHMARK(BM_Generate4Ports_Pattern);
BENCHMARK(BM_Generate4Ports_Signal);
BENCHMARK(BM_Generate8Ports_Pattern);
BENCHMARK(BM_Generate8Ports_Signal);
BENCHMARK(BM_Generate8Ports_Signal_Unpacked);

}  // namespace

BENCHMARK_MAIN();
