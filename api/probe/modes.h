// Probe initialisation and the operating-mode bits of its control registers.
#pragma once

#include <cstdint>

#include "quilmarapi.h"
#include "stream/proberecord.h"

namespace qp {

// The default state: control registers cleared, every channel but 191 on
// its bank-0 electrode (connections made before stay), EXT reference, AP
// gain index 4, LFP gain index 0, no standby, default ADC trims; all of it
// uploaded with read-check and the headstage LED switched off. A failing
// step ends it with that step's status.
[[nodiscard]] QPStatus probe_init(ProbeRecord& probe) noexcept;

// OP_MODE for mode 0, 1, 2; PARAMETER_INVALID without register access otherwise.
[[nodiscard]] QPStatus probe_setOpMode(const ProbeRecord& probe, uint32_t mode) noexcept;
// CAL_MOD bits 5-7 for mode 0-3; the register is read before the mode is checked.
[[nodiscard]] QPStatus probe_setCalMode(const ProbeRecord& probe, uint32_t mode) noexcept;
// CAL_MOD bit 4 (OSC_STDB), the other bits kept.
[[nodiscard]] QPStatus probe_setTestSignal(const ProbeRecord& probe, uint8_t enable) noexcept;

}  // namespace qp
