// Exported self-test operations: each writes its entry line, looks up what
// it tests, runs the test module and reports its result under its own name.
#include <array>
#include <cstdint>
#include <span>

#include "frame/clock.h"
#include "selftest/fourier.h"

#include "bus/pcieslot.h"
#include "bus/proberecord.h"
#include "frame/report.h"
#include "quilmarapi.h"
#include "selftest/linktest.h"
#include "selftest/signaltest.h"

using namespace qp;

namespace {

// An array of count1 * count2 doubles, or an empty span when it is absent or
// its size cannot be expressed.
std::span<double> doubles(double* data, uint64_t count1, uint64_t count2) noexcept {
  if (data == nullptr || (count1 != 0 && count2 > (SIZE_MAX / sizeof(double)) / count1)) return {};
  return {data, static_cast<size_t>(count1 * count2)};
}

// Looks up the probe, runs the test on it and reports the result under name.
template <class Test>
QPStatus onProbe(const char* name, uint8_t slot, uint8_t port, Test test) {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st == SUCCESS) st = test(*probe);
  return report(name, st);
}

// The signal-path tests are sequences of exported operations, each with its
// own result line. Their own result goes into the probe's log again: the
// operations they call have each taken the log selection with them.
QPStatus finish(const char* name, uint8_t slot, uint8_t port, QPStatus status) {
  ProbeRecord* probe = nullptr;
  // Only selects the probe's log; a probe that is gone has none to write to.
  (void)probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  return report(name, status);
}

// Runs step(channel) for every channel but the reference channel; the first
// failure ends it.
template <class Step>
QPStatus everyChannel(uint32_t last, Step step) {
  for (uint32_t c = 0; c <= last; ++c) {
    if (c == kReferenceChannel) continue;
    const QPStatus st = step(c);
    if (st != SUCCESS) return st;
  }
  return SUCCESS;
}

// Waits `seconds` of library time in steps of one second, with one progress
// line per second that shows the seconds left.
void settle(int seconds) {
  for (int left = seconds; left > 0; --left) {
    print(kExplain, "%is\r\n", left);
    clock::sleepFor(std::chrono::seconds(1));
  }
}

// One band's statistics sets of the noise test: restarts the band after each
// complete set and adds every channel's standard deviation to its sum.
struct NoiseBand {
  uint32_t mask;
  int32_t target;
  int setsLeft;
  QPStatus (*read)(uint8_t, uint8_t, ChannelStatistics*, int32_t, int32_t);
  std::array<double, kSignalChannels> sums{};

  void poll(uint8_t slot, uint8_t port, std::array<ChannelStatistics, kSignalChannels>& records) {
    if (setsLeft == 0) return;
    read(slot, port, records.data(), 0, kSignalChannels);
    if (static_cast<int64_t>(records[0].count) < target) return;
    for (uint32_t c = 0; c < kSignalChannels; ++c) sums[c] += records[c].stdev;
    probeChannelStatistics_Start(slot, port, mask, target);
    --setsLeft;
  }
};

QPStatus noiseConfiguration(uint8_t slot, uint8_t port) {
  print(kExplain, "1. Set the bit TEST_CONTROL_32 in the TEST_CONFIG_1 register to 1: register 0x03-> 0x01\r\n\r\n");
  QPStatus st = dbg_headstageWriteRegister(slot, port, 3, 0x01);
  if (st != SUCCESS) return st;
  print(kExplain, "2. Set the CH_CAL bit in the CAL_MOD register to 1: register 0x02-> 0x40 \r\n\r\n");
  st = dbg_headstageWriteRegister(slot, port, 2, 0x40);
  if (st != SUCCESS) return st;
  print(kExplain, "3. Set the REC, CAL and TEST bit in the OP_MODE register to 1: register 0x00-> 0x68\r\n\r\n");
  st = dbg_headstageWriteRegister(slot, port, 0, 0x68);
  if (st != SUCCESS) return st;
  print(kExplain, "4. Set all channels to use the external reference input(API function 'setReference').\r\n\r\n");
  st = everyChannel(kSignalChannels - 1, [&](uint32_t c) { return setReference(slot, port, c, 0, 0); });
  if (st != SUCCESS) return st;
  print(kExplain,
        "5. Set the AP gain of all channels to 2000(API function 'setGain', parameter apgain = 6, parameter lfpgain = "
        "6).\r\n\r\n");
  st = everyChannel(kSignalChannels - 1, [&](uint32_t c) { return setGain(slot, port, c, 6, 6); });
  if (st != SUCCESS) return st;
  return writeProbeConfiguration(slot, port, 0);
}

QPStatus noiseTest(uint8_t slot, uint8_t port) {
  qp_init(slot, port);
  print(kExplain, "BistNoise slot: %i, port: %i\r\n\r\n", slot, port);
  QPStatus st = noiseConfiguration(slot, port);
  if (st != SUCCESS) return st;
  print(kExplain, "6. Wait for 30 seconds until all the channel outputs are fully settled.\r\n\r\n");
  st = setSWTrigger(slot);
  if (st != SUCCESS) return st;
  settle(30);

  print(kExplain, "7. Acquire a set of data(4sec).\r\n\r\n");
  NoiseBand lfp{1, kLfpSetSamples, kLfpSets, probeChannelStatistics_ReadLFP};
  NoiseBand ap{2, kApSetSamples, kApSets, probeChannelStatistics_ReadAP};
  probeChannelStatistics_Start(slot, port, lfp.mask, lfp.target);
  probeChannelStatistics_Start(slot, port, ap.mask, ap.target);
  // The LFP sets take longest: 12 AP ticks per LFP sample.
  const auto deadline = clock::now() + dataDeadline(uint64_t{kLfpSets} * kLfpSetSamples * 12);
  std::array<ChannelStatistics, kSignalChannels> records{};
  bool late = false;
  while (ap.setsLeft > 0 || lfp.setsLeft > 0) {
    ap.poll(slot, port, records);
    lfp.poll(slot, port, records);
    if (ap.setsLeft == 0 && lfp.setsLeft == 0) break;
    if (clock::now() >= deadline) {
      late = true;
      break;
    }
    clock::sleepFor(std::chrono::milliseconds(100));
  }
  probeChannelStatistics_Stop(slot, port, 3);
  qp_init(slot, port);
  if (late) {
    detailMessage("bistNoise: the channel statistics did not complete: AP %i of %i sets, LFP %i of %i sets",
                  kApSets - ap.setsLeft, kApSets, kLfpSets - lfp.setsLeft, kLfpSets);
    return TIMEOUT;
  }
  NoiseCount failed;
  return noise_verdict(ap.sums, lfp.sums, failed);
}

// Connects channels 0 .. last but the reference to the bank's electrodes and
// uploads the configuration.
QPStatus connectBank(uint8_t slot, uint8_t port, uint32_t last, uint8_t bank) {
  const QPStatus st = everyChannel(last, [&](uint32_t c) { return selectElectrode(slot, port, c, bank); });
  return st != SUCCESS ? st : writeProbeConfiguration(slot, port, 0);
}

// The test signal's settling and capture of one bank: 10 s, then 1024
// samples of the first `channels` channels into the rows from `rows` on.
QPStatus settleAndCapture(uint8_t slot, uint8_t port, const char* waitStep, const char* acquireStep, double* rows,
                          uint64_t channels) {
  print(kExplain, "%s", waitStep);
  settle(10);
  print(kExplain, "%s", acquireStep);
  return bist_capturedata(slot, port, rows, kSignalSamples, channels);
}

QPStatus signalTest(uint8_t slot, uint8_t port, uint8_t* pass, SignalStatistics* statistics) {
  constexpr uint64_t kRows = kSignalElectrodes;
  auto samples = spectral::allocateDoubles(kRows * kSignalSamples);
  if (!samples) return OUTOFMEMORY;
  std::unique_ptr<SignalStatistics[]> own;
  if (statistics == nullptr) {
    own.reset(new (std::nothrow) SignalStatistics[kRows]);
    if (!own) return OUTOFMEMORY;
  }
  const auto row = [&](uint64_t r) { return samples.get() + r * kSignalSamples; };

  print(kExplain, "1.Configure the probe to the default settings(API function 'initialize')\r\n\r\n");
  QPStatus st = qp_init(slot, port);
  if (st != SUCCESS) return st;
  print(kExplain, "2.Enable the HS oscillator: set the OSC_STDB bit in the CAL_MOD register to 1.\r\n\r\n");
  st = setTestSignal(slot, port, 1);
  if (st != SUCCESS) return st;
  print(kExplain, "3.Set the PIX_CAL bit in the CAL_MOD register to 1.\r\n\r\n");
  st = setCALMODE(slot, port, 0);
  if (st != SUCCESS) return st;
  print(kExplain,
        "4+5.Set the CAL bit in the OP_MODE register to 1. Set the REC bit in the OP_MODE register to 1.\r\n\r\n");
  st = setOPMODE(slot, port, 1);
  if (st != SUCCESS) return st;
  print(kExplain, "6.Connect all channels to the electrodes of bank 0(API function 'selectElectrode').\r\n\r\n");
  st = everyChannel(kSignalChannels - 1, [&](uint32_t c) { return selectElectrode(slot, port, c, 0); });
  if (st != SUCCESS) return st;
  print(kExplain, "7.Set all channels to use the external reference input(API function 'setReference').\r\n\r\n");
  st = everyChannel(kSignalChannels - 1, [&](uint32_t c) { return setReference(slot, port, c, 0, 0); });
  if (st != SUCCESS) return st;
  print(kExplain, "8.Set the AP gain of all channels to 50(API function 'setGain', parameter apgain = 0).\r\n\r\n");
  st = everyChannel(kSignalChannels - 1, [&](uint32_t c) { return setGain(slot, port, c, 0, 0); });
  if (st == SUCCESS) st = writeProbeConfiguration(slot, port, 0);
  if (st == SUCCESS) st = setSWTrigger(slot);
  if (st != SUCCESS) return st;
  st = settleAndCapture(slot, port, "9.Wait for 10 seconds.\r\n\r\n", "10.Acquire a set of data(0.1sec).\r\n\r\n",
                        row(0), kSignalChannels);
  if (st != SUCCESS) return st;
  print(kExplain, "11.Connect all channels to the electrodes of bank 1(API function 'selectElectrode').\r\n\r\n");
  st = connectBank(slot, port, kSignalChannels - 1, 1);
  if (st != SUCCESS) return st;
  st = settleAndCapture(slot, port, "12.Wait for 10 seconds.\r\n\r\n", "13.Acquire a set of data(0.1sec).\r\n\r\n",
                        row(384), kSignalChannels);
  if (st != SUCCESS) return st;
  print(kExplain, "14.Connect all channels to the electrodes of bank 2(API function 'selectElectrode').\r\n\r\n");
  st = connectBank(slot, port, 190, 2);
  if (st != SUCCESS) return st;
  st = settleAndCapture(slot, port, "15.Wait for 10 seconds.\r\n\r\n",
                        "16.Acquire a set of data(0.1sec); discard data for channels 193 - 384.\r\n\r\n", row(768), 192);
  if (st != SUCCESS) return st;
  print(kExplain, "17.Configure the probe to the default settings(API function 'initialize').\r\n\r\n");
  qp_init(slot, port);

  print(kExplain,
        "Analyse the acquired data(AP band only).The function sets parameter 'pass' to boolean true if at least 90 %% "
        "of the electrodes have a frequency between %f and %f Hz and an input amplitude of %f..%fmVpp.\r\n\r\n",
        kSignalLowestHz, kSignalHighestHz, kSignalLowestMv, kSignalHighestMv);
  SignalStatistics* figures = statistics != nullptr ? statistics : own.get();
  for (uint64_t r = 0; r < kRows; ++r) signal_figures({row(r), kSignalSamples}, figures[r]);
  st = magnitude_spectra({samples.get(), kRows * kSignalSamples}, kSignalSamples, kRows);
  if (st != SUCCESS) return st;
  for (uint64_t r = 0; r < kRows; ++r) {
    Peak peak{};
    (void)peak_detect({row(r), kSignalSamples}, peak);  // rows of 1024 samples: never too short
    figures[r].frequency = peak.frequency;
  }
  const uint32_t passed = signal_verdict(std::span<const SignalStatistics, kSignalElectrodes>(figures, kRows));
  if (pass != nullptr) *pass = passed * 100 >= kSignalPassPercentTimes100 ? 1 : 0;
  return SUCCESS;
}

QPStatus psbTest(uint8_t slot, uint8_t port) {
  QPStatus st = setOPMODE(slot, port, 2);
  uint8_t saved = 0;
  if (st == SUCCESS) st = getDataMode(slot, &saved);
  if (st == SUCCESS) st = setDataMode(slot, 0);
  if (st == SUCCESS) st = setREC_NRESET(slot, static_cast<int8_t>(port), 0);
  if (st == SUCCESS) st = arm(slot);
  if (st == SUCCESS) st = setREC_NRESET(slot, static_cast<int8_t>(port), 1);
  if (st == SUCCESS) st = setSWTrigger(slot);
  if (st != SUCCESS) return st;

  std::array<uint16_t, kPsbValues> frame{};
  QPStatus verdict = SUCCESS;
  for (int i = 0; i < kPsbFrames && verdict == SUCCESS; ++i) {
    const int32_t got = readADCFifo(slot, port, nullptr, frame.data(), 1);
    if (got != 1) {
      detailMessage("bistPSB failed: ADC channel readback returns %i elements", got);
      verdict = BIST_ERROR;
    }
  }
  if (verdict == SUCCESS) verdict = psb_check(frame);
  st = setDataMode(slot, saved);
  return st != SUCCESS ? st : verdict;
}

}  // namespace

extern "C" {

QPStatus bistBS(uint8_t slot) {
  QP_PROGRESS("bistBS", "bistBS slot(%i)\r\n", slot);
  // A base station that is open already has passed this test.
  if (slot < kSlotCount && openSlot(slot) != nullptr) return report("bistBS", SUCCESS);
  const QPStatus st = openBS(slot);
  if (st != SUCCESS) return report("bistBS", st);
  closeBS(slot);  // the test is the open; a failing close is not its verdict
  return report("bistBS", SUCCESS);
}

QPStatus bistHB(uint8_t slot, uint8_t port) {
  QP_PROGRESS("bistHB", "bistHB slot(%i,%i)\r\n", slot, port);
  return onProbe("bistHB", slot, port, [](const ProbeRecord& probe) {
    double frequency = 0.0;
    return heartbeat_test(probe, frequency);
  });
}

QPStatus bistStartPRBS(uint8_t slot, uint8_t port) {
  QP_PROGRESS("bistStartPRBS", "bistStartPRBS slot(%i,%i)\r\n", slot, port);
  return onProbe("bistStartPRBS", slot, port, prbs_start);
}

QPStatus bistStopPRBS(uint8_t slot, uint8_t port, uint8_t* errors) {
  return onProbe("bistStopPRBS", slot, port, [errors](const ProbeRecord& probe) {
    return errors == nullptr ? QPStatus{PARAMETER_INVALID} : prbs_stop(probe, *errors);
  });
}

QPStatus bistI2CMM(uint8_t slot, uint8_t port) {
  QP_PROGRESS("bistI2CMM", "port(%i;%i) bistI2CMM\r\n", slot, port);
  return onProbe("bistI2CMM", slot, port, i2c_registertest);
}

QPStatus bistSR(uint8_t slot, uint8_t port) { return onProbe("bistSR", slot, port, sr_test); }

QPStatus bistEEPROM(uint8_t slot, uint8_t port) { return report("bistEEPROM", memory_test(slot, port)); }

// ---- Signal-path building blocks ------------------------------------------------

QPStatus bist_capturedata(uint8_t slot, uint8_t port, double* out, uint64_t samplesPerChannel,
                          uint64_t channelCount) {
  return onProbe("bist_capturedata", slot, port, [=](const ProbeRecord& probe) -> QPStatus {
    if (out == nullptr && samplesPerChannel != 0) return PARAMETER_INVALID;
    const std::span<double> array = doubles(out, samplesPerChannel, channelCount);
    return capture_data(probe, array, samplesPerChannel, channelCount);
  });
}

QPStatus bist_fft(double* data, uint64_t n, uint64_t blockCount) {
  if (n != 0 && blockCount != 0 && doubles(data, n, blockCount).empty()) return report("bist_fft", PARAMETER_INVALID);
  return report("bist_fft", magnitude_spectra(doubles(data, n, blockCount), n, blockCount));
}

QPStatus bist_fftpeakdetect(uint8_t slot, uint8_t port, double* frequencies, double* magnitudes,
                            uint64_t samplesPerChannel, uint64_t channelCount) {
  return onProbe("bist_fftpeakdetect", slot, port, [=](const ProbeRecord& probe) {
    return fft_peakdetect(probe, doubles(frequencies, channelCount, 1), doubles(magnitudes, channelCount, 1),
                          samplesPerChannel, channelCount);
  });
}

// ---- Signal-path tests ----------------------------------------------------------------

QPStatus bistPSB(uint8_t slot, uint8_t port) {
  QP_PROGRESS("bistPSB", "port(%i;%i) bist PSB\r\n", slot, port);
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st == SUCCESS) st = psb_setregisters(*probe);
  if (st != SUCCESS) return report("bistPSB", st);
  return finish("bistPSB", slot, port, psbTest(slot, port));
}

QPStatus bistNoise(uint8_t slot, uint8_t port) {
  ProbeRecord* probe = nullptr;
  const QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("bistNoise", st);
  return finish("bistNoise", slot, port, noiseTest(slot, port));
}

QPStatus bistSignal(uint8_t slot, uint8_t port, uint8_t* pass, SignalStatistics* statistics) {
  ProbeRecord* probe = nullptr;
  const QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("bistSignal", st);
  return finish("bistSignal", slot, port, signalTest(slot, port, pass, statistics));
}

}  // extern "C"
