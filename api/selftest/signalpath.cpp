// The signal-path self-tests as sequences of module steps. Each step writes
// the result line of the exported operation it stands for, into the probe's
// log like that operation, so the log of a test reads as it would if the
// application had called the operations one by one.
#include "selftest/signalpath.h"

#include <array>
#include <chrono>
#include <memory>
#include <new>
#include <span>

#include "basestation/basestation.h"
#include "frame/clock.h"
#include "frame/report.h"
#include "headstage/i2c.h"
#include "probe/config.h"
#include "probe/modes.h"
#include "probe/upload.h"
#include "selftest/fourier.h"
#include "selftest/signaltest.h"
#include "stream/band.h"
#include "stream/statistics.h"

namespace qp {

namespace {

uint8_t slotOf(const ProbeRecord& probe) noexcept { return static_cast<uint8_t>(probe.slot); }
uint8_t portOf(const ProbeRecord& probe) noexcept { return static_cast<uint8_t>(probe.port); }

// One step on the probe: body runs with the probe's log selected, and its
// status is the result line under the name of the operation it stands for.
template <class Body>
QPStatus step(const char* name, const ProbeRecord& probe, Body body) {
  // Selecting the log anew in each step means that no step depends on which log the code before it
  // left selected.
  selectLogFile(probe.log);
  return report(name, body());
}

QPStatus init(ProbeRecord& probe) {
  return step("init", probe, [&] { return probe_init(probe); });
}

QPStatus writeConfiguration(ProbeRecord& probe) {
  return step("writeProbeConfiguration", probe, [&] { return probe_writeConfiguration(probe, 0); });
}

// Runs step(channel) for every channel but the reference channel; the first
// failure ends it.
template <class Step>
QPStatus everyChannel(uint32_t last, Step each) {
  // `last` is inclusive: kSignalChannels - 1 covers the whole probe, 190 covers channels 0 to 190.
  // The reference channel is skipped without a call, so it gets no result line either.
  for (uint32_t c = 0; c <= last; ++c) {
    if (c == kReferenceChannel) continue;
    const QPStatus st = each(c);
    if (st != SUCCESS) return st;
  }
  return SUCCESS;
}

QPStatus selectBank(ProbeRecord& probe, uint32_t last, uint8_t bank) {
  return everyChannel(last, [&](uint32_t c) {
    return step("selectElectrode", probe, [&] { return probe_selectElectrode(probe, c, bank); });
  });
}

QPStatus externalReferences(ProbeRecord& probe) {
  return everyChannel(kSignalChannels - 1, [&](uint32_t c) {
    return step("setReference", probe, [&] { return probe_setChannelReference(probe, c, 0, 0); });
  });
}

// The one gain index is passed for both gain arguments, so the two bands are set alike: index 6 in
// the noise test, index 0 in the signal test.
QPStatus gains(ProbeRecord& probe, uint8_t gain) {
  return everyChannel(kSignalChannels - 1, [&](uint32_t c) {
    return step("setGain", probe, [&] { return probe_setGain(probe, c, gain, gain); });
  });
}

// Waits `seconds` of library time in steps of one second, with one progress
// line per second that shows the seconds left.
void settle(int seconds) {
  // settle(10) prints 10s down to 1s and sleeps after each line, so there is no 0s line, and a
  // count of zero or less returns at once.
  for (int left = seconds; left > 0; --left) {
    print(kExplain, "%is\r\n", left);
    clock::sleepFor(std::chrono::seconds(1));
  }
}

// One band's statistics sets of the noise test: restarts the band after each
// complete set and adds every channel's standard deviation to its sum.
struct NoiseBand {
  const char* readName;
  // A pointer to member picks the probe's LFP or AP band, so the same polling code serves both.
  BandDescriptor ProbeRecord::*band;
  // Samples a set must hold before poll() counts it as complete.
  int32_t target;
  int setsLeft;
  // Per channel, the standard deviations of the completed sets added up. noise_verdict divides by
  // the number of sets to get the mean, so both must use the same set counts.
  std::array<double, kSignalChannels> sums{};

  void start(ProbeRecord& probe) {
    step("probeChannelStatistics_Start", probe, [&] {
      statistics_start(probe.*band, target);
      return QPStatus{SUCCESS};
    });
  }

  // Reads the running statistics and, once a set is complete, adds it to the sums and starts the
  // next. `records` is scratch space that both bands share, so the figures must be used before the
  // other band is polled. A band with no sets left returns before the read and writes no further
  // result lines.
  void poll(ProbeRecord& probe, std::array<ChannelStatistics, kSignalChannels>& records) {
    if (setsLeft == 0) return;
    step(readName, probe, [&] { return statistics_read(probe.*band, records, 0); });
    // Channel 0 stands for all channels here: its sample count alone decides whether the set is
    // complete.
    if (static_cast<int64_t>(records[0].count) < target) return;
    for (uint32_t c = 0; c < kSignalChannels; ++c) sums[c] += records[c].stdev;
    // The restart also happens after the last set, so the band keeps collecting until noise_test
    // stops it.
    start(probe);
    --setsLeft;
  }
};

// Puts the probe into the state the noise is measured in: three headstage register writes, then
// references and gains, then one write of the configuration. The configuration is written last so
// that a single upload carries the settings of all channels. The first failing step ends the
// sequence, and the steps after it do not run.
QPStatus noiseConfiguration(ProbeRecord& probe) {
  const auto writeRegister = [&](uint8_t address, uint8_t value) {
    return step("dbg_headstageWriteRegister", probe, [&] { return hs_writereg(probe, address, value); });
  };
  print(kExplain, "1. Set the bit TEST_CONTROL_32 in the TEST_CONFIG_1 register to 1: register 0x03-> 0x01\r\n\r\n");
  QPStatus st = writeRegister(3, 0x01);
  if (st != SUCCESS) return st;
  print(kExplain, "2. Set the CH_CAL bit in the CAL_MOD register to 1: register 0x02-> 0x40 \r\n\r\n");
  st = writeRegister(2, 0x40);
  if (st != SUCCESS) return st;
  print(kExplain, "3. Set the REC, CAL and TEST bit in the OP_MODE register to 1: register 0x00-> 0x68\r\n\r\n");
  st = writeRegister(0, 0x68);
  if (st != SUCCESS) return st;
  print(kExplain, "4. Set all channels to use the external reference input(API function 'setReference').\r\n\r\n");
  st = externalReferences(probe);
  if (st != SUCCESS) return st;
  print(kExplain,
        "5. Set the AP gain of all channels to 2000(API function 'setGain', parameter apgain = 6, parameter lfpgain = "
        "6).\r\n\r\n");
  st = gains(probe, 6);
  if (st != SUCCESS) return st;
  return writeConfiguration(probe);
}

// The test signal's settling and capture of one bank: 10 s, then 1024
// samples of the first `channels` channels into the rows from `rows` on.
QPStatus settleAndCapture(const ProbeRecord& probe, const char* waitStep, const char* acquireStep, double* rows,
                          uint64_t channels) {
  // The capture starts only after the ten seconds have passed, so that the samples come from
  // settled outputs. `rows` must have room for kSignalSamples * channels values, as capture_data
  // stores one complete row per channel.
  print(kExplain, "%s", waitStep);
  settle(10);
  print(kExplain, "%s", acquireStep);
  return step("bist_capturedata", probe, [&] {
    return capture_data(probe, {rows, kSignalSamples * channels}, kSignalSamples, channels);
  });
}

// Connects channels 0 .. last but the reference to the bank's electrodes and
// uploads the configuration.
QPStatus connectBank(ProbeRecord& probe, uint32_t last, uint8_t bank) {
  // A failed selection skips the upload, so a partly changed bank selection is not written to the
  // probe.
  const QPStatus st = selectBank(probe, last, bank);
  return st != SUCCESS ? st : writeConfiguration(probe);
}

}  // namespace

// Measures the noise of each channel as the mean standard deviation over several statistics sets
// per band. The probe is configured, triggered and left to settle before the statistics start, so
// that the settling does not count as noise. The two bands then collect side by side and are
// polled in one loop until both have their sets or the deadline passes.
QPStatus noise_test(ProbeRecord& probe) noexcept {
  const uint8_t slot = slotOf(probe);
  init(probe);
  print(kExplain, "BistNoise slot: %i, port: %i\r\n\r\n", slot, portOf(probe));
  QPStatus st = noiseConfiguration(probe);
  if (st != SUCCESS) return st;
  print(kExplain, "6. Wait for 30 seconds until all the channel outputs are fully settled.\r\n\r\n");
  st = bs_swtrigger(slot);
  if (st != SUCCESS) return st;
  settle(30);

  print(kExplain, "7. Acquire a set of data(4sec).\r\n\r\n");
  NoiseBand lfp{"probeChannelStatistics_ReadLFP", &ProbeRecord::lfp, kLfpSetSamples, kLfpSets};
  NoiseBand ap{"probeChannelStatistics_ReadAP", &ProbeRecord::ap, kApSetSamples, kApSets};
  lfp.start(probe);
  ap.start(probe);
  // The LFP sets take longest: 12 AP ticks per LFP sample.
  const auto deadline = clock::now() + dataDeadline(uint64_t{kLfpSets} * kLfpSetSamples * 12);
  // The deadline is counted in AP samples, the unit dataDeadline expects, which is why the LFP
  // total is multiplied by 12. The factor uint64_t{kLfpSets} makes the product 64 bits wide.
  std::array<ChannelStatistics, kSignalChannels> records{};
  // A timeout is noted here rather than returned from inside the loop, so that the statistics are
  // still stopped and the probe is still initialised again.
  bool late = false;
  while (ap.setsLeft > 0 || lfp.setsLeft > 0) {
    ap.poll(probe, records);
    lfp.poll(probe, records);
    // Checked ahead of the deadline, so that sets completed by the last poll count even when the
    // time has run out meanwhile.
    if (ap.setsLeft == 0 && lfp.setsLeft == 0) break;
    if (clock::now() >= deadline) {
      late = true;
      break;
    }
    clock::sleepFor(std::chrono::milliseconds(100));
  }
  step("probeChannelStatistics_Stop", probe, [&] {
    statistics_stop(probe.lfp);
    statistics_stop(probe.ap);
    return QPStatus{SUCCESS};
  });
  // Takes the probe out of the calibration setup before the result is worked out, after a timeout
  // too. The status of this step goes to the log and does not change the result of the test.
  init(probe);
  if (late) {
    detailMessage("bistNoise: the channel statistics did not complete: AP %i of %i sets, LFP %i of %i sets",
                  kApSets - ap.setsLeft, kApSets, kLfpSets - lfp.setsLeft, kLfpSets);
    return TIMEOUT;
  }
  // The verdict needs a place for its failure counts; the caller of this test gets the status
  // alone.
  NoiseCount failed;
  return noise_verdict(ap.sums, lfp.sums, failed);
}

// Records the test signal on 960 electrodes through 384 channels by switching banks, then judges
// each electrode by frequency and amplitude. The analysis starts only after all three captures and
// works from memory. SUCCESS says that the test ran to its end, not that the probe passed: that
// answer is in `pass`, which stays unwritten when a step fails.
QPStatus signal_test(ProbeRecord& probe, uint8_t* pass, SignalStatistics* statistics) noexcept {
  constexpr uint64_t kRows = kSignalElectrodes;
  // One row of 1024 samples per electrode, 960 * 1024 doubles or about 7.5 MiB. Both allocations
  // come before the first probe step, so running out of memory leaves the probe as it was.
  auto samples = spectral::allocateDoubles(kRows * kSignalSamples);
  if (!samples) return OUTOFMEMORY;
  // The verdict needs the figures even when the caller does not want them, so they then go into an
  // array owned here.
  std::unique_ptr<SignalStatistics[]> own;
  if (statistics == nullptr) {
    own.reset(new (std::nothrow) SignalStatistics[kRows]);
    if (!own) return OUTOFMEMORY;
  }
  const auto row = [&](uint64_t r) { return samples.get() + r * kSignalSamples; };

  print(kExplain, "1.Configure the probe to the default settings(API function 'initialize')\r\n\r\n");
  QPStatus st = init(probe);
  if (st != SUCCESS) return st;
  print(kExplain, "2.Enable the HS oscillator: set the OSC_STDB bit in the CAL_MOD register to 1.\r\n\r\n");
  st = step("setTestSignal", probe, [&] { return probe_setTestSignal(probe, 1); });
  if (st != SUCCESS) return st;
  print(kExplain, "3.Set the PIX_CAL bit in the CAL_MOD register to 1.\r\n\r\n");
  st = step("setCALMODE", probe, [&] { return probe_setCalMode(probe, 0); });
  if (st != SUCCESS) return st;
  print(kExplain,
        "4+5.Set the CAL bit in the OP_MODE register to 1. Set the REC bit in the OP_MODE register to 1.\r\n\r\n");
  st = step("setOPMODE", probe, [&] { return probe_setOpMode(probe, 1); });
  if (st != SUCCESS) return st;
  print(kExplain, "6.Connect all channels to the electrodes of bank 0(API function 'selectElectrode').\r\n\r\n");
  st = selectBank(probe, kSignalChannels - 1, 0);
  if (st != SUCCESS) return st;
  print(kExplain, "7.Set all channels to use the external reference input(API function 'setReference').\r\n\r\n");
  st = externalReferences(probe);
  if (st != SUCCESS) return st;
  print(kExplain, "8.Set the AP gain of all channels to 50(API function 'setGain', parameter apgain = 0).\r\n\r\n");
  st = gains(probe, 0);
  if (st == SUCCESS) st = writeConfiguration(probe);
  if (st == SUCCESS) st = bs_swtrigger(slotOf(probe));
  if (st != SUCCESS) return st;
  // Bank 0 fills rows 0 to 383, bank 1 rows 384 to 767 and bank 2 rows 768 to 959, so the row
  // number is the electrode number that signal_verdict reports.
  st = settleAndCapture(probe, "9.Wait for 10 seconds.\r\n\r\n", "10.Acquire a set of data(0.1sec).\r\n\r\n", row(0),
                        kSignalChannels);
  if (st != SUCCESS) return st;
  print(kExplain, "11.Connect all channels to the electrodes of bank 1(API function 'selectElectrode').\r\n\r\n");
  st = connectBank(probe, kSignalChannels - 1, 1);
  if (st != SUCCESS) return st;
  st = settleAndCapture(probe, "12.Wait for 10 seconds.\r\n\r\n", "13.Acquire a set of data(0.1sec).\r\n\r\n", row(384),
                        kSignalChannels);
  if (st != SUCCESS) return st;
  print(kExplain, "14.Connect all channels to the electrodes of bank 2(API function 'selectElectrode').\r\n\r\n");
  st = connectBank(probe, 190, 2);
  if (st != SUCCESS) return st;
  st =
      settleAndCapture(probe, "15.Wait for 10 seconds.\r\n\r\n",
                       "16.Acquire a set of data(0.1sec); discard data for channels 193 - 384.\r\n\r\n", row(768), 192);
  if (st != SUCCESS) return st;
  print(kExplain, "17.Configure the probe to the default settings(API function 'initialize').\r\n\r\n");
  init(probe);

  print(kExplain,
        "Analyse the acquired data(AP band only).The function sets parameter 'pass' to boolean true if at least 90 %% "
        "of the electrodes have a frequency between %f and %f Hz and an input amplitude of %f..%fmVpp.\r\n\r\n",
        kSignalLowestHz, kSignalHighestHz, kSignalLowestMv, kSignalHighestMv);
  SignalStatistics* figures = statistics != nullptr ? statistics : own.get();
  // The order of the analysis matters. signal_figures needs the samples in time order, and
  // magnitude_spectra then overwrites the same rows with their spectra, after which minimum,
  // maximum and mean could no longer be found.
  for (uint64_t r = 0; r < kRows; ++r) signal_figures({row(r), kSignalSamples}, figures[r]);
  st = magnitude_spectra({samples.get(), kRows * kSignalSamples}, kSignalSamples, kRows);
  if (st != SUCCESS) return st;
  for (uint64_t r = 0; r < kRows; ++r) {
    Peak peak{};
    (void)peak_detect({row(r), kSignalSamples}, peak);  // rows of 1024 samples: never too short
    // signal_figures leaves this field alone; it has to be filled for each row before
    // signal_verdict reads it.
    figures[r].frequency = peak.frequency;
  }
  const uint32_t passed = signal_verdict(std::span<const SignalStatistics, kSignalElectrodes>(figures, kRows));
  if (pass != nullptr) *pass = signal_passes(passed) ? 1 : 0;
  return SUCCESS;
}

// Expects the registers that psb_setregisters writes, which bistPSB does just before. The port's
// reset is set to 0 before the arm and to 1 after it, and the trigger comes last. The base
// station's data mode is changed for the test and put back at the end.
QPStatus psb_test(ProbeRecord& probe) noexcept {
  const uint8_t slot = slotOf(probe);
  const uint8_t port = portOf(probe);
  QPStatus st = step("setOPMODE", probe, [&] { return probe_setOpMode(probe, 2); });
  uint8_t saved = 0;
  if (st == SUCCESS) st = bs_getdatamode(slot, saved);
  if (st == SUCCESS) st = bs_setdatamode(slot, 0);
  if (st == SUCCESS) st = bs_setrecnreset(slot, static_cast<int8_t>(port), 0);
  if (st == SUCCESS) st = bs_arm(slot);
  if (st == SUCCESS) st = bs_setrecnreset(slot, static_cast<int8_t>(port), 1);
  if (st == SUCCESS) st = bs_swtrigger(slot);
  if (st != SUCCESS) return st;

  std::array<uint16_t, kPsbValues> frame{};
  // Kept apart from `st` so that a failed read or pattern does not skip restoring the data mode
  // below.
  QPStatus verdict = SUCCESS;
  for (int i = 0; i < kPsbFrames && verdict == SUCCESS; ++i) {
    band_traceread("readADCFifo", slot, port, nullptr, frame.data(), 1);
    // The read selects the probe's log as the read operation's lookup does:
    // the next result line goes there.
    selectLogFile(probe.log);
    const int32_t got = band_readpackets(probe.adc, nullptr, frame.data(), 1);
    // One packet is asked for, so any other answer, zero or an error value alike, ends the loop
    // and fails the test.
    if (got != 1) {
      detailMessage("bistPSB failed: ADC channel readback returns %i elements", got);
      verdict = BIST_ERROR;
    }
  }
  if (verdict == SUCCESS) verdict = psb_check(frame);
  st = bs_setdatamode(slot, saved);
  // A data mode that could not be restored outranks the verdict, because it affects the whole slot
  // after the test.
  return st != SUCCESS ? st : verdict;
}

}  // namespace qp
