// Sample FIFOs, probe records and the probe-side low-level operations.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "quilmarapi.h"

namespace qp {

struct SlotRecord;
class Fifo;

// Copies n consecutive elements into the FIFO's storage at place.
using FifoCopyIn = void (*)(Fifo& fifo, uint8_t* place, const void* source, uint64_t n);
// Copies n consecutive elements from source to the reader and advances the
// reader's cursor (whatever the FIFO's copy-out understands by a cursor).
using FifoCopyOut = void (*)(Fifo& fifo, void* cursor, const uint8_t* source, uint64_t n);

// Ring of fixed-size elements between the reception thread (the only
// producer, which never waits and overwrites the oldest element when full)
// and one application reader, which may wait up to one second for elements.
// A waiting reader is served directly by the producer, without a pass through
// the ring.
class Fifo {
 public:
  uint32_t writeCount = 0;
  uint32_t readCount = 0;
  uint64_t capacity = 0;
  uint64_t elementSize = 0;
  FifoCopyIn copyIn = nullptr;
  FifoCopyOut copyOut = nullptr;
  void* waitingCursor = nullptr;
  uint64_t waitingRemaining = 0;
  uint64_t delivered = 0;
  std::mutex lock;
  std::condition_variable event;
  bool signalled = false;  // the auto-reset event's state
  // Readers inside fifo_read, and whether fifo_destroy waits for them to
  // leave: a reader still waiting when its probe is closed is woken and
  // returns what it got before the storage goes away.
  uint32_t readers = 0;
  bool closing = false;
  std::condition_variable drained;
  std::unique_ptr<uint8_t[]> storage;

  uint64_t fill() const noexcept { return static_cast<uint32_t>(writeCount - readCount); }
  uint8_t* place(uint32_t count) const noexcept {
    return storage.get() + (count % capacity) * elementSize;
  }
};

// nullptr when memory is short or capacity x elementSize overflows.
std::unique_ptr<Fifo> fifo_create(uint64_t capacity, uint64_t elementSize, FifoCopyIn copyIn = nullptr,
                                  FifoCopyOut copyOut = nullptr) noexcept;
// Wakes a reader that waits on the FIFO and waits until it has left, then
// frees the FIFO. The producer must not push into it any more.
void fifo_destroy(std::unique_ptr<Fifo>& fifo) noexcept;
// 1 when the element was taken, 0 when there is no FIFO.
int fifo_push(Fifo* fifo, const void* element) noexcept;
// Number of elements placed at the cursor; waits at most 1000 ms for the rest.
uint64_t fifo_read(Fifo* fifo, void* cursor, uint64_t n) noexcept;
// Fill and free room under the FIFO's lock.
void fifo_state(Fifo* fifo, uint64_t* fill, uint64_t* room) noexcept;

// Cursor of the band FIFOs' copy-out: each element's timestamp and unpacked
// samples go to the next places; either may be absent.
struct BandCursor {
  uint32_t* timestamps = nullptr;
  uint16_t* samples = nullptr;
};

inline constexpr uint64_t kBandFifoCapacity = 1024;
inline constexpr uint64_t kElectrodeFifoCapacity = 4096;

// Running record of one channel: published stdev, published mean, min, max,
// working mean, published M2, working M2.
using RunningRecord = std::array<double, 7>;

struct BandDescriptor {
  std::unique_ptr<Fifo> fifo;
  std::atomic<int32_t> statsEnabled{0};  // read by the reception without the lock
  int32_t statsTarget = 0;
  int32_t statsCount = 0;
  int32_t channelCount = 0;
  std::unique_ptr<int16_t[]> samples;
  std::unique_ptr<RunningRecord[]> stats;
  // Held for one packet's statistics update and by reset, start, stop and the
  // reads, so no read sees a half-updated record.
  std::mutex statsLock;
};

inline constexpr size_t kChain1Bytes = 121;
inline constexpr size_t kChain2Bytes = 306;
inline constexpr size_t kChain3Bytes = 306;
inline constexpr size_t kChainBytes = kChain1Bytes + kChain2Bytes + kChain3Bytes;  // 733
inline constexpr size_t kElectrodeCount = 960;
inline constexpr size_t kGainSettings = 16;  // 8 AP, then 8 LFP

inline constexpr uint32_t kProbeOpen = 1u << 0;

struct ProbeRecord {
  std::unique_ptr<ProbeRecord>* home = nullptr;  // the slot's probe table entry
  int32_t slot = 0;
  int32_t port = 0;
  std::atomic<uint32_t> flags{0};
  std::FILE* log = nullptr;
  // Built by the reception thread only.
  int32_t apRows = 0;
  ElectrodeDataBlock building{};
  std::unique_ptr<Fifo> electrodeFifo;
  BandDescriptor lfp;
  BandDescriptor ap;
  BandDescriptor adc;
  // Configuration state: shift-register chain images, gain correction, ADC
  // offset/threshold table.
  std::array<uint8_t, kChainBytes> chains{};
  std::array<float, kElectrodeCount * kGainSettings> gainCorrection{};
  std::array<std::array<uint32_t, 2>, 32> adcOffsetThreshold{};
};

QPStatus probe_alloc(uint8_t slot, uint8_t port, std::unique_ptr<ProbeRecord>& entry) noexcept;
QPStatus probe_free(std::unique_ptr<ProbeRecord>& reference) noexcept;
QPStatus pcie_createprobe(SlotRecord& slot, int32_t port, ProbeRecord*& out) noexcept;
QPStatus probe_setlog(ProbeRecord& probe, bool enable) noexcept;

}  // namespace qp
