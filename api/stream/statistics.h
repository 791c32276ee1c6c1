// Running per-channel statistics of a probe's bands.
#pragma once

#include <cstdint>
#include <span>

#include "quilmarapi.h"
#include "stream/band.h"

namespace qp {

// Accumulates one packet (header and payload at `packet`) into an enabled
// band; runs on the reception thread. When the packet's samples have been
// unpacked already (an AP row), `samples` gives them.
void statistics_update(BandDescriptor& band, const uint8_t* packet, const int16_t* samples = nullptr) noexcept;

// The band operations behind the channel statistics exports, each under the
// band's statistics lock. Reset clears the sample count and the sums and
// leaves the band on or off; start sets the target count, clears, and only
// then switches the band on; stop only switches it off.
void statistics_reset(BandDescriptor& band) noexcept;
void statistics_start(BandDescriptor& band, int32_t target) noexcept;
void statistics_stop(BandDescriptor& band) noexcept;
// Copies the records of channels first, first + 1, ... into out, all from
// one state of the band; WRONG_CHANNEL at the first channel outside the band
// (the records before it stay written).
[[nodiscard]] QPStatus statistics_read(BandDescriptor& band, std::span<ChannelStatistics> out, int32_t first) noexcept;

}  // namespace qp
