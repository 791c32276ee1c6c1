// A whole chassis through the simulated platform: N base stations (1, 2, 4,
// 10) with four probes each stream, each slot's receives completed
// on its device's own callback thread (the simulator's, as the hardware has
// one per device), the library's reception running in those callbacks, and
// one consumer thread per slot reading every probe's electrode data blocks
// (readElectrodeData) and AP band (readAPFifo's copy, without its wait, so
// that the consumer never makes the reception thread copy for it).
//
// Two ways of streaming: unpaced (speed 0: as fast as the receives are
// queued again, so the figure is what the machine can take, and the
// consumers may fall behind), and paced at a multiple of the real rate (the
// rig's clock sped up, each slot at `speed` times a slot's real rate, so
// that `speed` 12 at 10 slots asks for 12 full chassis): then nothing may
// be dropped, neither by the platform for want of a queued receive nor by a
// FIFO for want of a reader.
//
// Reported per N, over the whole run from the stream's start (so the first
// touch of the FIFOs' memory counts, as in the first minute of a recording):
//   x_chassis      aggregate received bytes/s as a multiple of a full
//                  chassis at its real rate (40 probes, 645 MB/s)
//   rx_cpu_s_GB    CPU seconds of the callback threads (the reception) per
//                  GB received
//   rx_kernel      the kernel's share of those CPU seconds
//   proc_cpu_s_GB  CPU seconds of the whole process per GB (generation,
//                  reception, consumers)
//   MB_per_slot    growth of the resident memory per slot
//   dropped        electrode data blocks overwritten unread plus packets the
//                  platform dropped (none may be); dropped_platform the latter
//   drained        electrode data blocks read per block made
// Run it pinned, e.g. `taskset -c 0-7 bench/chassis_bench` for 8 cores; the
// targets are x_chassis >= 12 and rx_cpu_s_GB <= 0.3 at 10 slots, 0 dropped
// (the paced run of 10 slots at 12 times).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/pcieslot.h"
#include "consumer.h"
#include "stream/proberecord.h"
#include "headstage/i2c.h"
#include "quilmarapi.h"
#include "simrig.h"

namespace {

using namespace std::chrono_literals;

constexpr double kChassisBytesPerSecond = 40.0 * 32500.0 * 496.0;  // 40 probes x 32 500 packets/s
constexpr auto kRunTime = 3s;

// Ten stations at device indexes 0-9, station d at geographic address (slot) d,
// every port streaming the pattern; made afresh for every run (no slot is
// open then), so that no run inherits another's stream state.
void makeChassis() {
  for (int d = 0; d < qsim::kDeviceCount; ++d) {
    qsim::StationConfig config;
    config.geographicAddress = static_cast<uint32_t>(d);
    config.streamingPorts = 0b1111;
    qsim::setStation(d, config);
  }
  qsim::setCallRecording(false);
  dbg_setlevel(0);
}

// CPU seconds (user, system) of this process's threads named `name`.
struct CpuTimes {
  double user = 0, system = 0;
  double total() const { return user + system; }
};

CpuTimes threadTimes(const char* name) {
  CpuTimes t;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return t;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(open + 1, close - open - 1) != name) continue;
    // Fields after the name: state is the 3rd field of the line, utime the 14th, stime the 15th.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) rest >> field;
    double user = 0, system = 0;
    rest >> user >> system;
    t.user += user / tick;
    t.system += system / tick;
  }
  closedir(dir);
  return t;
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& v) { return static_cast<double>(v.tv_sec) + 1e-6 * static_cast<double>(v.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

uint64_t receivedBytes(int slots) {
  uint64_t bytes = 0;
  for (int s = 0; s < slots; ++s) {
    QPDiagStats diag{};
    dbg_diagstats_read(static_cast<uint8_t>(s), &diag);
    bytes += diag.bytes;
  }
  return bytes;
}

void BM_Chassis(benchmark::State& state) {
  makeChassis();
  const auto slots = static_cast<int>(state.range(0));
  const auto speed = static_cast<uint32_t>(state.range(1));
  dbg_preventQBSCnormalboot(1);
  const double residentBefore = residentBytes();
  for (int s = 0; s < slots; ++s) {
    if (qp::pcie_open(static_cast<uint8_t>(s), qp::reg::flashmap::kNormalImage) != SUCCESS) {
      state.SkipWithError("cannot open a slot");
      return;
    }
    qsim::Station& station = *qsim::station(s);
    station.setPacing(speed == 0 ? qsim::Pacing::Unpaced : qsim::Pacing::RealTime);
    station.setTickBudget(std::nullopt);
    station.clearStreamStats();
    qp::SlotRecord* record = qp::openSlot(static_cast<uint8_t>(s));
    for (int port = 1; port <= 4; ++port) {
      qp::ProbeRecord* probe = nullptr;
      if (qp::pcie_createprobe(*record, port, probe) != SUCCESS) {
        state.SkipWithError("no memory for the probes");
        return;
      }
      record->openProbeCount.fetch_add(1);
    }
  }
  const double residentOpen = residentBytes();

  double seconds = 0;
  uint64_t bytes = 0, blocksRead = 0;
  CpuTimes rx;
  double process = 0;
  qsim::setTimeSpeed(speed == 0 ? 1 : speed);
  for (auto _ : state) {
    std::vector<std::unique_ptr<Consumer>> consumers;
    for (int s = 0; s < slots; ++s) consumers.push_back(std::make_unique<Consumer>(static_cast<uint8_t>(s)));
    const CpuTimes rx0 = threadTimes("qsim-callback");
    const double process0 = processCpuSeconds();
    const uint64_t bytes0 = receivedBytes(slots);
    const auto t0 = std::chrono::steady_clock::now();
    // Every stream connected first, then the acquisitions started: a
    // trigger may reach the other stations over the backplane.
    for (int s = 0; s < slots; ++s) startInfiniteStream(static_cast<uint8_t>(s));
    for (int s = 0; s < slots; ++s) setSWTrigger(static_cast<uint8_t>(s));
    std::this_thread::sleep_for(kRunTime);
    const CpuTimes rx1 = threadTimes("qsim-callback");
    bytes = receivedBytes(slots) - bytes0;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    process = processCpuSeconds() - process0;
    rx = {rx1.user - rx0.user, rx1.system - rx0.system};
    for (int s = 0; s < slots; ++s) stopInfiniteStream(static_cast<uint8_t>(s));
    for (auto& c : consumers) blocksRead += c->blocks();
  }
  qsim::setTimeSpeed(1);
  const double residentRun = residentBytes();

  uint64_t dropped = 0, platformDropped = 0;
  for (int s = 0; s < slots; ++s) {
    qp::SlotRecord* record = qp::openSlot(static_cast<uint8_t>(s));
    for (int port = 1; port <= 4; ++port) {
      QPProbeDataLoss loss{};
      qp::probe_dataloss(*record->probe(port), &loss, false);
      dropped += loss.electrodeBlocks;
    }
    platformDropped += qsim::station(s)->streamStats().packetsDropped;
    if (record->diag.magicErrors != 0 || record->diag.crcErrors != 0) state.SkipWithError("damaged stream");
    qp::pcie_close(static_cast<uint8_t>(s));
  }

  const double gigabytes = static_cast<double>(bytes) / 1e9;
  state.counters["x_chassis"] = static_cast<double>(bytes) / seconds / kChassisBytesPerSecond;
  state.counters["GBps"] = gigabytes / seconds;
  state.counters["rx_cpu_s_GB"] = gigabytes > 0 ? rx.total() / gigabytes : 0.0;
  state.counters["rx_kernel"] = rx.total() > 0 ? rx.system / rx.total() : 0.0;
  state.counters["proc_cpu_s_GB"] = gigabytes > 0 ? process / gigabytes : 0.0;
  state.counters["MB_per_slot_open"] = (residentOpen - residentBefore) / 1e6 / slots;
  state.counters["MB_per_slot"] = (residentRun - residentBefore) / 1e6 / slots;
  state.counters["dropped"] = static_cast<double>(dropped + platformDropped);
  state.counters["dropped_platform"] = static_cast<double>(platformDropped);
  // Twelve of every thirteen packets are AP packets, twelve to a block.
  const double made = static_cast<double>(bytes) / 496.0 / 13.0;
  state.counters["drained"] = made > 0 ? static_cast<double>(blocksRead) / made : 0.0;
}

}  // namespace

// Arguments: slots, speed (0: unpaced).
BENCHMARK(BM_Chassis)
    ->ArgNames({"slots", "speed"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({10, 0})
    ->Args({10, 12})
    ->Args({10, 13})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
