// The probe behind I2C device 0xE0 of a headstage: its register file, the
// three shift-register chains that take the channel configuration, and the
// configuration decoded from the last complete upload of each chain.
//
// Chain upload, as the probe sees it. Writing either length register (0x10
// low byte, 0x0F high byte) starts a new shift; every byte then written to a
// chain's data register (0x0E chain 1, 0x0D chain 2, 0x0C chain 3) is the
// next byte of that chain, sent most significant bit first, so image bit 8i
// is bit 7 of the i-th byte written. When a shift has delivered exactly the
// announced number of bytes, that number is the chain's length and all bytes
// went to one data register, the chain takes the new image: it becomes the
// chain's last complete upload and is decoded. A byte written after that in
// the same shift (beyond the announced length, or to another data register)
// makes the shift incomplete after all, and the chain goes back to its
// previous upload. Register 0x08 bit 7 reads set while the last shift is a
// complete one (bytes beyond the announced length, a length that is not the
// chain's, bytes to two data registers or a shift that has not delivered all
// its bytes yet make it read clear). The other bits of 0x08 are the stored
// byte.
//
// A fault mode makes the check fail for one chain: the upload still takes
// effect (the configuration is decoded), only bit 7 reads clear after a
// shift into that chain, as with a probe whose chain read-back is broken.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "probe/microvolts.h"

namespace qsim {

// Positions of the configuration in the chain images and the probe's
// register map. Bit n of an image is bit (n mod 8) of byte (n div 8).
namespace probe {

inline constexpr int kElectrodes = 960;
inline constexpr int kChannels = 384;
inline constexpr int kAdcs = 32;
inline constexpr int kBanks = 3;
inline constexpr int kReferenceChannel = 191;  // electrodes 191, 575, 959

// Registers.
inline constexpr uint8_t kRegOpMode = 0x00;
inline constexpr uint8_t kRegCalMode = 0x02;
inline constexpr uint8_t kRegStatus = 0x08;
inline constexpr uint8_t kRegChain3 = 0x0C;
inline constexpr uint8_t kRegChain2 = 0x0D;
inline constexpr uint8_t kRegChain1 = 0x0E;
inline constexpr uint8_t kRegLengthHigh = 0x0F;
inline constexpr uint8_t kRegLengthLow = 0x10;

inline constexpr uint8_t kStatusShiftPassed = 0x80;  // register 0x08

// OP_MODE bits.
inline constexpr uint8_t kOpRecord = 0x40;
inline constexpr uint8_t kOpCalibrate = 0x20;
inline constexpr uint8_t kOpTest = 0x08;
// CAL_MOD bits.
inline constexpr uint8_t kCalPixel = 0x80;    // PIX_CAL: test signal onto the electrode sites
inline constexpr uint8_t kCalChannel = 0x40;  // CH_CAL: test signal onto the channel inputs
inline constexpr uint8_t kCalMode3 = 0x20;
inline constexpr uint8_t kCalOscillator = 0x10;  // OSC_STDB: the headstage oscillator runs

// Chain bytes travel most significant bit first: the byte written is the
// image byte with its bits reversed.
constexpr uint8_t bitReversed(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1u << i)) r = static_cast<uint8_t>(r | (0x80u >> i));
  return r;
}

// Chains, numbered 1-3.
inline constexpr int kChainCount = 3;
struct Chain {
  uint8_t dataRegister;
  uint16_t bytes;
};
inline constexpr std::array<Chain, kChainCount> kChains{{{kRegChain1, 121}, {kRegChain2, 306}, {kRegChain3, 306}}};
inline constexpr std::size_t kMaxChainBytes = 306;
// Chain 1-3 of a data register, 0 for any other register.
constexpr int chainOfRegister(uint8_t reg) {
  for (int i = 0; i < kChainCount; ++i)
    if (kChains[static_cast<std::size_t>(i)].dataRegister == reg) return i + 1;
  return 0;
}
constexpr std::size_t chainBytes(int chain) { return kChains[static_cast<std::size_t>(chain - 1)].bytes; }

// Chain 1: one connection bit per electrode, odd electrodes descending from
// bit 482, even ones ascending from bit 485, and the reference inputs.
constexpr int shankBit(int electrode) { return electrode % 2 != 0 ? 482 - electrode / 2 : 485 + electrode / 2; }
inline constexpr std::array<int, 2> kExternalReferenceBits{2, 965};
inline constexpr std::array<int, 2> kTipReferenceBits{483, 484};

// Chains 2 (even channels and ADCs) and 3 (odd ones).
constexpr int baseChainOf(int channelOrAdc) { return channelOrAdc % 2 == 0 ? 2 : 3; }
// Reference field: 3 bits per channel, descending; code 0 EXT, 1 TIP, 2 internal.
constexpr int referenceBit(int channel, int code) { return 3 * (191 - channel / 2) + code; }
// Channel byte: bits 0-2 AP gain index, 3-5 LFP gain index, 6 standby,
// 7 AP corner frequency.
constexpr std::size_t channelByte(int channel) { return 72 + static_cast<std::size_t>(channel / 2); }
inline constexpr uint8_t kApGainMask = 0x07;
inline constexpr int kLfpGainShift = 3;
inline constexpr uint8_t kStandbyBit = 0x40;
inline constexpr uint8_t kApCornerBit = 0x80;

// ADC trims, least significant bit first, in eight 42-bit groups of four
// ADCs from bit 2406 downwards.
enum class Trim { CompP, CompN, Slope, Fine, Coarse, Cfix };
struct Field {
  int first;
  int width;
};
constexpr Field adcField(int adc, Trim trim) {
  const int k = adc / 2, j = k % 2;
  const int base = 2406 - 42 * (k / 2);
  switch (trim) {
    case Trim::CompP: return {base + 10 * j, 5};
    case Trim::CompN: return {base + 10 * j + 5, 5};
    case Trim::Slope: return {base + 20 + 11 * j, 3};
    case Trim::Fine: return {base + 23 + 11 * j, 2};
    case Trim::Coarse: return {base + 25 + 11 * j, 2};
    case Trim::Cfix: return {base + 27 + 11 * j, 4};
  }
  return {0, 0};
}

// Amplifier gain of each 3-bit gain index (AP and LFP alike).
inline constexpr auto kGains = qp::probecfg::kGainOfIndex;

constexpr std::array<float, kChannels> perChannel(float value) {
  std::array<float, kChannels> a{};
  for (float& v : a) v = value;
  return a;
}

}  // namespace probe

// One channel as the last complete uploads set it.
struct ChannelSetting {
  uint8_t banks = 0;       // bit b: electrode b * 384 + channel connected
  int16_t electrode = -1;  // the connected electrode of the lowest bank, -1 none
  uint8_t reference = 0;   // the reference field: bit 0 EXT, bit 1 TIP, bit 2 internal
  uint8_t apGain = 0;      // gain indices 0-7
  uint8_t lfpGain = 0;
  bool standby = false;
  bool apCornerFlag = false;
};

// One ADC's trims, fields in the order of the calibration record.
struct AdcTrims {
  uint8_t compP = 0, compN = 0, slope = 0, coarse = 0, fine = 0, cfix = 0;
  friend bool operator==(const AdcTrims&, const AdcTrims&) = default;
};

// What the probe does with the chains' contents. A chain that never took an
// upload holds zeros (its power-up content).
struct ProbeConfiguration {
  std::array<ChannelSetting, probe::kChannels> channels{};
  std::array<AdcTrims, probe::kAdcs> adcs{};
  std::array<bool, 2> externalReference{};  // chain 1 bits 2 and 965
  std::array<bool, 2> tipReference{};       // chain 1 bits 483 and 484
  std::array<bool, probe::kChainCount> chainLoaded{};
  bool configured() const { return chainLoaded[0] || chainLoaded[1] || chainLoaded[2]; }
};

// What the probe's signal is made of. Voltages are at the amplifier input;
// the defaults give a probe on which the noise and test-signal checks pass.
// A test makes a faulty probe by changing them (a noisy or dead channel, a
// detuned or weak oscillator).
struct ProbeSignal {
  double apNoiseUv = 4.4;           // amplifier noise, rms, AP band (300 Hz - 7 kHz)
  double lfpNoiseUv = 8.0;          // amplifier noise, rms, LFP band (below 300 Hz)
  double oscillatorHz = 1200.0;     // headstage test oscillator (kept to whole cycles per 4096 ticks)
  // Its amplitude, peak to peak. The signal self-test takes 0.0234375 mV per
  // count at gain 50, 0.8 of what the microvolt rule gives there, so 8.75 mV
  // at the input reads as 7 mVpp in that test.
  double oscillatorMvpp = 8.75;
  // One count at gain 1, the rule the tool and the self-tests convert with.
  double adcUvPerCount = qp::probecfg::kMicrovoltsPerCountAtUnitGain;
  // Per channel: the whole channel output is multiplied by signalScale (0 =
  // dead channel), the amplifier noise by noiseScale (above 1 = noisy).
  std::array<float, probe::kChannels> signalScale = probe::perChannel(1.0f);
  std::array<float, probe::kChannels> noiseScale = probe::perChannel(1.0f);
};

// Everything the signal of a configured probe depends on.
struct ProbeState {
  ProbeConfiguration configuration;
  uint8_t opMode = 0;
  uint8_t calMode = 0;
  ProbeSignal signal;
};

// One register access of an I2C transfer, as the probe saw it.
struct ProbeAccess {
  bool write = false;
  uint8_t reg = 0;
  uint8_t value = 0;  // written, or answered
  friend bool operator==(const ProbeAccess&, const ProbeAccess&) = default;
};

class ProbeModel {
 public:
  // How many accesses the record keeps (the newest).
  static constexpr std::size_t kAccessRecordLimit = std::size_t{1} << 16;

  ProbeModel();

  // Register access of an I2C transfer; both are recorded.
  uint8_t read(uint8_t reg);
  void write(uint8_t reg, uint8_t value);
  // The accesses since the record was last cleared (a reset clears it too).
  const std::deque<ProbeAccess>& accesses() const { return accesses_; }
  void clearAccesses() { accesses_.clear(); }
  // Power loss or a new probe: registers, chains and configuration back to
  // zero. The fault mode and the signal parameters stay (they describe the
  // probe itself).
  void reset();

  // Stored register bytes, without the status substitution of register 0x08
  // and without shifting anything. A change through registers() does not
  // move the revision (setStoredRegister does).
  uint8_t storedRegister(uint8_t reg) const { return registers_[reg]; }
  void setStoredRegister(uint8_t reg, uint8_t value);
  std::array<uint8_t, 256>& registers() { return registers_; }

  const ProbeConfiguration& configuration() const { return config_; }
  // The last complete upload of chain 1-3 in image byte order (zeros before
  // the first); std::out_of_range for another chain number.
  std::span<const uint8_t> chainImage(int chain) const;
  // Complete uploads chain 1-3 has taken since the last reset.
  uint64_t completedUploads(int chain) const;
  // Whether register 0x08 bit 7 would read set now.
  bool lastShiftPassed() const;

  // The read-check of chain 1-3 fails (0: no fault); std::out_of_range
  // otherwise.
  void setShiftCheckFault(int chain);
  int shiftCheckFault() const { return checkFault_; }

  const ProbeSignal& signal() const { return signal_; }
  void setSignal(const ProbeSignal& signal);

  ProbeState state() const;
  // Changes whenever something the signal depends on changes (a chain taking
  // an upload that differs from its last one, OP_MODE, CAL_MOD, the signal
  // parameters, a reset). Unique across all probe models of the process, so
  // a consumer that saw another probe's revision never mistakes it.
  uint64_t revision() const { return revision_; }

 private:
  using Image = std::array<uint8_t, probe::kMaxChainBytes>;
  struct Shift {
    int chain = 0;       // data register's chain of the first byte, 0 before it
    uint32_t bytes = 0;  // bytes written since the shift began
    bool mixed = false;  // bytes went to more than one data register
    int latched = 0;     // chain that took this shift's bytes, 0 none
  };
  // What a chain held before its last upload, to go back to.
  struct Previous {
    Image image{};
    bool loaded = false;
    bool changed = false;  // the upload changed the image
  };

  uint32_t announcedLength() const;
  void shiftByte(int chain, uint8_t value);
  void latch(int chain);
  void undoLatch(int chain);
  void decode(int chain);
  void decodeShank();
  void decodeBase(int chain);
  void touch();
  void record(bool isWrite, uint8_t reg, uint8_t value);

  std::array<uint8_t, 256> registers_{};
  Shift shift_;
  std::array<Image, probe::kChainCount> shifting_{};  // bytes of the shift in progress
  std::array<Image, probe::kChainCount> images_{};    // last complete uploads
  std::array<Previous, probe::kChainCount> previous_{};
  std::array<uint64_t, probe::kChainCount> uploads_{};
  ProbeConfiguration config_;
  int checkFault_ = 0;
  ProbeSignal signal_;
  uint64_t revision_ = 0;
  std::deque<ProbeAccess> accesses_;
};

}  // namespace qsim
