// ADC calibration (trims in the chain images, offset/threshold table) and
// gain calibration (the per-electrode factor table and the connect board's
// gain-correction coefficients), with the loading of both from files.
#pragma once

#include <array>
#include <cstdint>

#include "probe/layout.h"
#include "quilmarapi.h"
#include "stream/proberecord.h"

namespace qp::probecal {

// Gain-correction coefficients: signed fixed point with 14 fraction bits in
// the low 16 bits of the word.
uint32_t gain_toFixed(float x) noexcept;
float gain_fromFixed(uint32_t word) noexcept;
// The sign applied to factors on their way to and from the connect board
// (library parameter 7).
float gainSign() noexcept;
// Whether the factor, with that sign, reads back as itself (up to the
// truncation to 14 fraction bits): between -2 and 2, with exactly 2 allowed
// only where the word holds +2.
bool gainRepresentable(float factor) noexcept;

}  // namespace qp::probecal

namespace qp {

// Validates and stores one ADC's record; failures (WRONG_CHANNEL,
// PARAMETER_INVALID) are reported under "probe_writeADCCalib".
[[nodiscard]] QPStatus probe_writeADCCalib(ProbeRecord& probe, const probecal::AdcRecord& record) noexcept;
// WRONG_CHANNEL reported under "probe_readADCCalib" for an index above 31.
[[nodiscard]] QPStatus probe_readADCCalib(const ProbeRecord& probe, uint32_t adc, probecal::AdcRecord& record) noexcept;
// Loads an ADC calibration file of the probe.
[[nodiscard]] QPStatus probe_loadADCCalibration(ProbeRecord& probe, const char* fileName) noexcept;

// One channel's two coefficients in the connect board's memory. A factor the
// word cannot hold is refused with PARAMETER_INVALID before anything is
// written; a channel outside 0-383 with WRONG_CHANNEL.
[[nodiscard]] QPStatus qbsc_writeChannelGain(const ProbeRecord& probe, uint32_t channel, float ap, float lfp) noexcept;
[[nodiscard]] QPStatus qbsc_readChannelGain(const ProbeRecord& probe, uint32_t channel, float& ap, float& lfp) noexcept;
// Writes the coefficients of all channels: the factors of the lowest
// connected bank's electrode at the channel's gain indices, 1.0 for a
// channel without connected electrode. Returns the first failure.
[[nodiscard]] QPStatus probe_updateGainCorrection(const ProbeRecord& probe) noexcept;
// Loads a gain calibration file of the probe, then writes the coefficients.
[[nodiscard]] QPStatus probe_loadGainCalibration(ProbeRecord& probe, const char* fileName) noexcept;

// A connect-board memory word of the probe's port; a failure leaves a detail
// message naming the port and the offset.
[[nodiscard]] QPStatus probe_writePortMemory(const ProbeRecord& probe, uint32_t offset, uint32_t value) noexcept;
[[nodiscard]] QPStatus probe_readPortMemory(const ProbeRecord& probe, uint32_t offset, uint32_t& value) noexcept;

}  // namespace qp
