// A probe's sample band (LFP, AP or ADC): its FIFO, its channel statistics
// and the reception's per-buffer pending list.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "frame/thread_safety.h"
#include "stream/fifo.h"

namespace qp {

// Copy functions of the band FIFOs. A band element is the raw packet from its
// header on; only the header and the payload it announces are copied in.
// The copy-outs take a BandCursor; the AP band's gives the row an ApRowRef
// names.
void bandCopyIn(Fifo& fifo, uint8_t* place, const void* source, uint64_t n);
void bandCopyOut(Fifo& fifo, void* cursor, const uint8_t* source, uint64_t n);
void apRowCopyOut(Fifo& fifo, void* cursor, const uint8_t* source, uint64_t n);

// Cursor of the band FIFOs' copy-out: each element's timestamp and unpacked
// samples go to the next places; either may be absent.
struct BandDescriptor;
struct BandCursor {
  uint32_t* timestamps = nullptr;
  uint16_t* samples = nullptr;
};

// The trace line of a band read (readAPFifo, readLFPFifo, readADCFifo).
void band_traceread(const char* name, uint8_t slot, uint8_t port, const void* timestamps, const void* samples,
                    int32_t count) noexcept;
// Up to count packets of the band through a BandCursor, waiting at most one
// second for the rest; the number read.
int32_t band_readpackets(BandDescriptor& band, uint32_t* timestamps, uint16_t* samples, int32_t count) noexcept;

inline constexpr uint64_t kBandFifoCapacity = 1024;
inline constexpr uint64_t kElectrodeFifoCapacity = 4096;

// An element of the AP band FIFO. An AP packet's samples are unpacked once,
// into their row of the probe's electrode data block, and the AP band refers
// to that row instead of holding a copy of the packet: a reader gets the
// same timestamp and samples and the reception writes 16 bytes instead of
// the packet. A row stays as it is until its place in the electrode FIFO is
// written again, 4097 blocks (49 164 AP packets) later; by then the band's
// element has long been overwritten (1024 AP packets later), and the band
// FIFO does not overwrite an element a reader is still copying.
struct ApRowRef {
  const int16_t* samples = nullptr;  // 384 of them
  uint32_t timestamp = 0;
  uint32_t unused = 0;
};

// Running record of one channel (Welford's method): what a read gets (the
// published values), and the working mean and M2 the next packet updates.
struct RunningRecord {
  double stdev = 0.0;  // published
  double mean = 0.0;   // published
  double min = 0.0;
  double max = 0.0;
  double workingMean = 0.0;
  double m2 = 0.0;  // published
  double workingM2 = 0.0;
};

// Aligned so that what the reception writes for every packet (the pending
// list) shares no cache line with what readers look at (the FIFO).
struct alignas(64) BandDescriptor {
  std::unique_ptr<Fifo> fifo;
  std::atomic<int32_t> statsEnabled{0};  // read by the reception without the lock
  // Held for one packet's statistics update and by reset, start, stop and the
  // reads, so no read sees a half-updated record (it guards the records in
  // `stats` and the unpacked `samples` too).
  Mutex statsLock;
  int32_t statsTarget GUARDED_BY(statsLock) = 0;
  int32_t statsCount GUARDED_BY(statsLock) = 0;
  int32_t channelCount = 0;  // set when the band is made
  std::unique_ptr<int16_t[]> samples;
  std::unique_ptr<RunningRecord[]> stats;
  // Reception thread only: elements of the buffer being processed that go
  // to the FIFO at the end of the buffer, with one acquisition of its lock:
  // the packets themselves (listed in pending), or for the AP band their
  // rows' references (side by side in rows).
  alignas(64) std::array<const uint8_t*, 64> pending{};
  uint32_t pendingCount = 0;
  bool holdsRows = false;  // the AP band: its pending elements are in rows
  std::array<ApRowRef, 64> rows{};
};

// A row's reference is pushed at most one pending list after the row is
// written, and must leave the band FIFO long before the row's place in the
// electrode FIFO comes round again.
static_assert(kBandFifoCapacity + 64 < kElectrodeFifoCapacity * 12 / 2);

}  // namespace qp
