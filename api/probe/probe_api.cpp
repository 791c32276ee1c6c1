// Exported operations of probe configuration and calibration: channel
// configuration, configuration upload and chain image reads, init and the
// operating modes, ADC and gain calibration.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "bus/pcieslot.h"
#include "frame/report.h"
#include "probe/calibration.h"
#include "probe/config.h"
#include "probe/modes.h"
#include "probe/upload.h"
#include "quilmarapi.h"
#include "stream/proberecord.h"

using namespace qp;

namespace {

// The probe lookup, the body on the probe, the report under `name`.
template <typename Body>
QPStatus onProbe(const char* name, uint8_t slot, uint8_t port, Body&& body) {
  // Stays null until the lookup succeeds, so the body may use the probe only behind the status
  // test below.
  ProbeRecord* probe = nullptr;
  // The lookup takes a signed port, so a port of 128 or more arrives negative: 255 becomes -1.
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st == SUCCESS) st = body(*probe);
  // Runs for a failed lookup too, so a call that never reached its body still gets its result
  // line, with the lookup's status.
  return report(name, st);
}

QPStatus copyImage(const char* name, uint8_t slot, uint8_t port, std::span<const uint8_t> (*image)(const ProbeRecord&),
                   uint8_t* buffer, uint64_t size) {
  return onProbe(name, slot, port, [&](ProbeRecord& probe) {
    // Tested after the lookup, so a bad slot or port takes precedence over a bad buffer. A null
    // buffer with size 0 passes and copies nothing.
    if (buffer == nullptr && size != 0) return static_cast<QPStatus>(PARAMETER_INVALID);
    const auto source = image(probe);
    // The shorter of buffer and image decides the length. Bytes of a larger buffer past the image
    // keep their old contents, and the caller is not told how many were written.
    if (size != 0) std::memcpy(buffer, source.data(), std::min<uint64_t>(size, source.size()));
    return static_cast<QPStatus>(SUCCESS);
  });
}

// These three give copyImage one plain function type to point at. The probecfg functions are
// overloaded on const, return fixed-size spans, and baseImage needs its parity argument as well.
std::span<const uint8_t> shankImage(const ProbeRecord& probe) { return probecfg::shankImage(probe); }
std::span<const uint8_t> evenChannelImage(const ProbeRecord& probe) { return probecfg::baseImage(probe, false); }
std::span<const uint8_t> oddChannelImage(const ProbeRecord& probe) { return probecfg::baseImage(probe, true); }

// A double factor in single precision; one beyond the float range becomes
// an infinity (and is then refused) instead of an undefined conversion.
float narrowFactor(double value) {
  // NaN needs its own test because it fails every comparison; without it, NaN would fall through
  // and come out as -INFINITY. A value such as 1e39 fails the range test and becomes INFINITY.
  if (std::isnan(value) || std::fabs(value) <= FLT_MAX) return static_cast<float>(value);
  return value > 0 ? INFINITY : -INFINITY;
}

}  // namespace

extern "C" {

// ---- Channel configuration ----------------------------------------------------------

QPStatus selectElectrode(uint8_t slot, uint8_t port, uint32_t channel, uint8_t bank) {
  // probe_selectElectrode leaves only a detail message on failure, so the result line comes from
  // here.
  return onProbe("selectElectrode", slot, port,
                 [&](ProbeRecord& probe) { return probe_selectElectrode(probe, channel, bank); });
}

QPStatus setReference(uint8_t slot, uint8_t port, uint32_t channel, uint32_t reference, uint8_t internalBank) {
  return onProbe("setReference", slot, port, [&](ProbeRecord& probe) {
    // Only the low byte of reference counts, so 256 acts as 0 (EXT). The probe-wide internal bank
    // is handled before the channel, so a call refused for its channel can already have changed
    // the bank.
    return probe_setChannelReference(probe, channel, reference, internalBank);
  });
}

QPStatus setGain(uint8_t slot, uint8_t port, uint32_t channel, uint8_t apGain, uint8_t lfpGain) {
  // A refused argument is reported twice, first under "probe_setGain" and then under "setGain".
  return onProbe("setGain", slot, port,
                 [&](ProbeRecord& probe) { return probe_setGain(probe, channel, apGain, lfpGain); });
}

QPStatus getGain(uint8_t slot, uint8_t port, int32_t channel, uint32_t* apGain, uint32_t* lfpGain) {
  return onProbe("getGain", slot, port, [&](ProbeRecord& probe) {
    // probe_getGain returns no status and expects a channel of 0-383, so the range has to be
    // checked before it is called.
    if (channel < 0 || static_cast<uint32_t>(channel) >= probecfg::kChannels) {
      detailMessage("invalid channel: %i", channel);
      return QPStatus{WRONG_CHANNEL};
    }
    if (apGain == nullptr || lfpGain == nullptr) return QPStatus{PARAMETER_INVALID};
    // The indices come from the image in the probe record, so they show what was last set, even if
    // it has not been uploaded yet.
    probe_getGain(probe, static_cast<uint32_t>(channel), *apGain, *lfpGain);
    return QPStatus{SUCCESS};
  });
}

QPStatus setAPCornerFrequency(uint8_t slot, uint8_t port, uint32_t channel, uint8_t flag) {
  return onProbe("setAPCornerFrequency", slot, port,
                 [&](ProbeRecord& probe) { return probe_setAPCornerFrequency(probe, channel, flag); });
}

QPStatus setStdb(uint8_t slot, uint8_t port, uint32_t channel, uint8_t flag) {
  return onProbe("setStdb", slot, port, [&](ProbeRecord& probe) { return probe_setStdb(probe, channel, flag); });
}

// ---- Configuration upload and chain images --------------------------------------------

QPStatus writeProbeConfiguration(uint8_t slot, uint8_t port, uint8_t readCheck) {
  // The channel setters above change only the images; this step shifts them into the probe.
  return onProbe("writeProbeConfiguration", slot, port,
                 [&](ProbeRecord& probe) { return probe_writeConfiguration(probe, readCheck); });
}

QPStatus dbg_read_SRCHAIN1(uint8_t slot, uint8_t port, uint8_t* buffer, uint64_t size) {
  return copyImage("dbg_read_SRCHAIN1", slot, port, shankImage, buffer, size);
}

// The two base-configuration readers are numbered the other way round from
// the chains: number 2 returns the odd channels' image (SR_CHAIN3).
QPStatus dbg_read_SRCHAIN2(uint8_t slot, uint8_t port, uint8_t* buffer, uint64_t size) {
  return copyImage("dbg_read_SRCHAIN2", slot, port, oddChannelImage, buffer, size);
}

QPStatus dbg_read_SRCHAIN3(uint8_t slot, uint8_t port, uint8_t* buffer, uint64_t size) {
  // Channel 6 has its channel byte at 72 + 3 = 75 here; byte 75 from number 2 belongs to channel
  // 7.
  return copyImage("dbg_read_SRCHAIN3", slot, port, evenChannelImage, buffer, size);
}

// ---- Initialisation and operating modes ---------------------------------------------

QPStatus qp_init(uint8_t slot, uint8_t port) {
  // A failure while the first registers are cleared leaves the images as they were; a later one
  // leaves them already rebuilt with the defaults.
  return onProbe("init", slot, port, [](ProbeRecord& probe) { return probe_init(probe); });
}

QPStatus setOPMODE(uint8_t slot, uint8_t port, uint32_t mode) {
  return onProbe("setOPMODE", slot, port, [&](ProbeRecord& probe) { return probe_setOpMode(probe, mode); });
}

QPStatus setCALMODE(uint8_t slot, uint8_t port, uint32_t mode) {
  // The register is read first, so on a failing link a bad mode returns the read's status, not
  // PARAMETER_INVALID.
  return onProbe("setCALMODE", slot, port, [&](ProbeRecord& probe) { return probe_setCalMode(probe, mode); });
}

QPStatus setTestSignal(uint8_t slot, uint8_t port, uint8_t enable) {
  return onProbe("setTestSignal", slot, port, [&](ProbeRecord& probe) { return probe_setTestSignal(probe, enable); });
}

// ---- ADC calibration ----------------------------------------------------------------

QPStatus getADCparams(uint8_t slot, uint8_t port, uint32_t adc, ADCCalibParams* params) {
  return onProbe("getADCparams", slot, port, [&](ProbeRecord& probe) {
    if (params == nullptr) return QPStatus{PARAMETER_INVALID};
    probecal::AdcRecord record{};
    QPStatus st = probe_readADCCalib(probe, adc, record);
    // Copies raw bytes, so ADCCalibParams must keep the field order of AdcRecord and be no larger
    // than its nine 32-bit words. On failure the caller's struct is left alone.
    if (st == SUCCESS) std::memcpy(params, record.data(), sizeof *params);
    return st;
  });
}

QPStatus setADCparams(uint8_t slot, uint8_t port, const ADCCalibParams* params) {
  return onProbe("setADCparams", slot, port, [&](ProbeRecord& probe) {
    if (params == nullptr) return QPStatus{PARAMETER_INVALID};
    probecal::AdcRecord record{};
    // The ADC to write is chosen by the record's first field, the index, as there is no separate
    // argument for it.
    std::memcpy(record.data(), params, sizeof *params);
    return probe_writeADCCalib(probe, record);
  });
}

QPStatus setADCCalibration(uint8_t slot, uint8_t port, const char* fileName) {
  return onProbe("setADCCalibration", slot, port,
                 [&](ProbeRecord& probe) { return probe_loadADCCalibration(probe, fileName); });
}

// ---- Gain calibration ---------------------------------------------------------------

QPStatus setGainCalibration(uint8_t slot, uint8_t port, const char* fileName) {
  return onProbe("setGainCalibration", slot, port,
                 [&](ProbeRecord& probe) { return probe_loadGainCalibration(probe, fileName); });
}

QPStatus dbg_setchannelgain(uint8_t slot, uint8_t port, uint32_t channel, double apFactor, double lfpFactor) {
  return onProbe("dbg_setchannelgain", slot, port, [&](ProbeRecord& probe) {
    // Narrowing comes first, so the callee sees an infinity for a factor beyond float range.
    return qbsc_writeChannelGain(probe, channel, narrowFactor(apFactor), narrowFactor(lfpFactor));
  });
}

QPStatus dbg_getchannelgain(uint8_t slot, uint8_t port, uint32_t channel, double* apFactor, double* lfpFactor) {
  return onProbe("dbg_getchannelgain", slot, port, [&](ProbeRecord& probe) {
    if (apFactor == nullptr || lfpFactor == nullptr) return QPStatus{PARAMETER_INVALID};
    // The locals bridge float to double and keep the caller's values unchanged on failure. A
    // factor set as 0.1 has passed through float, so don't compare it exactly with the double.
    float ap = 0;
    float lfp = 0;
    QPStatus st = qbsc_readChannelGain(probe, channel, ap, lfp);
    if (st == SUCCESS) {
      *apFactor = ap;
      *lfpFactor = lfp;
    }
    return st;
  });
}

}  // extern "C"
