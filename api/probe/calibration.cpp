// ADC and gain calibration of a probe.
#include "probe/calibration.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "bus/pcieslot.h"
#include "frame/report.h"
#include "frame/settings.h"
#include "headstage/eeprom.h"
#include "probe/config.h"
#include "probe/csv.h"
#include "registers.h"

namespace qp::probecal {

namespace {
// Loads a probe's ADC and gain calibration from CSV files and turns gain factors into the
// fixed-point words held in the connect board's port memory. Both loaders check the file's serial
// number against the probe's before they read a row. An ADC row goes through probe_writeADCCalib
// into a base image and the offset/threshold table. A gain row goes into gainCorrection, and once
// the whole file has been read probe_updateGainCorrection picks one electrode per channel and
// writes its two factors through qbsc_writeChannelGain. Rows are stored as they are read, so a
// load that fails midway leaves the earlier rows in the probe record.
constexpr float kFixedOne = 16384.0f;  // 14 fraction bits
constexpr uint32_t kFixedMask = 0xFFFF;
// 2 * 16384. This one word could mean +2 or -2; the conversions here read it as +2.
constexpr uint32_t kFixedPlusTwo = 0x8000;

// trunc(|x| * 2^14) modulo 2^16: the magnitude part of the word.
uint32_t fixedMagnitude(float x) noexcept {
  // Infinity and NaN have no remainder to take, so they become the word 0.
  if (!std::isfinite(x)) return 0;
  const double scaled = std::trunc(std::fabs(static_cast<double>(x)) * kFixedOne);
  // The remainder is taken before the cast because converting a double beyond the uint32_t range
  // is undefined. For example 5.0 scales to 81920 and leaves 16384, the word of 1.0, so callers
  // test gainRepresentable first.
  return static_cast<uint32_t>(std::fmod(scaled, 65536.0));
}
}  // namespace

// A negative factor becomes the two's complement of its magnitude over all 32 bits: -1.5 has
// magnitude 0x6000 and gives 0xFFFFA000. Only the low 16 bits carry the coefficient, and
// gain_fromFixed masks off the rest.
uint32_t gain_toFixed(float x) noexcept {
  const uint32_t magnitude = fixedMagnitude(x) & kFixedMask;
  return x < 0 ? 0u - magnitude : magnitude;
}

// Words up to 0x8000 are positive, larger ones are negative by their distance to 0x10000. 0xA000
// gives -(0x6000 / 16384) = -1.5, and 0x8001 is the most negative value, just above -2.
float gain_fromFixed(uint32_t word) noexcept {
  const uint32_t r = word & kFixedMask;
  if (r <= kFixedPlusTwo) return static_cast<float>(r) / kFixedOne;
  return -static_cast<float>(0x10000 - r) / kFixedOne;
}

float gainSign() noexcept { return settings().gainInvert.load() ? -1.0f : 1.0f; }

// The sign is applied before the range test, so the answer depends on the current setting: a
// factor of 2 passes without inversion but is refused with it, where it would have to be stored as
// -2.
bool gainRepresentable(float factor) noexcept {
  if (!std::isfinite(factor)) return false;
  const float x = gainSign() * factor;
  const double scaled = std::trunc(std::fabs(static_cast<double>(x)) * kFixedOne);
  // +2 is the word 0x8000; -2 would be the same word and read back as +2.
  return x >= 0 ? scaled <= kFixedPlusTwo : scaled < kFixedPlusTwo;
}

}  // namespace qp::probecal

namespace qp {

using namespace probecal;
using probecfg::baseImage;
using probecfg::imageBit;
using probecfg::setImageBit;

namespace {

// One upper bound per trim field. The message is a format that takes the ADC index and then the
// refused value, both as int.
struct TrimLimit {
  AdcField field;
  uint32_t maximum;
  const char* message;
};
// In the order the record is checked.
constexpr std::array<TrimLimit, 6> kTrimLimits{{
    {kCompP, 31, "ADC%i CompP out of bound: %i"},
    {kCompN, 31, "ADC%i CompN out of bound: %i"},
    {kCfix, 15, "ADC%i Cfix out of bound: %i"},
    {kSlope, 7, "ADC%i Slope out of bound: %i"},
    {kCoarse, 3, "ADC%i Coarse out of bound: %i"},
    {kFine, 3, "ADC%i Fine out of bound: %i"},
}};

// Guards the indexing of adcOffsetThreshold and the bit positions derived from the index, so it
// has to run before either is used.
QPStatus checkAdcIndex(uint32_t adc, const char* name) noexcept {
  if (adc < kAdcCount) return SUCCESS;
  detailMessage("ADC channel out of bound: %i", static_cast<int>(adc));
  return report(name, WRONG_CHANNEL);
}

// The file's serial number against the probe's; failures are the load's result.
QPStatus checkSerialNumber(const ProbeRecord& probe, uint64_t fileSerial) noexcept {
  print(kProgress, "CSV probe serial number: %llu\r\n", static_cast<unsigned long long>(fileSerial));
  uint64_t probeSerial = 0;
  // The serial number is read from the probe itself on each load, so a load also fails when that
  // read does; such a failure is reported under "readId", while a mismatch only leaves a detail
  // message.
  QPStatus st = probe_readSerialNumber(static_cast<uint8_t>(probe.slot), static_cast<uint8_t>(probe.port), probeSerial);
  if (st != SUCCESS) return report("readId", st);
  if (probeSerial != fileSerial) {
    detailMessage("ERROR: probe(%i.%i) SN mismatch (probe:SN%llu, csv:SN%llu)", probe.slot, probe.port,
                  static_cast<unsigned long long>(probeSerial), static_cast<unsigned long long>(fileSerial));
    return WRONG_PROBESN;
  }
  return SUCCESS;
}

// Closes the file on every way out of a loader. unique_ptr does not call its deleter for a null
// pointer, so a failed fopen needs no special case.
struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Which of the two tables a factor belongs to, for messages.
const char* bandName(size_t factor) { return factor < probecfg::kGainIndices ? "AP" : "LFP"; }

// factor is an index into an electrode's row of factors, AP first and then LFP. With eight gains
// per band, index 10 is named as LFP gain 2.
QPStatus refuseFactor(const char* what, uint32_t number, size_t factor, float value) noexcept {
  detailMessage("%s%u: %s gain %u factor %g cannot be held by the gain correction word", what, number, bandName(factor),
                static_cast<unsigned>(factor % probecfg::kGainIndices), static_cast<double>(value));
  return PARAMETER_INVALID;
}

}  // namespace

QPStatus probe_writeADCCalib(ProbeRecord& probe, const AdcRecord& r) noexcept {
  QPStatus st = checkAdcIndex(r[kIndex], "probe_writeADCCalib");
  if (st != SUCCESS) return st;
  // The whole record is checked before anything is stored, so a refused one leaves the probe's
  // calibration as it was. Offset and threshold have no limit here.
  for (const TrimLimit& limit : kTrimLimits) {
    if (r[limit.field] > limit.maximum) {
      detailMessage(limit.message, static_cast<int>(r[kIndex]), static_cast<int>(r[limit.field]));
      return report("probe_writeADCCalib", PARAMETER_INVALID);
    }
  }
  const uint32_t adc = r[kIndex];
  // Even and odd ADCs have their trims in different base images; probe_readADCCalib must choose by
  // the same parity.
  const auto image = baseImage(probe, adc % 2 != 0);
  // Each field is laid down lowest bit first from trimBit upwards: a value of 5 sets the bits at
  // +0 and +2 and clears the others of its width.
  for (const TrimField& f : kTrimFields)
    for (uint32_t i = 0; i < f.width; ++i) setImageBit(image, trimBit(adc, f) + i, ((r[f.field] >> i) & 1u) != 0);
  probe.adcOffsetThreshold[adc] = {r[kOffset], r[kThreshold]};
  return SUCCESS;
}

// Rebuilds the record from the same bit positions that probe_writeADCCalib fills. With a bad index
// the caller's record is left untouched.
QPStatus probe_readADCCalib(const ProbeRecord& probe, uint32_t adc, AdcRecord& r) noexcept {
  QPStatus st = checkAdcIndex(adc, "probe_readADCCalib");
  if (st != SUCCESS) return st;
  const auto image = baseImage(probe, adc % 2 != 0);
  r[kIndex] = adc;
  for (const TrimField& f : kTrimFields) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < f.width; ++i) value |= static_cast<uint32_t>(imageBit(image, trimBit(adc, f) + i)) << i;
    r[f.field] = value;
  }
  r[kOffset] = probe.adcOffsetThreshold[adc][0];
  r[kThreshold] = probe.adcOffsetThreshold[adc][1];
  return SUCCESS;
}

// The scanner reads the file front to back, so the serial number has to be taken before the rows.
// If an ADC appears twice, the later row wins; a file without rows succeeds and changes nothing.
QPStatus probe_loadADCCalibration(ProbeRecord& probe, const char* fileName) noexcept {
  if (fileName == nullptr) return PARAMETER_INVALID;
  File file(std::fopen(fileName, "r"));
  if (!file) return FILE_OPEN_ERROR;
  csv::Scanner in(file.get());
  uint64_t serial = 0;
  if (!in.serialNumber(serial)) return CSV_READ_ERROR;
  QPStatus st = checkSerialNumber(probe, serial);
  if (st != SUCCESS) return st;

  constexpr std::array<csv::Kind, kAdcRecordFields> kinds{csv::Kind::Integer, csv::Kind::Integer, csv::Kind::Integer,
                                                          csv::Kind::Integer, csv::Kind::Integer, csv::Kind::Integer,
                                                          csv::Kind::Integer, csv::Kind::Integer, csv::Kind::Integer};
  std::array<csv::Value, kAdcRecordFields> values{};
  for (;;) {
    const csv::Outcome row = in.row(kinds, values, fileName);
    if (row == csv::Outcome::End) return SUCCESS;
    if (row == csv::Outcome::Error) return CSV_READ_ERROR;
    AdcRecord r{};
    // Columns map to record fields by position, so the file's column order must be that of the
    // AdcField indices.
    for (size_t i = 0; i < r.size(); ++i) r[i] = values[i].integer;
    print(kProgress, "ADC%-2i ComP:%-5i CompN:%-5i Cfix:%-5i Slope:%-5i Coarse:%-5i Fine:%-5i\r\n",
          static_cast<int>(r[kIndex]), static_cast<int>(r[kCompP]), static_cast<int>(r[kCompN]),
          static_cast<int>(r[kCfix]), static_cast<int>(r[kSlope]), static_cast<int>(r[kCoarse]),
          static_cast<int>(r[kFine]));
    st = probe_writeADCCalib(probe, r);
    if (st != SUCCESS) return st;
  }
}

// ---- Gain correction ------------------------------------------------------------------

namespace {
// One access to the port's memory; a failure names the port and the offset.
template <typename Access>
QPStatus accessPortMemory(const ProbeRecord& probe, uint32_t offset, const char* done, Access access) noexcept {
  // The slot is looked up by number on each access, and the access is made only if that succeeds.
  // Either failure produces the same detail message, with done supplying its verb.
  SlotRecord* slot = nullptr;
  QPStatus st = slotLookup(probe.slot, slot);
  if (st == SUCCESS) st = access(*slot, reg::portmem::address(probe.port, offset));
  if (st != SUCCESS)
    detailMessage("probe(%i,%i): connect-board memory of port %i not %s at offset %04Xh", probe.slot, probe.port,
                  probe.port, done, offset);
  return st;
}
}  // namespace

QPStatus probe_writePortMemory(const ProbeRecord& probe, uint32_t offset, uint32_t value) noexcept {
  return accessPortMemory(probe, offset, "written",
                          [&](SlotRecord& slot, uint32_t address) { return pcie_writereg(slot, address, value); });
}

// The lambda holds value by reference, so the register read stores straight into the caller's
// variable.
QPStatus probe_readPortMemory(const ProbeRecord& probe, uint32_t offset, uint32_t& value) noexcept {
  return accessPortMemory(probe, offset, "read",
                          [&](SlotRecord& slot, uint32_t address) { return pcie_readreg(slot, address, value); });
}

QPStatus qbsc_writeChannelGain(const ProbeRecord& probe, uint32_t channel, float ap, float lfp) noexcept {
  if (channel >= probecfg::kChannels) {
    detailMessage("invalid channel: %i", static_cast<int>(channel));
    return WRONG_CHANNEL;
  }
  // Both factors are checked before the first write, so a refused LFP factor cannot leave a new AP
  // word beside an old LFP one. A failed LFP write still can, since the AP word is already written
  // by then.
  if (!gainRepresentable(ap)) return refuseFactor("channel", channel, 0, ap);
  if (!gainRepresentable(lfp)) return refuseFactor("channel", channel, probecfg::kGainIndices, lfp);
  const float s = gainSign();
  QPStatus st = probe_writePortMemory(probe, reg::portmem::apGain(channel), gain_toFixed(s * ap));
  if (st != SUCCESS) return st;
  return probe_writePortMemory(probe, reg::portmem::lfpGain(channel), gain_toFixed(s * lfp));
}

QPStatus qbsc_readChannelGain(const ProbeRecord& probe, uint32_t channel, float& ap, float& lfp) noexcept {
  if (channel >= probecfg::kChannels) {
    detailMessage("invalid channel: %i", static_cast<int>(channel));
    return WRONG_CHANNEL;
  }
  uint32_t apWord = 0;
  uint32_t lfpWord = 0;
  QPStatus st = probe_readPortMemory(probe, reg::portmem::apGain(channel), apWord);
  if (st == SUCCESS) st = probe_readPortMemory(probe, reg::portmem::lfpGain(channel), lfpWord);
  if (st != SUCCESS) return st;
  // Multiplying by the same sign again undoes the inversion made on writing, as long as the
  // setting has not changed in between. The outputs are assigned only after both reads succeeded.
  const float s = gainSign();
  ap = s * gain_fromFixed(apWord);
  lfp = s * gain_fromFixed(lfpWord);
  return SUCCESS;
}

QPStatus probe_updateGainCorrection(const ProbeRecord& probe) noexcept {
  print(kProgress, "update QBSC BRAM gain correction coefficients on probe(%i,%i).\r\n", probe.slot, probe.port);
  QPStatus first = SUCCESS;
  for (uint32_t c = 0; c < probecfg::kChannels; ++c) {
    // kElectrodes, one past the last valid index, stands for "none found". The bank loop stops at
    // the first connected electrode, so the lowest bank wins.
    uint32_t electrode = probecfg::kElectrodes;
    for (uint32_t b = 0; b < probecfg::kBanks && electrode == probecfg::kElectrodes; ++b)
      if (probecfg::electrodeConnected(probe, b * probecfg::kBankSize + c)) electrode = b * probecfg::kBankSize + c;
    if (electrode == probecfg::kElectrodes) {
      // A channel without electrode is left uncorrected; a failure here does
      // not stop the other channels but is the result.
      QPStatus st = qbsc_writeChannelGain(probe, c, 1.0f, 1.0f);
      if (first == SUCCESS) first = st;
      continue;
    }
    uint32_t ap = 0;
    uint32_t lfp = 0;
    probe_getGain(probe, c, ap, lfp);
    // An electrode's factors are 16 consecutive floats, AP then LFP. For electrode 10 they start
    // at 160, so gain index 3 is entry 163 for AP and 171 for LFP.
    const float* factors = &probe.gainCorrection[electrode * kGainSettings];
    QPStatus st = qbsc_writeChannelGain(probe, c, factors[ap], factors[probecfg::kGainIndices + lfp]);
    // Unlike a failure on an unconnected channel, this one ends the loop and leaves the later
    // channels unwritten. An earlier recorded failure still takes precedence as the result.
    if (st != SUCCESS) return first != SUCCESS ? first : st;
  }
  return first;
}

QPStatus probe_loadGainCalibration(ProbeRecord& probe, const char* fileName) noexcept {
  if (fileName == nullptr) return PARAMETER_INVALID;
  File file(std::fopen(fileName, "r"));
  if (!file) {
    detailMessage("ERROR: could not open file '%s'", fileName);
    return FILE_OPEN_ERROR;
  }
  csv::Scanner in(file.get());
  uint64_t serial = 0;
  if (!in.serialNumber(serial)) {
    detailMessage("ERROR: no serial number found in csv file '%s'", fileName);
    return CSV_READ_ERROR;
  }
  QPStatus st = checkSerialNumber(probe, serial);
  if (st != SUCCESS) return st;

  // The electrode number, followed by its 16 factors.
  constexpr size_t kFields = 1 + kGainSettings;
  std::array<csv::Kind, kFields> kinds{};
  kinds.fill(csv::Kind::Real);
  kinds[0] = csv::Kind::Integer;
  std::array<csv::Value, kFields> values{};
  for (;;) {
    const csv::Outcome row = in.row(kinds, values, fileName);
    if (row == csv::Outcome::End) break;
    if (row == csv::Outcome::Error) return CSV_READ_ERROR;
    const uint32_t electrode = values[0].integer;
    const auto f = [&](size_t i) { return static_cast<double>(values[1 + i].real); };
    print(kProgress, "Electrode%i\r\n", static_cast<int>(electrode));
    print(kProgress, "\tAP(%.3f, %.3f, %.3f, %.3f, %.3f, %.3f, %.3f, %.3f)\r\n", f(0), f(1), f(2), f(3), f(4), f(5),
          f(6), f(7));
    print(kProgress, "\tLFP(%.3f, %.3f, %.3f, %.3f, %.3f, %.3f, %.3f, %.3f)\r\n", f(8), f(9), f(10), f(11), f(12),
          f(13), f(14), f(15));
    // Must come before the store below, which uses the electrode number from the file as an index
    // into the table.
    if (electrode >= probecfg::kElectrodes) {
      detailMessage("Electrode%i out of bound", static_cast<int>(electrode));
      return PARAMETER_INVALID;
    }
    // All 16 factors are tested before any is stored, so an electrode's row is replaced as a whole
    // or not at all.
    for (size_t i = 0; i < kGainSettings; ++i)
      if (!gainRepresentable(values[1 + i].real)) return refuseFactor("Electrode", electrode, i, values[1 + i].real);
    for (size_t i = 0; i < kGainSettings; ++i) probe.gainCorrection[electrode * kGainSettings + i] = values[1 + i].real;
  }
  // Reached only at the end of the file. After a bad row the board keeps its old coefficients,
  // although the table already holds the rows before it. Electrodes the file does not list keep
  // their previous factors.
  return probe_updateGainCorrection(probe);
}

}  // namespace qp
