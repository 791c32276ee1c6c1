/*
 * Answers addressed register transfers in place of whatever is plugged in at a headstage port.
 * transfer() first decides from plug kind and power whether anything replies, then passes each
 * byte to the deserializer, the serializer, the probe or one of two EEPROM banks. Writes to the
 * link registers also set marks, which linkConfigured() combines, and start or stop a clocked bit
 * error count that the deserializer reports. Changing the plug or switching power off clears
 * registers, marks and count through resetVolatile(). The setters and getters at the end reach the
 * EEPROM banks directly, without a transfer.
 */
#include "headstage.h"

#include <algorithm>
#include <stdexcept>

namespace qsim {

namespace {

// Link configuration values the library writes during bring-up.
constexpr uint8_t kDeserializerLinkMode = 0x87;
// A bring-up step counts as done only when exactly the paired value is written to its register;
// see writeSerializer().
constexpr uint8_t kSerializerReg06 = 0x06;
constexpr uint8_t kSerializerReg06Value = 0x8C;
constexpr uint8_t kSerializerLinkMode = 0x83;
constexpr uint8_t kSerializerReg02 = 0x02;
constexpr uint8_t kSerializerReg02Value = 0xFF;

}  // namespace

const char* plugKindName(PlugKind kind) {
  switch (kind) {
    case PlugKind::Nothing: return "Nothing";
    case PlugKind::Probe: return "Probe";
    case PlugKind::ForeignChip: return "ForeignChip";
    case PlugKind::SerializerNoLock: return "SerializerNoLock";
    case PlugKind::NoAck: return "NoAck";
    case PlugKind::Tester: return "Tester";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new kind is left out.
  return "?";
}

Headstage::Headstage(PlugKind kind) : kind_(kind) {}

// Clears the state even if the kind stays the same, like plugging in again; the power setting is
// kept.
void Headstage::setKind(PlugKind kind) {
  kind_ = kind;
  resetVolatile();
}

void Headstage::setPowered(bool on) {
  if (on == powered_) return;
  powered_ = on;
  // Only switching off clears. The deserializer also answers without power, so what is written to
  // it while off is still there after switching on.
  if (!on) resetVolatile();
}

void Headstage::resetVolatile() {
  // The deserializer is reset together with the headstage end: after a power
  // cycle the link has to be configured again from both sides.
  serializer_.fill(0);
  deserializer_.fill(0);
  resetProbe();
  cfgDeserializerMode_ = false;
  cfgSerializer06_ = false;
  cfgSerializerMode_ = false;
  cfgSerializer02_ = false;
  prbsCounted_ = 0.0;
  prbsSince_.reset();
}

// Adds the errors settled so far, those expected since the count last started, and the fixed
// prbsErrors_. Reading changes nothing, so the value grows with the clock.
uint8_t Headstage::prbsErrorRegister() const {
  double errors = prbsCounted_;
  if (prbsSince_) {
    const std::chrono::duration<double> running = SimClock::now() - *prbsSince_;
    errors += running.count() * kLinkBitRate * prbsBitErrorRate_;
  }
  // Limited before the cast, since converting a double outside the range of uint8_t is undefined.
  // Fractions are cut off: 2 fixed and 3.7 counted errors read as 5, and 300 reads as 255.
  return static_cast<uint8_t>(std::min(255.0, static_cast<double>(prbsErrors_) + errors));
}

// Call it after a link mode register is stored, with the deserializer's state from before. It
// first books the time run so far, then restarts the clock if both ends are on. The count returns
// to 0 only when the deserializer goes from off to on: with 5 errors counted, switching the
// serializer off and on continues from 5.
void Headstage::settlePrbs(bool deserializerWasOn) {
  const auto now = SimClock::now();
  if (prbsSince_) {
    const std::chrono::duration<double> running = now - *prbsSince_;
    prbsCounted_ += running.count() * kLinkBitRate * prbsBitErrorRate_;
  }
  if (deserializerPrbsOn() && !deserializerWasOn) prbsCounted_ = 0.0;
  prbsSince_.reset();
  if (serializerPrbsOn() && deserializerPrbsOn()) prbsSince_ = now;
}

void Headstage::setEepromDropsWrites(uint8_t device, bool on) {
  (void)eepromBank(device);  // refuses anything but the two EEPROMs
  ((device & ~i2c::kReadFlag) == i2c::kFlexEeprom ? flexDropsWrites_ : hsDropsWrites_) = on;
}

// The four writes may come in any order. A mark stays set even if its register is overwritten
// later; only resetVolatile() takes it back.
bool Headstage::linkConfigured() const {
  return cfgDeserializerMode_ && cfgSerializer06_ && cfgSerializerMode_ && cfgSerializer02_;
}

// NoAck belongs here: its link locks, so transfer() gets as far as its refusal instead of giving
// no answer at all.
bool Headstage::linkLocked() const {
  return powered_ && (kind_ == PlugKind::Probe || kind_ == PlugKind::ForeignChip ||
                      kind_ == PlugKind::NoAck || kind_ == PlugKind::Tester);
}

// An empty answer means nothing replied, which is different from the single kNoAck byte.
Headstage::Answer Headstage::transfer(uint8_t address, uint8_t reg, uint8_t count, std::span<const uint8_t> data) {
  if (kind_ == PlugKind::Nothing) return std::nullopt;
  const uint8_t device = static_cast<uint8_t>(address & ~i2c::kReadFlag);
  const bool isRead = (address & i2c::kReadFlag) != 0;
  // The deserializer can be reached without a locked link; all other devices are behind it. An
  // unpowered Probe therefore answers for the deserializer only.
  if (device != i2c::kDeserializer && !linkLocked()) return std::nullopt;
  if (kind_ == PlugKind::NoAck) return std::vector<uint8_t>{i2c::kNoAck};

  // Register access of one modelled device, addresses wrapping at 256.
  auto access = [&](auto&& readOne, auto&& writeOne) -> Answer {
    // The answer starts with kAck, followed by `count` bytes for a read. Reading 4 from register
    // 0xFE takes 0xFE, 0xFF, 0x00 and 0x01 and returns 5 bytes. A write goes by the length of
    // `data`, not by `count`.
    std::vector<uint8_t> out{i2c::kAck};
    if (isRead) {
      out.reserve(1u + count);
      for (unsigned i = 0; i < count; ++i) out.push_back(readOne(static_cast<uint8_t>(reg + i)));
    } else {
      for (std::size_t i = 0; i < data.size(); ++i) writeOne(static_cast<uint8_t>(reg + i), data[i]);
    }
    return out;
  };

  switch (device) {
    case i2c::kDeserializer:
      return access([this](uint8_t r) { return readDeserializer(r); },
                    [this](uint8_t r, uint8_t v) { writeDeserializer(r, v); });
    case i2c::kSerializer:
      return access([this](uint8_t r) { return readSerializer(r); },
                    [this](uint8_t r, uint8_t v) { writeSerializer(r, v); });
    case i2c::kProbe:
      return access([this](uint8_t r) { return readProbeRegister(r); },
                    [this](uint8_t r, uint8_t v) {
                      // A write to the frozen register is acknowledged like any other but has no
                      // effect.
                      if (r != frozenProbeRegister_) writeProbeRegister(r, v);
                    });
    case i2c::kFlexEeprom:
    case i2c::kHsEeprom: {
      Bank& bank = eepromBank(device);
      // Dropped writes are still acknowledged, so the sender notices only by reading back.
      const bool drops = device == i2c::kFlexEeprom ? flexDropsWrites_ : hsDropsWrites_;
      return access([&bank](uint8_t r) { return bank[r]; },
                    [&bank, drops](uint8_t r, uint8_t v) {
                      if (!drops) bank[r] = v;
                    });
    }
    default: return transferOther(address, reg, count, data);
  }
}

Headstage::Answer Headstage::transferOther(uint8_t, uint8_t, uint8_t, std::span<const uint8_t>) { return std::nullopt; }

uint8_t Headstage::readDeserializer(uint8_t reg) const {
  switch (reg) {
    // A ForeignChip locks its link as usual and shows itself here, by a different identity.
    case kRegIdentity: return kind_ == PlugKind::ForeignChip ? kForeignDeserializerId : kDeserializerId;
    case kRegPrbsErrors: return prbsErrorRegister();
    case kRegLinkMode: {
      // Bit 7 reports the lock of the link rather than the stored bit.
      const uint8_t lock = deserializerLocked() ? kDeserializerLockBit : 0;
      return static_cast<uint8_t>((deserializer_[reg] & ~kDeserializerLockBit) | lock);
    }
    default: return deserializer_[reg];
  }
}

void Headstage::writeDeserializer(uint8_t reg, uint8_t value) {
  if (reg == kRegIdentity || reg == kRegPrbsErrors) return;  // read only
  // Taken before the store, because settlePrbs() has to tell a switch from off to on from a
  // rewrite while on.
  const bool wasOn = deserializerPrbsOn();
  deserializer_[reg] = value;
  if (reg == kRegLinkMode) settlePrbs(wasOn);
  if (reg == kRegLinkMode && value == kDeserializerLinkMode) cfgDeserializerMode_ = true;
}

uint8_t Headstage::readSerializer(uint8_t reg) const { return reg == kRegIdentity ? kSerializerId : serializer_[reg]; }

void Headstage::writeSerializer(uint8_t reg, uint8_t value) {
  if (reg == kRegIdentity) return;  // read only
  serializer_[reg] = value;
  // Passes the present state, so a serializer write is never taken for the deserializer switching
  // on and does not zero the count.
  if (reg == kRegLinkMode) settlePrbs(deserializerPrbsOn());
  if (reg == kSerializerReg06 && value == kSerializerReg06Value) cfgSerializer06_ = true;
  if (reg == kRegLinkMode && value == kSerializerLinkMode) cfgSerializerMode_ = true;
  if (reg == kSerializerReg02 && value == kSerializerReg02Value) cfgSerializer02_ = true;
}

// Self is deduced as const or not, so one switch serves both eepromBank() overloads. The read flag
// is ignored, and any other address throws.
template <class Self>
auto& Headstage::bankOf(Self& self, uint8_t device) {
  switch (device & ~i2c::kReadFlag) {
    case i2c::kFlexEeprom: return self.flexEeprom_;
    case i2c::kHsEeprom: return self.hsEeprom_;
    default: throw std::invalid_argument("not an EEPROM device address");
  }
}

Headstage::Bank& Headstage::eepromBank(uint8_t device) { return bankOf(*this, device); }
const Headstage::Bank& Headstage::eepromBank(uint8_t device) const { return bankOf(*this, device); }

uint8_t Headstage::peekEeprom(uint8_t device, uint8_t offset) const { return eepromBank(device)[offset]; }

// Works regardless of plug kind, power and dropped writes, which apply only to transfer().
void Headstage::pokeEeprom(uint8_t device, uint8_t offset, uint8_t value) { eepromBank(device)[offset] = value; }

std::span<const uint8_t, Headstage::kEepromSize> Headstage::eeprom(uint8_t device) const {
  return std::span<const uint8_t, kEepromSize>(eepromBank(device));
}

// Fills the whole field: with width 4, "AB" is stored with two zeros after it, which removes a
// longer old text, and "ABCDE" is cut to "ABCD" with no zero at the end. Positions past the end of
// the bank wrap to its start.
void Headstage::putText(Bank& bank, uint8_t offset, std::size_t width, std::string_view text) {
  for (std::size_t i = 0; i < width; ++i)
    bank[(offset + i) % kEepromSize] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
}

// Stops at the first zero or at the full width, so a field filled to the last byte needs no
// terminator.
std::string Headstage::getText(const Bank& bank, uint8_t offset, std::size_t width) {
  std::string text;
  for (std::size_t i = 0; i < width; ++i) {
    const uint8_t c = bank[(offset + i) % kEepromSize];
    if (c == 0) break;
    text.push_back(static_cast<char>(c));
  }
  return text;
}

void Headstage::putU64(Bank& bank, uint8_t offset, uint64_t value) {
  // Lowest byte first: 0x0102 is stored as 02 01 and six zeros.
  for (std::size_t i = 0; i < 8; ++i) bank[(offset + i) % kEepromSize] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t Headstage::getU64(const Bank& bank, uint8_t offset) {
  uint64_t value = 0;
  // Widened before the shift: a uint8_t would be promoted to int, which is too narrow for shifts
  // of up to 56.
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<uint64_t>(bank[(offset + i) % kEepromSize]) << (8 * i);
  return value;
}

void Headstage::setProbeSerialNumber(uint64_t serial) { putU64(flexEeprom_, kFlexSerialOffset, serial); }
uint64_t Headstage::probeSerialNumber() const { return getU64(flexEeprom_, kFlexSerialOffset); }

void Headstage::setFlexVersion(uint8_t major, uint8_t minor) {
  flexEeprom_[kFlexVersionOffset] = major;
  flexEeprom_[kFlexVersionOffset + 1] = minor;
}

void Headstage::setFlexPartNumber(std::string_view text) {
  putText(flexEeprom_, kFlexPartNumberOffset, kFlexPartNumberWidth, text);
}
std::string Headstage::flexPartNumber() const {
  return getText(flexEeprom_, kFlexPartNumberOffset, kFlexPartNumberWidth);
}

void Headstage::setProbePartNumber(std::string_view text) {
  putText(flexEeprom_, kProbePartNumberOffset, kProbePartNumberWidth, text);
}
std::string Headstage::probePartNumber() const {
  return getText(flexEeprom_, kProbePartNumberOffset, kProbePartNumberWidth);
}

void Headstage::setHsVersion(uint8_t major, uint8_t minor) {
  hsEeprom_[kHsVersionOffset] = major;
  hsEeprom_[kHsVersionOffset + 1] = minor;
}

void Headstage::setHsSerialNumber(uint64_t serial) { putU64(hsEeprom_, kHsSerialOffset, serial); }
uint64_t Headstage::hsSerialNumber() const { return getU64(hsEeprom_, kHsSerialOffset); }

void Headstage::setHsPartNumber(std::string_view text) {
  putText(hsEeprom_, kHsPartNumberOffset, kHsPartNumberWidth, text);
}
std::string Headstage::hsPartNumber() const { return getText(hsEeprom_, kHsPartNumberOffset, kHsPartNumberWidth); }

}  // namespace qsim
