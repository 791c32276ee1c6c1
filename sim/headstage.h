// What is plugged into one headstage port of the simulated connect board:
// the deserializer at the connect-board end of the serial link and, across
// the link, the serializer, the probe's register file and the two identity
// EEPROMs. It answers the I2C register transfers that the port's UART bridge
// carries out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "simclock.h"
#include "probe_model.h"

namespace qsim {

// I2C device addresses in their 8-bit write form (bit 0 is the read flag).
namespace i2c {
inline constexpr uint8_t kSerializer = 0x80;
inline constexpr uint8_t kDeserializer = 0x90;
inline constexpr uint8_t kProbe = 0xE0;
inline constexpr uint8_t kFlexEeprom = 0xA0;
inline constexpr uint8_t kHsEeprom = 0xA4;
inline constexpr uint8_t kTestModule = 0xCA;
inline constexpr uint8_t kReadFlag = 0x01;

// First byte of every answer.
inline constexpr uint8_t kAck = 0xC3;
// What a device that refuses a transfer answers instead.
inline constexpr uint8_t kNoAck = 0x3C;
}  // namespace i2c

// What sits in the port.
//
// Answering rule: with anything plugged in (every kind but Nothing) the
// deserializer answers, powered headstage or not, because it sits on the
// connect board. The headstage-end devices (serializer, probe registers,
// EEPROMs, any device added through transferOther) answer only while the
// headstage supply is on and the kind has a working link (Probe, ForeignChip,
// NoAck, Tester). NoAck answers every transfer, at any address, with kNoAck alone and
// changes nothing.
enum class PlugKind {
  Nothing,           // no device answers at all
  Probe,             // a headstage with a probe: every device answers
  ForeignChip,       // like Probe, but the deserializer reports identity 0x0B
  SerializerNoLock,  // deserializer answers; the link never locks, so nothing
                     // behind it (serializer, probe, EEPROMs) answers
  NoAck,             // every device answers kNoAck and no data
  Tester,            // like Probe, with a headstage test module at 0xCA in
                     // place of the probe (only a TesterHeadstage has one)
};

const char* plugKindName(PlugKind kind);

class Headstage {
 public:
  // The bytes a transfer answers: the acknowledge byte first, then for reads
  // the data bytes. No value means nobody answered.
  using Answer = std::optional<std::vector<uint8_t>>;

  static constexpr uint8_t kSerializerId = 0x09;
  static constexpr uint8_t kDeserializerId = 0x0A;
  static constexpr uint8_t kForeignDeserializerId = 0x0B;

  // Serializer and deserializer registers the model gives a meaning to.
  static constexpr uint8_t kRegIdentity = 0x1E;
  static constexpr uint8_t kRegLinkMode = 0x04;    // both chips; bit 5 = PRBS
  static constexpr uint8_t kRegPrbsErrors = 0x13;  // deserializer, read only
  static constexpr uint8_t kDeserializerLockBit = 0x80;
  static constexpr uint8_t kPrbsBit = 0x20;
  static constexpr uint8_t kRegLedControl = 0x0E;  // serializer
  static constexpr uint8_t kRegLed = 0x0F;         // serializer
  static constexpr uint8_t kLedOnValue = 0xFC;

  static constexpr std::size_t kEepromSize = 256;

  // Identity field layout of the two EEPROMs.
  static constexpr uint8_t kFlexSerialOffset = 0;
  static constexpr uint8_t kFlexVersionOffset = 10;
  static constexpr uint8_t kFlexPartNumberOffset = 20;
  static constexpr std::size_t kFlexPartNumberWidth = 20;
  static constexpr uint8_t kProbePartNumberOffset = 40;
  static constexpr std::size_t kProbePartNumberWidth = 40;
  static constexpr uint8_t kHsVersionOffset = 0;
  static constexpr uint8_t kHsSerialOffset = 10;
  static constexpr uint8_t kHsPartNumberOffset = 20;
  static constexpr std::size_t kHsPartNumberWidth = 20;

  // A new headstage is powered (the connect board's supply bit is active low,
  // so its reset state is "on"); the station switches it with setPowered.
  explicit Headstage(PlugKind kind = PlugKind::Probe);
  virtual ~Headstage() = default;
  Headstage(const Headstage&) = delete;
  Headstage& operator=(const Headstage&) = delete;

  // One I2C register transfer. `address` is the 8-bit device address with
  // bit 0 set for a read. A read answers `count` bytes from consecutive
  // registers starting at `reg` (wrapping at 256); a write stores `data` at
  // consecutive registers and ignores `count`.
  Answer transfer(uint8_t address, uint8_t reg, uint8_t count, std::span<const uint8_t> data = {});

  PlugKind kind() const { return kind_; }
  // Plugging another kind of headstage in: volatile state starts from reset,
  // the EEPROM contents stay (they belong to this object).
  void setKind(PlugKind kind);

  // Headstage supply. Switching it off loses every register of the link and
  // the probe and the link configuration; the EEPROMs keep their contents.
  void setPowered(bool on);
  bool powered() const { return powered_; }

  // True once all four link configuration values have been written since the
  // last power-up: deserializer 0x04 = 0x87, serializer 0x06 = 0x8C,
  // 0x04 = 0x83, 0x02 = 0xFF (in any order; later writes do not undo it).
  bool linkConfigured() const;
  // The serial link carries traffic: powered and a kind with a working link.
  bool linkLocked() const;

  bool ledOn() const { return serializer_[kRegLed] == kLedOnValue; }
  bool serializerPrbsOn() const { return (serializer_[kRegLinkMode] & kPrbsBit) != 0; }
  bool deserializerPrbsOn() const { return (deserializer_[kRegLinkMode] & kPrbsBit) != 0; }
  // What the deserializer's PRBS error count register reads (0 = good link):
  // this base count plus the errors of the link's bit-error rate.
  void setPrbsErrorCount(uint8_t count) { prbsErrors_ = count; }
  uint8_t prbsErrorCount() const { return prbsErrors_; }
  // While both chips run their PRBS, the deserializer counts errors at this
  // rate per bit of the link (kLinkBitRate bits per second of rig time), up
  // to 255; it clears its count when its own PRBS is switched on. Default 0.
  static constexpr double kLinkBitRate = 1.0e9;
  void setPrbsBitErrorRate(double rate) { prbsBitErrorRate_ = rate; }

  // EEPROM fault: writes to the device (i2c::kFlexEeprom or i2c::kHsEeprom)
  // are acknowledged but not stored.
  void setEepromDropsWrites(uint8_t device, bool on);
  // Probe register fault: I2C writes to this register are acknowledged but
  // not stored; nullopt (the default) clears it.
  void setFrozenProbeRegister(std::optional<uint8_t> reg) { frozenProbeRegister_ = reg; }

  // Raw register views for tests (the stored bytes, without the identity,
  // lock-bit or error-count substitutions of a transfer).
  uint8_t serializerRegister(uint8_t reg) const { return serializer_[reg]; }
  uint8_t deserializerRegister(uint8_t reg) const { return deserializer_[reg]; }
  uint8_t probeRegister(uint8_t reg) const { return probe_.storedRegister(reg); }
  void setProbeRegister(uint8_t reg, uint8_t value) { probe_.setStoredRegister(reg, value); }

  // The probe: its chains, the configuration they decode to, the read-check
  // fault and the parameters of its signal.
  ProbeModel& probe() { return probe_; }
  const ProbeModel& probe() const { return probe_; }

  // Raw EEPROM access; `device` is i2c::kFlexEeprom or i2c::kHsEeprom
  // (anything else throws std::invalid_argument).
  uint8_t peekEeprom(uint8_t device, uint8_t offset) const;
  void pokeEeprom(uint8_t device, uint8_t offset, uint8_t value);
  std::span<const uint8_t, kEepromSize> eeprom(uint8_t device) const;

  // Identity fields. Serial numbers are little-endian; part numbers are cut
  // to the field width and padded with zero bytes.
  void setProbeSerialNumber(uint64_t serial);
  uint64_t probeSerialNumber() const;
  void setFlexVersion(uint8_t major, uint8_t minor);
  void setFlexPartNumber(std::string_view text);
  std::string flexPartNumber() const;
  void setProbePartNumber(std::string_view text);
  std::string probePartNumber() const;
  void setHsVersion(uint8_t major, uint8_t minor);
  void setHsSerialNumber(uint64_t serial);
  uint64_t hsSerialNumber() const;
  void setHsPartNumber(std::string_view text);
  std::string hsPartNumber() const;

 protected:
  // Probe register file access of a transfer; a derived headstage can watch
  // or change the probe's traffic here. The defaults are the probe model's
  // register file with its chains.
  virtual uint8_t readProbeRegister(uint8_t reg) { return probe_.read(reg); }
  virtual void writeProbeRegister(uint8_t reg, uint8_t value) { probe_.write(reg, value); }
  // Called when the probe loses power or is replaced; a derived model resets
  // its own state here and should call the base, which resets the probe.
  virtual void resetProbe() { probe_.reset(); }
  // A headstage-end device with an address not modelled here (for example
  // the headstage test module). Called only while the link is up; the
  // default has nobody answer.
  virtual Answer transferOther(uint8_t address, uint8_t reg, uint8_t count, std::span<const uint8_t> data);
  // What bit 7 of the deserializer's register 0x04 reports: lock on the
  // link by default.
  virtual bool deserializerLocked() const { return linkLocked(); }

  std::array<uint8_t, 256>& probeRegisters() { return probe_.registers(); }

 private:
  using Bank = std::array<uint8_t, 256>;

  Bank& eepromBank(uint8_t device);
  const Bank& eepromBank(uint8_t device) const;
  template <class Self>
  static auto& bankOf(Self& self, uint8_t device);
  void resetVolatile();
  uint8_t readDeserializer(uint8_t reg) const;
  uint8_t readSerializer(uint8_t reg) const;
  void writeDeserializer(uint8_t reg, uint8_t value);
  void writeSerializer(uint8_t reg, uint8_t value);
  static void putText(Bank& bank, uint8_t offset, std::size_t width, std::string_view text);
  static std::string getText(const Bank& bank, uint8_t offset, std::size_t width);
  static void putU64(Bank& bank, uint8_t offset, uint64_t value);
  static uint64_t getU64(const Bank& bank, uint8_t offset);

  uint8_t prbsErrorRegister() const;
  // Adds the errors of the PRBS time up to now and starts or stops the
  // count by the chips' current modes.
  void settlePrbs(bool deserializerWasOn);

  PlugKind kind_;
  bool powered_ = true;
  uint8_t prbsErrors_ = 0;
  double prbsBitErrorRate_ = 0.0;
  double prbsCounted_ = 0.0;  // errors of finished PRBS time since the last clear
  std::optional<SimClock::time_point> prbsSince_;
  bool flexDropsWrites_ = false;
  std::optional<uint8_t> frozenProbeRegister_;
  bool hsDropsWrites_ = false;

  Bank serializer_{};
  Bank deserializer_{};
  ProbeModel probe_;
  Bank flexEeprom_{};
  Bank hsEeprom_{};

  // Which of the four link configuration writes have happened since power-up.
  bool cfgDeserializerMode_ = false;
  bool cfgSerializer06_ = false;
  bool cfgSerializerMode_ = false;
  bool cfgSerializer02_ = false;
};

}  // namespace qsim
