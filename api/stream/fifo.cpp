// The sample FIFO.
#include "stream/fifo.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "frame/clock.h"

namespace qp {
namespace {

// The FIFO lock is held only for short copies, so a contender spins a while
// before it sleeps: a sleeping contender costs the holder a wake-up call.
constexpr int kSpinCount = 1024;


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

void updateMirror(Fifo& fifo) REQUIRES(fifo.lock) {
  fifo.readMirror.store(fifo.copying != 0 ? fifo.copyingFirst : fifo.readCount, std::memory_order_release);
}

void consume(Fifo& fifo, uint64_t n) REQUIRES(fifo.lock) {
  fifo.readCount += n;
  updateMirror(fifo);
}

// The ring is full: the n oldest elements are dropped unread.
void dropOldest(Fifo& fifo, uint64_t n) REQUIRES(fifo.lock) {
  consume(fifo, n);
  fifo.overwritten += n;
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
bool beingCopied(const Fifo& fifo, uint64_t count) REQUIRES(fifo.lock) {
  if (fifo.copying == 0) return false;
  const uint64_t distance = count - fifo.copyingFirst;
  return distance >= fifo.places && distance - fifo.places < fifo.copying;
}

// Waits (the lock released meanwhile) until the place of element `count`
// may be written.
void waitForPlace(Fifo& fifo, UniqueLock& hold, uint64_t count) REQUIRES(fifo.lock) {
  while (beingCopied(fifo, count)) fifo.copied.wait(hold.native());
}

// Hands one element to the first waiting reader; true when there was one.
// A reader that has all it asked for leaves the queue and is woken.
bool serveWaitingReader(Fifo& fifo, const uint8_t* element) REQUIRES(fifo.lock) {
  FifoWaiter* waiter = fifo.waiting;
  if (waiter == nullptr) return false;
  fifo.copyOut(fifo, waiter->cursor, element, 1);
  ++waiter->delivered;
  if (--waiter->remaining == 0) {
    fifo.waiting = waiter->next;
    waiter->served = true;
    fifo.event.notify_all();
  }
  return true;
}

// Takes the waiter out of the queue if it is still in it.
void unqueue(Fifo& fifo, const FifoWaiter& waiter) REQUIRES(fifo.lock) {
  for (FifoWaiter** link = &fifo.waiting; *link != nullptr; link = &(*link)->next)
    if (*link == &waiter) {
      *link = waiter.next;
      return;
    }
}

// fifo_push under the lock.
void pushLocked(Fifo& fifo, UniqueLock& hold, const uint8_t* element) REQUIRES(fifo.lock) {
  // First the wait (the lock is released during it): a reader may empty the
  // ring and start waiting meanwhile, and then this element goes to it.
  waitForPlace(fifo, hold, fifo.writeCount);
  if (serveWaitingReader(fifo, element)) return;  // it does not enter the ring
  // A full ring has no element being copied, so this frees the place.
  if (fifo.fill() == fifo.capacity) dropOldest(fifo, 1);
  fifo.copyIn(fifo, fifo.place(fifo.writeCount), element, 1);
  ++fifo.writeCount;
}

}  // namespace

void Fifo::FreeLines::operator()(uint8_t* p) const noexcept { ::operator delete[](p, std::align_val_t{kCacheLine}); }

std::unique_ptr<Fifo> fifo_create(uint64_t capacity, uint64_t elementSize, FifoCopyIn copyIn, FifoCopyOut copyOut,
                                  FifoLayout layout) noexcept {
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
  // Every page written once now, on the opener's thread: otherwise the
  // producer (the reception thread) would take a page fault for each new
  // page during the first pass through the ring, 41 MB for an electrode
  // FIFO, and the memory would only show as resident by then.
  std::memset(fifo->storage.get(), 0, places * stride);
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
    UniqueLock hold(fifo->lock, kSpinCount);
    fifo->closing = true;
    fifo->waiting = nullptr;
    fifo->event.notify_all();
    fifo->copied.notify_all();
    while (fifo->readers != 0) fifo->drained.wait(hold.native());
  }
  fifo.reset();
}

int fifo_push(Fifo* fifo, const void* element) noexcept {
  if (fifo == nullptr) return 0;
  UniqueLock hold(fifo->lock, kSpinCount);
  pushLocked(*fifo, hold, static_cast<const uint8_t*>(element));
  return 1;
}

uint64_t fifo_pushmany(Fifo* fifo, std::span<const uint8_t* const> elements) noexcept {
  if (fifo == nullptr || elements.empty()) return 0;
  UniqueLock hold(fifo->lock, kSpinCount);
  const uint64_t n = elements.size();
  if (fifo->copying == 0 && fifo->waiting == nullptr && n <= fifo->capacity) {
    // The usual case, no reader copying or waiting: what n pushes would do,
    // with the oldest dropped at once and without the per-element checks.
    if (fifo->fill() + n > fifo->capacity) dropOldest(*fifo, fifo->fill() + n - fifo->capacity);
    for (const uint8_t* element : elements) fifo->copyIn(*fifo, fifo->place(fifo->writeCount++), element, 1);
    return n;
  }
  for (const uint8_t* element : elements) pushLocked(*fifo, hold, element);
  return n;
}

uint64_t fifo_pushcontiguous(Fifo* fifo, const void* elements, uint64_t n) noexcept {
  if (fifo == nullptr || n == 0) return 0;
  const auto* from = static_cast<const uint8_t*>(elements);
  UniqueLock hold(fifo->lock, kSpinCount);
  if (fifo->copying == 0 && fifo->waiting == nullptr && n <= fifo->capacity) {
    if (fifo->fill() + n > fifo->capacity) dropOldest(*fifo, fifo->fill() + n - fifo->capacity);
    const uint64_t run = std::min(n, fifo->places - fifo->index(fifo->writeCount));
    fifo->copyIn(*fifo, fifo->place(fifo->writeCount), from, run);
    if (run < n) fifo->copyIn(*fifo, fifo->place(fifo->writeCount + run), from + run * fifo->elementSize, n - run);
    fifo->writeCount += n;
    return n;
  }
  for (uint64_t i = 0; i < n; ++i) pushLocked(*fifo, hold, from + i * fifo->elementSize);
  return n;
}

uint8_t* fifo_reserve(Fifo* fifo, uint32_t ahead) noexcept {
  if (fifo == nullptr || ahead >= fifo->capacity) return nullptr;
  // Only the producer changes writeCount, so it reads it without the lock.
  const uint64_t end = fifo->producerWriteCount() + ahead + 1;  // one past the reserved element
  if (end - fifo->readMirror.load(std::memory_order_acquire) > fifo->places) {
    UniqueLock hold(fifo->lock, kSpinCount);
    const uint64_t used = end - fifo->readCount;
    if (used > fifo->places) dropOldest(*fifo, used - fifo->places);
    waitForPlace(*fifo, hold, end - 1);
    updateMirror(*fifo);
  }
  return fifo->place(fifo->producerWriteCount() + ahead);
}

void fifo_publish(Fifo* fifo, uint32_t n) noexcept {
  if (fifo == nullptr || n == 0) return;
  UniqueLock hold(fifo->lock, kSpinCount);
  for (uint32_t i = 0; i < n; ++i) {
    // A waiting reader has taken everything there was, so the ring is empty:
    // an element handed to it is written and read at once.
    const bool served = serveWaitingReader(*fifo, fifo->place(fifo->writeCount));
    ++fifo->writeCount;
    if (served)
      consume(*fifo, 1);
    else if (fifo->fill() > fifo->capacity)
      dropOldest(*fifo, 1);
  }
}

namespace {

// Copies up to n of the oldest elements to the cursor: takes them out of the
// ring under the lock and copies them without it. With `more`, elements that
// arrive during a copy are taken too, up to n.
uint64_t takeElements(Fifo& fifo, UniqueLock& hold, void* cursor, uint64_t n, bool more) REQUIRES(fifo.lock) {
  // One reader copies at a time.
  while (fifo.copying != 0 && !fifo.closing) fifo.copied.wait(hold.native());
  uint64_t got = 0;
  while (got < n && !fifo.closing) {
    const uint64_t take = std::min(n - got, fifo.fill());
    if (take == 0) break;
    const uint64_t first = fifo.readCount;
    fifo.copyingFirst = first;
    fifo.copying = take;
    consume(fifo, take);
    // Released and taken again on the mutex itself, which `hold` goes on
    // owning: the copy runs without the lock.
    fifo.lock.unlock();
    copyElements(fifo, cursor, first, take);
    fifo.lock.lock(kSpinCount);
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
uint64_t leave(Fifo& fifo, uint64_t got) REQUIRES(fifo.lock) {
  if (--fifo.readers == 0 && fifo.closing) fifo.drained.notify_all();
  return got;
}

}  // namespace

uint64_t fifo_read(Fifo* fifo, void* cursor, uint64_t n) noexcept {
  if (fifo == nullptr) return 0;
  UniqueLock hold(fifo->lock, kSpinCount);
  ++fifo->readers;
  const uint64_t got = takeElements(*fifo, hold, cursor, n, true);
  if (got == n || fifo->closing) return leave(*fifo, got);
  // Nothing more in the ring: what comes next is handed over by the
  // producer, after the readers that started waiting before this one.
  FifoWaiter waiter{cursor, n - got};
  FifoWaiter** tail = &fifo->waiting;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = &waiter;
  // The condition is evaluated inside the wait, with the lock held.
  clock::waitFor(fifo->event, hold.native(), std::chrono::milliseconds(1000),
                 [&]() NO_THREAD_SAFETY_ANALYSIS { return waiter.served || fifo->closing; });
  if (!waiter.served) unqueue(*fifo, waiter);
  return leave(*fifo, got + waiter.delivered);
}

uint64_t fifo_take(Fifo* fifo, void* cursor, uint64_t n) noexcept {
  if (fifo == nullptr) return 0;
  UniqueLock hold(fifo->lock, kSpinCount);
  ++fifo->readers;
  return leave(*fifo, takeElements(*fifo, hold, cursor, n, false));
}

uint64_t fifo_overwritten(Fifo* fifo, bool reset) noexcept {
  if (fifo == nullptr) return 0;
  UniqueLock hold(fifo->lock, kSpinCount);
  const uint64_t n = fifo->overwritten;
  if (reset) fifo->overwritten = 0;
  return n;
}

void fifo_state(Fifo* fifo, uint64_t* fill, uint64_t* room) noexcept {
  if (fifo == nullptr) {
    if (fill != nullptr) *fill = 0;
    if (room != nullptr) *room = 0;
    return;
  }
  UniqueLock hold(fifo->lock, kSpinCount);
  const uint64_t used = fifo->fill();
  if (fill != nullptr) *fill = used;
  if (room != nullptr) *room = fifo->capacity - used;
}

}  // namespace qp
