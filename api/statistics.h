// Running per-channel statistics of a probe's bands.
#pragma once

#include <cstdint>

#include "lowlevel.h"

namespace qp {

// Accumulates one packet (header and payload at `packet`) into an enabled
// band; runs on the reception thread.
void statistics_update(BandDescriptor& band, const uint8_t* packet) noexcept;

}  // namespace qp
