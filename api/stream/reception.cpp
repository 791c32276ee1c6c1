// Stream reception: runs on FpgaManager's thread for every completed receive
// buffer of a slot, in stream order. Records the buffer, joins packets that
// straddle two buffers, checks and counts each packet and routes it by its
// source byte to the probe of its port. Never allocates and never waits for
// the application (only for the short FIFO and statistics locks).
#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bus/pcieslot.h"
#include "stream/proberecord.h"
#include "frame/report.h"
#include "stream/packet.h"
#include "stream/reception.h"
#include "stream/recording.h"
#include "stream/statistics.h"

namespace qp {
namespace {

constexpr uint8_t kStatusLfp = 0x02;
// The first position q >= from with a whole header inside [from, end) that
// starts with the magic bytes E1 AB 0B F0, or nullptr. A header that ends
// exactly at `end` counts: its payload is then carried to the next buffer.
uint8_t* findMagic(uint8_t* from, uint8_t* end) noexcept {
  while (end - from >= static_cast<std::ptrdiff_t>(kHeaderSize)) {
    auto* q = static_cast<uint8_t*>(std::memchr(from, 0xE1, static_cast<size_t>(end - from) - (kHeaderSize - 1)));
    if (q == nullptr) return nullptr;
    if (packet_magic(q) == kPacketMagic) return q;
    from = q + 1;
  }
  return nullptr;
}

// The first position in the last 15 bytes of [from, end) whose bytes up to
// `end` are the start of the magic, or nullptr.
uint8_t* findCutMagic(uint8_t* from, uint8_t* end) noexcept {
  static constexpr uint8_t kMagicBytes[4] = {0xE1, 0xAB, 0x0B, 0xF0};
  for (uint8_t* q = std::max(from, end - static_cast<std::ptrdiff_t>(kHeaderSize - 1)); q < end; ++q) {
    const auto n = std::min<size_t>(4, static_cast<size_t>(end - q));
    if (std::memcmp(q, kMagicBytes, n) == 0) return q;
  }
  return nullptr;
}

// The start of a header cut by the end of a receive buffer waits in the
// carry for the rest of the header.
void carryPartialHeader(SlotRecord& slot, const uint8_t* pos, const uint8_t* end, bool fromSearch) noexcept {
  const auto remaining = static_cast<size_t>(end - pos);
  std::memcpy(slot.carry.data(), pos, remaining);
  slot.carryLength = remaining;
  if (fromSearch)
    slot.flags.fetch_or(kFlagHeaderPending | kFlagCarryFromSearch);
  else
    slot.flags.fetch_and(~kFlagCarryFromSearch);
  slot.flags.fetch_or(kFlagHeaderPending);
  slot.carryNeeded = kHeaderSize - remaining;
}

// After a place where a header was expected and none was: the next header
// from `from` on. When there is none but the buffer ends inside what starts
// like a header, that start is carried (only the bytes that can be a magic
// are kept, the rest of the damaged bytes are dropped).
uint8_t* resync(SlotRecord& slot, uint8_t* from, uint8_t* end, bool mayCarry) noexcept {
  if (uint8_t* q = findMagic(from, end)) return q;
  if (mayCarry)
    if (const uint8_t* cut = findCutMagic(from, end)) carryPartialHeader(slot, cut, end, true);
  return nullptr;
}

// Payload bytes the packet occupies behind its header; UINT32_MAX when the
// announced payload cannot be right because it would not fit behind its
// header in the carry (a damaged count).
uint32_t usablePayload(const uint8_t* header) noexcept {
  const uint32_t length = packet_payloadlength(packet_count(header), packet_format(header));
  return kHeaderSize + length > kCarryCapacity ? UINT32_MAX : length;
}

void countHeader(SlotRecord& slot, const uint8_t* header) noexcept {
  QPDiagStats& d = slot.diag;
  if (packet_headercrc(header) != packet_crcfield(header)) ++d.crcErrors;
  const uint8_t status = packet_status(header);
  d.statusBit2 += (status >> 2) & 1u;
  d.statusBit3 += (status >> 3) & 1u;
  d.statusBit4 += (status >> 4) & 1u;
  d.statusBit5 += (status >> 5) & 1u;
  d.statusBit7 += (status >> 7) & 1u;
  ++d.packets;
  if (slot.lastSequence > 0) {
    const uint32_t gap = static_cast<uint8_t>(packet_sequence(header) - slot.lastSequence);
    if (gap != 1) d.sequenceGaps += gap;
  }
}

// The electrode FIFO's places are written once per pass through its 41 MB,
// so they are never in the cache. The AP rows and the LFP row, which the
// FIFO lines up with cache lines, go to memory with non-temporal stores,
// which do not fetch the lines they fill. The rest of a block (timestamps,
// status) is written through the cache; the lines past the AP rows are
// fetched for the next block while this one is filled.
constexpr size_t kRowBytes = 384 * sizeof(int16_t);
static_assert(kRowBytes % kCacheLine == 0);
static_assert((offsetof(ElectrodeDataBlock, lfpFrame) - offsetof(ElectrodeDataBlock, apFrames)) % kCacheLine == 0,
              "the LFP row starts on a cache line as the AP rows do");

void streamRow(int16_t* row, const uint16_t* samples) noexcept {
#if defined(__SSE2__)
  auto* to = reinterpret_cast<__m128i*>(row);
  const auto* from = reinterpret_cast<const __m128i*>(samples);
  for (size_t i = 0; i < kRowBytes / sizeof(__m128i); ++i) _mm_stream_si128(to + i, _mm_load_si128(from + i));
#else
  std::memcpy(row, samples, kRowBytes);
#endif
}

// Non-temporal stores are not ordered with the lock that publishes what
// they wrote: the rows streamed so far are made visible first.
void fenceRows() noexcept {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// Pushes the band elements collected so far into the band's FIFO: the
// packets, or for the AP band the row references, which lie side by side
// and go into the ring in one copy (two where the ring wraps).
void flushBand(BandDescriptor& band) noexcept {
  if (band.pendingCount == 0) return;
  if (band.holdsRows)
    fifo_pushcontiguous(band.fifo.get(), band.rows.data(), band.pendingCount);
  else
    fifo_pushmany(band.fifo.get(), std::span(band.pending.data(), band.pendingCount));
  band.pendingCount = 0;
}

// The packets of a band wait in the band's list until the end of the buffer
// (or of the carried packet, whose storage is reused), so that the band's
// FIFO lock is taken once per buffer rather than once per packet.
// With a row, the band (AP) takes a reference to the packet's unpacked
// samples instead of the packet.
void pushBand(SlotRecord& slot, BandDescriptor& band, const uint8_t* packet, const int16_t* row = nullptr) noexcept {
  if (band.fifo == nullptr) {
    ++slot.sources[packet_source(packet)].pushFailures;
  } else {
    if (band.pendingCount == band.pending.size()) {
      fenceRows();
      flushBand(band);
    }
    if (row != nullptr) {
      ApRowRef& ref = band.rows[band.pendingCount++];
      ref.samples = row;
      ref.timestamp = packet_timestamp(packet);
      band.holdsRows = true;
    } else {
      band.pending[band.pendingCount++] = packet;
    }
  }
  if (band.statsEnabled.load(std::memory_order_relaxed) != 0) statistics_update(band, packet, row);
}

// Publishes what the buffer's packets produced: the band packets and the
// completed electrode data blocks of every probe.
void flushProbes(SlotRecord& slot, bool blocks) noexcept {
  fenceRows();
  for (auto& entry : slot.probes) {
    ProbeRecord* probe = entry.get();
    if (probe == nullptr) continue;
    flushBand(probe->lfp);
    flushBand(probe->ap);
    flushBand(probe->adc);
    if (blocks && probe->blocksPending != 0) {
      fifo_publish(probe->electrodeFifo.get(), probe->blocksPending);
      probe->blocksPending = 0;
    }
  }
}

// The place of the probe's next electrode data block, behind the completed
// ones not yet published.
ElectrodeDataBlock* reserveBlock(ProbeRecord& probe) noexcept {
  return reinterpret_cast<ElectrodeDataBlock*>(fifo_reserve(probe.electrodeFifo.get(), probe.blocksPending));
}

// The lines of the probe's next block past its AP rows (the block after
// the one being built, which is blocksPending places after the newest
// published one): the timestamps, the LFP row and the status words.
// (Prefetching only the timestamp and status lines, as the streamed LFP row
// needs none, measured no different.)
void prefetchNextBlock(const ProbeRecord& probe) noexcept {
  const Fifo& fifo = *probe.electrodeFifo;
  const uint8_t* next = fifo.place(fifo.producerWriteCount() + probe.blocksPending + 1);
  __builtin_prefetch(next, 1, 3);  // the timestamps
  for (size_t at = offsetof(ElectrodeDataBlock, lfpFrame); at < sizeof(ElectrodeDataBlock); at += kCacheLine)
    __builtin_prefetch(next + at, 1, 3);
}

// Unpacks a 384-sample packet's payload into a row of a block.
void storeRow(int16_t* row, uint8_t format, const uint8_t* payload) noexcept {
  alignas(kCacheLine) uint16_t unpacked[384];
  packet_unpack(format, payload, unpacked, 384);
  streamRow(row, unpacked);
}

// Hands one complete packet to the probe of its port.
void deliver(SlotRecord& slot, uint8_t* packet) noexcept {
  const uint16_t count = packet_count(packet);
  const uint8_t source = packet_source(packet);
  QPSourceStats& stats = slot.sources[source];
  ++stats.packets;
  stats.samples += count;
  stats.lastTimestamp = packet_timestamp(packet);
  // 32-sample packets carry unsigned ADC values, all others signed samples.
  // The byte is written only when it changes: a written line of the receive
  // buffer would have to go back to memory.
  const auto wanted = static_cast<uint8_t>(count == 32 ? packet[7] | kFormatUnsigned : packet[7] & ~kFormatUnsigned);
  if (packet[7] != wanted) packet[7] = wanted;

  ProbeRecord* probe = slot.probe(((source >> 1) & 3) + 1);
  if (probe == nullptr) return;
  const uint8_t format = packet_format(packet);
  const uint8_t* payload = packet + kHeaderSize;
  ElectrodeDataBlock* block = probe->building;
  if (block == nullptr) {
    // The first packet of the probe: the block starts empty.
    block = reserveBlock(*probe);
    if (block == nullptr) return;
    std::memset(static_cast<void*>(block), 0, sizeof *block);
    probe->building = block;
    probe->previous = nullptr;
    probe->lfpInBlock = true;  // the zero row
  }
  if (count == 384 && (packet_status(packet) & kStatusLfp) != 0) {
    storeRow(block->lfpFrame, format, payload);
    probe->lfpInBlock = true;
    pushBand(slot, probe->lfp, packet);
  } else if (count == 384) {
    if (probe->apRows >= 12) {
      // The block is complete. Without an LFP packet of its own it holds
      // the LFP row of the block before (the latest LFP packet), copied now
      // rather than into every block beforehand: almost every block gets
      // an LFP packet of its own, every 12th tick.
      if (!probe->lfpInBlock && probe->previous != nullptr)
        std::memcpy(block->lfpFrame, probe->previous->lfpFrame, sizeof block->lfpFrame);
      if (probe->blocksPending + 1 == kElectrodeFifoCapacity) flushProbes(slot, true);
      ++probe->blocksPending;
      ElectrodeDataBlock* next = reserveBlock(*probe);
      if (next == nullptr) return;
      probe->previous = block;
      probe->building = block = next;
      probe->apRows = 0;
      probe->lfpInBlock = false;
    }
    const auto row = static_cast<size_t>(probe->apRows);
    block->apTimestamps[row] = packet_timestamp(packet);
    block->apStatus[row] = packet_status(packet);
    int16_t* samples = block->apFrames + row * 384;
    storeRow(samples, format, payload);
    if (row == 0) prefetchNextBlock(*probe);
    ++probe->apRows;
    pushBand(slot, probe->ap, packet, samples);
  } else if (count == 32) {
    pushBand(slot, probe->adc, packet);
  }
}

// Demultiplexes [pos, end). A packet cut by the end of the range goes to the
// carry when mayCarry is set (the range is a receive buffer); the carry
// itself always holds whole packets.
void demux(SlotRecord& slot, uint8_t* pos, uint8_t* end, bool mayCarry) noexcept {
  while (pos < end) {
    const auto remaining = static_cast<size_t>(end - pos);
    if (remaining < kHeaderSize) {
      if (mayCarry) carryPartialHeader(slot, pos, end, false);
      return;
    }
    if (packet_magic(pos) != kPacketMagic) {
      ++slot.diag.magicErrors;
      pos = resync(slot, pos + 1, end, mayCarry);
      if (pos == nullptr) return;
    }
    const uint32_t payload = usablePayload(pos);
    if (payload == UINT32_MAX) {
      // A damaged count: the header is dropped and the search goes on from
      // the byte after its start.
      ++slot.diag.magicErrors;
      pos = resync(slot, pos + 1, end, mayCarry);
      if (pos == nullptr) return;
      continue;
    }
    const size_t occupied = kHeaderSize + payload;
    if (occupied > static_cast<size_t>(end - pos)) {
      // Counted once, when the carried packet is complete.
      if (mayCarry) {
        const auto have = static_cast<size_t>(end - pos);
        std::memcpy(slot.carry.data(), pos, have);
        slot.carryLength = have;
        slot.carryNeeded = occupied - have;
      }
      return;
    }
    countHeader(slot, pos);
    slot.lastSequence = packet_sequence(pos);
    deliver(slot, pos);
    pos += occupied;
  }
}

}  // namespace

void pcie_demux(SlotRecord& slot, uint8_t* first, uint8_t* end) noexcept {
  demux(slot, first, end, true);
  flushProbes(slot, true);
}

namespace {

// Moves up to the bytes the carry still needs from [pos, end) into it;
// returns how many.
size_t fillCarry(SlotRecord& slot, const uint8_t* pos, const uint8_t* end) noexcept {
  const auto take = std::min<size_t>(slot.carryNeeded, static_cast<size_t>(end - pos));
  std::memcpy(slot.carry.data() + slot.carryLength, pos, take);
  slot.carryLength += take;
  slot.carryNeeded -= take;
  return take;
}

// Delivers the completed packet in the carry. Its band packets are pushed
// at once, because the carry is overwritten before the end of the buffer.
void deliverCarry(SlotRecord& slot) noexcept {
  demux(slot, slot.carry.data(), slot.carry.data() + slot.carryLength, false);
  flushProbes(slot, false);
  slot.carryLength = 0;
}

}  // namespace

namespace {

// pcie_processbuffer with the processing lock held.
void processLocked(SlotRecord& slot, TransferRecord& transfer) noexcept REQUIRES(slot.processing) {
  const auto length = static_cast<size_t>(std::min(transfer.requested, transfer.capacity));
  uint8_t* pos = transfer.buffer.get();
  uint8_t* const end = pos + length;
  slot.diag.bytes += transfer.requested;
  if (slot.recording != nullptr && (slot.flags.load(std::memory_order_relaxed) & kFlagRecording) != 0)
    pcie_recordbuffer(slot, pos, length);

  if ((slot.flags.load(std::memory_order_relaxed) & kFlagHeaderPending) != 0) {
    // The previous buffer ended inside a header: complete it first.
    const size_t take = fillCarry(slot, pos, end);
    pos += take;
    if (slot.carryNeeded == 0) {
      const bool fromSearch =
          (slot.flags.fetch_and(~(kFlagHeaderPending | kFlagCarryFromSearch)) & kFlagCarryFromSearch) != 0;
      const uint8_t* header = slot.carry.data();
      if (fromSearch && packet_magic(header) != kPacketMagic) {
        // What looked like the start of a magic after damaged bytes was not
        // one (the search has counted its magic error): drop it and look at
        // this buffer from its first byte, which may start a packet.
        slot.carryLength = 0;
        pos -= take;
      } else if (packet_magic(header) != kPacketMagic) {
        ++slot.diag.magicErrors;
        ++slot.diag.crcErrors;
        slot.carryLength = 0;
      } else if (packet_headercrc(header) != packet_crcfield(header)) {
        ++slot.diag.crcErrors;
        slot.carryLength = 0;
      } else if (const uint32_t payload = usablePayload(header); payload == UINT32_MAX) {
        ++slot.diag.magicErrors;  // a damaged count: drop the header
        slot.carryLength = 0;
      } else {
        slot.carryNeeded = payload;
        if (slot.carryNeeded == 0) deliverCarry(slot);
      }
    }
  }
  if (slot.carryNeeded != 0 && (slot.flags.load(std::memory_order_relaxed) & kFlagHeaderPending) == 0) {
    pos += fillCarry(slot, pos, end);
    if (slot.carryNeeded != 0) return;  // a buffer shorter than one packet: keep collecting
    deliverCarry(slot);
  }
  demux(slot, pos, end, true);
  flushProbes(slot, true);
}

// Inside the callback gate for the callback's whole run.
class CallbackScope {
 public:
  explicit CallbackScope(SlotRecord& slot) noexcept : slot_(slot), inside_(pcie_entercallback(slot)) {}
  ~CallbackScope() {
    if (inside_) pcie_leavecallback(slot_);
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
  explicit operator bool() const noexcept { return inside_; }

 private:
  SlotRecord& slot_;
  bool inside_;
};

}  // namespace

void pcie_processbuffer(SlotRecord& slot, TransferRecord& transfer) noexcept {
  LockGuard hold(slot.processing);
  processLocked(slot, transfer);
}

void pcietransfer_callback(int32_t error, void* /*unused*/, void* context) noexcept {
  auto* transfer = static_cast<TransferRecord*>(context);
  if (transfer == nullptr || transfer->owner == nullptr) return;
  SlotRecord& slot = *transfer->owner;
  // A slot that stopped receiving is not touched at all: its release may be
  // deleting the objects.
  const CallbackScope scope(slot);
  if (!scope) return;
  if (error != 0) detailMessage("pcietransfer_callback error %i", error);
  // The buffer is processed whatever the transfer's status says; a status
  // that cannot be read reads as 0, not completed, and is reported so.
  int32_t status = 0;
  (void)TransferApi_GetStatus(transfer->transfer, &status);
  if (status != FPGA_TRANSFER_COMPLETED) detailMessage("Transfer status %i", status);
  LockGuard hold(slot.processing);
  // Only a completion of a receive this slot queued is processed, once.
  if (!transfer->queued) return;
  transfer->queued = false;
  processLocked(slot, *transfer);
  const int32_t open = slot.openProbeCount.load();
  if (open <= 0) return;  // idle until the stream is connected again
  // A quarter of the buffer per open probe, all of it for four.
  transfer->requested = transfer->capacity * static_cast<uint64_t>(std::min(open, kPortCount)) / 4;
  transfer->queued = true;
  const int32_t rc = StreamApi_Receive(slot.stream, transfer->buffer.get(),
                                       static_cast<uint32_t>(transfer->requested), transfer->transfer);
  if (rc != 0) {
    transfer->queued = false;
    detailMessage("StreamApi_Receive on slot %u failed with error code %i", slot.slot, rc);
  }
}

namespace {

// The bus gives this callback to every transfer of a slot it connects.
[[maybe_unused]] const bool receiveRegistered = (pcie_setreceivecallback(pcietransfer_callback), true);

}  // namespace

}  // namespace qp
