// Recordings assembled in memory by the tests: packets of chosen sources and
// timestamps, partial and damaged data in between.
#pragma once

#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "packet_gen.h"

namespace qptest {

// One packet as written into a recording, with what a reader should give back.
struct Packet {
  qsim::PacketFields fields;
  std::vector<uint16_t> raw;              // the samples' raw fields
  std::vector<uint8_t> bytes;             // header and payload
  uint64_t offset = 0;                    // where it starts in the file
  std::vector<int16_t> samples() const {  // as unpacked with a signed 10-bit format
    std::vector<int16_t> v;
    for (uint16_t r : raw) v.push_back(static_cast<int16_t>(r >= 512 ? r - 1024 : r));
    return v;
  }
};

// A recording assembled in memory: packets, garbage, anything.
class Recording {
 public:
  Packet add(uint8_t source, uint32_t timestamp, uint16_t count = 384, uint8_t status = 0) {
    Packet p;
    p.fields.source = source;
    p.fields.timestamp = timestamp;
    p.fields.status = status;
    p.fields.sequence = sequence_++;
    for (uint16_t c = 0; c < count; ++c) p.raw.push_back(static_cast<uint16_t>((c * 13 + timestamp * 7) & 0x3FF));
    qsim::appendPacket(p.fields, p.raw, p.bytes);
    p.offset = bytes_.size();
    bytes_.insert(bytes_.end(), p.bytes.begin(), p.bytes.end());
    packets_.push_back(p);
    return packets_.back();
  }
  // Bytes that hold no magic, so no header can start inside them.
  void garbage(size_t n, uint8_t value = 0x5C) { bytes_.insert(bytes_.end(), n, value); }
  void raw(std::span<const uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  void cut(size_t n) { bytes_.resize(bytes_.size() - n); }

  void write(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const std::vector<Packet>& packets() const { return packets_; }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<Packet> packets_;
  uint8_t sequence_ = 0;
};

}  // namespace qptest
