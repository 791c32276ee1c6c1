// The connect board's memory of one headstage port (the first 8 KiB of the
// port's window): the gain-correction coefficient of each channel's AP and
// LFP band and each channel's ADC offset/threshold word, twice. The library
// fills it when it uploads a probe configuration; the simulated stream does
// not apply it.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>

namespace qsim {

class PortMemory {
 public:
  // Window offsets of the tables; word c of a table belongs to channel c.
  static constexpr uint32_t kApGain = 0x0000;
  static constexpr uint32_t kLfpGain = 0x0800;
  static constexpr uint32_t kAdcWord = 0x1000;
  static constexpr uint32_t kAdcWordCopy = 0x1800;
  static constexpr uint32_t kSize = 0x2000;
  static constexpr int kChannels = 384;

  // Word-aligned offsets below kSize belong to this memory.
  static constexpr bool holds(uint32_t offset) { return offset < kSize && offset % 4 == 0; }
  uint32_t read(uint32_t offset) const { return words_[offset / 4]; }
  void write(uint32_t offset, uint32_t value) { words_[offset / 4] = value; }

  // Channel 0-383 (std::out_of_range otherwise).
  uint32_t apGainWord(int channel) const { return read(kApGain + 4 * index(channel)); }
  uint32_t lfpGainWord(int channel) const { return read(kLfpGain + 4 * index(channel)); }
  uint32_t adcWord(int channel) const { return read(kAdcWord + 4 * index(channel)); }
  uint32_t adcWordCopy(int channel) const { return read(kAdcWordCopy + 4 * index(channel)); }

 private:
  static uint32_t index(int channel) {
    if (channel < 0 || channel >= kChannels) throw std::out_of_range("channel must be 0-383");
    return static_cast<uint32_t>(channel);
  }

  std::array<uint32_t, kSize / 4> words_{};
};

}  // namespace qsim
