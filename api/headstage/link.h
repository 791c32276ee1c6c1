// Link bring-up and probe opening of a headstage port.
#pragma once

#include <cstdint>

#include "quilmarapi.h"

namespace qp {

struct ProbeRecord;
struct SlotRecord;

[[nodiscard]] QPStatus qbsc_writereg(const ProbeRecord& probe) noexcept;
[[nodiscard]] QPStatus probe_configureSerdes(const ProbeRecord& probe) noexcept;
// full = 0: the link only (headstage tester); full = 1: link, probe
// registers, LED and data path. Reports failures under "openHS".
[[nodiscard]] QPStatus openHS(uint8_t slot, uint8_t port, uint8_t full) noexcept;
// Steps shared by openHS and openEmulationProbe: the base station on demand,
// the probe record, the open check. Failures are reported under `name`.
[[nodiscard]] QPStatus prepareProbe(const char* name, uint8_t slot, uint8_t port, SlotRecord*& record, ProbeRecord*& probe) noexcept;
// The headstage LED on or off; reported under "setHSLed".
[[nodiscard]] QPStatus hs_setled(uint8_t slot, uint8_t port, uint8_t on) noexcept;
// Counts the probe as open on its slot.
void markOpen(SlotRecord& slot, ProbeRecord& probe) noexcept;

}  // namespace qp
