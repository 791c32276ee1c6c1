// Base station control shared between the exported operations: the headstage
// supply switch used by openBS, closeBS and the probe-level operations.
#pragma once

#include <cstdint>

#include "quilmarapi.h"

namespace qp {

// Switches the headstage supply of all four ports (connect-board control bit
// 24, active low) and waits 200 ms for it to settle after switching it on.
// Failures are reported under "enableHSsupply"; success is not reported.
[[nodiscard]] QPStatus enableHSsupply(uint8_t slot, bool enable) noexcept;

}  // namespace qp
