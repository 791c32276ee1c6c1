// Exported self-test operations: each writes its entry line, looks up what
// it tests, runs the test module and reports its result under its own name.
#include <cstdint>
#include <span>

#include "basestation/basestation.h"
#include "bus/pcieslot.h"
#include "frame/report.h"
#include "quilmarapi.h"
#include "selftest/fourier.h"
#include "selftest/linktest.h"
#include "selftest/signalpath.h"
#include "selftest/signaltest.h"
#include "stream/proberecord.h"

using namespace qp;

namespace {

// An array of count1 * count2 doubles, or an empty span when it is absent or
// its size cannot be expressed.
std::span<double> doubles(double* data, uint64_t count1, uint64_t count2) noexcept {
  // The limit is divided by count1 instead of multiplying the counts, so the check itself cannot
  // overflow. The test for a zero count1 keeps that division legal, and such an array ends up as
  // an empty span.
  if (data == nullptr || (count1 != 0 && count2 > (SIZE_MAX / sizeof(double)) / count1)) return {};
  return {data, static_cast<size_t>(count1 * count2)};
}

// Looks up the probe, runs the test on it and reports the result under name.
template <class Test>
QPStatus onProbe(const char* name, uint8_t slot, uint8_t port, Test test) {
  // The test runs only when the lookup succeeded. A failed lookup is reported under the same name,
  // so the caller sees one result line either way.
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st == SUCCESS) st = test(*probe);
  return report(name, st);
}

// The test's own result goes into the probe's log again: the steps of the
// sequence have each taken the log selection with them.
QPStatus finish(const char* name, uint8_t slot, uint8_t port, QPStatus status) {
  ProbeRecord* probe = nullptr;
  // Only selects the probe's log; a probe that is gone has none to write to.
  (void)probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  return report(name, status);
}

}  // namespace

extern "C" {

QPStatus bistBS(uint8_t slot) {
  const SlotHold hold(slot);
  QP_PROGRESS("bistBS", "bistBS slot(%i)\r\n", slot);
  // A base station that is open already has passed this test.
  if (slot < kSlotCount && openSlot(slot) != nullptr) return report("bistBS", SUCCESS);
  const QPStatus st = bs_open(slot);
  if (st != SUCCESS) {
    // An open that failed part-way leaves the slot open at slot level; the
    // test takes down what it opened, so that a later bistBS tests again.
    if (slot < kSlotCount && openSlot(slot) != nullptr) {
      (void)bs_close(slot);    // the open's failure is the verdict
      (void)pcie_close(slot);  // also when the supply could not be switched off
    }
    return report("bistBS", st);
  }
  (void)bs_close(slot);  // the test is the open; a failing close is not its verdict
  return report("bistBS", SUCCESS);
}

QPStatus bistHB(uint8_t slot, uint8_t port) {
  const SlotHold hold(slot);
  QP_PROGRESS("bistHB", "bistHB slot(%i,%i)\r\n", slot, port);
  return onProbe("bistHB", slot, port, [](const ProbeRecord& probe) {
    double frequency = 0.0;
    return heartbeat_test(probe, frequency);
  });
}

QPStatus bistStartPRBS(uint8_t slot, uint8_t port) {
  const SlotHold hold(slot);
  QP_PROGRESS("bistStartPRBS", "bistStartPRBS slot(%i,%i)\r\n", slot, port);
  return onProbe("bistStartPRBS", slot, port, prbs_start);
}

QPStatus bistStopPRBS(uint8_t slot, uint8_t port, uint8_t* errors) {
  const SlotHold hold(slot);
  return onProbe("bistStopPRBS", slot, port, [errors](const ProbeRecord& probe) {
    return errors == nullptr ? QPStatus{PARAMETER_INVALID} : prbs_stop(probe, *errors);
  });
}

QPStatus bistI2CMM(uint8_t slot, uint8_t port) {
  const SlotHold hold(slot);
  QP_PROGRESS("bistI2CMM", "port(%i;%i) bistI2CMM\r\n", slot, port);
  return onProbe("bistI2CMM", slot, port, i2c_registertest);
}

QPStatus bistSR(uint8_t slot, uint8_t port) {
  const SlotHold hold(slot);
  return onProbe("bistSR", slot, port, sr_test);
}

QPStatus bistEEPROM(uint8_t slot, uint8_t port) {
  const SlotHold hold(slot);
  return report("bistEEPROM", memory_test(slot, port));
}

// ---- Signal-path building blocks ------------------------------------------------

QPStatus bist_capturedata(uint8_t slot, uint8_t port, double* out, uint64_t samplesPerChannel,
                          uint64_t channelCount) {
  const SlotHold hold(slot);
  return onProbe("bist_capturedata", slot, port, [=](const ProbeRecord& probe) -> QPStatus {
    if (out == nullptr && samplesPerChannel != 0) return PARAMETER_INVALID;
    const std::span<double> array = doubles(out, samplesPerChannel, channelCount);
    return capture_data(probe, array, samplesPerChannel, channelCount);
  });
}

QPStatus bist_fft(double* data, uint64_t n, uint64_t blockCount) {
  // An empty span with both counts non-zero means a null array or an impossible size. With a zero
  // count there is nothing to transform, and the call succeeds even for null.
  if (n != 0 && blockCount != 0 && doubles(data, n, blockCount).empty()) return report("bist_fft", PARAMETER_INVALID);
  return report("bist_fft", magnitude_spectra(doubles(data, n, blockCount), n, blockCount));
}

QPStatus bist_fftpeakdetect(uint8_t slot, uint8_t port, double* frequencies, double* magnitudes,
                            uint64_t samplesPerChannel, uint64_t channelCount) {
  const SlotHold hold(slot);
  return onProbe("bist_fftpeakdetect", slot, port, [=](const ProbeRecord& probe) {
    return fft_peakdetect(probe, doubles(frequencies, channelCount, 1), doubles(magnitudes, channelCount, 1),
                          samplesPerChannel, channelCount);
  });
}

// ---- Signal-path tests ----------------------------------------------------------------

QPStatus bistPSB(uint8_t slot, uint8_t port) {
  const SlotHold hold(slot);
  QP_PROGRESS("bistPSB", "port(%i;%i) bist PSB\r\n", slot, port);
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st == SUCCESS) st = psb_setregisters(*probe);
  if (st != SUCCESS) return report("bistPSB", st);
  return finish("bistPSB", slot, port, psb_test(*probe));
}

QPStatus bistNoise(uint8_t slot, uint8_t port) {
  const SlotHold hold(slot);
  ProbeRecord* probe = nullptr;
  const QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("bistNoise", st);
  return finish("bistNoise", slot, port, noise_test(*probe));
}

QPStatus bistSignal(uint8_t slot, uint8_t port, uint8_t* pass, SignalStatistics* statistics) {
  const SlotHold hold(slot);
  ProbeRecord* probe = nullptr;
  const QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("bistSignal", st);
  return finish("bistSignal", slot, port, signal_test(*probe, pass, statistics));
}

}  // extern "C"
