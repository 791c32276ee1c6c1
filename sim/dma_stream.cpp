#include "dma_stream.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "simrig.h"

namespace qsim {

namespace {
// Limit on how long a delete waits for a running callback, in milliseconds;
// negative: no limit.
std::atomic<int64_t> gCallbackWaitMs{-1};

// Waits on `cv` until `done`, or for at most the limit; false when the limit
// ran out first.
template <typename Done>
bool waitForCallback(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Done done) {
  const int64_t limit = gCallbackWaitMs.load();
  if (limit < 0) {
    cv.wait(lock, done);
    return true;
  }
  return cv.wait_for(lock, std::chrono::milliseconds(limit), done);
}
}  // namespace

void setCallbackWaitOnDelete(std::optional<std::chrono::milliseconds> limit) {
  gCallbackWaitMs = limit ? limit->count() : -1;
}

namespace {
// How long the thread sleeps when a step produced nothing: one real-time
// step; an unpaced stream is woken early by a new receive.
constexpr auto kIdleWait = std::chrono::milliseconds(1);
// Delivered bytes are dropped from the front of the staging buffer once this
// many have accumulated.
constexpr size_t kCompactThreshold = 1u << 20;
}  // namespace

DmaStream::DmaStream(std::shared_ptr<Station> station) : station_(std::move(station)) {}

DmaStream::~DmaStream() {
  // The thread holds a reference to this object while it runs, so by now it
  // has ended; only a stream that was never started or a detached thread is
  // left to tidy.
  if (thread_.joinable()) thread_.join();
  if (engine_.joinable()) engine_.join();
}

int32_t DmaStream::start() {
  // Attached before the mutex is taken: the station's lock comes first
  // wherever the two nest.
  if (!station_->attachStream(this)) return fpga_error::kBusy;
  std::lock_guard lock(mutex_);
  started_ = true;
  // Both threads take the mutex first, so they start only after threadId_ is set.
  thread_ = std::thread([self = shared_from_this()] { self->runCallbacks(); });
  threadId_ = thread_.get_id();
  engine_ = std::thread([self = shared_from_this()] { self->run(); });
  return 0;
}

void DmaStream::joinEngine() {
  if (engine_.joinable()) engine_.join();
}

void DmaStream::noteExited(bool& which) {
  which = true;
  exited_ = engineExited_ && callbacksExited_;
  finished_.notify_all();
}

void DmaStream::stop() {
  std::unique_lock lock(mutex_);
  if (!started_) {
    stop_ = true;
    exited_ = true;
    return;
  }
  if (std::this_thread::get_id() == threadId_) {
    // Inside a callback of this stream: the thread cannot wait for itself.
    // It ends when the callback returns and runs no further callback.
    if (!stop_) {
      stop_ = true;
      wakeup_.notify_all();
      thread_.detach();
      cancelQueueLocked();
      lock.unlock();
      joinEngine();
      station_->detachStream(this);
    }
    return;
  }
  if (stop_) {
    // Someone else is stopping the stream: wait until it has ended.
    finished_.wait(lock, [&] { return exited_; });
    return;
  }
  stop_ = true;
  wakeup_.notify_all();
  completed_.notify_all();
  if (!waitForCallback(finished_, lock, [&] { return exited_; })) {
    // The callback thread is still inside a callback: it ends when the
    // callback returns, holding this object alive until then.
    thread_.detach();
    cancelQueueLocked();
    lock.unlock();
    joinEngine();
    station_->detachStream(this);
    return;
  }
  lock.unlock();
  thread_.join();
  joinEngine();
  lock.lock();
  cancelQueueLocked();
  lock.unlock();
  station_->detachStream(this);
}

int32_t DmaStream::receive(void* buffer, uint32_t count, const std::shared_ptr<Transfer>& transfer) {
  std::lock_guard lock(mutex_);
  if (!started_ || stop_) return fpga_error::kNotOpen;
  int32_t status = transfer->status.load();
  do {
    if (status == transfer_status::kQueued) return fpga_error::kBusy;
  } while (!transfer->status.compare_exchange_weak(status, transfer_status::kQueued));
  {
    std::lock_guard tlock(transfer->mutex);
    transfer->stream = weak_from_this();
  }
  queue_.push_back({static_cast<uint8_t*>(buffer), count, 0, transfer});
  queuedRemaining_ += count;
  kick_ = true;
  wakeup_.notify_all();
  return 0;
}

void DmaStream::cancel(Transfer& transfer) {
  std::unique_lock lock(mutex_);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->transfer.get() == &transfer) {
      queuedRemaining_ -= it->count - it->filled;
      it->transfer->status = transfer_status::kCancelled;
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  // A completed receive of it whose callback has not started gets none.
  std::erase_if(done_, [&](const Completed& c) { return c.transfer.get() == &transfer; });
  if (std::this_thread::get_id() != threadId_) waitForCallback(finished_, lock, [&] { return inCallback_ != &transfer; });
}

void DmaStream::wake() {
  std::lock_guard lock(mutex_);
  kick_ = true;
  wakeup_.notify_all();
}

bool DmaStream::quiescent() {
  std::lock_guard lock(mutex_);
  if (exited_) return true;
  if (producing_ || inCallback_ != nullptr || !done_.empty()) return false;
  if (queue_.empty()) return true;
  const Pending& head = queue_.front();
  return stagedLocked() < head.count - head.filled;
}

void DmaStream::cancelQueueLocked() {
  for (Pending& p : queue_) p.transfer->status = transfer_status::kCancelled;
  queue_.clear();
  done_.clear();
  queuedRemaining_ = 0;
  staged_.clear();
  stagedOffset_ = 0;
}

void DmaStream::deliverLocked() {
  while (!stop_ && !queue_.empty() && stagedLocked() > 0) {
    Pending& head = queue_.front();
    const size_t n = std::min<size_t>(head.count - head.filled, stagedLocked());
    std::memcpy(head.buffer + head.filled, staged_.data() + stagedOffset_, n);
    head.filled += static_cast<uint32_t>(n);
    stagedOffset_ += n;
    queuedRemaining_ -= n;
    if (head.filled < head.count) break;

    std::shared_ptr<Transfer> transfer = std::move(head.transfer);
    const uint32_t count = head.count;
    queue_.pop_front();
    transfer->status = transfer_status::kCompleted;
    done_.push_back({std::move(transfer), count});
    completed_.notify_one();
  }
  if (stagedOffset_ >= kCompactThreshold || stagedOffset_ == staged_.size()) {
    staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(stagedOffset_));
    stagedOffset_ = 0;
  }
}

void DmaStream::run() {
  pthread_setname_np(pthread_self(), "qsim-engine");
  std::unique_lock lock(mutex_);
  Station::PaceState pace;
  std::vector<uint8_t> chunk;
  std::vector<uint8_t> scratch;
  while (!stop_) {
    deliverLocked();
    if (stop_) break;
    const int64_t room = static_cast<int64_t>(queuedRemaining_) - static_cast<int64_t>(stagedLocked());
    if (room <= 0 && (!done_.empty() || inCallback_ != nullptr)) {
      // Nothing queued, but callbacks to run, which queue their receives
      // again: waited for, rather than generating ticks that nothing takes
      // (a real-time stream would drop them).
      wakeup_.wait(lock, [&] { return stop_ || kick_ || (done_.empty() && inCallback_ == nullptr); });
      kick_ = false;
      continue;
    }
    producing_ = true;
    lock.unlock();
    chunk.clear();
    station_->produce(pace, room, chunk, scratch);
    lock.lock();
    producing_ = false;
    if (!chunk.empty()) {
      staged_.insert(staged_.end(), chunk.begin(), chunk.end());
      continue;
    }
    if (stop_) break;
    wakeup_.wait_for(lock, kIdleWait, [&] { return stop_ || kick_; });
    kick_ = false;
  }
  noteExited(engineExited_);
}

void DmaStream::runCallbacks() {
  // Named, so that a profile (or the chassis benchmark) tells the
  // reception, which runs in the callbacks, from the generation.
  pthread_setname_np(pthread_self(), "qsim-callback");
  std::unique_lock lock(mutex_);
  for (;;) {
    completed_.wait(lock, [&] { return stop_ || !done_.empty(); });
    if (stop_) break;
    std::shared_ptr<Transfer> transfer = std::move(done_.front().transfer);
    station_->noteCompleted(done_.front().count);  // counted as its callback is about to run
    done_.pop_front();
    TransferCallback callback;
    void* context;
    {
      std::lock_guard tlock(transfer->mutex);
      callback = transfer->callback;
      context = transfer->context;
    }
    inCallback_ = transfer.get();
    lock.unlock();
    if (callback) callback(0, nullptr, context);
    lock.lock();
    inCallback_ = nullptr;
    finished_.notify_all();
    wakeup_.notify_all();  // the engine may wait for the callbacks
  }
  noteExited(callbacksExited_);
}

}  // namespace qsim
