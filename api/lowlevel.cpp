// Sample FIFOs and probe records.
#include "lowlevel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>

#include "packet.h"
#include "pcieslot.h"
#include "report.h"

namespace qp {
namespace {

// The FIFO lock is held only for short copies, so a contender spins a while
// before it sleeps: a sleeping contender costs the holder a wake-up call.
constexpr int kSpinCount = 1024;

std::unique_lock<std::mutex> acquire(Fifo& fifo) noexcept {
  for (int i = 0; i < kSpinCount; ++i) {
    if (fifo.lock.try_lock()) return std::unique_lock<std::mutex>(fifo.lock, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return std::unique_lock<std::mutex>(fifo.lock);
}

void defaultCopyIn(Fifo& fifo, uint8_t* place, const void* source, uint64_t n) {
  std::memcpy(place, source, n * fifo.elementSize);
}

// The default cursor is the address of the reader's byte pointer.
void defaultCopyOut(Fifo& fifo, void* cursor, const uint8_t* source, uint64_t n) {
  auto*& destination = *static_cast<uint8_t**>(cursor);
  const uint64_t bytes = n * fifo.elementSize;
  std::memcpy(destination, source, bytes);
  destination += bytes;
}

// A band element is the raw packet from its header on. Only the header and
// the payload it announces are ever read back, so only those are copied.
void bandCopyIn(Fifo& fifo, uint8_t* place, const void* source, uint64_t n) {
  const auto* from = static_cast<const uint8_t*>(source);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* packet = from + i * fifo.elementSize;
    const uint16_t count = packet_count(packet);
    const uint8_t format = packet_format(packet);
    const size_t payload = std::max<size_t>(packet_payloadlength(count, format), packet_unpack_readlength(format, count));
    const size_t used = std::min<size_t>(kHeaderSize + payload, fifo.elementSize);
    std::memcpy(place + i * fifo.elementSize, packet, used);
  }
}

void bandCopyOut(Fifo& fifo, void* cursor, const uint8_t* source, uint64_t n) {
  auto& band = *static_cast<BandCursor*>(cursor);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* packet = source + i * fifo.elementSize;
    if (band.timestamps != nullptr) *band.timestamps++ = packet_timestamp(packet);
    if (band.samples != nullptr) {
      const uint16_t count = packet_count(packet);
      // Only packets whose payload fits the element are ever pushed.
      band.samples += packet_unpack(packet_format(packet), packet + kHeaderSize, band.samples, count);
    }
  }
}

void updateMirror(Fifo& fifo) {
  fifo.readMirror.store(fifo.copying != 0 ? fifo.copyingFirst : fifo.readCount, std::memory_order_release);
}

void consume(Fifo& fifo, uint64_t n) {
  fifo.readCount += static_cast<uint32_t>(n);
  updateMirror(fifo);
}

// Copies n elements from count first on to the cursor, in two runs when they wrap.
void copyElements(Fifo& fifo, void* cursor, uint32_t first, uint64_t n) {
  if (n == 0) return;
  const uint64_t at = first % fifo.capacity;
  const uint64_t run = std::min(n, fifo.capacity - at);
  fifo.copyOut(fifo, cursor, fifo.storage.get() + at * fifo.elementSize, run);
  if (run < n) fifo.copyOut(fifo, cursor, fifo.storage.get(), n - run);
}

// Whether the place of element `count` is one a reader is still copying
// from (the element one capacity before it).
bool beingCopied(const Fifo& fifo, uint32_t count) {
  if (fifo.copying == 0) return false;
  const uint64_t distance = static_cast<uint32_t>(count - fifo.copyingFirst);
  return distance >= fifo.capacity && distance - fifo.capacity < fifo.copying;
}

// Waits (the lock released meanwhile) until the place of element `count`
// may be written.
void waitForPlace(Fifo& fifo, std::unique_lock<std::mutex>& hold, uint32_t count) {
  fifo.copied.wait(hold, [&] { return !beingCopied(fifo, count); });
}

// Hands one element to the waiting reader; true when it wanted it.
bool serveWaitingReader(Fifo& fifo, const uint8_t* element) {
  if (fifo.waitingCursor == nullptr || fifo.waitingRemaining == 0) return false;
  fifo.copyOut(fifo, fifo.waitingCursor, element, 1);
  --fifo.waitingRemaining;
  ++fifo.delivered;
  if (fifo.waitingRemaining == 0) {
    fifo.waitingCursor = nullptr;
    fifo.signalled = true;
    fifo.event.notify_one();
  }
  return true;
}

// fifo_push under the lock.
void pushLocked(Fifo& fifo, std::unique_lock<std::mutex>& hold, const uint8_t* element) {
  // First the wait (the lock is released during it): a reader may empty the
  // ring and start waiting meanwhile, and then this element goes to it.
  waitForPlace(fifo, hold, fifo.writeCount);
  if (serveWaitingReader(fifo, element)) return;  // it does not enter the ring
  // A full ring has no element being copied, so this frees the place.
  if (fifo.fill() == fifo.capacity) consume(fifo, 1);  // drop the oldest
  fifo.copyIn(fifo, fifo.place(fifo.writeCount), element, 1);
  ++fifo.writeCount;
}

}  // namespace

std::unique_ptr<Fifo> fifo_create(uint64_t capacity, uint64_t elementSize, FifoCopyIn copyIn,
                                  FifoCopyOut copyOut) noexcept {
  // The counts wrap at 2^32 and an element's place is its count modulo the
  // capacity, so the capacity must divide 2^32 (a power of two): any other
  // capacity would put two consecutive elements at one place when the
  // counts wrap.
  if (capacity == 0 || (capacity & (capacity - 1)) != 0 || capacity > (uint64_t{1} << 31) ||
      elementSize == 0 || elementSize > std::numeric_limits<uint64_t>::max() / capacity)
    return nullptr;
  std::unique_ptr<Fifo> fifo(new (std::nothrow) Fifo());
  if (!fifo) return nullptr;
  fifo->storage.reset(new (std::nothrow) uint8_t[capacity * elementSize]);
  if (!fifo->storage) return nullptr;
  fifo->capacity = capacity;
  fifo->elementSize = elementSize;
  fifo->copyIn = copyIn != nullptr ? copyIn : defaultCopyIn;
  fifo->copyOut = copyOut != nullptr ? copyOut : defaultCopyOut;
  return fifo;
}

void fifo_destroy(std::unique_ptr<Fifo>& fifo) noexcept {
  if (!fifo) return;
  {
    std::unique_lock<std::mutex> hold = acquire(*fifo);
    fifo->closing = true;
    fifo->waitingCursor = nullptr;
    fifo->signalled = true;
    fifo->event.notify_all();
    fifo->copied.notify_all();
    fifo->drained.wait(hold, [&] { return fifo->readers == 0; });
  }
  fifo.reset();
}

int fifo_push(Fifo* fifo, const void* element) noexcept {
  if (fifo == nullptr) return 0;
  std::unique_lock<std::mutex> hold = acquire(*fifo);
  pushLocked(*fifo, hold, static_cast<const uint8_t*>(element));
  return 1;
}

uint64_t fifo_pushmany(Fifo* fifo, std::span<const uint8_t* const> elements) noexcept {
  if (fifo == nullptr || elements.empty()) return 0;
  std::unique_lock<std::mutex> hold = acquire(*fifo);
  for (const uint8_t* element : elements) pushLocked(*fifo, hold, element);
  return elements.size();
}

uint8_t* fifo_reserve(Fifo* fifo, uint32_t ahead) noexcept {
  if (fifo == nullptr || ahead >= fifo->capacity) return nullptr;
  // Only the producer changes writeCount, so it reads it without the lock.
  const uint32_t end = fifo->writeCount + ahead + 1;  // one past the reserved element
  if (end - fifo->readMirror.load(std::memory_order_acquire) > fifo->capacity) {
    std::unique_lock<std::mutex> hold = acquire(*fifo);
    const uint32_t used = end - fifo->readCount;
    if (used > fifo->capacity) consume(*fifo, used - fifo->capacity);  // drop the oldest
    waitForPlace(*fifo, hold, end - 1);
    updateMirror(*fifo);
  }
  return fifo->place(fifo->writeCount + ahead);
}

void fifo_publish(Fifo* fifo, uint32_t n) noexcept {
  if (fifo == nullptr || n == 0) return;
  const std::unique_lock<std::mutex> hold = acquire(*fifo);
  for (uint32_t i = 0; i < n; ++i) {
    // A waiting reader has taken everything there was, so the ring is empty:
    // an element handed to it is written and read at once.
    const bool served = serveWaitingReader(*fifo, fifo->place(fifo->writeCount));
    ++fifo->writeCount;
    if (served) consume(*fifo, 1);
  }
}

namespace {

// Copies up to n of the oldest elements to the cursor: takes them out of the
// ring under the lock and copies them without it. With `more`, elements that
// arrive during a copy are taken too, up to n.
uint64_t takeElements(Fifo& fifo, std::unique_lock<std::mutex>& hold, void* cursor, uint64_t n, bool more) {
  // One reader copies at a time.
  fifo.copied.wait(hold, [&] { return fifo.copying == 0 || fifo.closing; });
  uint64_t got = 0;
  while (got < n && !fifo.closing) {
    const uint64_t take = std::min(n - got, fifo.fill());
    if (take == 0) break;
    const uint32_t first = fifo.readCount;
    fifo.copyingFirst = first;
    fifo.copying = static_cast<uint32_t>(take);
    consume(fifo, take);
    hold.unlock();
    copyElements(fifo, cursor, first, take);
    hold = acquire(fifo);
    fifo.copying = 0;
    updateMirror(fifo);
    fifo.copied.notify_all();
    got += take;
    if (!more) break;
  }
  return got;
}

// The last thing a reader does with the FIFO: fifo_destroy may free it as
// soon as the lock is released.
uint64_t leave(Fifo& fifo, uint64_t got) {
  if (--fifo.readers == 0 && fifo.closing) fifo.drained.notify_all();
  return got;
}

}  // namespace

uint64_t fifo_read(Fifo* fifo, void* cursor, uint64_t n) noexcept {
  if (fifo == nullptr) return 0;
  std::unique_lock<std::mutex> hold = acquire(*fifo);
  ++fifo->readers;
  fifo->delivered = 0;
  const uint64_t got = takeElements(*fifo, hold, cursor, n, true);
  if (got == n || fifo->closing) return leave(*fifo, got);
  // Nothing more in the ring: what comes next is handed over by the producer.
  fifo->waitingCursor = cursor;
  fifo->waitingRemaining = n - got;
  fifo->signalled = false;
  fifo->event.wait_for(hold, std::chrono::milliseconds(1000), [&] { return fifo->signalled || fifo->closing; });
  fifo->signalled = false;  // auto-reset
  if (fifo->waitingCursor == cursor) fifo->waitingCursor = nullptr;
  return leave(*fifo, got + fifo->delivered);
}

uint64_t fifo_take(Fifo* fifo, void* cursor, uint64_t n) noexcept {
  if (fifo == nullptr) return 0;
  std::unique_lock<std::mutex> hold = acquire(*fifo);
  ++fifo->readers;
  return leave(*fifo, takeElements(*fifo, hold, cursor, n, false));
}

void fifo_state(Fifo* fifo, uint64_t* fill, uint64_t* room) noexcept {
  if (fifo == nullptr) {
    if (fill != nullptr) *fill = 0;
    if (room != nullptr) *room = 0;
    return;
  }
  const std::unique_lock<std::mutex> hold = acquire(*fifo);
  const uint64_t used = fifo->fill();
  if (fill != nullptr) *fill = used;
  if (room != nullptr) *room = fifo->capacity - used;
}

// ---- Probe records ------------------------------------------------------------

namespace {

bool makeBand(BandDescriptor& band, int32_t channels) {
  band.statsEnabled = 0;
  band.statsTarget = 0;
  band.statsCount = 0;
  band.channelCount = channels;
  const auto n = static_cast<size_t>(channels);
  band.samples.reset(new (std::nothrow) int16_t[n]());
  band.stats.reset(new (std::nothrow) RunningRecord[n]());
  return band.samples && band.stats;
}

void freeBand(BandDescriptor& band) {
  fifo_destroy(band.fifo);
  if (band.channelCount == 0) return;
  band.samples.reset();
  band.stats.reset();
  band.statsCount = 0;
  band.channelCount = 0;
}

}  // namespace

QPStatus probe_alloc(uint8_t slot, uint8_t port, std::unique_ptr<ProbeRecord>& entry) noexcept {
  std::unique_ptr<ProbeRecord> probe(new (std::nothrow) ProbeRecord());
  if (!probe) return OUTOFMEMORY;
  probe->slot = slot;
  probe->port = port;
  bool ok = makeBand(probe->lfp, 384) && makeBand(probe->ap, 384) && makeBand(probe->adc, 32);
  probe->electrodeFifo = fifo_create(kElectrodeFifoCapacity, sizeof(ElectrodeDataBlock));
  probe->ap.fifo = fifo_create(kBandFifoCapacity, kBandElementSize, bandCopyIn, bandCopyOut);
  probe->lfp.fifo = fifo_create(kBandFifoCapacity, kBandElementSize, bandCopyIn, bandCopyOut);
  probe->adc.fifo = fifo_create(kBandFifoCapacity, kBandElementSize, bandCopyIn, bandCopyOut);
  if (!probe->electrodeFifo || !probe->ap.fifo || !probe->lfp.fifo || !probe->adc.fifo || !ok) {
    QP_PROGRESS_AT(kDetail, "probe_alloc", "Probe%i fifo allocation: out of memory\r\n", static_cast<int>(port));
    probe_free(probe);
    return OUTOFMEMORY;
  }
  probe->home = &entry;
  entry = std::move(probe);
  return SUCCESS;
}

QPStatus probe_free(std::unique_ptr<ProbeRecord>& reference) noexcept {
  if (!reference) return SUCCESS;
  std::unique_ptr<ProbeRecord> probe = std::move(reference);
  probe->flags = 0;
  probe_setlog(*probe, false);
  probe->building = nullptr;
  fifo_destroy(probe->electrodeFifo);
  freeBand(probe->adc);
  freeBand(probe->ap);
  freeBand(probe->lfp);
  return SUCCESS;
}

QPStatus pcie_createprobe(SlotRecord& slot, int32_t port, ProbeRecord*& out) noexcept {
  out = nullptr;
  if (port < 1 || port > kPortCount) return WRONG_PORT;
  auto& entry = slot.probes[static_cast<size_t>(port - 1)];
  if (!entry) {
    std::unique_ptr<ProbeRecord> made;
    QPStatus st = probe_alloc(static_cast<uint8_t>(slot.slot), static_cast<uint8_t>(port), made);
    if (st != SUCCESS) return report("pcie_createprobe", st);
    made->home = &entry;
    // The reception routes packets through the probe table.
    std::lock_guard<std::mutex> hold(slot.processing);
    entry = std::move(made);
  }
  out = entry.get();
  return SUCCESS;
}

QPStatus probe_setlog(ProbeRecord& probe, bool enable) noexcept {
  if (enable) {
    if (probe.log != nullptr) return SUCCESS;
    char name[261];
    std::snprintf(name, sizeof name, "api_log.%i.%i.txt", probe.slot, probe.port);
    probe.log = std::fopen(name, "w");
    return probe.log != nullptr ? SUCCESS : FILE_IO_ERR;
  }
  if (probe.log == nullptr) return SUCCESS;
  std::FILE* log = probe.log;
  probe.log = nullptr;
  // fclose releases the stream even when it fails, so the probe has no log
  // file afterwards either way.
  if (closeLogFile(log) != 0) return report("probe_setlog", FILE_IO_ERR);
  return SUCCESS;
}

}  // namespace qp
