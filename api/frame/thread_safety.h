// Locks the compiler checks: clang's thread-safety analysis (-Wthread-safety)
// reads these annotations and fails the build when guarded data is touched
// without its lock, or a function that needs a lock is called without it.
// GCC has no such analysis; there the macros are empty.
//
// Lock order (a thread holding a lock of this list may take only locks
// below it; none is taken twice):
//   1. SlotRecord::processing   one receive buffer, a probe-table change,
//                               the recording file, the counters
//   2. BandDescriptor::statsLock one packet's statistics update, the reads
//   3. Fifo::lock               one FIFO's counts and waiting readers
//   4. the log lock (report)    a result line written to a probe's log
//   5. the last-error lock      the last-error buffer
// SlotRecord::gate is taken alone, never with another lock held (the
// release waits under it until no callback is inside, and a callback holds
// `processing` only after it has left the gate); so is the lock of the slot
// holds of long operations and closes (bus/pcieslot.cpp), for a count.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QP_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QP_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QP_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QP_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QP_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QP_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QP_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QP_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QP_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qp {

// std::mutex with the annotations the analysis needs. native() is for a
// condition variable's wait, which releases and retakes the lock inside.
class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  // Tries `attempts` times before it sleeps on the lock: for a lock held
  // only for short copies, where a sleeping contender costs the holder a
  // wake-up call.
  void lock(int attempts) ACQUIRE() {
    for (int i = 0; i < attempts; ++i) {
      if (mutex_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mutex_.lock();
  }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  std::mutex& native() noexcept { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope (std::lock_guard).
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~LockGuard() RELEASE() { mutex_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Mutex& mutex_;
};

// Holds a Mutex for its scope and lends a std::unique_lock to condition
// variables (std::unique_lock).
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  // With Mutex::lock(attempts).
  UniqueLock(Mutex& mutex, int attempts) ACQUIRE(mutex) : lock_((mutex.lock(attempts), mutex.native()), std::adopt_lock) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }
  std::unique_lock<std::mutex>& native() noexcept { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace qp
