// Helpers of the simulated probe's tests: chain images built bit by bit and
// shifted into the probe's register file with the register sequence the
// library uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "probe_model.h"

namespace simtest {

inline constexpr uint8_t kRegLengthLow = 0x10;
inline constexpr uint8_t kRegLengthHigh = 0x0F;
inline constexpr uint8_t kRegChain1 = 0x0E;  // 121 bytes
inline constexpr uint8_t kRegChain2 = 0x0D;  // 306 bytes, even channels
inline constexpr uint8_t kRegChain3 = 0x0C;  // 306 bytes, odd channels
inline constexpr uint8_t kRegStatus = 0x08;
inline constexpr size_t kShankBytes = 121;
inline constexpr size_t kBaseBytes = 306;

inline uint8_t bitReversed(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r << 1 | ((b >> i) & 1));
  return r;
}

// Bit n is bit (n mod 8) of byte (n div 8).
struct ChainImage {
  std::vector<uint8_t> bytes;
  explicit ChainImage(size_t size) : bytes(size, 0) {}
  void set(int bit, bool on = true) {
    const auto mask = static_cast<uint8_t>(1u << (bit % 8));
    uint8_t& b = bytes[static_cast<size_t>(bit / 8)];
    b = on ? static_cast<uint8_t>(b | mask) : static_cast<uint8_t>(b & ~mask);
  }
  // value least significant bit first from `first` on
  void setField(int first, int width, unsigned value) {
    for (int i = 0; i < width; ++i) set(first + i, ((value >> i) & 1) != 0);
  }
};

// One chain upload as the library makes it: per pass the length registers
// (low byte, then high byte) and one write per byte, bit-reversed.
template <class Write>
void shiftChain(Write&& write, uint8_t dataRegister, std::span<const uint8_t> image, int passes = 1) {
  const size_t n = image.size();
  for (int pass = 0; pass < passes; ++pass) {
    write(kRegLengthLow, static_cast<uint8_t>(n & 0xFF));
    write(kRegLengthHigh, static_cast<uint8_t>((n >> 8) & 0xFF));
    for (uint8_t b : image) write(dataRegister, bitReversed(b));
  }
}

// A whole probe configuration, built into the three images with the
// probe's layout (whose positions the register-file tests check against
// worked positions).
struct ChannelPlan {
  uint8_t banks = 1;      // bit b: electrode b * 384 + channel
  uint8_t reference = 0;  // code 0-2
  uint8_t apGain = 4;
  uint8_t lfpGain = 0;
  bool standby = false;
};

struct Plan {
  std::array<ChannelPlan, qsim::probe::kChannels> channels{};
  Plan() { channels[qsim::probe::kReferenceChannel].banks = 0; }
  Plan& all(ChannelPlan c) {
    for (int ch = 0; ch < qsim::probe::kChannels; ++ch)
      if (ch != qsim::probe::kReferenceChannel) channels[static_cast<size_t>(ch)] = c;
    return *this;
  }
};

inline std::array<ChainImage, 3> imagesOf(const Plan& plan) {
  namespace p = qsim::probe;
  std::array<ChainImage, 3> images{ChainImage(kShankBytes), ChainImage(kBaseBytes), ChainImage(kBaseBytes)};
  for (int c = 0; c < p::kChannels; ++c) {
    const ChannelPlan& ch = plan.channels[static_cast<size_t>(c)];
    for (int b = 0; b < p::kBanks; ++b) {
      const int e = b * p::kChannels + c;
      if ((ch.banks >> b & 1) != 0 && e < p::kElectrodes) images[0].set(p::shankBit(e));
    }
    ChainImage& base = images[static_cast<size_t>(p::baseChainOf(c) - 1)];
    base.set(p::referenceBit(c, ch.reference));
    base.bytes[p::channelByte(c)] =
        static_cast<uint8_t>(ch.apGain | ch.lfpGain << 3 | (ch.standby ? p::kStandbyBit : 0));
  }
  return images;
}

// The three chains in the library's order, `passes` times each (read-check:
// chains 2 and 3 twice).
template <class Write>
void uploadPlan(Write&& write, const Plan& plan, int passes = 1) {
  const auto images = imagesOf(plan);
  shiftChain(write, kRegChain1, images[0].bytes, 1);
  shiftChain(write, kRegChain2, images[1].bytes, passes);
  shiftChain(write, kRegChain3, images[2].bytes, passes);
}

}  // namespace simtest
