// The recording reader against the page cache: a 300 MB recording of a full
// slot (four ports, AP and LFP packets) in a temporary file, read once first
// so that it is in the page cache, then read in turn by
//   - a plain read loop, as `cat` does it (128 KiB reads into one buffer),
//   - `cat FILE > /dev/null` itself,
//   - streamReadPacket for every packet, headers only (what `quilmar
//     inspect` does), and with the samples unpacked,
//   - with QP_QUILMAR naming the tool, `quilmar inspect FILE` itself.
// Each is the best of a few rounds; the x_cat counters are the reader's speed
// as a share of the plain read's (the target is 0.6 for the headers).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "packet_gen.h"
#include "quilmarapi.h"

namespace {

constexpr size_t kFileBytes = 300u << 20;

// The recording, made once and removed at exit.
class Recording {
 public:
  Recording() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::filesystem::path(dir != nullptr ? dir : "/tmp") / ("qp_reader_bench_" + std::to_string(getpid()));
    qsim::StreamGenerator gen(1, qsim::Content::Pattern);
    gen.setFormat(0x91);
    std::FILE* out = std::fopen(path_.c_str(), "wb");
    if (out == nullptr) return;
    std::vector<uint8_t> chunk;
    size_t written = 0;
    while (written < kFileBytes) {
      chunk.clear();
      for (int t = 0; t < 1000; ++t) gen.generateTick(0b1111, chunk);
      written += std::fwrite(chunk.data(), 1, chunk.size(), out);
    }
    std::fclose(out);
    bytes_ = written;
  }
  ~Recording() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }
  size_t bytes() const { return bytes_; }

 private:
  std::filesystem::path path_;
  size_t bytes_ = 0;
};

const Recording& recording() {
  static const Recording instance;
  return instance;
}

using Clock = std::chrono::steady_clock;

template <typename Run>
double bestSeconds(Run run, int rounds = 5) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

void plainRead(const char* path) {
  const int fd = ::open(path, O_RDONLY);
  std::vector<char> buffer(128 * 1024);
  while (::read(fd, buffer.data(), buffer.size()) > 0) benchmark::DoNotOptimize(buffer.data());
  ::close(fd);
}

uint64_t readPackets(const char* path, bool samples) {
  QPStreamNavigator* nav = nullptr;
  if (streamOpenFile(path, 1, 0, &nav) != SUCCESS) return 0;
  uint8_t header[16];
  std::vector<int16_t> values(1024);
  uint64_t packets = 0, got = 0;
  while (streamReadPacket(nav, header, samples ? values.data() : nullptr, values.size(), &got) == SUCCESS) ++packets;
  benchmark::DoNotOptimize(values.data());
  streamClose(nav);
  return packets;
}

void BM_Reader(benchmark::State& state) {
  const Recording& rec = recording();
  if (rec.bytes() == 0) {
    state.SkipWithError("cannot write the recording");
    return;
  }
  dbg_setlevel(0);
  const std::string path = rec.path().string();
  const std::string cat = "cat '" + path + "' > /dev/null";
  plainRead(path.c_str());  // into the page cache
  const char* tool = std::getenv("QP_QUILMAR");
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) of a
  // chain of operator+ that starts with a literal.
  std::string inspect;
  if (tool != nullptr) inspect.append("'").append(tool).append("' inspect '").append(path).append("' > /dev/null");
  double plain = 0, catSeconds = 0, headers = 0, unpacked = 0, inspectSeconds = 0;
  uint64_t packets = 0;
  for (auto _ : state) {
    plain = bestSeconds([&] { plainRead(path.c_str()); });
    catSeconds = bestSeconds([&] { benchmark::DoNotOptimize(std::system(cat.c_str())); });
    headers = bestSeconds([&] { packets = readPackets(path.c_str(), false); });
    unpacked = bestSeconds([&] { readPackets(path.c_str(), true); }, 3);
    if (!inspect.empty()) inspectSeconds = bestSeconds([&] { benchmark::DoNotOptimize(std::system(inspect.c_str())); }, 3);
  }
  const auto bytes = static_cast<double>(rec.bytes());
  state.counters["plain_GBps"] = bytes / plain / 1e9;
  state.counters["cat_GBps"] = bytes / catSeconds / 1e9;
  state.counters["headers_GBps"] = bytes / headers / 1e9;
  state.counters["x_cat"] = plain / headers;
  state.counters["x_cat_command"] = catSeconds / headers;
  state.counters["x_cat_samples"] = plain / unpacked;
  state.counters["packets"] = static_cast<double>(packets);
  if (inspectSeconds > 0) state.counters["x_cat_inspect"] = catSeconds / inspectSeconds;
}

}  // namespace

BENCHMARK(BM_Reader)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
