// Stream reception throughput on one core: pre-generated 128 KiB receive
// buffers of a full slot (four ports, AP and LFP packets) through
// pcie_processbuffer into the probes' FIFOs and electrode data blocks, while
// a consumer thread drains the electrode FIFOs with readElectrodeData (what
// is there, without waiting) and the AP bands (fifo_take with a band cursor:
// readAPFifo's copy, without its wait). Reported against a
// memcpy of the same buffers, measured in the same run, and against the
// real-time rate of a full chassis of ten slots.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bus/pcieslot.h"
#include "consumer.h"
#include "headstage/i2c.h"
#include "packet_gen.h"
#include "quilmarapi.h"
#include "stream/proberecord.h"
#include "stream/reception.h"

namespace {

constexpr uint8_t kSlot = 2;  // the simulated rig's first base station, not streaming
constexpr size_t kBufferSize = 128 * 1024;
// 248 buffers of 128 KiB are exactly 65536 packets of 496 bytes (31 MB, half
// a second of a full slot), so the stream can be fed round and round without
// a packet cut at the wrap.
constexpr size_t kBuffers = 248;
constexpr size_t kPacketBytes = 496;
// 40 probes x 32 500 packets/s x 496 bytes.
constexpr double kChassisBytesPerSecond = 40.0 * 32500.0 * 496.0;

struct Buffers {
  std::vector<std::unique_ptr<uint8_t[]>> data;

  Buffers() {
    qsim::StreamGenerator gen(1, qsim::Content::Pattern);
    gen.setFormat(0x91);
    std::vector<uint8_t> stream;
    stream.reserve(kBuffers * kBufferSize + 16 * kPacketBytes);
    while (stream.size() < kBuffers * kBufferSize) gen.generateTick(0b1111, stream);
    static_assert(kBuffers * kBufferSize % kPacketBytes == 0);
    for (size_t b = 0; b < kBuffers; ++b) {
      data.push_back(std::make_unique<uint8_t[]>(kBufferSize + qp::kReceiveSpare));
      std::memcpy(data.back().get(), stream.data() + b * kBufferSize, kBufferSize);
    }
  }
};

const Buffers& buffers() {
  static const Buffers instance;
  return instance;
}

// Bytes per second of memcpy of the buffers: into one receive-sized place
// that stays in the cache, or (cold) into as many places as there are
// buffers, so that the writes go to memory as the reception's FIFO writes do.
double memcpyRate(bool cold) {
  const auto& bufs = buffers();
  std::vector<std::unique_ptr<uint8_t[]>> places(cold ? kBuffers : 1);
  for (auto& p : places) {
    p = std::make_unique<uint8_t[]>(kBufferSize);
    std::memset(p.get(), 0, kBufferSize);
  }
  size_t bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  auto t = t0;
  do {
    for (size_t b = 0; b < kBuffers; ++b) {
      uint8_t* dst = places[cold ? b : 0].get();
      std::memcpy(dst, bufs.data[b].get(), kBufferSize);
      benchmark::DoNotOptimize(dst);
      benchmark::ClobberMemory();
    }
    bytes += kBuffers * kBufferSize;
    t = std::chrono::steady_clock::now();
  } while (t - t0 < std::chrono::milliseconds(300));
  return static_cast<double>(bytes) / std::chrono::duration<double>(t - t0).count();
}

void BM_Memcpy(benchmark::State& state) {
  const auto& bufs = buffers();
  auto dst = std::make_unique<uint8_t[]>(kBufferSize);
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(dst.get(), bufs.data[i].get(), kBufferSize);
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
    i = i + 1 == kBuffers ? 0 : i + 1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

void BM_Reception(benchmark::State& state) {
  const auto& bufs = buffers();
  dbg_preventQBSCnormalboot(1);
  if (qp::pcie_open(kSlot, qp::reg::flashmap::kNormalImage) != SUCCESS) {
    state.SkipWithError("no slot");
    return;
  }
  qp::SlotRecord* slot = qp::openSlot(kSlot);
  for (int port = 1; port <= 4; ++port) {
    qp::ProbeRecord* probe = nullptr;
    if (qp::pcie_createprobe(*slot, port, probe) != SUCCESS) {
      state.SkipWithError("no memory for the probes");
      qp::pcie_close(kSlot);
      return;
    }
  }
  std::vector<qp::TransferRecord> transfers(kBuffers);
  for (size_t b = 0; b < kBuffers; ++b) {
    qp::TransferRecord& t = transfers[b];
    t.owner = slot;
    t.buffer = std::make_unique<uint8_t[]>(kBufferSize + qp::kReceiveSpare);
    std::memcpy(t.buffer.get(), bufs.data[b].get(), kBufferSize);
    t.requested = t.capacity = kBufferSize;
  }
  // One pass through every FIFO place first, so that the timed part does not
  // pay for the first touch of the FIFOs' memory.
  for (size_t b = 0; b < 4 * kBuffers; ++b) qp::pcie_processbuffer(*slot, transfers[b % kBuffers]);
  // The timed part starts with empty FIFOs.
  for (int port = 1; port <= 4; ++port) {
    qp::ProbeRecord* probe = slot->probe(port);
    std::vector<ElectrodeDataBlock> sink(qp::kElectrodeFifoCapacity);
    auto* cursor = reinterpret_cast<uint8_t*>(sink.data());
    qp::fifo_take(probe->electrodeFifo.get(), &cursor, sink.size());
    qp::BandCursor band{};
    qp::fifo_take(probe->ap.fifo.get(), &band, qp::kBandFifoCapacity);
    qp::fifo_take(probe->lfp.fifo.get(), &band, qp::kBandFifoCapacity);
  }

  std::optional<Consumer> consumer;
  if (state.range(0) != 0) consumer.emplace(kSlot);
  size_t i = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    qp::pcie_processbuffer(*slot, transfers[i]);
    i = i + 1 == kBuffers ? 0 : i + 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double rate = static_cast<double>(state.iterations() * kBufferSize) / seconds;
  const uint64_t drained = consumer ? consumer->blocks() : 0;
  const uint64_t apDrained = consumer ? consumer->apPackets() : 0;
  consumer.reset();
  const double memcpyHot = memcpyRate(false);
  const double memcpyCold = memcpyRate(true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
  state.counters["x_chassis"] = rate / kChassisBytesPerSecond;
  state.counters["x_memcpy"] = rate / memcpyHot;
  state.counters["x_memcpy_cold"] = rate / memcpyCold;
  state.counters["memcpy_GBps"] = memcpyHot / 1e9;
  state.counters["memcpy_cold_GBps"] = memcpyCold / 1e9;
  // Share of the electrode data blocks made in the timed part that the
  // consumer took before they were overwritten (about 1: it keeps up).
  // Twelve of every thirteen packets are AP packets, twelve to a block.
  const double made = static_cast<double>(state.iterations() * kBufferSize) / kPacketBytes / 13.0;
  state.counters["drained"] = made > 0 ? static_cast<double>(drained) / made : 0.0;
  // The same for the AP band's packets (twelve to a block): the consumer's
  // band reads keep up too, so it pays the whole cost of reading them.
  state.counters["ap_drained"] = made > 0 ? static_cast<double>(apDrained) / (12.0 * made) : 0.0;
  if (slot->diag.magicErrors != 0 || slot->diag.crcErrors != 0) state.SkipWithError("damaged stream");
  qp::pcie_close(kSlot);
}

}  // namespace

BENCHMARK(BM_Memcpy)->UseRealTime();
// Argument 1: with the consumer thread (the measurement that counts); 0:
// the reception alone, to see what the consumer costs it.
BENCHMARK(BM_Reception)->Arg(1)->Arg(0)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
