// Channel configuration model: electrode selection, references, gains and
// flags in the chain images, and the reference fix-up before an upload.
#include "probe/config.h"

#include "frame/report.h"

namespace qp::probecfg {

// The probe's chain images lie one after another in probe.chains: 121 shank bytes first, then the
// two base images of 306 bytes each. The accessors return views into that array, not copies, so a
// write through one changes the probe's configuration state directly and the view is valid only as
// long as the record.
std::span<uint8_t, kChain1Bytes> shankImage(ProbeRecord& probe) noexcept {
  return std::span<uint8_t, kChainBytes>(probe.chains).first<kChain1Bytes>();
}
std::span<const uint8_t, kChain1Bytes> shankImage(const ProbeRecord& probe) noexcept {
  return std::span<const uint8_t, kChainBytes>(probe.chains).first<kChain1Bytes>();
}
std::span<uint8_t, kChain2Bytes> baseImage(ProbeRecord& probe, bool odd) noexcept {
  // The even image starts at byte 121 and the odd one at 121 + 306 = 427, ending at 733, the end
  // of the array.
  return std::span<uint8_t, kChain2Bytes>(probe.chains.data() + kChain1Bytes + (odd ? kChain2Bytes : 0), kChain2Bytes);
}
std::span<const uint8_t, kChain2Bytes> baseImage(const ProbeRecord& probe, bool odd) noexcept {
  return std::span<const uint8_t, kChain2Bytes>(probe.chains.data() + kChain1Bytes + (odd ? kChain2Bytes : 0),
                                                kChain2Bytes);
}

// Returns the bit's state before the change, which probe_setReference needs to keep its counters
// right. Bits count from the low end of each byte: bit 13 is mask 0x20 of byte 1. The index is not
// checked against the image.
bool setImageBit(std::span<uint8_t> image, uint32_t bit, bool on) noexcept {
  uint8_t& byte = image[bit / 8];
  const auto mask = static_cast<uint8_t>(1u << (bit % 8));
  const bool was = (byte & mask) != 0;
  byte = on ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
  return was;
}

// The channel is not checked here; callers must pass one below kChannels.
uint8_t& channelByteOf(ProbeRecord& probe, uint32_t channel) noexcept {
  return baseImage(probe, inOddImage(channel))[channelByte(channel)];
}
uint8_t channelByteOf(const ProbeRecord& probe, uint32_t channel) noexcept {
  return baseImage(probe, inOddImage(channel))[channelByte(channel)];
}

bool electrodeConnected(const ProbeRecord& probe, uint32_t electrode) noexcept {
  // The range test has to come first, so that an electrode beyond the last one never reaches the
  // image lookup.
  return electrode < kElectrodes && imageBit(shankImage(probe), shankBit(electrode));
}

}  // namespace qp::probecfg

namespace qp {

using namespace probecfg;

namespace {

// The check every channel operation but selection makes first.
QPStatus checkChannel(uint32_t channel) noexcept {
  // Leaves only a detail message on failure; whether a result is also reported is up to the
  // caller.
  if (channel < kChannels) return SUCCESS;
  detailMessage("invalid channel: %i", static_cast<int>(channel));
  return WRONG_CHANNEL;
}

// Any non-zero flag sets the bit. The byte also holds the channel's gains, so the other bits are
// kept.
QPStatus setChannelFlag(ProbeRecord& probe, uint32_t channel, uint8_t flag, uint8_t bit) noexcept {
  QPStatus st = checkChannel(channel);
  if (st != SUCCESS) return st;
  uint8_t& byte = channelByteOf(probe, channel);
  byte = flag != 0 ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
  return SUCCESS;
}

const char* enabledText(bool on) { return on ? "enabled" : "disabled"; }

}  // namespace

void probe_setShankBit(ProbeRecord& probe, int32_t electrode, bool on) noexcept {
  // Electrodes out of range are ignored without an error, which probe_selectElectrode relies on
  // when it disconnects a channel from all banks.
  if (electrode < 0 || static_cast<uint32_t>(electrode) >= kElectrodes) return;
  setImageBit(shankImage(probe), shankBit(static_cast<uint32_t>(electrode)), on);
}

// Connecting only adds a switch: the channel's other banks stay connected until a call with
// kDisconnectAll clears them.
QPStatus probe_selectElectrode(ProbeRecord& probe, uint32_t channel, uint8_t bank) noexcept {
  if (channel == kReferenceChannel) {
    detailMessage("invalid channel: %i. selection of reference electrode 191/575/959 not allowed",
                  static_cast<int>(channel));
    return WRONG_CHANNEL;
  }
  if (channel >= kChannels) {
    detailMessage("invalid channel: %i. index out of bound.", static_cast<int>(channel));
    return WRONG_CHANNEL;
  }
  // The last bank is only half filled. Channel 200 in bank 2 would be electrode 968 of 960, which
  // probe_setShankBit would drop silently while the call returned SUCCESS.
  if (bank == 2 && channel > kLastBank2Channel) {
    detailMessage("invalid electrode bank: %i for channel %i. Only bank0/1 are valid in channel range 192..383.", 2,
                  static_cast<int>(channel));
    return WRONG_BANK;
  }
  if (bank == kDisconnectAll) {
    // For channel 200 this clears electrodes 200 and 584; the third, 968, does not exist and is
    // skipped.
    for (uint32_t b = 0; b < kBanks; ++b)
      probe_setShankBit(probe, static_cast<int32_t>(b * kBankSize + channel), false);
    return SUCCESS;
  }
  if (bank >= kBanks) {
    detailMessage("invalid electrode bank: %i", bank);
    return WRONG_BANK;
  }
  probe_setShankBit(probe, static_cast<int32_t>(bank * kBankSize + channel), true);
  return SUCCESS;
}

QPStatus probe_setChannelReference(ProbeRecord& probe, uint32_t channel, uint32_t reference,
                                   uint8_t internalBank) noexcept {
  if (internalBank >= kBanks) {
    detailMessage("invalid channel internal reference: %i", internalBank);
    return QP_STATUS_WRONG_INTERNAL_REFERENCE;
  }
  // The bank is probe-wide and kept even when the channel's reference is refused.
  probe.internalReferenceBank = internalBank;
  return probe_setReference(probe, channel, static_cast<uint8_t>(reference & 0xFF));
}

// Changes the base image and the counters only. The shank's reference switches follow in
// probe_updateReferences, which has to run before the images are uploaded.
QPStatus probe_setReference(ProbeRecord& probe, uint32_t channel, uint8_t reference) noexcept {
  QPStatus st = checkChannel(channel);
  if (st != SUCCESS) return report("probe_setReference", st);
  if (reference >= kReferences) {
    detailMessage("invalid channel reference: %i", reference);
    return report("probe_setReference", QP_STATUS_WRONG_REFERENCE);
  }
  const auto image = baseImage(probe, inOddImage(channel));
  // The field has one bit per reference. All are cleared before the new one is set, so a channel
  // ends up with exactly one. Moving from tip to external lowers the tip count and raises the
  // external one; choosing the same reference again takes one off and puts it back.
  const uint32_t field = referenceFieldBit(channel);
  // Counters change only with the bits they count, so each equals the number
  // of channels with that reference bit set.
  for (uint32_t r = 0; r < kReferences; ++r)
    if (setImageBit(image, field + r, false)) --probe.referenceCount[r];
  if (!setImageBit(image, field + reference, true)) ++probe.referenceCount[reference];
  return SUCCESS;
}

// All arguments are checked before the byte is touched, so a refused call leaves both gains as
// they were.
QPStatus probe_setGain(ProbeRecord& probe, uint32_t channel, uint8_t ap, uint8_t lfp) noexcept {
  QPStatus st = checkChannel(channel);
  if (st != SUCCESS) return report("probe_setGain", st);
  if (ap >= kGainIndices) {
    detailMessage("invalid AP gain: %i", ap);
    return report("probe_setGain", WRONG_AP);
  }
  if (lfp >= kGainIndices) {
    detailMessage("invalid LFP gain: %i", lfp);
    return report("probe_setGain", WRONG_LFP);
  }
  uint8_t& byte = channelByteOf(probe, channel);
  // Standby and corner frequency share this byte and must survive. The range checks above let the
  // indices go in unmasked.
  byte = static_cast<uint8_t>((byte & ~kGainBits) | (lfp << kLfpGainShift) | ap);
  return SUCCESS;
}

QPStatus probe_setStdb(ProbeRecord& probe, uint32_t channel, uint8_t flag) noexcept {
  return setChannelFlag(probe, channel, flag, kStandbyBit);
}

QPStatus probe_setAPCornerFrequency(ProbeRecord& probe, uint32_t channel, uint8_t flag) noexcept {
  return setChannelFlag(probe, channel, flag, kCornerFrequencyBit);
}

// Expects a valid channel, as there is no status to return.
void probe_getGain(const ProbeRecord& probe, uint32_t channel, uint32_t& ap, uint32_t& lfp) noexcept {
  const uint8_t byte = channelByteOf(probe, channel);
  ap = byte & kApGainMask;
  // Both gain fields have the same width, so the AP mask serves for LFP once shifted down.
  lfp = (byte >> kLfpGainShift) & kApGainMask;
}

// Derives the shank's reference switches from the counters: a reference is connected when at least
// one channel uses it. Only the image changes; nothing is sent to the probe here.
QPStatus probe_updateReferences(ProbeRecord& probe) noexcept {
  const auto shank = shankImage(probe);
  const int32_t external = probe.referenceCount[kExternal];
  print(kProgress, "%i channels use EXT electrode reference\r\n", external);
  for (uint32_t bit : kExternalReferenceBits) setImageBit(shank, bit, external != 0);
  print(kProgress, "  -> ExtElectrode1/2 %s.\r\n", enabledText(external != 0));

  const int32_t tip = probe.referenceCount[kTip];
  print(kProgress, "%i channels use TIP electrode reference\r\n", tip);
  for (uint32_t bit : kTipReferenceBits) setImageBit(shank, bit, tip != 0);
  print(kProgress, "  -> TipElectrode1/2 %s.\r\n", enabledText(tip != 0));

  // Clears the reference electrode in every bank first, or a bank chosen earlier would stay
  // connected beside the new one. With bank 1 and any internal users, only electrode 575 of 191,
  // 575 and 959 is set afterwards. probe_selectElectrode refuses this channel, hence the direct
  // calls.
  for (uint32_t b = 0; b < kBanks; ++b)
    probe_setShankBit(probe, static_cast<int32_t>(b * kBankSize + kReferenceChannel), false);
  const int32_t internal = probe.referenceCount[kInternal];
  if (internal != 0) {
    const uint8_t bank = probe.internalReferenceBank;
    print(kProgress, "%i channels have internal references selected. Connecting to internal reference bank %i\r\n",
          internal, bank);
    probe_setShankBit(probe, static_cast<int32_t>(bank * kBankSize + kReferenceChannel), true);
  } else {
    print(kProgress, "no internal references selected\r\n");
  }
  return SUCCESS;
}

}  // namespace qp
