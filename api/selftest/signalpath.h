// The signal-path self-tests on a probe (bistPSB, bistNoise, bistSignal):
// sequences of the configuration, base station and read steps that the
// exported operations of the same names run, each step with the result line
// of that operation. They leave the test's own result line to the caller.
#pragma once

#include <cstdint>

#include "quilmarapi.h"
#include "stream/proberecord.h"

namespace qp {

// The parallel bus pattern: test mode, data mode 0 around an arm, a software
// trigger, eight ADC frames checked against the pattern, the data mode back.
[[nodiscard]] QPStatus psb_test(ProbeRecord& probe) noexcept;
// The noise test: the calibration configuration, 30 s of settling, AP and
// LFP statistics sets, the probe initialised again, the verdict.
[[nodiscard]] QPStatus noise_test(ProbeRecord& probe) noexcept;
// The test-signal test over three banks; pass and statistics (960 records)
// may be absent.
[[nodiscard]] QPStatus signal_test(ProbeRecord& probe, uint8_t* pass, SignalStatistics* statistics) noexcept;

}  // namespace qp
