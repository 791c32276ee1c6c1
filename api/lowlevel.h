// Sample FIFOs, probe records and the probe-side low-level operations.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>

#include "quilmarapi.h"

namespace qp {

struct SlotRecord;
class Fifo;

// Copies n consecutive elements into the FIFO's storage at place (the
// elements are the FIFO's stride apart there).
using FifoCopyIn = void (*)(Fifo& fifo, uint8_t* place, const void* source, uint64_t n);
// Copies n consecutive elements from source (stride apart) to the reader and
// advances the reader's cursor (whatever the FIFO's copy-out understands by
// a cursor).
using FifoCopyOut = void (*)(Fifo& fifo, void* cursor, const uint8_t* source, uint64_t n);

// Ring of fixed-size elements between the reception thread (the only
// producer, which never waits for room and overwrites the oldest element
// when full) and one application reader, which may wait up to one second for
// elements. A waiting reader is served directly by the producer, without a
// pass through the ring. A reader takes its elements out of the ring under
// the lock but copies them without it, so that the producer is not held up
// by a long copy; the places being copied are not written until the copy is
// done (the producer only waits for that when the ring is full).
class alignas(64) Fifo {
 public:
  // Counts of the elements ever written and read; 64 bits, so they never
  // wrap and an element's place is simply its count modulo the places.
  uint64_t writeCount = 0;
  uint64_t readCount = 0;
  // Elements a reader has taken and is still copying: counts
  // [copyingFirst, copyingFirst + copying).
  uint64_t copyingFirst = 0;
  uint64_t copying = 0;
  // Places of the counts below this are free to be written: readCount, or
  // the first element still being copied. The producer reads it without the
  // lock; it never runs ahead, so room it shows is really there.
  std::atomic<uint64_t> readMirror{0};
  uint64_t capacity = 0;  // elements a reader can find in the ring
  // Places in the storage: the capacity, and for a FIFO whose producer
  // builds elements in place, spare ones, so that a full ring keeps all its
  // elements while the next ones are being built.
  uint64_t places = 0;
  uint64_t elementSize = 0;
  // Bytes from one place to the next, and from a place to its element: the
  // element size and 0, unless the FIFO was made to line its elements up
  // with cache lines.
  uint64_t stride = 0;
  uint64_t lead = 0;
  FifoCopyIn copyIn = nullptr;
  FifoCopyOut copyOut = nullptr;
  // Elements dropped unread because the ring was full (counted by the
  // producer where it drops them, so the normal path does no extra work).
  uint64_t overwritten = 0;
  void* waitingCursor = nullptr;
  uint64_t waitingRemaining = 0;
  uint64_t delivered = 0;
  // On a cache line of its own: a contender spinning on the lock would
  // otherwise take away the line with the fields the holder works on.
  alignas(64) std::mutex lock;
  alignas(64) std::condition_variable event;
  bool signalled = false;  // the auto-reset event's state
  // Readers inside fifo_read, and whether fifo_destroy waits for them to
  // leave: a reader still waiting when its probe is closed is woken and
  // returns what it got before the storage goes away.
  uint32_t readers = 0;
  bool closing = false;
  std::condition_variable drained;
  std::condition_variable copied;  // a reader finished copying
  struct FreeLines {
    void operator()(uint8_t* p) const noexcept;
  };
  std::unique_ptr<uint8_t[], FreeLines> storage;  // starts on a cache line

  uint64_t fill() const noexcept { return writeCount - readCount; }
  uint64_t index(uint64_t count) const noexcept {
    return (places & (places - 1)) == 0 ? count & (places - 1) : count % places;
  }
  uint8_t* place(uint64_t count) const noexcept { return storage.get() + index(count) * stride + lead; }
};

inline constexpr uint64_t kCacheLine = 64;
inline constexpr uint64_t kNoLineAlignment = UINT64_MAX;

struct FifoLayout {
  // With an offset, that byte of every element starts a cache line (the
  // places are then whole cache lines, a little larger than the elements).
  uint64_t lineAligned = kNoLineAlignment;
  uint64_t spare = 0;  // places beyond the capacity
};

// nullptr when the capacity or the element size is 0, memory is short or
// the storage size overflows.
std::unique_ptr<Fifo> fifo_create(uint64_t capacity, uint64_t elementSize, FifoCopyIn copyIn = nullptr,
                                  FifoCopyOut copyOut = nullptr, FifoLayout layout = {}) noexcept;
// Wakes a reader that waits on the FIFO and waits until it has left, then
// frees the FIFO. The producer must not push into it any more.
void fifo_destroy(std::unique_ptr<Fifo>& fifo) noexcept;
// 1 when the element was taken, 0 when there is no FIFO.
int fifo_push(Fifo* fifo, const void* element) noexcept;
// Number of elements placed at the cursor; waits at most 1000 ms for the rest.
uint64_t fifo_read(Fifo* fifo, void* cursor, uint64_t n) noexcept;
// The oldest min(n, fill) elements, without waiting (what readElectrodeData
// takes). Readers use these two only: they keep the producer off the places
// being copied.
uint64_t fifo_take(Fifo* fifo, void* cursor, uint64_t n) noexcept;
// Pushes the elements in order under one acquisition of the lock, each as
// fifo_push would. Returns the number taken (all, or 0 without FIFO).
uint64_t fifo_pushmany(Fifo* fifo, std::span<const uint8_t* const> elements) noexcept;
// Producing in place, for elements the producer builds piece by piece (the
// electrode data blocks) and publishes later: fifo_reserve gives the place
// of the element `ahead` places after the newest one, making room by
// dropping the oldest elements when the ring would not hold it, so that no
// reader sees the place while it is being filled. fifo_publish makes the
// next n reserved elements the newest ones of the ring, or hands them to a
// waiting reader. Only one producer may do this, and it must not mix it with
// fifo_push on the same FIFO.
uint8_t* fifo_reserve(Fifo* fifo, uint32_t ahead) noexcept;
void fifo_publish(Fifo* fifo, uint32_t n) noexcept;
// Fill and free room under the FIFO's lock.
void fifo_state(Fifo* fifo, uint64_t* fill, uint64_t* room) noexcept;
// Elements overwritten before they were read (0 without FIFO); with reset,
// the count starts again from 0.
uint64_t fifo_overwritten(Fifo* fifo, bool reset) noexcept;

// Cursor of the band FIFOs' copy-out: each element's timestamp and unpacked
// samples go to the next places; either may be absent.
struct BandCursor {
  uint32_t* timestamps = nullptr;
  uint16_t* samples = nullptr;
};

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

// Running record of one channel: published stdev, published mean, min, max,
// working mean, published M2, working M2.
using RunningRecord = std::array<double, 7>;

// Aligned so that what the reception writes for every packet (the pending
// list) shares no cache line with what readers look at (the FIFO).
struct alignas(64) BandDescriptor {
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
  // Reception thread only: elements of the buffer being processed that go
  // to the FIFO at the end of the buffer, with one acquisition of its lock:
  // the packets themselves, or for the AP band their rows' references.
  alignas(64) std::array<const uint8_t*, 64> pending{};
  uint32_t pendingCount = 0;
  std::array<ApRowRef, 64> rows{};
};

// A row's reference is pushed at most one pending list after the row is
// written, and must leave the band FIFO long before the row's place in the
// electrode FIFO comes round again.
static_assert(kBandFifoCapacity + 64 < kElectrodeFifoCapacity * 12 / 2);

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
  // Built by the reception thread only, in a place of the electrode FIFO
  // reserved behind the completed blocks not yet published (fifo_reserve),
  // so that a completed block is published without a copy at the end of
  // the buffer. Null until the first packet. On a cache line of their own:
  // they change with every packet, the fields around them are read by the
  // application's threads.
  alignas(64) int32_t apRows = 0;
  ElectrodeDataBlock* building = nullptr;
  uint32_t blocksPending = 0;
  alignas(64) std::unique_ptr<Fifo> electrodeFifo;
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
// What the probe's FIFOs overwrote unread (loss may be absent); with reset
// the counts start again from 0.
void probe_dataloss(ProbeRecord& probe, QPProbeDataLoss* loss, bool reset) noexcept;

// ---- I2C bridge -----------------------------------------------------------------
// The connect board's UART bridge of a headstage port carries one I2C register
// transfer per command packet. Devices are passed in their 8-bit write form.

namespace i2c {
inline constexpr uint8_t kSerializer = 0x80;
inline constexpr uint8_t kDeserializer = 0x90;
inline constexpr uint8_t kProbe = 0xE0;
inline constexpr uint8_t kFlexEeprom = 0xA0;
inline constexpr uint8_t kHsEeprom = 0xA4;
inline constexpr uint8_t kTestModule = 0xCA;
inline constexpr size_t kTestModuleMapBytes = 14;
}  // namespace i2c

// Registers of the UART window of port p (1-4), at (p + 27) << 26.
constexpr uint32_t uartPortBase(int32_t port) noexcept { return static_cast<uint32_t>(port + 27) << 26; }
inline constexpr uint32_t kUartConfigOffset = 0x3008;
inline constexpr uint32_t kUartReceiveOffset = 0x3100;
inline constexpr uint32_t kUartTransmitOffset = 0x3800;
inline constexpr uint32_t kUartByteValid = 1u << 28;
// Bytes purgeuart discards before it decides the receiver is stuck.
inline constexpr uint32_t kUartPurgeLimit = 4096;

// Empties the port's receive FIFO. Failures are reported under "purgeuart".
QPStatus purgeuart(SlotRecord& slot, const ProbeRecord& probe) noexcept;
// Collects destination.size() (>= 1) response bytes within one budget of 11
// empty polls; a non-zero pace sleeps 20 ms after each empty poll. Writes no
// result line.
QPStatus uart_receive(SlotRecord& slot, const ProbeRecord& probe, std::span<uint8_t> destination,
                      uint32_t pace) noexcept;
// One-byte write and read transfers. UART_ACK_ERROR is returned without a
// report line, so the current log file stays selected.
QPStatus qbsc_writeI2C(const ProbeRecord& probe, uint8_t device, uint8_t reg, uint8_t data, uint32_t pace) noexcept;
QPStatus qbsc_readI2C(const ProbeRecord& probe, uint8_t device, uint8_t reg, uint8_t& data, uint32_t pace) noexcept;
// The 14-byte memory map of the headstage test module in one unpaced transfer.
QPStatus qbsc_readI2Cex(const ProbeRecord& probe, std::span<uint8_t, i2c::kTestModuleMapBytes> destination) noexcept;

// ---- Headstage register accessors ----------------------------------------------
// Serializer, deserializer and probe registers with their trace lines; they
// return the bridge's status and write no result line.
QPStatus serializer_writereg(const ProbeRecord& probe, uint8_t reg, uint8_t value) noexcept;
QPStatus deserializer_readreg(const ProbeRecord& probe, uint8_t reg, uint8_t& value) noexcept;
QPStatus deserializer_writereg(const ProbeRecord& probe, uint8_t reg, uint8_t value) noexcept;
QPStatus hs_readreg(const ProbeRecord& probe, uint8_t reg, uint8_t& value) noexcept;
QPStatus hs_writereg(const ProbeRecord& probe, uint8_t reg, uint8_t value) noexcept;

// Link bring-up and probe opening (api/quilmarapi.cpp).
QPStatus qbsc_writereg(const ProbeRecord& probe) noexcept;
QPStatus probe_configureSerdes(const ProbeRecord& probe) noexcept;
// full = 0: the link only (headstage tester); full = 1: link, probe
// registers, LED and data path. Reports failures under "openHS".
QPStatus openHS(uint8_t slot, uint8_t port, uint8_t full) noexcept;

// ---- EEPROM ------------------------------------------------------------------------
// Byte-wise access to the flex (0xA0) and headstage (0xA4) EEPROMs, one paced
// I2C transfer per byte, addressed by (offset + i) mod 256.

// At most 255 bytes.
QPStatus eeprom_read(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset,
                     std::span<uint8_t> destination) noexcept;
QPStatus eeprom_write(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset,
                      std::span<const uint8_t> source) noexcept;
// Reads a text field of `width` bytes into destination: stops at a zero
// byte, at the field width, or when one place is left for the terminator.
// The text is always terminated; an empty destination receives nothing.
QPStatus eeprom_readstring(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset,
                           std::span<char> destination, size_t width) noexcept;
// Writes exactly `width` bytes: the text, cut at width, then zero bytes.
QPStatus eeprom_writestring(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, const char* source,
                            size_t width) noexcept;

}  // namespace qp
