// The application side of the reception benchmarks: a thread that drains a
// slot's probes as an application that polls would, in rounds that take
// everything that is there (reads of up to 64 electrode data blocks and 256
// AP packets), with a short sleep after a round that found little.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "bus/pcieslot.h"
#include "quilmarapi.h"
#include "stream/band.h"
#include "stream/fifo.h"
#include "stream/proberecord.h"

class Consumer {
 public:
  // The slot must be open: its record is looked up once, by the thread.
  explicit Consumer(uint8_t slot) : slot_(slot), thread_([this] { run(); }) {}
  ~Consumer() {
    stop_ = true;
    thread_.join();
  }
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  uint64_t blocks() const { return blocks_.load(); }
  uint64_t apPackets() const { return ap_.load(); }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "consumer");
    std::vector<ElectrodeDataBlock> blocks(64);
    std::vector<uint32_t> timestamps(256);
    std::vector<uint16_t> samples(256 * 384);
    qp::SlotRecord* record = qp::openSlot(slot_);
    while (!stop_.load(std::memory_order_relaxed)) {
      uint64_t round = 0;
      for (int port = 1; port <= 4; ++port) {
        for (;;) {
          uint64_t n = 0;
          readElectrodeData(slot_, static_cast<uint8_t>(port), blocks.data(), &n, blocks.size());
          round += n;
          if (n < blocks.size()) break;
        }
        qp::ProbeRecord* probe = record->probe(port);
        for (;;) {
          qp::BandCursor cursor{timestamps.data(), samples.data()};
          const uint64_t n = qp::fifo_take(probe->ap.fifo.get(), &cursor, timestamps.size());
          ap_ += n;
          if (n < timestamps.size()) break;
        }
      }
      blocks_ += round;
      if (round < 16) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  uint8_t slot_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> blocks_{0}, ap_{0};
  std::thread thread_;
};
