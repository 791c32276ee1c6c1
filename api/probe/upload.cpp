// Chain upload and configuration upload.
#include "probe/upload.h"

#include "frame/report.h"
#include "headstage/i2c.h"
#include "probe/calibration.h"
#include "probe/config.h"
#include "registers.h"

namespace qp {

namespace {

// The chain upload writes its bytes without the headstage register lines and
// without settling pauses: hundreds of them go out per chain.
QPStatus writeProbeByte(const ProbeRecord& probe, uint8_t reg, uint8_t value) noexcept {
  return qbsc_writeI2C(probe, reg::i2c::kProbe, reg, value, 0);
}

QPStatus shiftOnce(const ProbeRecord& probe, uint8_t reg, std::span<const uint8_t> data) noexcept {
  const auto length = static_cast<uint32_t>(data.size());
  QPStatus st = writeProbeByte(probe, reg::probe::kLengthLow, static_cast<uint8_t>(length & 0xFF));
  if (st == SUCCESS) st = writeProbeByte(probe, reg::probe::kLengthHigh, static_cast<uint8_t>((length >> 8) & 0xFF));
  for (size_t i = 0; st == SUCCESS && i < data.size(); ++i) st = writeProbeByte(probe, reg, reverseBits(data[i]));
  return st;
}

// The ADC offset/threshold words of every channel, twice each. A failed
// write skips the rest of its ADC's words; the first failure is the result.
QPStatus writeAdcWords(const ProbeRecord& probe) noexcept {
  QPStatus first = SUCCESS;
  for (uint32_t adc = 0; adc < probecal::kAdcCount; ++adc) {
    const auto& [offset, threshold] = probe.adcOffsetThreshold[adc];
    const uint32_t word = probecal::adcWord(offset, threshold);
    QPStatus st = SUCCESS;
    for (uint32_t j = 0; j < probecal::kChannelsPerAdc && st == SUCCESS; ++j) {
      const uint32_t c = probecal::adcChannel(adc, j);
      st = probe_writePortMemory(probe, reg::portmem::adcWord(c), word);
      if (st == SUCCESS) st = probe_writePortMemory(probe, reg::portmem::adcWordCopy(c), word);
    }
    if (first == SUCCESS) first = st;
  }
  return first;
}

}  // namespace

uint8_t reverseBits(uint8_t byte) noexcept {
  uint8_t out = 0;
  for (int i = 0; i < 8; ++i) out = static_cast<uint8_t>(out | (((byte >> i) & 1u) << (7 - i)));
  return out;
}

QPStatus probe_writeSRChain(const ProbeRecord& probe, uint8_t reg, std::span<const uint8_t> data,
                            uint8_t readCheck) noexcept {
  const int passes = readCheck != 0 ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    QPStatus st = shiftOnce(probe, reg, data);
    if (st != SUCCESS) return report("probe_writeSRChain", st);
  }
  if (readCheck == 0) return SUCCESS;
  uint8_t status = 0;
  QPStatus st = qbsc_readI2C(probe, reg::i2c::kProbe, reg::probe::kStatus, status, 0);
  if (st != SUCCESS) return report("probe_writeSRChain", st);
  print(kProgress, "SR upload readcheck status: %02Xh.\r\n", status);
  return (status & reg::probe::kStatusReadCheckPassed) != 0 ? SUCCESS : QP_STATUS_READCHECK_FAILED;
}

QPStatus probe_writeConfiguration(ProbeRecord& probe, uint8_t readCheck) noexcept {
  QPStatus st = probe_updateReferences(probe);
  if (st != SUCCESS) return st;

  print(kProgress, "start upload shank configuration on probe(%i,%i).\r\n", probe.slot, probe.port);
  // SR_CHAIN1 fails the probe's read-check even when shifted right.
  st = probe_writeSRChain(probe, reg::probe::kChain1Data, probecfg::shankImage(probe), 0);
  if (st != SUCCESS) return st;
  if (readCheck != 0) print(kProgress, "[ASIC Bug Workaround] readcheck on SR_CHAIN1 ignored.\r\n");

  // The connect board corrects the samples with these coefficients: a failed
  // write does not stop the upload, but the upload does not succeed either.
  QPStatus memory = probe_updateGainCorrection(probe);

  // The block of channels 0, 2, 4, ... is announced as the "odd" one.
  print(kProgress, "start upload odd channel base configuration on probe(%i,%i).\r\n", probe.slot, probe.port);
  st = probe_writeSRChain(probe, reg::probe::kChain2Data, probecfg::baseImage(probe, false), readCheck);
  if (st != SUCCESS) return st;
  print(kProgress, "start upload even channel base configuration on probe(%i,%i).\r\n", probe.slot, probe.port);
  st = probe_writeSRChain(probe, reg::probe::kChain3Data, probecfg::baseImage(probe, true), readCheck);
  if (st != SUCCESS) return st;

  print(kProgress, "start upload ADC calibration offset / threshold on probe(%i,%i).\r\n", probe.slot, probe.port);
  st = writeAdcWords(probe);
  return memory != SUCCESS ? memory : st;
}

}  // namespace qp
