// Helpers of the stream reception tests: hand-built packets and buffers fed
// straight to the reception, and what the probes' FIFOs hold afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "bus/pcieslot.h"
#include "frame/settings.h"
#include "headstage/i2c.h"
#include "packet_gen.h"
#include "quilmarapi.h"
#include "stream/packet.h"
#include "stream/proberecord.h"
#include "stream/reception.h"
#include "stream/recording.h"

namespace qptest {

inline constexpr uint8_t kFormat = 0x91;  // packed 10-bit, as the base station is set up
inline constexpr size_t kApPacketBytes = 496;

// 10-bit raw sample fields of a packet, different for every (timestamp, channel).
inline std::vector<uint16_t> rawSamples(uint32_t timestamp, size_t count, uint32_t salt = 0) {
  std::vector<uint16_t> raw(count);
  uint32_t x = timestamp * 2654435761u + salt * 40503u + 12345u;
  for (auto& v : raw) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint16_t>(x >> 22);  // 10 bits
  }
  return raw;
}

// A 10-bit field as the reception hands it out: sign-extended unless unsigned.
inline int16_t signed10(uint16_t raw) {
  return static_cast<int16_t>((raw & 0x200) != 0 ? static_cast<int32_t>(raw) - 1024 : raw);
}

struct PacketParams {
  uint32_t timestamp = 0;
  uint8_t sequence = 0;
  uint8_t source = 0;
  uint8_t status = 0;
  uint16_t count = 384;
  uint8_t format = kFormat;
  uint32_t salt = 0;
};

// A packet's bytes and the samples it carries.
struct Packet {
  PacketParams params;
  std::vector<uint16_t> raw;
  std::vector<uint8_t> bytes;
};

// A packet carrying these raw sample fields (params.count is taken from raw).
inline Packet makePacketWith(PacketParams params, std::vector<uint16_t> raw) {
  params.count = static_cast<uint16_t>(raw.size());
  Packet p{params, std::move(raw), {}};
  qsim::PacketFields fields{.count = params.count,
                            .sequence = params.sequence,
                            .format = params.format,
                            .timestamp = params.timestamp,
                            .status = params.status,
                            .source = params.source};
  qsim::appendPacket(fields, p.raw, p.bytes);
  return p;
}

inline Packet makePacket(const PacketParams& params) {
  return makePacketWith(params, rawSamples(params.timestamp, params.count, params.salt));
}

inline void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The header of a packet with a count that no packet of this stream can have,
// with a valid CRC.
inline std::vector<uint8_t> damagedCountHeader(uint16_t count = 0xFFFF, uint8_t sequence = 0) {
  qsim::PacketFields fields{.count = count, .sequence = sequence, .format = kFormat};
  const auto header = qsim::makeHeader(fields);
  return {header.begin(), header.end()};
}

// Starts the base station's stream: stream enable, then a software trigger.
// Opens a slot with two small receive buffers and without the configuration
// reboot (it takes 200 ms); null when the open fails.
inline qp::SlotRecord* openSmallSlot(int32_t slot) {
  qp::settings().bufferSize = 0x8000;
  qp::settings().bufferCount = 2;
  dbg_preventQBSCnormalboot(1);
  if (qp::pcie_open(slot, qp::reg::flashmap::kNormalImage) != SUCCESS) return nullptr;
  return qp::openSlot(slot);
}

inline void startStream(uint8_t slot) {
  EXPECT_EQ(startInfiniteStream(slot), SUCCESS);
  EXPECT_EQ(setSWTrigger(slot), SUCCESS);
}

// Probes on the given ports of an open slot, counted as open so that the
// reception queues its receives again.
inline void openProbes(qp::SlotRecord& slot, std::initializer_list<int> ports) {
  for (int port : ports) {
    qp::ProbeRecord* p = nullptr;
    ASSERT_EQ(qp::pcie_createprobe(slot, port, p), SUCCESS);
    slot.openProbeCount.fetch_add(1);
  }
}

// A slot record made in the test, with probes from pcie_createprobe, fed with
// hand-made receive buffers.
class ReceptionRig {
 public:
  ReceptionRig() : slot_(std::make_unique<qp::SlotRecord>()) { slot_->slot = 2; }

  qp::SlotRecord& slot() { return *slot_; }

  qp::ProbeRecord& probe(int port) {
    qp::ProbeRecord* p = nullptr;
    EXPECT_EQ(qp::pcie_createprobe(*slot_, port, p), SUCCESS);
    return *p;
  }

  // One completed receive holding exactly these bytes.
  void feed(std::span<const uint8_t> bytes) { feedTo(*slot_, bytes); }

  static void feedTo(qp::SlotRecord& slot, std::span<const uint8_t> bytes) {
    qp::TransferRecord t;
    t.owner = &slot;
    t.buffer = std::make_unique<uint8_t[]>(bytes.size() + qp::kReceiveSpare);
    if (!bytes.empty()) std::memcpy(t.buffer.get(), bytes.data(), bytes.size());
    t.requested = t.capacity = bytes.size();
    qp::pcie_processbuffer(slot, t);
  }

 private:
  std::unique_ptr<qp::SlotRecord> slot_;
};

// What a band FIFO holds, read without waiting.
struct BandContent {
  std::vector<uint32_t> timestamps;
  std::vector<uint16_t> samples;  // count samples per element, back to back
};

inline uint64_t fill(qp::Fifo* fifo) {
  uint64_t n = 0;
  qp::fifo_state(fifo, &n, nullptr);
  return n;
}

inline BandContent drainBand(qp::BandDescriptor& band, size_t samplesPerElement) {
  BandContent c;
  const uint64_t n = fill(band.fifo.get());
  c.timestamps.resize(n);
  c.samples.resize(n * samplesPerElement);
  qp::BandCursor cursor{c.timestamps.data(), c.samples.data()};
  EXPECT_EQ(qp::fifo_read(band.fifo.get(), &cursor, n), n);
  return c;
}

inline std::vector<ElectrodeDataBlock> drainBlocks(qp::ProbeRecord& probe) {
  const uint64_t n = fill(probe.electrodeFifo.get());
  std::vector<ElectrodeDataBlock> blocks(n);
  auto* cursor = reinterpret_cast<uint8_t*>(blocks.data());
  EXPECT_EQ(qp::fifo_read(probe.electrodeFifo.get(), &cursor, n), n);
  return blocks;
}

// The samples an AP or LFP packet delivers (sign-extended) as 16-bit values.
inline std::vector<uint16_t> delivered(const Packet& p) {
  std::vector<uint16_t> v(p.raw.size());
  const bool adc = p.params.count == 32;
  for (size_t i = 0; i < v.size(); ++i) v[i] = adc ? p.raw[i] : static_cast<uint16_t>(signed10(p.raw[i]));
  return v;
}

}  // namespace qptest
