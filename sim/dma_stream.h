// The DMA stream of one open FpgaManager stream object, with two threads as
// the hardware has them: the engine thread takes stream bytes from its
// station and fills the queued receives in queue order, completing each
// (status 2) when it is full; the callback thread runs the completed
// receives' callbacks, one at a time in completion order. So the next
// receive fills while the callback of the last one runs, and each device
// has a callback thread of its own.
//
// Locks. The stream's own mutex guards the receive queue, the completed
// receives waiting for their callbacks and the bytes generated but not yet
// delivered. The engine thread takes the station's lock only to generate
// (never while holding its own mutex); the callback thread runs callbacks
// with no lock held, so a callback may queue receives, read transfer states
// and access registers. Order where two are nested: station lock, then
// stream mutex, then a transfer's mutex.
//
// Stopping. stop() returns once both threads have ended: after it no
// callback of this stream runs (completed receives whose callbacks had not
// started are dropped). Called from inside a callback (the callback thread
// itself) it only tells that thread to end after the callback returns.
// cancel() takes a transfer out of the queue and out of the completed
// receives and, from any other thread, waits for a callback of that
// transfer that is running.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fpgamanager.h"

namespace qsim {

class DmaStream;
class Station;

// A transfer object: what runs when one of its receives completes.
struct Transfer {
  std::mutex mutex;  // guards callback, context, stream
  TransferCallback callback = nullptr;
  void* context = nullptr;
  std::weak_ptr<DmaStream> stream;  // the stream it was last queued on
  std::atomic<int32_t> status{0};   // transfer_status values
};

class DmaStream : public std::enable_shared_from_this<DmaStream> {
 public:
  explicit DmaStream(std::shared_ptr<Station> station);
  ~DmaStream();
  DmaStream(const DmaStream&) = delete;
  DmaStream& operator=(const DmaStream&) = delete;

  // Starts the thread; fails (kBusy) when the station streams to another
  // open stream already: a base station has one DMA channel.
  int32_t start();
  void stop();

  // Queues a receive of `count` bytes into `buffer` (kNotOpen after stop,
  // kBusy when the transfer is queued already).
  int32_t receive(void* buffer, uint32_t count, const std::shared_ptr<Transfer>& transfer);
  void cancel(Transfer& transfer);
  // Makes the thread look at the station's settings again now.
  void wake();
  // No generation step in progress, no callback running and no queued
  // receive that the bytes at hand would fill completely.
  bool quiescent();

 private:
  struct Pending {
    uint8_t* buffer;
    uint32_t count;
    uint32_t filled;
    std::shared_ptr<Transfer> transfer;
  };

  void run();           // the engine thread
  void runCallbacks();  // the callback thread
  void joinEngine();
  // With the mutex held: one of the threads has ended.
  void noteExited(bool& which);
  // Fills the queued receives from the staged bytes (the mutex held).
  void deliverLocked();
  void cancelQueueLocked();
  size_t stagedLocked() const { return staged_.size() - stagedOffset_; }

  std::shared_ptr<Station> station_;

  std::mutex mutex_;
  std::condition_variable wakeup_;     // the engine thread waits here
  std::condition_variable completed_;  // the callback thread waits here
  std::condition_variable finished_;   // callback ended / a thread ended
  std::thread engine_;
  std::thread thread_;  // the callback thread
  std::thread::id threadId_;
  bool started_ = false;
  bool stop_ = false;
  bool exited_ = false;  // both threads have ended
  bool engineExited_ = false;
  bool callbacksExited_ = false;
  bool kick_ = false;
  bool producing_ = false;
  const Transfer* inCallback_ = nullptr;
  std::deque<Pending> queue_;
  struct Completed {
    std::shared_ptr<Transfer> transfer;
    uint32_t count;
  };
  std::deque<Completed> done_;  // completed, callback not yet run
  uint64_t queuedRemaining_ = 0;  // bytes the queued receives still take
  std::vector<uint8_t> staged_;   // generated, not yet delivered, from stagedOffset_
  size_t stagedOffset_ = 0;
};

}  // namespace qsim
