// Probe initialisation and operating modes.
#include "probe/modes.h"

#include <array>

#include "frame/report.h"
#include "headstage/i2c.h"
#include "headstage/link.h"
#include "probe/calibration.h"
#include "probe/config.h"
#include "probe/upload.h"
#include "registers.h"

namespace qp {

namespace {

using namespace reg::probe;

constexpr uint8_t kDefaultApGain = 4;
constexpr uint8_t kDefaultLfpGain = 0;
// The fields are in AdcField order, so the two 16s are CompP and CompN, the middle of their 5-bit
// range. The index 0 is a placeholder that probe_init replaces for each ADC.
constexpr probecal::AdcRecord kDefaultAdc{0, 16, 16, 0, 0, 0, 0, 0, 0};

// The mode is the index into these tables, and their sizes are the limits that the mode checks
// use.
constexpr std::array<uint8_t, 3> kOpModes{kOpModeDefault, kOpModeCalibrate, kOpModeTest};
// New CAL_MOD bits 5-7 of modes 0-3.
constexpr std::array<uint8_t, 4> kCalModes{kCalPixel, kCalChannel, 0x00, kCalMode3};

QPStatus refuseMode(uint32_t mode) noexcept {
  detailMessage("invalid parameter mode: %i", static_cast<int>(mode));
  return PARAMETER_INVALID;
}

// The result line of a step that runs as its own operation would, in the
// probe's log as that operation's own lookup would put it.
QPStatus reportStep(const ProbeRecord& probe, const char* name, QPStatus st) noexcept {
  selectLogFile(probe.log);
  return report(name, st);
}

void buildDefaultConfiguration(ProbeRecord& probe) noexcept {
  for (uint32_t c = 0; c < probecfg::kChannels; ++c)
    if (c != probecfg::kReferenceChannel) probe_setShankBit(probe, static_cast<int32_t>(c), true);
  // Channels, reference and gains are all in range: the setters only check
  // their arguments, so none of them can fail here.
  for (uint32_t c = 0; c < probecfg::kChannels; ++c) {
    (void)probe_setReference(probe, c, probecfg::kExternal);
    (void)probe_setGain(probe, c, kDefaultApGain, kDefaultLfpGain);
    (void)probe_setStdb(probe, c, 0);
    (void)probe_setAPCornerFrequency(probe, c, 0);
  }
}

}  // namespace

QPStatus probe_init(ProbeRecord& probe) noexcept {
  QPStatus st = SUCCESS;
  for (uint8_t reg : kClearedByInit) {
    st = hs_writereg(probe, reg, 0x00);
    if (st != SUCCESS) return st;
  }
  buildDefaultConfiguration(probe);
  st = hs_writereg(probe, kOpMode, kOpModeDefault);
  if (st != SUCCESS) return st;
  uint8_t control = 0;
  st = hs_readreg(probe, kControl, control);
  if (st != SUCCESS) return st;
  if ((control & kControlBit4) == 0) {
    // Bit 4 is written twice; only the second write has to get through.
    control = static_cast<uint8_t>(control | kControlBit4);
    (void)hs_writereg(probe, kControl, control);
    st = hs_writereg(probe, kControl, control);
    if (st != SUCCESS) return st;
  }
  st = hs_writereg(probe, kControl, static_cast<uint8_t>(control | kControlBits67));
  if (st != SUCCESS) return st;
  for (uint32_t adc = 0; adc < probecal::kAdcCount; ++adc) {
    probecal::AdcRecord record = kDefaultAdc;
    record[probecal::kIndex] = adc;
    (void)probe_writeADCCalib(probe, record);  // the default trims are within every limit
  }
  st = reportStep(probe, "writeProbeConfiguration", probe_writeConfiguration(probe, 1));
  if (st != SUCCESS) return st;
  // The LED step looks the probe up and reports as setHSLed does.
  return hs_setled(static_cast<uint8_t>(probe.slot), static_cast<uint8_t>(probe.port), 0);
}

QPStatus probe_setOpMode(const ProbeRecord& probe, uint32_t mode) noexcept {
  if (mode >= kOpModes.size()) return refuseMode(mode);
  return hs_writereg(probe, kOpMode, kOpModes[mode]);
}

QPStatus probe_setCalMode(const ProbeRecord& probe, uint32_t mode) noexcept {
  uint8_t value = 0;
  // Since the read comes first, a failed read returns its own status even when the mode is invalid
  // too.
  QPStatus st = hs_readreg(probe, kCalMode, value);
  if (st != SUCCESS) return st;
  if (mode >= kCalModes.size()) return refuseMode(mode);
  return hs_writereg(probe, kCalMode, static_cast<uint8_t>((value & kCalKeptBits) | kCalModes[mode]));
}

QPStatus probe_setTestSignal(const ProbeRecord& probe, uint8_t enable) noexcept {
  uint8_t value = 0;
  QPStatus st = hs_readreg(probe, kCalMode, value);
  if (st != SUCCESS) return st;
  // Only the one bit changes, so a mode chosen with probe_setCalMode survives.
  value = enable != 0 ? static_cast<uint8_t>(value | kCalOscillatorStandby)
                      : static_cast<uint8_t>(value & ~kCalOscillatorStandby);
  return hs_writereg(probe, kCalMode, value);
}

}  // namespace qp
