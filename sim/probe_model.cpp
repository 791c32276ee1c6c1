/*
 * Follows a probe's register traffic and turns complete chain uploads into a decoded
 * configuration. Bytes written to a chain register collect in shifting_; once the count matches
 * both the announced and the chain's own length, latch copies them to images_ and decode refreshes
 * config_ from there. A further byte in the same shift takes that step back through previous_.
 * Both length registers must be written before the first data byte, because either write starts a
 * new shift. Changes that affect the signal end in touch, whose revision tells consumers of
 * state() to recompute.
 */
#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "probe_model.h"

namespace qsim {

namespace {

// Shared by all models and incremented before use, so the first revision handed out is 1.
std::atomic<uint64_t> lastRevision{0};

bool bitAt(std::span<const uint8_t> image, int n) { return (image[static_cast<std::size_t>(n / 8)] >> (n % 8)) & 1u; }

// Gathers the field least significant bit first. For ADC 3, CompP starts at bit 2416 with width 5,
// which is bits 0-4 of byte 302.
uint8_t fieldAt(std::span<const uint8_t> image, probe::Field f) {
  unsigned v = 0;
  for (int i = 0; i < f.width; ++i) v |= static_cast<unsigned>(bitAt(image, f.first + i)) << i;
  return static_cast<uint8_t>(v);
}

void checkChain(int chain) {
  if (chain < 1 || chain > probe::kChainCount) throw std::out_of_range("chain must be 1-3");
}

}  // namespace

ProbeModel::ProbeModel() { touch(); }

void ProbeModel::touch() { revision_ = ++lastRevision; }

void ProbeModel::record(bool isWrite, uint8_t reg, uint8_t value) {
  if (accesses_.size() == kAccessRecordLimit) accesses_.pop_front();
  accesses_.push_back(ProbeAccess{isWrite, reg, value});
}

// Bit 7 of the status register is computed at each read and replaces the stored bit; the record
// keeps the answered value.
uint8_t ProbeModel::read(uint8_t reg) {
  uint8_t value = registers_[reg];
  if (reg == probe::kRegStatus) {
    const uint8_t passed = lastShiftPassed() ? probe::kStatusShiftPassed : 0;
    value = static_cast<uint8_t>((value & ~probe::kStatusShiftPassed) | passed);
  }
  record(false, reg, value);
  return value;
}

void ProbeModel::write(uint8_t reg, uint8_t value) {
  record(true, reg, value);
  const uint8_t before = registers_[reg];
  registers_[reg] = value;
  if (reg == probe::kRegLengthLow || reg == probe::kRegLengthHigh) {
    // Happens even when the length byte is unchanged. It also clears latched, so an image already
    // taken can no longer be undone.
    shift_ = {};
  } else if (const int chain = probe::chainOfRegister(reg); chain != 0) {
    shiftByte(chain, value);
  } else if ((reg == probe::kRegOpMode || reg == probe::kRegCalMode) && value != before) {
    // Rewriting the same mode leaves the revision alone, so consumers need not rebuild an
    // identical signal.
    touch();
  }
}

// Bypasses the access record and the shift logic, but moves the revision even for an equal value.
void ProbeModel::setStoredRegister(uint8_t reg, uint8_t value) {
  registers_[reg] = value;
  touch();
}

void ProbeModel::reset() {
  registers_.fill(0);
  shift_ = {};
  shifting_ = {};
  images_ = {};
  previous_ = {};
  uploads_ = {};
  accesses_.clear();
  config_ = {};
  // The revision moves on rather than restarting, so a state from before the reset cannot pass for
  // the new one.
  touch();
}

// High byte 0x01 and low byte 0x32 announce 306 bytes.
uint32_t ProbeModel::announcedLength() const {
  return static_cast<uint32_t>(registers_[probe::kRegLengthHigh]) << 8 | registers_[probe::kRegLengthLow];
}

void ProbeModel::shiftByte(int chain, uint8_t value) {
  if (shift_.bytes == 0) {
    shift_.chain = chain;
  } else if (chain != shift_.chain) {
    shift_.mixed = true;
  }
  const uint32_t position = shift_.bytes++;
  // A latched shift was already full, so this byte is surplus. Clearing latched makes the undo
  // happen once, however many bytes follow.
  if (shift_.latched != 0) {
    undoLatch(shift_.latched);
    shift_.latched = 0;
  }
  if (shift_.mixed) return;
  const std::size_t length = probe::chainBytes(chain);
  // Surplus bytes are counted but not stored, which keeps the write inside the chain. Leftovers of
  // an aborted shift need no clearing, since a latch requires every position to be written anew.
  if (position < length) shifting_[static_cast<std::size_t>(chain - 1)][position] = probe::bitReversed(value);
  if (shift_.bytes == announcedLength() && shift_.bytes == length) {
    latch(chain);
    shift_.latched = chain;
  }
}

bool ProbeModel::lastShiftPassed() const {
  return shift_.chain != 0 && !shift_.mixed && shift_.bytes == announcedLength() &&
         shift_.bytes == probe::chainBytes(shift_.chain) && checkFault_ != shift_.chain;
}

void ProbeModel::latch(int chain) {
  const auto i = static_cast<std::size_t>(chain - 1);
  ++uploads_[i];
  // A read-checked upload shifts the same image twice; only a change of
  // content is a change of the signal.
  Previous& previous = previous_[i];
  // The old image and loaded flag must be saved before they are overwritten below. One level is
  // enough, as only the current shift can be undone.
  previous.image = images_[i];
  previous.loaded = config_.chainLoaded[i];
  // A first upload counts as a change even if it is all zeros, because chainLoaded changes with
  // it.
  previous.changed = !previous.loaded || shifting_[i] != images_[i];
  images_[i] = shifting_[i];
  config_.chainLoaded[i] = true;
  if (previous.changed) decode(chain);
}

void ProbeModel::undoLatch(int chain) {
  const auto i = static_cast<size_t>(chain - 1);
  --uploads_[i];
  // The image goes back before decode, which reads images_. The undo gets a new revision, not the
  // earlier one.
  images_[i] = previous_[i].image;
  config_.chainLoaded[i] = previous_[i].loaded;
  if (previous_[i].changed) decode(chain);
}

void ProbeModel::decode(int chain) {
  if (chain == 1) {
    decodeShank();
  } else {
    decodeBase(chain);
  }
  touch();
}

void ProbeModel::decodeShank() {
  const std::span<const uint8_t> image = chainImage(1);
  for (int c = 0; c < probe::kChannels; ++c) {
    ChannelSetting& ch = config_.channels[static_cast<std::size_t>(c)];
    ch.banks = 0;
    ch.electrode = -1;
    // Banks run downwards so that the lowest connected one is stored last. Channel 5 on banks 0
    // and 2 (electrodes 5 and 773) gets banks 0b101 and electrode 5.
    for (int b = probe::kBanks - 1; b >= 0; --b) {
      const int e = b * probe::kChannels + c;
      // Bank 2 ends at electrode 959, so channels from 192 up have two banks. Without the limit,
      // electrodes 960 and 961 would read bits 965 and 2, the external reference bits.
      if (e >= probe::kElectrodes || !bitAt(image, probe::shankBit(e))) continue;
      ch.banks = static_cast<uint8_t>(ch.banks | (1u << b));
      ch.electrode = static_cast<int16_t>(e);
    }
  }
  for (std::size_t k = 0; k < 2; ++k) {
    config_.externalReference[k] = bitAt(image, probe::kExternalReferenceBits[k]);
    config_.tipReference[k] = bitAt(image, probe::kTipReferenceBits[k]);
  }
}

void ProbeModel::decodeBase(int chain) {
  const std::span<const uint8_t> image = chainImage(chain);
  // Each base chain updates only its own half of the channels and ADCs, leaving the other chain's
  // settings untouched.
  const int parity = chain == 2 ? 0 : 1;
  for (int c = parity; c < probe::kChannels; c += 2) {
    ChannelSetting& ch = config_.channels[static_cast<std::size_t>(c)];
    ch.reference = 0;
    for (int code = 0; code < 3; ++code)
      if (bitAt(image, probe::referenceBit(c, code))) ch.reference = static_cast<uint8_t>(ch.reference | (1u << code));
    // A byte of 0x5A gives AP index 2, LFP index 3, standby set and the corner flag clear.
    const uint8_t byte = image[probe::channelByte(c)];
    ch.apGain = byte & probe::kApGainMask;
    ch.lfpGain = (byte >> probe::kLfpGainShift) & probe::kApGainMask;
    ch.standby = (byte & probe::kStandbyBit) != 0;
    ch.apCornerFlag = (byte & probe::kApCornerBit) != 0;
  }
  using probe::Trim;
  for (int a = parity; a < probe::kAdcs; a += 2) {
    AdcTrims& t = config_.adcs[static_cast<std::size_t>(a)];
    t.compP = fieldAt(image, probe::adcField(a, Trim::CompP));
    t.compN = fieldAt(image, probe::adcField(a, Trim::CompN));
    t.slope = fieldAt(image, probe::adcField(a, Trim::Slope));
    t.coarse = fieldAt(image, probe::adcField(a, Trim::Coarse));
    t.fine = fieldAt(image, probe::adcField(a, Trim::Fine));
    t.cfix = fieldAt(image, probe::adcField(a, Trim::Cfix));
  }
}

// Returns a view, not a copy: later uploads, undos and resets show through it. Chain 1 is cut to
// its 121 bytes of the 306-byte storage.
std::span<const uint8_t> ProbeModel::chainImage(int chain) const {
  checkChain(chain);
  return std::span<const uint8_t>(images_[static_cast<std::size_t>(chain - 1)]).first(probe::chainBytes(chain));
}

uint64_t ProbeModel::completedUploads(int chain) const {
  checkChain(chain);
  return uploads_[static_cast<std::size_t>(chain - 1)];
}

// A bad number throws before the assignment, so the earlier fault setting stays.
void ProbeModel::setShiftCheckFault(int chain) {
  if (chain != 0) checkChain(chain);
  checkFault_ = chain;
}

void ProbeModel::setSignal(const ProbeSignal& signal) {
  signal_ = signal;
  touch();
}

// The snapshot is a copy, independent of later writes to the model.
ProbeState ProbeModel::state() const {
  return ProbeState{config_, registers_[probe::kRegOpMode], registers_[probe::kRegCalMode], signal_};
}

}  // namespace qsim
