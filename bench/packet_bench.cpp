// Packet codec costs per packet: header CRC and check, and the unpack of one packet on each
// unpack path this CPU runs. Time per iteration is time per packet.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "stream/packet.h"

namespace {

struct Packet {
  uint8_t format;
  size_t count;
  std::vector<uint8_t> payload;
};

Packet make_packet(uint8_t format, size_t count) {
  Packet p{format, count, std::vector<uint8_t>(qp::packet_payloadlength(static_cast<uint16_t>(count), format) + 8)};
  std::mt19937 rng(42);
  for (auto& b : p.payload) b = static_cast<uint8_t>(rng());
  return p;
}

void BM_Unpack(benchmark::State& state, qp::detail::UnpackFn fn, uint8_t format, size_t count) {
  const Packet p = make_packet(format, count);
  std::vector<uint16_t> dst(count);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(p.format, p.payload.data(), dst.data(), p.count));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

// Headers differing in sequence and timestamp, as on the stream, so the table lookups vary.
std::vector<std::array<uint8_t, qp::kHeaderSize>> make_headers() {
  std::vector<std::array<uint8_t, qp::kHeaderSize>> hs(256);
  for (size_t i = 0; i < hs.size(); ++i) {
    auto& h = hs[i];
    qp::store_le32(h.data(), qp::kPacketMagic);
    qp::store_le16(h.data() + qp::kHdrOffCount, 384);
    h[qp::kHdrOffSequence] = static_cast<uint8_t>(i);
    h[qp::kHdrOffFormat] = 0x91;
    qp::store_le32(h.data() + qp::kHdrOffTimestamp, static_cast<uint32_t>(0x12345 + 12 * i));
    h[qp::kHdrOffStatus] = 0;
    h[qp::kHdrOffSource] = static_cast<uint8_t>((i % 4) << 1);
    qp::store_le16(h.data() + qp::kHdrOffCrc, qp::detail::packet_headercrc_bytewise(h.data()));
  }
  return hs;
}

template <typename Fn>
void run_headers(benchmark::State& state, Fn fn) {
  const auto hs = make_headers();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(hs[i].data()));
    i = (i + 1) & 255u;
  }
}

void BM_HeaderCrc_Sliced(benchmark::State& state) { run_headers(state, qp::packet_headercrc); }
void BM_HeaderCrc_ByteTable(benchmark::State& state) { run_headers(state, qp::detail::packet_headercrc_bytewise); }
void BM_CheckHeader(benchmark::State& state) { run_headers(state, qp::packet_checkheader); }

BENCHMARK(BM_HeaderCrc_Sliced);
BENCHMARK(BM_HeaderCrc_ByteTable);
BENCHMARK(BM_CheckHeader);

// One benchmark per path and packet kind: 384-sample 10-bit signed (AP/LFP), 10-bit unsigned,
// 32-sample ADC packet, and two other widths for the generic vector code.
const int registered = [] {
  struct Kind {
    const char* name;
    uint8_t format;
    size_t count;
  };
  const Kind kinds[] = {
      {"0x91/384", 0x91, 384}, {"0x93/384", 0x93, 384}, {"0x93/32", 0x93, 32},
      {"0xB1/384", 0xB1, 384}, {"0xD1/384", 0xD1, 384}, {"0x00/384", 0x00, 384},
  };
  for (const Kind& k : kinds) {
    for (const auto& path : qp::detail::unpack_paths()) {
      const std::string name = std::string("BM_Unpack/") + path.name + "/" + k.name;
      benchmark::RegisterBenchmark(name.c_str(), BM_Unpack, path.fn, k.format, k.count);
    }
    const std::string name = std::string("BM_Unpack/packet_unpack/") + k.name;
    benchmark::RegisterBenchmark(name.c_str(), BM_Unpack, &qp::packet_unpack, k.format, k.count);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
