// The stream reception over fuzzer input, in two ways chosen by the first
// byte:
//  - arbitrary bytes cut into receive buffers of fuzzer-chosen lengths: no
//    crash or sanitizer report, every packet counted once (the headers
//    counted equal the packets delivered), FIFOs never above their capacity,
//    reads never more than asked, statistics finite with min <= mean <= max;
//  - a valid stream described by the input (packet kinds and ports) with
//    moving buffer cuts: every packet is delivered exactly as a simple model
//    predicts, whatever the cuts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "bus/pcieslot.h"
#include "frame/report.h"
#include "fuzz_support.h"
#include "packet_gen.h"
#include "stream/fifo.h"
#include "stream/proberecord.h"
#include "stream/reception.h"
#include "stream/statistics.h"

namespace {

using qpfuzz::Bytes;

// A slot record with a probe on every port and statistics on in every band.
// Made once (a probe's FIFOs take some 45 MB) and brought back to its
// starting state before each input.
struct Rig {
  std::unique_ptr<qp::SlotRecord> slot = std::make_unique<qp::SlotRecord>();
  std::array<qp::ProbeRecord*, qp::kPortCount> probes{};

  Rig() {
    slot->slot = 2;
    for (int port = 1; port <= qp::kPortCount; ++port) {
      FUZZ_CHECK(qp::pcie_createprobe(*slot, port, probes[static_cast<size_t>(port - 1)]) == SUCCESS);
      for (qp::BandDescriptor* band : bands(port)) qp::statistics_start(*band, 0);
    }
  }
  std::array<qp::BandDescriptor*, 3> bands(int port) {
    qp::ProbeRecord& p = *probes[static_cast<size_t>(port - 1)];
    return {&p.ap, &p.lfp, &p.adc};
  }
  // Back to the first places, so that a run touches the same memory.
  static void empty(qp::Fifo& fifo) {
    fifo.readCount = fifo.writeCount = 0;
    fifo.readMirror.store(0);
    fifo.overwritten = 0;
  }
  // As made: no counts, no carry, empty FIFOs, no block being built.
  void restart() {
    qp::SlotRecord& s = *slot;
    s.diag = {};
    s.sources = {};
    s.flags = 0;
    s.lastSequence = 0;
    s.carryLength = 0;
    s.carryNeeded = 0;
    for (int port = 1; port <= qp::kPortCount; ++port) {
      qp::ProbeRecord& p = *probes[static_cast<size_t>(port - 1)];
      empty(*p.electrodeFifo);
      p.building = nullptr;
      p.apRows = 0;
      p.blocksPending = 0;
      for (qp::BandDescriptor* band : bands(port)) {
        empty(*band->fifo);
        qp::statistics_reset(*band);
      }
    }
  }
  // One completed receive of exactly these bytes (at most kMaxReceive).
  void feed(std::span<const uint8_t> bytes) {
    if (!transfer.buffer) {
      transfer.owner = slot.get();
      transfer.buffer = std::make_unique<uint8_t[]>(kMaxReceive + qp::kReceiveSpare);
    }
    std::memcpy(transfer.buffer.get(), bytes.data(), bytes.size());
    transfer.requested = transfer.capacity = bytes.size();
    qp::pcie_processbuffer(*slot, transfer);
  }
  static constexpr size_t kMaxReceive = 4096;
  qp::TransferRecord transfer;
};

// Feeds `stream` in pieces whose lengths (1 to 4096 bytes) are taken in turn
// from `cuts`, over and over.
void feedCut(Rig& rig, std::span<const uint8_t> stream, std::span<const uint16_t> cuts) {
  for (size_t i = 0; !stream.empty(); ++i) {
    const size_t wanted = cuts.empty() ? Rig::kMaxReceive : 1 + cuts[i % cuts.size()] % Rig::kMaxReceive;
    const size_t n = std::min(stream.size(), wanted);
    rig.feed(stream.first(n));
    stream = stream.subspan(n);
  }
}

std::vector<uint16_t> takeCuts(Bytes& in) {
  std::vector<uint16_t> cuts(1 + in.byte() % 8);
  for (uint16_t& c : cuts) c = in.u16();
  return cuts;
}

void checkStatistics(qp::BandDescriptor& band) {
  std::vector<ChannelStatistics> stats(static_cast<size_t>(band.channelCount));
  FUZZ_CHECK(qp::statistics_read(band, stats, 0) == SUCCESS);
  for (const ChannelStatistics& s : stats) {
    if (s.count == 0) continue;
    FUZZ_CHECK(std::isfinite(s.min) && std::isfinite(s.max) && std::isfinite(s.mean) && std::isfinite(s.stdev));
    FUZZ_CHECK(s.min <= s.mean && s.mean <= s.max);
    FUZZ_CHECK(s.stdev >= 0);
  }
}

// Reads a band with a buffer of exactly what `n` packets of its kind take.
uint64_t drainBand(qp::BandDescriptor& band, uint64_t n, std::vector<uint32_t>* timestamps = nullptr) {
  std::vector<uint32_t> ts(n);
  std::vector<uint16_t> samples(n * static_cast<uint64_t>(band.channelCount));
  qp::BandCursor cursor{ts.data(), samples.data()};
  const uint64_t got = qp::fifo_take(band.fifo.get(), &cursor, n);
  FUZZ_CHECK(got <= n);
  if (timestamps != nullptr) timestamps->assign(ts.begin(), ts.begin() + static_cast<std::ptrdiff_t>(got));
  return got;
}

void checkAfterArbitrary(Rig& rig) {
  const qp::SlotRecord& slot = *rig.slot;
  uint32_t delivered = 0;
  for (const QPSourceStats& s : slot.sources) delivered += s.packets;
  FUZZ_CHECK(delivered == slot.diag.packets);
  for (int port = 1; port <= qp::kPortCount; ++port) {
    for (qp::BandDescriptor* band : rig.bands(port)) {
      uint64_t fill = 0, room = 0;
      qp::fifo_state(band->fifo.get(), &fill, &room);
      FUZZ_CHECK(fill <= qp::kBandFifoCapacity && fill + room == qp::kBandFifoCapacity);
      checkStatistics(*band);
      FUZZ_CHECK(drainBand(*band, 3) <= fill);
    }
    qp::ProbeRecord& probe = *rig.probes[static_cast<size_t>(port - 1)];
    std::vector<ElectrodeDataBlock> blocks(2);
    auto* cursor = reinterpret_cast<uint8_t*>(blocks.data());
    FUZZ_CHECK(qp::fifo_take(probe.electrodeFifo.get(), &cursor, 2) <= 2);
  }
}

// A valid stream: packets of the kinds and ports the input names, sequence
// numbers counting up, the timestamp of each kind and port counting up.
void modelRun(Rig& rig, Bytes& in) {
  struct Expected {
    std::vector<uint32_t> ap, lfp, adc;
  };
  std::array<Expected, qp::kPortCount> want;
  std::vector<uint8_t> stream;
  const size_t packets = 1 + in.byte() % 200;
  uint32_t timestamp = 0;
  for (size_t i = 0; i < packets; ++i) {
    const uint8_t choice = in.byte();
    const int kind = choice % 3;  // AP, LFP, ADC
    const uint8_t source = static_cast<uint8_t>((choice >> 2) & 0x07);
    qsim::PacketFields f;
    f.count = kind == 2 ? 32 : 384;
    f.status = kind == 1 ? 0x02 : 0x00;
    f.format = kind == 2 ? 0x93 : 0x91;
    f.sequence = static_cast<uint8_t>(i + 1);
    f.source = source;
    f.timestamp = ++timestamp;
    std::vector<uint16_t> raw(f.count);
    for (size_t c = 0; c < raw.size(); ++c) raw[c] = static_cast<uint16_t>((c * 31 + i * 7) & 0x3FF);
    qsim::appendPacket(f, raw, stream);
    Expected& e = want[static_cast<size_t>((source >> 1) & 3)];
    (kind == 0 ? e.ap : kind == 1 ? e.lfp : e.adc).push_back(f.timestamp);
  }
  feedCut(rig, stream, takeCuts(in));
  const qp::SlotRecord& slot = *rig.slot;
  FUZZ_CHECK(slot.diag.packets == packets);
  FUZZ_CHECK(slot.diag.magicErrors == 0 && slot.diag.crcErrors == 0 && slot.diag.sequenceGaps == 0);
  FUZZ_CHECK(slot.carryLength == 0 && slot.carryNeeded == 0);
  for (int port = 1; port <= qp::kPortCount; ++port) {
    const Expected& e = want[static_cast<size_t>(port - 1)];
    auto bands = rig.bands(port);
    const std::vector<uint32_t>* lists[] = {&e.ap, &e.lfp, &e.adc};
    for (size_t b = 0; b < 3; ++b) {
      std::vector<uint32_t> got;
      drainBand(*bands[b], lists[b]->size() + 1, &got);
      FUZZ_CHECK(got == *lists[b]);
    }
    qp::ProbeRecord& probe = *rig.probes[static_cast<size_t>(port - 1)];
    FUZZ_CHECK(probe.apRows == static_cast<int32_t>(e.ap.empty() ? 0 : (e.ap.size() - 1) % 12 + 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dbg_setlevel(5);  // no progress or detail lines on the error stream
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in({data, size});
  static Rig rig;
  rig.restart();
  if ((in.byte() & 1) == 0) {
    // Cut lengths from the first bytes, the stream from the rest.
    const std::vector<uint16_t> cuts = takeCuts(in);
    feedCut(rig, in.rest(), cuts);
    checkAfterArbitrary(rig);
  } else {
    modelRun(rig, in);
  }
  return 0;
}
