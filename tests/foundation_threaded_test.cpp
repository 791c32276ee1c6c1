// The frame's process-wide state and the slot reset used from several threads:
// log files closed while another thread reports, detail messages of the
// reception thread read by the application, and a reset under a running
// stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/pcieslot.h"
#include "frame/report.h"
#include "frame/settings.h"
#include "headstage/i2c.h"
#include "stream/proberecord.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// A log stream whose writes can be held back, and which notes a write that
// comes after it was closed.
struct HeldLog {
  std::mutex lock;
  std::condition_variable changed;
  bool open = true;  // writes pass
  std::atomic<bool> writing{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> writeAfterClose{false};
  std::string text;

  static ssize_t write(void* cookie, const char* data, size_t size) {
    auto& log = *static_cast<HeldLog*>(cookie);
    if (log.closed) log.writeAfterClose = true;
    log.writing = true;
    std::unique_lock<std::mutex> hold(log.lock);
    log.changed.wait(hold, [&] { return log.open; });
    log.text.append(data, size);
    return static_cast<ssize_t>(size);
  }
  static int close(void* cookie) {
    static_cast<HeldLog*>(cookie)->closed = true;
    return 0;
  }
  std::FILE* stream() {
    cookie_io_functions_t io{nullptr, &HeldLog::write, nullptr, &HeldLog::close};
    std::FILE* file = fopencookie(this, "w", io);
    if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
  }
  void release() {
    {
      std::lock_guard<std::mutex> hold(lock);
      open = true;
    }
    changed.notify_all();
  }
};

// Thread A reports after its lookup selected probe P's log; thread B switches
// P's log off at the same time. Both wait for the log lock, which a third
// report holds while its own log's write is held back; B starts waiting
// first. The closing thread must never leave the reporting one a stream it
// has closed (each thread has its own selection: the close clears A's).
TEST(LogFiles, ReportRacingTheCloseOfTheSelectedLogNeverWritesAClosedStream) {
  dbg_setlevel(5);
  HeldLog holder;
  holder.open = false;
  HeldLog selected;
  std::FILE* holderStream = holder.stream();
  auto probe = std::make_unique<qp::ProbeRecord>();
  probe->log = selected.stream();
  ASSERT_NE(holderStream, nullptr);
  ASSERT_NE(probe->log, nullptr);

  std::atomic<bool> looked{false}, go{false};
  std::FILE* afterReport = holderStream;
  std::thread a([&] {
    qp::selectLogFile(probe->log);  // the lookup of thread A
    looked = true;
    while (!go) std::this_thread::yield();
    qp::report("racing", SUCCESS);
    afterReport = qp::currentLogFile();
  });
  while (!looked) std::this_thread::yield();
  std::thread c([&] {
    qp::selectLogFile(holderStream);
    qp::report("holder", SUCCESS);
  });
  while (!holder.writing) std::this_thread::yield();

  QPStatus closed = NOT_OPEN;
  std::thread b([&] { closed = qp::probe_setlog(*probe, false); });
  std::this_thread::sleep_for(100ms);  // b waits for the log lock
  go = true;
  std::this_thread::sleep_for(100ms);  // a waits for the log lock
  holder.release();
  c.join();
  b.join();
  a.join();

  EXPECT_EQ(closed, SUCCESS);
  EXPECT_TRUE(selected.closed);
  EXPECT_FALSE(selected.writeAfterClose);
  EXPECT_TRUE(selected.text.empty() || selected.text == "racing: [SUCCESS] (code 0)\r\n") << selected.text;
  EXPECT_EQ(probe->log, nullptr);
  EXPECT_EQ(afterReport, nullptr);
  EXPECT_EQ(holder.text, "holder: [SUCCESS] (code 0)\r\n");
  std::fclose(holderStream);
}

// Log switching and reports of two probes on two threads; under the
// sanitizers this shows races on the frame's state.
TEST(LogFiles, TwoThreadsSwitchingLogsAndReporting) {
  qptest::enterTempDir("foundation_threaded_test");
  dbg_preventQBSCnormalboot(1);
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  qp::ProbeRecord* probe = nullptr;
  ASSERT_EQ(qp::pcie_createprobe(*qp::openSlot(2), 1, probe), SUCCESS);
  ASSERT_EQ(qp::pcie_createprobe(*qp::openSlot(2), 2, probe), SUCCESS);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) {
      EXPECT_EQ(setLog(2, 2, true), SUCCESS);
      EXPECT_EQ(setLog(2, 2, true), SUCCESS);
      EXPECT_EQ(setLog(2, 2, false), SUCCESS);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(setLog(2, 1, i % 2 == 0), SUCCESS);
    qp::report("unrelated", SUCCESS);
    qp::detailMessage("message %d", i);
  }
  stop = true;
  other.join();
  EXPECT_EQ(setLog(2, 1, false), SUCCESS);
  EXPECT_EQ(qp::pcie_close(2), SUCCESS);
}

// Two threads, each working on the probe of its own slot: every result line
// lands in the log of the probe its thread looked up, none in the other's,
// none lost. A selection shared by the threads would send lines across.
TEST(LogFiles, ThreadsOnTwoSlots_ResultLinesLandInTheirOwnProbesLog) {
  qptest::enterTempDir("foundation_threaded_two_slots");
  dbg_preventQBSCnormalboot(1);
  struct Side {
    uint8_t slot;
    const char* operation;
    QPStatus (*call)(uint8_t slot);
  };
  const Side sides[] = {
      {2, "setGain", [](uint8_t slot) { return setGain(slot, 1, 5, 1, 1); }},
      {3, "setStdb", [](uint8_t slot) { return setStdb(slot, 1, 5, 0); }},
  };
  for (const Side& side : sides) {
    ASSERT_EQ(qp::pcie_open(side.slot, qp::reg::flashmap::kNormalImage), SUCCESS);
    qp::ProbeRecord* probe = nullptr;
    ASSERT_EQ(qp::pcie_createprobe(*qp::openSlot(side.slot), 1, probe), SUCCESS);
    ASSERT_EQ(setLog(side.slot, 1, true), SUCCESS);
  }
  constexpr int kCalls = 2000;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (const Side& side : sides) {
    threads.emplace_back([&ready, side] {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      for (int i = 0; i < kCalls; ++i) EXPECT_EQ(side.call(side.slot), SUCCESS);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Side& side : sides) {
    ASSERT_EQ(setLog(side.slot, 1, false), SUCCESS);
    EXPECT_EQ(qp::pcie_close(side.slot), SUCCESS);
  }
  for (const Side& side : sides) {
    const std::string name = "api_log." + std::to_string(side.slot) + ".1.txt";
    std::ifstream in(name, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string line = std::string(side.operation) + ": [SUCCESS] (code 0)\r\n";
    size_t own = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++own;
    EXPECT_EQ(own, static_cast<size_t>(kCalls)) << name;
    EXPECT_EQ(text.size(), own * line.size()) << name << ": lines of the other thread";
  }
}

TEST(LastError, ReadWhileAnotherThreadSetsMessages) {
  dbg_setlevel(5);
  const std::string a(300, 'a');
  const std::string b(700, 'b');
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) qp::detailMessage("%s", (i % 2 == 0 ? a : b).c_str());
  });
  for (int i = 0; i < 20000; ++i) {
    char text[1024];
    const size_t length = getLastErrorMessage(text, sizeof text);
    const std::string got(text);
    ASSERT_TRUE(got.empty() || got == a || got == b) << got.size();
    ASSERT_TRUE(length == 0 || length == a.size() || length == b.size()) << length;
    dbg_setlevel(5 + i % 3);
  }
  stop = true;
  writer.join();
}

// A reset while the stream runs: the new stream's first packet starts the
// sequence check afresh, and the reception goes on.
TEST(SlotReset, UnderARunningStreamRestartsTheSequenceCheck) {
  qp::settings().bufferSize = 0x8000;
  qp::settings().bufferCount = 4;
  dbg_preventQBSCnormalboot(1);
  qsim::Station* station = qsim::station(0);
  ASSERT_NE(station, nullptr);
  station->setStreamingPorts(1);
  station->setPacing(qsim::Pacing::Unpaced);
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  qp::SlotRecord* record = qp::openSlot(2);
  qp::ProbeRecord* probe = nullptr;
  ASSERT_EQ(qp::pcie_createprobe(*record, 1, probe), SUCCESS);
  record->openProbeCount = 1;  // the reception queues its receives again
  ASSERT_EQ(writeBSCMM(2, 0x80000100, 1), SUCCESS);
  ASSERT_EQ(writeBSCMM(2, 0x80000200, 1), SUCCESS);
  station->clearStreamStats();
  ASSERT_TRUE(station->waitReceives(20, 10s));

  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(qp::pcie_reset(2), SUCCESS);
    station->clearStreamStats();
    ASSERT_TRUE(station->waitReceives(20, 10s));
  }
  QPDiagStats diag{};
  ASSERT_EQ(dbg_diagstats_read(2, &diag), SUCCESS);
  EXPECT_GT(diag.packets, 0u);
  EXPECT_EQ(diag.sequenceGaps, 0u) << "the bytes lost in a reset count as no gap";
  EXPECT_EQ(qp::pcie_close(2), SUCCESS);
}

}  // namespace
