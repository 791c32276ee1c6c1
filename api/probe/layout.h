// Where the probe keeps its configuration in the three shift-register chain
// images: electrode connections, references, gains and flags of the
// channels, and the ADC trims; which channels each ADC serves. Only
// constants and formulas, so that the library and the tool read the images
// the same way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qp::probecfg {

inline constexpr uint32_t kChannels = 384;
inline constexpr uint32_t kElectrodes = 960;
inline constexpr uint32_t kBanks = 3;
inline constexpr uint32_t kBankSize = 384;
// Bank 2 exists for channels 0..191 only.
inline constexpr uint32_t kLastBank2Channel = 191;
// Channel 191 of each bank is a reference electrode, never a recording site.
inline constexpr uint32_t kReferenceChannel = 191;
inline constexpr uint8_t kDisconnectAll = 0xFF;

// Reference codes and the counters they index.
enum Reference : uint8_t { kExternal = 0, kTip = 1, kInternal = 2 };
inline constexpr uint32_t kReferences = 3;

inline constexpr uint32_t kGainIndices = 8;

// ---- Bit layout of the images -------------------------------------------------
// Bit n of an image is bit (n mod 8) of byte (n div 8).
constexpr bool imageBit(std::span<const uint8_t> image, uint32_t bit) noexcept {
  return ((image[bit / 8] >> (bit % 8)) & 1u) != 0;
}

// SR_CHAIN1 (shank configuration): one connection bit per electrode, odd
// electrodes descending from bit 482, even electrodes ascending from bit
// 485, with the reference inputs in between and at both ends.
constexpr uint32_t shankBit(uint32_t electrode) {
  return (electrode % 2 != 0) ? 482 - electrode / 2 : 485 + electrode / 2;
}
inline constexpr std::array<uint32_t, 2> kExternalReferenceBits{2, 965};
inline constexpr std::array<uint32_t, 2> kTipReferenceBits{483, 484};

// SR_CHAIN2 holds the even channels, SR_CHAIN3 the odd ones; a channel's
// position in its image is channel / 2.
constexpr uint32_t basePosition(uint32_t channel) { return channel / 2; }
constexpr bool inOddImage(uint32_t channel) { return channel % 2 != 0; }
// Three reference bits per position (EXT, TIP, internal), positions descending.
constexpr uint32_t referenceFieldBit(uint32_t channel) { return 3 * (191 - basePosition(channel)); }
// One byte per position from byte 72 on.
constexpr uint32_t channelByte(uint32_t channel) { return 72 + basePosition(channel); }
inline constexpr uint8_t kApGainMask = 0x07;
inline constexpr uint32_t kLfpGainShift = 3;
inline constexpr uint8_t kGainBits = 0x3F;
inline constexpr uint8_t kStandbyBit = 0x40;
inline constexpr uint8_t kCornerFrequencyBit = 0x80;

}  // namespace qp::probecfg

namespace qp::probecal {

inline constexpr uint32_t kAdcCount = 32;
inline constexpr uint32_t kChannelsPerAdc = 12;
inline constexpr size_t kAdcRecordFields = 9;
using AdcRecord = std::array<uint32_t, kAdcRecordFields>;
// Record fields: index, CompP, CompN, Slope, Coarse, Fine, Cfix, offset, threshold.
enum AdcField : uint8_t { kIndex, kCompP, kCompN, kSlope, kCoarse, kFine, kCfix, kOffset, kThreshold };

// Channel j (0-11) of ADC a: ADC pairs serve blocks of 24 channels, the even
// ADC of a pair the even channels, the odd ADC the odd ones.
constexpr uint32_t adcChannel(uint32_t adc, uint32_t j) { return 24 * (adc / 2) + adc % 2 + 2 * j; }

// The trims of ADC a lie in the base image of its parity, in the 42-bit
// group m = a / 4 that starts at bit 2406 - 42 m; j = (a / 2) % 2 picks the
// ADC's place in the group. A trim's value is stored least significant bit first.
struct TrimField {
  AdcField field;
  uint32_t first;  // bit of the j = 0 ADC from the group's start
  uint32_t step;   // further bits for the j = 1 ADC
  uint32_t width;
};
inline constexpr std::array<TrimField, 6> kTrimFields{{
    {kCompP, 0, 10, 5},
    {kCompN, 5, 10, 5},
    {kSlope, 20, 11, 3},
    {kFine, 23, 11, 2},
    {kCoarse, 25, 11, 2},
    {kCfix, 27, 11, 4},
}};
constexpr uint32_t trimBit(uint32_t adc, const TrimField& f) {
  return 2406 - 42 * (adc / 4) + f.first + f.step * ((adc / 2) % 2);
}

// The connect board's word for the channels of an ADC: 6 bits of offset
// above 10 bits of threshold.
constexpr uint32_t adcWord(uint32_t offset, uint32_t threshold) {
  return ((offset & 0x3F) << 10) | (threshold & 0x3FF);
}

}  // namespace qp::probecal
