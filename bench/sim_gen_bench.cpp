// Cost of the simulated base station's packet generation. The simulated rig
// must feed eight streaming probes (two base stations of four ports) in real
// time on one core: 8 x 30 000 AP packets/s plus LFP, about 130 MB/s with the
// default packed 10-bit format. The "stream_seconds" counter (seconds of stream made per second) is how many times
// faster than the 30 kHz sample clock the benchmarked ports are generated; for
// the 8-port cases it must stay above 1.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "packet_gen.h"
#include "probe_model.h"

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

// Four probes configured the way init leaves them (bank 0, AP gain index 4),
// uploaded through the register file, for each generator.
struct ConfiguredProbes {
  std::array<qsim::ProbeModel, 4> probes;
  ConfiguredProbes() {
    namespace p = qsim::probe;
    std::array<std::vector<uint8_t>, 3> images{std::vector<uint8_t>(121), std::vector<uint8_t>(306),
                                               std::vector<uint8_t>(306)};
    for (int c = 0; c < p::kChannels; ++c) {
      if (c != p::kReferenceChannel)
        images[0][static_cast<size_t>(p::shankBit(c) / 8)] |= uint8_t(1u << (p::shankBit(c) % 8));
      images[static_cast<size_t>(p::baseChainOf(c) - 1)][p::channelByte(c)] = 4;
    }
    for (qsim::ProbeModel& probe : probes) {
      for (int chain = 1; chain <= 3; ++chain) {
        const auto& image = images[static_cast<size_t>(chain - 1)];
        probe.write(p::kRegLengthLow, static_cast<uint8_t>(image.size() & 0xFF));
        probe.write(p::kRegLengthHigh, static_cast<uint8_t>(image.size() >> 8));
        for (uint8_t b : image) probe.write(p::kChains[static_cast<size_t>(chain - 1)].dataRegister, p::bitReversed(b));
      }
      probe.write(p::kRegOpMode, p::kOpRecord);
    }
  }
  void attach(qsim::StreamGenerator& gen) {
    gen.setProbeSource([this](int port) -> const qsim::ProbeModel* { return &probes[static_cast<size_t>(port - 1)]; });
  }
};

void runConfigured(benchmark::State& state, int stations) {
  std::vector<std::unique_ptr<ConfiguredProbes>> probes;
  std::vector<qsim::StreamGenerator> gens;
  for (int i = 0; i < stations; ++i) {
    probes.push_back(std::make_unique<ConfiguredProbes>());
    gens.emplace_back(static_cast<uint64_t>(i + 1), qsim::Content::Signal);
  }
  for (int i = 0; i < stations; ++i) probes[static_cast<size_t>(i)]->attach(gens[static_cast<size_t>(i)]);
  std::vector<uint8_t> out;
  for (auto& g : gens) g.generateTick(0xF, out);  // tables outside the timing
  out.clear();
  out.reserve(size_t{1} << 20);
  for (auto _ : state) {
    for (int t = 0; t < kTicksPerBuffer; ++t)
      for (auto& g : gens) g.generateTick(0xF, out);
    benchmark::DoNotOptimize(out.data());
    out.clear();
  }
  state.counters["stream_seconds"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kTicksPerBuffer / kTickRate, benchmark::Counter::kIsRate);
}

// What a configuration change costs: one port's AP and LFP tables made
// again (the stream pauses that long, holding the station lock).
void BM_ConfiguredProbe_TableRebuild(benchmark::State& state) {
  ConfiguredProbes probes;
  qsim::StreamGenerator gen(1, qsim::Content::Signal);
  probes.attach(gen);
  std::vector<uint8_t> out;
  gen.generateTick(0x1, out);
  uint8_t mode = qsim::probe::kOpRecord;
  for (auto _ : state) {
    mode ^= qsim::probe::kOpCalibrate;
    probes.probes[0].write(qsim::probe::kRegOpMode, mode);
    out.clear();
    gen.generateTick(0x1, out);
  }
}

void BM_Generate4Ports_Pattern(benchmark::State& s) { run(s, qsim::Content::Pattern, 0x91, 1); }
void BM_Generate4Ports_Signal(benchmark::State& s) { run(s, qsim::Content::Signal, 0x91, 1); }
void BM_Generate8Ports_Pattern(benchmark::State& s) { run(s, qsim::Content::Pattern, 0x91, 2); }
void BM_Generate8Ports_Signal(benchmark::State& s) { run(s, qsim::Content::Signal, 0x91, 2); }
// Unpacked 16-bit samples: the largest packets (784 bytes).
void BM_Generate8Ports_Signal_Unpacked(benchmark::State& s) { run(s, qsim::Content::Signal, 0x00, 2); }
// Every port's probe configured: its own payload tables.
void BM_Generate8Ports_SignalConfigured(benchmark::State& s) { runConfigured(s, 2); }

BENCHMARK(BM_Generate4Ports_Pattern);
BENCHMARK(BM_Generate4Ports_Signal);
BENCHMARK(BM_Generate8Ports_Pattern);
BENCHMARK(BM_Generate8Ports_Signal);
BENCHMARK(BM_Generate8Ports_Signal_Unpacked);
BENCHMARK(BM_Generate8Ports_SignalConfigured);
BENCHMARK(BM_ConfiguredProbe_TableRebuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
