// The electrode data and band reads of an open probe: blocks out of the
// electrode FIFO without waiting, band packets with their timestamps and
// unpacked samples, the timed wait for packets still to come, and the lookup
// failures every read answers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "bus/pcieslot.h"
#include "stream/proberecord.h"
#include "headstage/i2c.h"
#include "packet_gen.h"
#include "stream_support.h"
#include "test_support.h"

namespace {

using qptest::kSlot;
using qptest::kPort;

// A slot opened on the simulated rig with a probe record on port 1. No port
// streams, so the FIFOs hold exactly what a test pushes.
class ProbeReads : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qp::pcie_open(kSlot, qp::reg::flashmap::kNormalImage), SUCCESS);
    ASSERT_EQ(qp::pcie_createprobe(*qp::openSlot(kSlot), kPort, probe), SUCCESS);
  }
  void TearDown() override { qp::pcie_close(kSlot); }

  qp::ProbeRecord* probe = nullptr;
};

// A block whose content tells it apart from every other block.
ElectrodeDataBlock numberedBlock(uint32_t n) {
  ElectrodeDataBlock block{};
  for (uint32_t i = 0; i < 12; ++i) block.apTimestamps[i] = n * 12 + i;
  block.apFrames[0] = static_cast<int16_t>(n);
  block.apFrames[12 * 384 - 1] = static_cast<int16_t>(-static_cast<int32_t>(n));
  block.lfpFrame[383] = static_cast<int16_t>(n ^ 0x5A5A);
  block.apStatus[11] = static_cast<uint16_t>(n);
  return block;
}

bool sameBlock(const ElectrodeDataBlock& a, const ElectrodeDataBlock& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Raw 10-bit samples of one packet, different per channel and timestamp,
// covering negative values once sign-extended.
std::vector<uint16_t> rawSamples(size_t count, uint32_t timestamp) {
  std::vector<uint16_t> raw(count);
  for (size_t c = 0; c < count; ++c) raw[c] = static_cast<uint16_t>((c * 37 + timestamp * 101 + 5) & 0x3FF);
  return raw;
}

int16_t signed10(uint16_t raw) { return static_cast<int16_t>(raw >= 512 ? raw - 1024 : raw); }

// A band FIFO element: the packet as the reception pushes it (format bit 1
// already rewritten), padded to the element size.
std::vector<uint8_t> bandElement(uint16_t count, uint32_t timestamp, uint8_t status = 0) {
  qsim::PacketFields fields;
  fields.format = count == 32 ? 0x93 : 0x91;
  fields.timestamp = timestamp;
  fields.status = status;
  std::vector<uint8_t> element;
  qsim::appendPacket(fields, rawSamples(count, timestamp), element);
  element.resize(qp::kBandElementSize, 0xEE);
  return element;
}

// The AP band refers to rows the reception unpacked into electrode data
// blocks; these rows stand in for them and live as long as the test program.
const int16_t* apRow(uint32_t timestamp) {
  static std::deque<std::vector<int16_t>> rows;
  std::vector<int16_t>& row = rows.emplace_back();
  for (uint16_t raw : rawSamples(384, timestamp)) row.push_back(signed10(raw));
  return row.data();
}

int pushAp(qp::ProbeRecord& probe, uint32_t timestamp) {
  const qp::ApRowRef ref{apRow(timestamp), timestamp};
  return qp::fifo_push(probe.ap.fifo.get(), &ref);
}

// ---- readElectrodeData and getElectrodeDataFifoState ----------------------------

TEST_F(ProbeReads, ReadElectrodeData_RequestedZero_SucceedsSilentlyWithoutLookup) {
  uint64_t actual = 77;
  dbg_setlevel(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(readElectrodeData(kSlot, kPort, nullptr, &actual, 0), SUCCESS);
  EXPECT_EQ(readElectrodeData(12, 9, nullptr, nullptr, 0), SUCCESS);  // no lookup, nothing written
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(actual, 77u);
}

TEST_F(ProbeReads, ReadElectrodeData_FiveBlocksRequestedEight_GivesFiveOldestFirstThenZero) {
  for (uint32_t n = 0; n < 5; ++n) {
    const ElectrodeDataBlock block = numberedBlock(n);
    ASSERT_EQ(qp::fifo_push(probe->electrodeFifo.get(), &block), 1);
  }
  std::vector<ElectrodeDataBlock> out(8);
  uint64_t actual = 99;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readElectrodeData(kSlot, kPort, out.data(), &actual, 8), SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));  // no wait
  ASSERT_EQ(actual, 5u);
  for (uint32_t n = 0; n < 5; ++n) EXPECT_TRUE(sameBlock(out[n], numberedBlock(n))) << n;
  const ElectrodeDataBlock untouched{};
  EXPECT_TRUE(sameBlock(out[5], untouched));

  actual = 99;
  EXPECT_EQ(readElectrodeData(kSlot, kPort, out.data(), &actual, 8), SUCCESS);
  EXPECT_EQ(actual, 0u);
}

TEST_F(ProbeReads, ElectrodeFifoState_FreshThenOverflowed_AndReadAcrossTheRingEnd) {
  uint64_t available = 1, room = 1;
  EXPECT_EQ(getElectrodeDataFifoState(kSlot, kPort, &available, &room), SUCCESS);
  EXPECT_EQ(available, 0u);
  EXPECT_EQ(room, 4096u);
  EXPECT_EQ(getElectrodeDataFifoState(kSlot, kPort, nullptr, nullptr), SUCCESS);

  // Three more than fit: blocks 0-2 are dropped, and the oldest block left
  // sits three places into the ring, so reading all of them wraps.
  constexpr uint32_t kPushed = 4096 + 3;
  for (uint32_t n = 0; n < kPushed; ++n) {
    const ElectrodeDataBlock block = numberedBlock(n);
    ASSERT_EQ(qp::fifo_push(probe->electrodeFifo.get(), &block), 1);
  }
  EXPECT_EQ(getElectrodeDataFifoState(kSlot, kPort, &available, &room), SUCCESS);
  EXPECT_EQ(available, 4096u);
  EXPECT_EQ(room, 0u);
  room = 5;
  EXPECT_EQ(getElectrodeDataFifoState(kSlot, kPort, &available, nullptr), SUCCESS);
  EXPECT_EQ(room, 5u);

  std::vector<ElectrodeDataBlock> out(4100);
  uint64_t actual = 0;
  EXPECT_EQ(readElectrodeData(kSlot, kPort, out.data(), &actual, out.size()), SUCCESS);
  ASSERT_EQ(actual, 4096u);
  for (uint32_t i = 0; i < 4096; ++i) ASSERT_TRUE(sameBlock(out[i], numberedBlock(i + 3))) << i;
  EXPECT_EQ(getElectrodeDataFifoState(kSlot, kPort, &available, &room), SUCCESS);
  EXPECT_EQ(available, 0u);
  EXPECT_EQ(room, 4096u);
}

TEST_F(ProbeReads, ReadElectrodeData_AbsentOutputs_AreRefusedAfterTheLookup) {
  ElectrodeDataBlock block{};
  uint64_t actual = 0;
  EXPECT_EQ(readElectrodeData(kSlot, kPort, nullptr, &actual, 1), PARAMETER_INVALID);
  EXPECT_EQ(readElectrodeData(kSlot, kPort, &block, nullptr, 1), PARAMETER_INVALID);
  EXPECT_EQ(readElectrodeData(kSlot, 3, nullptr, nullptr, 1), NOT_OPEN);  // lookup first
}

// ---- Lookup failures of all five reads ------------------------------------------

struct LookupCase {
  uint8_t slot;
  uint8_t port;
  QPStatus status;
};

TEST_F(ProbeReads, EveryRead_LookupFailure_IsItsResult) {
  const LookupCase cases[] = {
      {12, 1, WRONG_SLOT},    {10, 1, WRONG_SLOT},    {3, 1, NOT_OPEN},      // slot 3 exists but is not open
      {kSlot, 0, WRONG_PORT}, {kSlot, 5, WRONG_PORT}, {kSlot, 2, NOT_OPEN},  // port without probe
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << int(c.slot) << " port " << int(c.port));
    ElectrodeDataBlock block{};
    uint64_t actual = 5, available = 5, room = 5;
    uint32_t timestamps[2] = {};
    int16_t samples[2 * 384] = {};
    uint16_t adc[2 * 32] = {};
    EXPECT_EQ(readElectrodeData(c.slot, c.port, &block, &actual, 1), c.status);
    EXPECT_EQ(actual, 5u);
    EXPECT_EQ(getElectrodeDataFifoState(c.slot, c.port, &available, &room), c.status);
    EXPECT_EQ(available, 5u);
    EXPECT_EQ(readAPFifo(c.slot, c.port, timestamps, samples, 2), c.status);
    EXPECT_EQ(readLFPFifo(c.slot, c.port, timestamps, samples, 2), c.status);
    EXPECT_EQ(readADCFifo(c.slot, c.port, timestamps, adc, 2), c.status);
  }
}

TEST_F(ProbeReads, LookupFailure_IsReportedUnderTheReadsName) {
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(readLFPFifo(kSlot, 2, nullptr, nullptr, 1), NOT_OPEN);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find(":probe_acquirehandle(): return [NOT_OPEN] (code 3)\r\n"), std::string::npos) << text;
  EXPECT_TRUE(qptest::hasLibraryLine(text, "readLFPFifo")) << text;
  EXPECT_NE(text.find(":readLFPFifo(): return [NOT_OPEN] (code 3)\r\n"), std::string::npos) << text;
}

// ---- Band reads ------------------------------------------------------------------

TEST_F(ProbeReads, BandRead_CountBelowOne_ReturnsZeroWithoutLookup) {
  ASSERT_EQ(pushAp(*probe, 1), 1);
  dbg_setlevel(0);
  testing::internal::CaptureStderr();
  for (int32_t count : {0, -1, INT32_MIN}) {
    EXPECT_EQ(readAPFifo(12, 9, nullptr, nullptr, count), 0);
    EXPECT_EQ(readLFPFifo(12, 9, nullptr, nullptr, count), 0);
    EXPECT_EQ(readADCFifo(12, 9, nullptr, nullptr, count), 0);
    EXPECT_EQ(readAPFifo(kSlot, kPort, nullptr, nullptr, count), 0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(probe->ap.fifo->fill(), 1u);  // nothing consumed
}

TEST_F(ProbeReads, BandRead_TraceLineBelowLevelOneOnly) {
  ASSERT_EQ(pushAp(*probe, 1), 1);
  ASSERT_EQ(pushAp(*probe, 2), 1);
  uint32_t timestamps[1];
  int16_t samples[384];
  dbg_setlevel(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(readAPFifo(kSlot, kPort, timestamps, samples, 1), 1);
  const std::string traced = testing::internal::GetCapturedStderr();
  char body[160];
  std::snprintf(body, sizeof body, "readAPFifo(2.1), timestamps: %p, data:%p, count 1\r\n",
                static_cast<void*>(timestamps), static_cast<void*>(samples));
  EXPECT_TRUE(qptest::hasLibraryLine(traced, "readAPFifo", body)) << traced;
  // A successful read writes no result line.
  EXPECT_EQ(traced.find("return ["), std::string::npos) << traced;

  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(readAPFifo(kSlot, kPort, timestamps, samples, 1), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ProbeReads, ReadElectrodeData_TraceLineBelowLevelOne) {
  ElectrodeDataBlock block{};
  uint64_t actual = 0;
  dbg_setlevel(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(readElectrodeData(kSlot, kPort, &block, &actual, 8), SUCCESS);
  const std::string traced = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(qptest::hasLibraryLine(traced, "readElectrodeData", "readElectrodeData(2.1), requestedAmount 8\r\n"))
      << traced;
  EXPECT_NE(traced.find(":readElectrodeData(): return [SUCCESS] (code 0)\r\n"), std::string::npos) << traced;
}

// Each band read takes packets from its own band only.
TEST_F(ProbeReads, BandReads_EachReadsItsOwnBand) {
  ASSERT_EQ(pushAp(*probe, 100), 1);
  ASSERT_EQ(qp::fifo_push(probe->lfp.fifo.get(), bandElement(384, 200, 0x02).data()), 1);
  ASSERT_EQ(qp::fifo_push(probe->adc.fifo.get(), bandElement(32, 300).data()), 1);
  uint32_t timestamp = 0;
  std::vector<int16_t> samples(384);
  std::vector<uint16_t> adc(32);
  EXPECT_EQ(readLFPFifo(kSlot, kPort, &timestamp, samples.data(), 1), 1);
  EXPECT_EQ(timestamp, 200u);
  EXPECT_EQ(samples[7], signed10(rawSamples(384, 200)[7]));
  EXPECT_EQ(readADCFifo(kSlot, kPort, &timestamp, adc.data(), 1), 1);
  EXPECT_EQ(timestamp, 300u);
  EXPECT_EQ(readAPFifo(kSlot, kPort, &timestamp, samples.data(), 1), 1);
  EXPECT_EQ(timestamp, 100u);
}

TEST_F(ProbeReads, ReadADCFifo_WithoutTimestamps_Writes32UnsignedValuesPerPacket) {
  for (uint32_t t : {40u, 41u}) ASSERT_EQ(qp::fifo_push(probe->adc.fifo.get(), bandElement(32, t).data()), 1);
  std::vector<uint16_t> data(2 * 32 + 1, 0xBEEF);
  EXPECT_EQ(readADCFifo(kSlot, kPort, nullptr, data.data(), 2), 2);
  bool sawHighHalf = false;
  for (uint32_t p = 0; p < 2; ++p) {
    const auto raw = rawSamples(32, 40 + p);
    for (size_t c = 0; c < 32; ++c) {
      EXPECT_EQ(data[p * 32 + c], raw[c]) << p << "/" << c;  // no sign extension
      sawHighHalf = sawHighHalf || raw[c] >= 512;
    }
  }
  EXPECT_TRUE(sawHighHalf);  // the case that sign extension would change
  EXPECT_EQ(data[64], 0xBEEF);
  EXPECT_EQ(probe->adc.fifo->fill(), 0u);
}

// Checks what a band read of 384-sample packets wrote.
void expectApPackets(const std::vector<uint32_t>& timestamps, const std::vector<int16_t>& data,
                     const std::vector<uint32_t>& expected) {
  for (size_t p = 0; p < expected.size(); ++p) {
    EXPECT_EQ(timestamps[p], expected[p]) << p;
    const auto raw = rawSamples(384, expected[p]);
    for (size_t c = 0; c < 384; ++c) ASSERT_EQ(data[p * 384 + c], signed10(raw[c])) << p << "/" << c;
  }
  EXPECT_EQ(timestamps[expected.size()], 0xFFFFFFFFu);  // nothing beyond the packets read
  EXPECT_EQ(data[expected.size() * 384], int16_t{0x7777});
}

struct WaitCase {
  const char* name;
  uint32_t alreadyThere;  // packets in the FIFO before the read
  uint32_t arriving;      // packets pushed while the read waits
};

TEST_F(ProbeReads, ReadAPFifo_FewerPacketsThanAsked_ReturnsThemAfterAboutASecond) {
  const WaitCase cases[] = {{"all arriving", 0, 4}, {"one there, three arriving", 1, 3}};
  uint32_t next = 1000;
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < c.alreadyThere; ++i) {
      expected.push_back(next);
      ASSERT_EQ(pushAp(*probe, next++), 1);
    }
    std::vector<uint32_t> late;
    for (uint32_t i = 0; i < c.arriving; ++i) late.push_back(next++);
    expected.insert(expected.end(), late.begin(), late.end());

    std::thread producer([&] {
      for (uint32_t t : late) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pushAp(*probe, t);
      }
    });
    std::vector<uint32_t> timestamps(11, 0xFFFFFFFFu);
    std::vector<int16_t> data(11 * 384, int16_t{0x7777});
    const auto start = std::chrono::steady_clock::now();
    const int32_t got = readAPFifo(kSlot, kPort, timestamps.data(), data.data(), 10);
    const auto waited = std::chrono::steady_clock::now() - start;
    producer.join();
    EXPECT_EQ(got, 4);
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(10));
    expectApPackets(timestamps, data, expected);
  }
}

TEST_F(ProbeReads, ReadAPFifo_AllAskedAlreadyThere_ReturnsAtOnce) {
  for (uint32_t t = 7; t < 10; ++t) ASSERT_EQ(pushAp(*probe, t), 1);
  std::vector<uint32_t> timestamps(4, 0xFFFFFFFFu);
  std::vector<int16_t> data(4 * 384, int16_t{0x7777});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readAPFifo(kSlot, kPort, timestamps.data(), data.data(), 3), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  expectApPackets(timestamps, data, {7, 8, 9});
}

// ---- Several readers of one band ----------------------------------------------------

struct BandCase {
  const char* name;
  qp::BandDescriptor qp::ProbeRecord::*band;
  int32_t (*read)(uint32_t* timestamps, int32_t count);  // the export, timestamps only
  std::vector<uint8_t> (*element)(uint32_t timestamp);
};

// The AP band holds references to rows; one row serves every packet here.
std::vector<uint8_t> apElement(uint32_t timestamp) {
  static const std::vector<int16_t> row(384, 5);
  const qp::ApRowRef ref{row.data(), timestamp};
  const auto* bytes = reinterpret_cast<const uint8_t*>(&ref);
  return {bytes, bytes + sizeof ref};
}

const BandCase kBandCases[] = {
    {"AP", &qp::ProbeRecord::ap, [](uint32_t* t, int32_t n) { return readAPFifo(kSlot, kPort, t, nullptr, n); },
     apElement},
    {"LFP", &qp::ProbeRecord::lfp, [](uint32_t* t, int32_t n) { return readLFPFifo(kSlot, kPort, t, nullptr, n); },
     [](uint32_t t) { return bandElement(384, t, 0x02); }},
    {"ADC", &qp::ProbeRecord::adc, [](uint32_t* t, int32_t n) { return readADCFifo(kSlot, kPort, t, nullptr, n); },
     [](uint32_t t) { return bandElement(32, t); }},
};

// Readers of one band on several threads, each asking for varying counts
// while a producer pushes numbered packets in bursts (so that readers wait
// side by side): every call's count is exactly the number of timestamps it
// wrote, each reader gets increasing timestamps, and no packet reaches two
// readers or is lost without being counted as overwritten. The producer ends
// with packets beyond the numbered ones, enough to satisfy every reader's
// last wait.
TEST_F(ProbeReads, SeveralReadersOfOneBand_EachCallCountsExactlyThePacketsItGot) {
  constexpr uint32_t kNumbered = 4000;
  constexpr int32_t kMaxAsk = 48;
  constexpr uint32_t kUnwritten = 0xFFFFFFFFu;
  for (const BandCase& c : kBandCases)
    for (const int readers : {2, 4}) {
      SCOPED_TRACE(testing::Message() << c.name << " band, " << readers << " readers");
      qp::Fifo* fifo = (probe->*c.band).fifo.get();
      std::vector<std::vector<uint32_t>> got(static_cast<size_t>(readers));
      std::atomic<int> miscounted{0};
      std::vector<std::thread> threads;
      for (int r = 0; r < readers; ++r)
        threads.emplace_back([&, r] {
          std::vector<uint32_t> timestamps(kMaxAsk + 1);
          std::vector<uint32_t>& mine = got[static_cast<size_t>(r)];
          for (int32_t ask = 1 + r;; ask = (ask + 7 + r) % kMaxAsk + 1) {
            std::fill(timestamps.begin(), timestamps.end(), kUnwritten);
            const int32_t n = c.read(timestamps.data(), ask);
            const auto written = std::find(timestamps.begin(), timestamps.end(), kUnwritten) - timestamps.begin();
            if (n != written || n > ask) ++miscounted;
            mine.insert(mine.end(), timestamps.begin(), timestamps.begin() + written);
            // The end: a packet beyond the numbered ones, or a read that
            // timed out empty.
            if (n == 0 || (!mine.empty() && mine.back() >= kNumbered)) return;
          }
        });
      for (uint32_t t = 0; t < kNumbered; ++t) {
        ASSERT_EQ(qp::fifo_push(fifo, c.element(t).data()), 1);
        if (t % 97 == 96) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      for (uint32_t t = kNumbered; t < kNumbered + static_cast<uint32_t>(readers * kMaxAsk); ++t)
        ASSERT_EQ(qp::fifo_push(fifo, c.element(t).data()), 1);
      for (std::thread& t : threads) t.join();

      EXPECT_EQ(miscounted.load(), 0) << "calls whose count differs from what they wrote";
      std::vector<uint32_t> numbered;
      for (const auto& mine : got) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        for (uint32_t t : mine)
          if (t < kNumbered) numbered.push_back(t);
      }
      std::sort(numbered.begin(), numbered.end());
      EXPECT_EQ(std::adjacent_find(numbered.begin(), numbered.end()), numbered.end()) << "a packet read twice";
      EXPECT_GE(numbered.size() + qp::fifo_overwritten(fifo, true), kNumbered) << "packets lost uncounted";
      std::vector<uint32_t> rest(qp::kBandFifoCapacity);
      qp::BandCursor cursor{rest.data(), nullptr};
      (void)qp::fifo_take(fifo, &cursor, rest.size());  // the next case starts empty
    }
}

// ---- Data lost to a slow reader ------------------------------------------------------

// Feeds n packets of port 1 through the reception, 64 to a receive buffer.
void feedPackets(qp::SlotRecord& slot, uint32_t n, qptest::PacketParams params) {
  std::vector<uint8_t> buffer;
  for (uint32_t i = 0; i < n; ++i) {
    params.timestamp = i;
    params.sequence = static_cast<uint8_t>(i + 1);
    qptest::append(buffer, qptest::makePacket(params).bytes);
    if (buffer.size() >= 64 * qptest::kApPacketBytes || i + 1 == n) {
      qptest::ReceptionRig::feedTo(slot, buffer);
      buffer.clear();
    }
  }
}

QPProbeDataLoss dataLoss(uint8_t reset = 0) {
  QPProbeDataLoss loss{};
  EXPECT_EQ(qp_getProbeDataLoss(kSlot, kPort, &loss, reset), SUCCESS);
  return loss;
}

// A reader that stops for a while: each band FIFO (1024 packets) loses
// exactly what arrived beyond its room, what was read in between is not
// counted, and a reset starts the counts again.
TEST_F(ProbeReads, SlowReader_BandOverwritesAreCountedExactlyAndReset) {
  qp::SlotRecord& slot = *qp::openSlot(kSlot);
  feedPackets(slot, 1000, {});
  std::vector<uint32_t> timestamps(50);
  ASSERT_EQ(readAPFifo(kSlot, kPort, timestamps.data(), nullptr, 50), 50);
  feedPackets(slot, 100, {});                              // 1050 in a FIFO of 1024
  feedPackets(slot, 1030, {.status = 0x02});              // LFP
  feedPackets(slot, 1027, {.count = 32});                  // ADC
  const QPProbeDataLoss loss = dataLoss();
  EXPECT_EQ(loss.apPackets, 1050u - 1024u);
  EXPECT_EQ(loss.lfpPackets, 1030u - 1024u);
  EXPECT_EQ(loss.adcPackets, 1027u - 1024u);
  EXPECT_EQ(loss.electrodeBlocks, 0u);  // 91 blocks in a FIFO of 4096

  EXPECT_EQ(dataLoss(1).apPackets, 26u);  // read, then reset
  const QPProbeDataLoss after = dataLoss();
  EXPECT_EQ(after.apPackets + after.lfpPackets + after.adcPackets + after.electrodeBlocks, 0u);
  EXPECT_EQ(qp_getProbeDataLoss(kSlot, kPort, nullptr, 1), SUCCESS);
  EXPECT_EQ(qp_getProbeDataLoss(kSlot, 3, nullptr, 0), NOT_OPEN);
  EXPECT_EQ(qp_getProbeDataLoss(10, kPort, nullptr, 0), WRONG_SLOT);
}

// The electrode FIFO keeps 4096 blocks: the blocks completed beyond them are
// counted, and the reader then finds the newest 4096.
TEST_F(ProbeReads, SlowReader_ElectrodeBlockOverwritesAreCounted) {
  constexpr uint32_t kOver = 5;
  // A block is complete when the AP packet after its twelfth arrives.
  feedPackets(*qp::openSlot(kSlot), 12 * (4096 + kOver) + 1, {});
  EXPECT_EQ(dataLoss().electrodeBlocks, kOver);
  uint64_t available = 0;
  ASSERT_EQ(getElectrodeDataFifoState(kSlot, kPort, &available, nullptr), SUCCESS);
  EXPECT_EQ(available, 4096u);
  std::vector<ElectrodeDataBlock> blocks(1);
  uint64_t actual = 0;
  ASSERT_EQ(readElectrodeData(kSlot, kPort, blocks.data(), &actual, 1), SUCCESS);
  EXPECT_EQ(blocks[0].apTimestamps[0], 12 * kOver);  // the oldest block left
}

}  // namespace
