// The probe's channel configuration as the library keeps it: bit images of
// the three shift-register chains in the probe record, the bit layout of
// those images, and the operations that change them. Nothing here talks to
// the hardware; the chain upload (probe/upload.h) shifts the images in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "probe/layout.h"
#include "quilmarapi.h"
#include "stream/proberecord.h"

namespace qp::probecfg {

// ---- Image access ---------------------------------------------------------------

std::span<uint8_t, kChain1Bytes> shankImage(ProbeRecord& probe) noexcept;
std::span<const uint8_t, kChain1Bytes> shankImage(const ProbeRecord& probe) noexcept;
// The base-configuration image of SR_CHAIN2 (odd = false) or SR_CHAIN3.
std::span<uint8_t, kChain2Bytes> baseImage(ProbeRecord& probe, bool odd) noexcept;
std::span<const uint8_t, kChain2Bytes> baseImage(const ProbeRecord& probe, bool odd) noexcept;

// Sets or clears the bit; returns its previous value.
bool setImageBit(std::span<uint8_t> image, uint32_t bit, bool on) noexcept;

// The channel byte of a channel (0-383), in its image.
uint8_t& channelByteOf(ProbeRecord& probe, uint32_t channel) noexcept;
uint8_t channelByteOf(const ProbeRecord& probe, uint32_t channel) noexcept;

// Whether the electrode's connection bit is set (false beyond 959).
bool electrodeConnected(const ProbeRecord& probe, uint32_t electrode) noexcept;

}  // namespace qp::probecfg

namespace qp {

// Sets or clears an electrode's SR_CHAIN1 bit; an electrode of 960 or more
// (or a negative one) changes nothing.
void probe_setShankBit(ProbeRecord& probe, int32_t electrode, bool on) noexcept;
// Bank 0-2 adds a connection, 0xFF disconnects the channel in all banks.
// WRONG_CHANNEL or WRONG_BANK with their detail messages; no report.
[[nodiscard]] QPStatus probe_selectElectrode(ProbeRecord& probe, uint32_t channel, uint8_t bank) noexcept;
// Failures (WRONG_CHANNEL, QP_STATUS_WRONG_REFERENCE) are reported under
// "probe_setReference".
[[nodiscard]] QPStatus probe_setReference(ProbeRecord& probe, uint32_t channel, uint8_t reference) noexcept;
// What setReference does on the probe: the probe-wide internal reference
// bank (QP_STATUS_WRONG_INTERNAL_REFERENCE for a bank out of range, with
// nothing changed), then the channel's reference (its low byte) through
// probe_setReference.
[[nodiscard]] QPStatus probe_setChannelReference(ProbeRecord& probe, uint32_t channel, uint32_t reference,
                                   uint8_t internalBank) noexcept;
// Failures (WRONG_CHANNEL, WRONG_AP, WRONG_LFP) are reported under "probe_setGain".
[[nodiscard]] QPStatus probe_setGain(ProbeRecord& probe, uint32_t channel, uint8_t ap, uint8_t lfp) noexcept;
// WRONG_CHANNEL with its detail message; no report.
[[nodiscard]] QPStatus probe_setStdb(ProbeRecord& probe, uint32_t channel, uint8_t flag) noexcept;
[[nodiscard]] QPStatus probe_setAPCornerFrequency(ProbeRecord& probe, uint32_t channel, uint8_t flag) noexcept;
// AP and LFP gain indices of a channel 0-383 from the image.
void probe_getGain(const ProbeRecord& probe, uint32_t channel, uint32_t& ap, uint32_t& lfp) noexcept;
// The reference fix-up before an upload: the EXT and TIP reference inputs
// follow their counts, and only the internal reference electrode of the
// chosen bank is connected, when any channel uses it. Always SUCCESS.
[[nodiscard]] QPStatus probe_updateReferences(ProbeRecord& probe) noexcept;

}  // namespace qp
