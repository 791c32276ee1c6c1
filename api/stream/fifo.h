// The sample FIFO: a ring of fixed-size elements between the reception
// thread and the application's readers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "frame/thread_safety.h"

namespace qp {

class Fifo;

// Copies n consecutive elements into the FIFO's storage at place (the
// elements are the FIFO's stride apart there).
using FifoCopyIn = void (*)(Fifo& fifo, uint8_t* place, const void* source, uint64_t n);
// Copies n consecutive elements from source (stride apart) to the reader and
// advances the reader's cursor (whatever the FIFO's copy-out understands by
// a cursor).
using FifoCopyOut = void (*)(Fifo& fifo, void* cursor, const uint8_t* source, uint64_t n);

// One reader waiting in fifo_read for the rest of its elements: a record on
// that reader's stack, queued in the FIFO while it waits (the producer fills
// the first one in the queue, then the next), so that each reader's count is
// what was copied to its own cursor, however many readers wait.
struct FifoWaiter {
  void* cursor = nullptr;
  uint64_t remaining = 0;
  uint64_t delivered = 0;
  FifoWaiter* next = nullptr;
  bool served = false;  // remaining reached 0; the producer took it out of the queue
};

// Ring of fixed-size elements between the reception thread (the only
// producer, which never waits for room and overwrites the oldest element
// when full) and any number of application readers, each of which may wait
// up to one second for elements. Waiting readers are served directly by the
// producer, in the order they started waiting, without a pass through the
// ring. A reader takes its elements out of the ring under
// the lock but copies them without it, so that the producer is not held up
// by a long copy; the places being copied are not written until the copy is
// done (the producer only waits for that when the ring is full).
class alignas(64) Fifo {
 public:
  // Counts of the elements ever written and read; 64 bits, so they never
  // wrap and an element's place is simply its count modulo the places.
  uint64_t writeCount GUARDED_BY(lock) = 0;
  uint64_t readCount GUARDED_BY(lock) = 0;
  // Elements a reader has taken and is still copying: counts
  // [copyingFirst, copyingFirst + copying).
  uint64_t copyingFirst GUARDED_BY(lock) = 0;
  uint64_t copying GUARDED_BY(lock) = 0;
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
  uint64_t overwritten GUARDED_BY(lock) = 0;
  // Readers waiting for elements, oldest first (the ring is empty while
  // there is one: the producer hands everything to them). The records in
  // the queue are guarded by the lock too.
  FifoWaiter* waiting GUARDED_BY(lock) = nullptr;
  // On a cache line of its own: a contender spinning on the lock would
  // otherwise take away the line with the fields the holder works on.
  alignas(64) Mutex lock;
  alignas(64) std::condition_variable event;
  // Readers inside fifo_read, and whether fifo_destroy waits for them to
  // leave: readers still waiting when their probe is closed are woken and
  // return what they got before the storage goes away.
  uint32_t readers GUARDED_BY(lock) = 0;
  bool closing GUARDED_BY(lock) = false;
  std::condition_variable drained;
  std::condition_variable copied;  // a reader finished copying
  struct FreeLines {
    void operator()(uint8_t* p) const noexcept;
  };
  std::unique_ptr<uint8_t[], FreeLines> storage;  // starts on a cache line

  uint64_t fill() const noexcept REQUIRES(lock) { return writeCount - readCount; }
  // The producer's own read of writeCount: only the producer changes it, so
  // it may read it without the lock.
  uint64_t producerWriteCount() const noexcept NO_THREAD_SAFETY_ANALYSIS { return writeCount; }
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
// Pushes n elements that lie side by side at `elements` (the element size
// apart), as fifo_pushmany would, copying them in with one call of the
// copy-in (two where the ring wraps) when no reader is copying or waiting.
uint64_t fifo_pushcontiguous(Fifo* fifo, const void* elements, uint64_t n) noexcept;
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
}  // namespace qp
