// Sample FIFOs, probe records, the headstage ports' I2C bridge, the headstage
// register accessors and the EEPROM byte access.
#include "lowlevel.h"
#include "frame/clock.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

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
  const auto* from = static_cast<const uint8_t*>(source);
  for (uint64_t i = 0; i < n; ++i) std::memcpy(place + i * fifo.stride, from + i * fifo.elementSize, fifo.elementSize);
}

// The default cursor is the address of the reader's byte pointer.
void defaultCopyOut(Fifo& fifo, void* cursor, const uint8_t* source, uint64_t n) {
  auto*& destination = *static_cast<uint8_t**>(cursor);
  for (uint64_t i = 0; i < n; ++i, destination += fifo.elementSize)
    std::memcpy(destination, source + i * fifo.stride, fifo.elementSize);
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
    std::memcpy(place + i * fifo.stride, packet, used);
  }
}

void bandCopyOut(Fifo& fifo, void* cursor, const uint8_t* source, uint64_t n) {
  auto& band = *static_cast<BandCursor*>(cursor);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* packet = source + i * fifo.stride;
    if (band.timestamps != nullptr) *band.timestamps++ = packet_timestamp(packet);
    if (band.samples != nullptr) {
      const uint16_t count = packet_count(packet);
      // Only packets whose payload fits the element are ever pushed.
      band.samples += packet_unpack(packet_format(packet), packet + kHeaderSize, band.samples, count);
    }
  }
}

// The AP band's copy-out: the timestamp and the row the reference names.
void apRowCopyOut(Fifo& fifo, void* cursor, const uint8_t* source, uint64_t n) {
  auto& band = *static_cast<BandCursor*>(cursor);
  for (uint64_t i = 0; i < n; ++i) {
    ApRowRef ref;
    std::memcpy(&ref, source + i * fifo.stride, sizeof ref);
    if (band.timestamps != nullptr) *band.timestamps++ = ref.timestamp;
    if (band.samples != nullptr) {
      std::memcpy(band.samples, ref.samples, 384 * sizeof(int16_t));
      band.samples += 384;
    }
  }
}

void updateMirror(Fifo& fifo) {
  fifo.readMirror.store(fifo.copying != 0 ? fifo.copyingFirst : fifo.readCount, std::memory_order_release);
}

void consume(Fifo& fifo, uint64_t n) {
  fifo.readCount += n;
  updateMirror(fifo);
}

// Copies n elements from count first on to the cursor, in two runs when they wrap.
void copyElements(Fifo& fifo, void* cursor, uint64_t first, uint64_t n) {
  if (n == 0) return;
  const uint64_t run = std::min(n, fifo.places - fifo.index(first));
  fifo.copyOut(fifo, cursor, fifo.place(first), run);
  if (run < n) fifo.copyOut(fifo, cursor, fifo.place(0), n - run);
}

// Whether the place of element `count` (not yet written) is one a reader is
// still copying from (the element one turn of the places before it).
bool beingCopied(const Fifo& fifo, uint64_t count) {
  if (fifo.copying == 0) return false;
  const uint64_t distance = count - fifo.copyingFirst;
  return distance >= fifo.places && distance - fifo.places < fifo.copying;
}

// Waits (the lock released meanwhile) until the place of element `count`
// may be written.
void waitForPlace(Fifo& fifo, std::unique_lock<std::mutex>& hold, uint64_t count) {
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

void Fifo::FreeLines::operator()(uint8_t* p) const noexcept {
  ::operator delete[](p, std::align_val_t{kCacheLine});
}

std::unique_ptr<Fifo> fifo_create(uint64_t capacity, uint64_t elementSize, FifoCopyIn copyIn,
                                  FifoCopyOut copyOut, FifoLayout layout) noexcept {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (capacity == 0 || elementSize == 0 || layout.spare > kMax - capacity) return nullptr;
  const uint64_t places = capacity + layout.spare;
  uint64_t lead = 0, stride = elementSize;
  if (layout.lineAligned != kNoLineAlignment) {
    if (elementSize > kMax - 2 * kCacheLine) return nullptr;
    lead = (kCacheLine - layout.lineAligned % kCacheLine) % kCacheLine;
    stride = (lead + elementSize + kCacheLine - 1) / kCacheLine * kCacheLine;
  }
  if (stride > kMax / places) return nullptr;
  std::unique_ptr<Fifo> fifo(new (std::nothrow) Fifo());
  if (!fifo) return nullptr;
  fifo->storage.reset(new (std::align_val_t{kCacheLine}, std::nothrow) uint8_t[places * stride]);
  if (!fifo->storage) return nullptr;
  fifo->capacity = capacity;
  fifo->places = places;
  fifo->elementSize = elementSize;
  fifo->stride = stride;
  fifo->lead = lead;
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
  const uint64_t n = elements.size();
  if (fifo->copying == 0 && fifo->waitingCursor == nullptr && n <= fifo->capacity) {
    // The usual case, no reader copying or waiting: what n pushes would do,
    // with the oldest dropped at once and without the per-element checks.
    if (fifo->fill() + n > fifo->capacity) consume(*fifo, fifo->fill() + n - fifo->capacity);
    for (const uint8_t* element : elements) fifo->copyIn(*fifo, fifo->place(fifo->writeCount++), element, 1);
    return n;
  }
  for (const uint8_t* element : elements) pushLocked(*fifo, hold, element);
  return n;
}

uint8_t* fifo_reserve(Fifo* fifo, uint32_t ahead) noexcept {
  if (fifo == nullptr || ahead >= fifo->capacity) return nullptr;
  // Only the producer changes writeCount, so it reads it without the lock.
  const uint64_t end = fifo->writeCount + ahead + 1;  // one past the reserved element
  if (end - fifo->readMirror.load(std::memory_order_acquire) > fifo->places) {
    std::unique_lock<std::mutex> hold = acquire(*fifo);
    const uint64_t used = end - fifo->readCount;
    if (used > fifo->places) consume(*fifo, used - fifo->places);  // drop the oldest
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
    if (served || fifo->fill() > fifo->capacity) consume(*fifo, 1);  // or the oldest is dropped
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
    const uint64_t first = fifo.readCount;
    fifo.copyingFirst = first;
    fifo.copying = take;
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
  clock::waitFor(fifo->event, hold, std::chrono::milliseconds(1000), [&] { return fifo->signalled || fifo->closing; });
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
  // The AP rows start on cache lines, so that the reception writes them as
  // whole lines; with one spare place the block being built does not take
  // the place of the oldest block of a full FIFO.
  probe->electrodeFifo = fifo_create(kElectrodeFifoCapacity, sizeof(ElectrodeDataBlock), nullptr, nullptr,
                                     {.lineAligned = offsetof(ElectrodeDataBlock, apFrames), .spare = 1});
  probe->ap.fifo = fifo_create(kBandFifoCapacity, sizeof(ApRowRef), nullptr, apRowCopyOut);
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
  // The AP band's readers copy from the electrode FIFO's rows: the bands go
  // first.
  freeBand(probe->adc);
  freeBand(probe->ap);
  freeBand(probe->lfp);
  fifo_destroy(probe->electrodeFifo);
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

// ---- I2C bridge -----------------------------------------------------------------

namespace qp {
namespace {

constexpr uint32_t kPacketStart = 0x79;
constexpr uint8_t kAck = 0xC3;
constexpr uint8_t kReadFlag = 0x01;
// The answer budget: every empty poll costs 20, and the transfer gives up
// when the budget goes negative, i.e. on the eleventh empty poll.
constexpr int32_t kReceiveBudget = 200;
constexpr int32_t kEmptyPollCost = 20;
// Pause of a paced transfer after an empty poll and after a write packet:
// EEPROM writes need it to complete before the next byte arrives.
constexpr auto kPacePause = std::chrono::milliseconds(20);

void pacePause() { clock::sleepFor(kPacePause); }

// The slot record carrying the probe's transfers; failures are reported under
// the transfer's name.
QPStatus bridgeSlot(const ProbeRecord& probe, const char* name, SlotRecord*& out) noexcept {
  QPStatus st = slotLookup(probe.slot, out);
  if (st == SUCCESS && (probe.port < 1 || probe.port > kPortCount)) st = WRONG_PORT;
  if (st != SUCCESS) return report(name, st);
  return SUCCESS;
}

// Writes one command packet into the port's transmit FIFO as a block.
QPStatus sendPacket(SlotRecord& slot, const ProbeRecord& probe, std::span<const uint32_t> packet) noexcept {
  return pcie_writeblock(slot, uartPortBase(probe.port) + kUartTransmitOffset, packet);
}

// Purge, read packet, acknowledge: the common start of the two read transfers.
QPStatus startRead(SlotRecord& slot, const ProbeRecord& probe, const char* name, uint8_t device, uint8_t reg,
                   uint8_t count, uint32_t pace) noexcept {
  QPStatus st = purgeuart(slot, probe);
  if (st != SUCCESS) return report(name, st);
  const std::array<uint32_t, 4> packet{kPacketStart, static_cast<uint32_t>(device | kReadFlag), reg, count};
  st = sendPacket(slot, probe, packet);
  if (st != SUCCESS) return report(name, st);
  uint8_t ack = 0;
  st = uart_receive(slot, probe, std::span<uint8_t>(&ack, 1), pace);
  if (st != SUCCESS) return report(name, st);
  // A refused transfer leaves its other response bytes in the FIFO; the next
  // transaction's purge drops them.
  if (ack != kAck) return UART_ACK_ERROR;
  return SUCCESS;
}

}  // namespace

QPStatus purgeuart(SlotRecord& slot, const ProbeRecord& probe) noexcept {
  const uint32_t address = uartPortBase(probe.port) + kUartReceiveOffset;
  for (uint32_t discarded = 0;; ++discarded) {
    uint32_t value = 0;
    if (pcie_readreg(slot, address, value) != SUCCESS) return report("purgeuart", PCIE_IO_ERROR);
    if ((value & kUartByteValid) == 0) return SUCCESS;
    // A receiver that never runs empty would keep the caller here forever.
    if (discarded == kUartPurgeLimit) {
      detailMessage("slot(%i) port %i UART receive FIFO does not empty", probe.slot, probe.port);
      return report("purgeuart", TIMEOUT);
    }
  }
}

QPStatus uart_receive(SlotRecord& slot, const ProbeRecord& probe, std::span<uint8_t> destination,
                      uint32_t pace) noexcept {
  const uint32_t address = uartPortBase(probe.port) + kUartReceiveOffset;
  // One budget for the whole response: it is not renewed when a byte arrives.
  int32_t budget = kReceiveBudget;
  size_t stored = 0;
  while (stored < destination.size()) {
    uint32_t value = 0;
    // A failed read leaves its detail message and counts as an empty poll;
    // what it left in value is never taken for a byte.
    if (pcie_readreg(slot, address, value) == SUCCESS && (value & kUartByteValid) != 0) {
      destination[stored++] = static_cast<uint8_t>(value & 0xFF);
      continue;
    }
    if (pace != 0) pacePause();
    budget -= kEmptyPollCost;
    if (budget < 0) return TIMEOUT;
  }
  return SUCCESS;
}

QPStatus qbsc_writeI2C(const ProbeRecord& probe, uint8_t device, uint8_t reg, uint8_t data, uint32_t pace) noexcept {
  SlotRecord* slot = nullptr;
  QPStatus st = bridgeSlot(probe, "qbsc_writeI2C", slot);
  if (st != SUCCESS) return st;
  st = purgeuart(*slot, probe);
  if (st != SUCCESS) return report("qbsc_writeI2C", st);
  const std::array<uint32_t, 5> packet{kPacketStart, static_cast<uint32_t>(device & ~kReadFlag & 0xFF), reg, 1,
                                       data};
  st = sendPacket(*slot, probe, packet);
  if (st != SUCCESS) return report("qbsc_writeI2C", st);
  if (pace != 0) pacePause();
  uint8_t ack = 0;
  st = uart_receive(*slot, probe, std::span<uint8_t>(&ack, 1), pace);
  if (st != SUCCESS) return report("qbsc_writeI2C", st);
  // Refused: no line, and the current log file stays selected for the caller.
  if (ack != kAck) return UART_ACK_ERROR;
  return SUCCESS;
}

QPStatus qbsc_readI2C(const ProbeRecord& probe, uint8_t device, uint8_t reg, uint8_t& data, uint32_t pace) noexcept {
  SlotRecord* slot = nullptr;
  QPStatus st = bridgeSlot(probe, "qbsc_readI2C", slot);
  if (st != SUCCESS) return st;
  st = startRead(*slot, probe, "qbsc_readI2C", device, reg, 1, pace);
  if (st != SUCCESS) return st;
  st = uart_receive(*slot, probe, std::span<uint8_t>(&data, 1), pace);
  if (st != SUCCESS) return report("qbsc_readI2C", st);
  return SUCCESS;
}

QPStatus qbsc_readI2Cex(const ProbeRecord& probe, std::span<uint8_t, i2c::kTestModuleMapBytes> destination) noexcept {
  SlotRecord* slot = nullptr;
  QPStatus st = bridgeSlot(probe, "qbsc_readI2Cex", slot);
  if (st != SUCCESS) return st;
  st = startRead(*slot, probe, "qbsc_readI2Cex", i2c::kTestModule, 0x00,
                 static_cast<uint8_t>(i2c::kTestModuleMapBytes), 0);
  if (st != SUCCESS) return st;
  // All fourteen bytes share one budget.
  st = uart_receive(*slot, probe, destination, 0);
  if (st != SUCCESS) return report("qbsc_readI2Cex", st);
  return SUCCESS;
}

// ---- Headstage register accessors ----------------------------------------------

// Serializer writes are paced: the serializer needs the pause to settle after
// a link-mode change, and the LED writes cross the link too.
QPStatus serializer_writereg(const ProbeRecord& probe, uint8_t reg, uint8_t value) noexcept {
  print(kProgress, "HS(%i.%i) Serializer W [%02Xh] <- %02Xh\r\n", probe.slot, probe.port, reg, value);
  return qbsc_writeI2C(probe, i2c::kSerializer, reg, value, 1);
}

QPStatus deserializer_readreg(const ProbeRecord& probe, uint8_t reg, uint8_t& value) noexcept {
  print(kProgress, "HS(%i.%i) Deserializer R [%02Xh]\r\n", probe.slot, probe.port, reg);
  QPStatus st = qbsc_readI2C(probe, i2c::kDeserializer, reg, value, 0);
  if (st == SUCCESS) print(kProgress, "\t\t-> %02Xh\r\n", value);
  return st;
}

QPStatus deserializer_writereg(const ProbeRecord& probe, uint8_t reg, uint8_t value) noexcept {
  print(kProgress, "HS(%i.%i) Deserializer W [%02Xh] <- %02Xh\r\n", probe.slot, probe.port, reg, value);
  return qbsc_writeI2C(probe, i2c::kDeserializer, reg, value, 0);
}

QPStatus hs_readreg(const ProbeRecord& probe, uint8_t reg, uint8_t& value) noexcept {
  print(kProgress, "HS(%i.%i) R [%02Xh]\r\n", probe.slot, probe.port, reg);
  QPStatus st = qbsc_readI2C(probe, i2c::kProbe, reg, value, 0);
  if (st == SUCCESS) print(kProgress, "\t\t-> %02Xh\r\n", value);
  return st;
}

QPStatus hs_writereg(const ProbeRecord& probe, uint8_t reg, uint8_t value) noexcept {
  print(kProgress, "HS(%i.%i) W [%02Xh] <- %02Xh\r\n", probe.slot, probe.port, reg, value);
  return qbsc_writeI2C(probe, i2c::kProbe, reg, value, 0);
}

// ---- EEPROM ------------------------------------------------------------------------

namespace {
constexpr size_t kEepromMaxRead = 255;
constexpr size_t kEepromBytes = 256;  // byte addresses per device
uint8_t eepromAddress(uint32_t offset, size_t i) { return static_cast<uint8_t>((offset + i) & 0xFF); }
}  // namespace

QPStatus eeprom_read(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset,
                     std::span<uint8_t> destination) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("eeprom_read", st);
  if (destination.size() > kEepromMaxRead) return report("eeprom_read", PARAMETER_INVALID);
  for (size_t i = 0; i < destination.size(); ++i) {
    st = qbsc_readI2C(*probe, device, eepromAddress(offset, i), destination[i], 1);
    if (st != SUCCESS) return report("eeprom_read", st);
  }
  return SUCCESS;
}

QPStatus eeprom_write(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset,
                      std::span<const uint8_t> source) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("eeprom_write", st);
  if (source.size() > kEepromBytes) return report("eeprom_write", PARAMETER_INVALID);
  for (size_t i = 0; i < source.size(); ++i) {
    st = qbsc_writeI2C(*probe, device, eepromAddress(offset, i), source[i], 1);
    if (st != SUCCESS) return report("eeprom_write", st);
  }
  return SUCCESS;
}

QPStatus eeprom_readstring(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset,
                           std::span<char> destination, size_t width) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("eeprom_readstring", st);
  if (destination.empty()) return SUCCESS;
  const size_t limit = std::min(width, destination.size() - 1);
  size_t i = 0;
  for (; i < limit; ++i) {
    uint8_t byte = 0;
    st = qbsc_readI2C(*probe, device, eepromAddress(offset, i), byte, 1);
    if (st != SUCCESS) {
      destination[i] = '\0';
      return report("eeprom_readstring", st);
    }
    if (byte == 0) break;
    destination[i] = static_cast<char>(byte);
  }
  destination[i] = '\0';
  return SUCCESS;
}

QPStatus eeprom_writestring(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, const char* source,
                            size_t width) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("eeprom_writestring", st);
  if (source == nullptr || width > kEepromBytes) return report("eeprom_writestring", PARAMETER_INVALID);
  bool ended = false;
  for (size_t i = 0; i < width; ++i) {
    // The text, then zero bytes up to the field width; a longer text is cut.
    if (!ended && source[i] == '\0') ended = true;
    const auto byte = ended ? uint8_t{0} : static_cast<uint8_t>(source[i]);
    st = qbsc_writeI2C(*probe, device, eepromAddress(offset, i), byte, 1);
    if (st != SUCCESS) return report("eeprom_writestring", st);
  }
  return SUCCESS;
}

}  // namespace qp
