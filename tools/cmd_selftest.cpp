// quilmar selftest [--slot N] [--port P] [--tests LIST] [--quick] [--json]
//
// Runs the built-in self-tests on one probe in a sensible order: the base
// station, the heartbeat, I2C, the EEPROMs and flash, the link's PRBS for a
// chosen time, the shift-register chains, the parallel bus, then (unless
// --quick) noise and test signal, which take about half a minute each and
// show a progress bar with the time left. Prints one row per test (test,
// verdict, key figure, time taken), or the same as JSON, and exits 1 when a
// test failed.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "rig_session.h"
#include "quilmarapi.h"
#include "rig_session.h"
#include "sim_control.h"

namespace {

struct SelftestOptions {
  int slot = -1;  // the first base station found
  int port = 1;
  // Empty means every test; the order given here does not matter, as selftest() goes by its own
  // list.
  std::vector<std::string> tests;
  bool quick = false;
  bool json = false;
  double prbsSeconds = 2.0;
};

struct Result {
  std::string test;
  bool passed = false;
  QPStatus status = SUCCESS;
  // The measured figure where the test has one, otherwise the error text of a failed test; empty
  // for a plain pass.
  std::string figure;
  double seconds = 0.0;
};

// While a long test runs: on a terminal, a bar on the error stream with the
// time left; elsewhere (a log file, a pipe) one line when it starts.
class ProgressBar {
 public:
  ProgressBar(const std::string& name, double expectedSeconds) {
    if (isatty(STDERR_FILENO) == 0) {
      std::fprintf(stderr, "%s: running, about %.0f s\n", name.c_str(), expectedSeconds);
      std::fflush(stderr);
      return;
    }
    thread_ = std::thread([this, name, expectedSeconds] {
      const auto start = std::chrono::steady_clock::now();
      while (!done_) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double share = std::min(1.0, elapsed / expectedSeconds);
        const int filled = static_cast<int>(share * 30);
        std::fprintf(stderr, "\r  %-7s [%s%s] %3.0f s left", name.c_str(), std::string(filled, '#').c_str(),
                     std::string(30 - filled, '.').c_str(), std::max(0.0, expectedSeconds - elapsed));
        std::fflush(stderr);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      std::fprintf(stderr, "\r%60s\r", "");
    });
  }
  ~ProgressBar() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The signal test's own bounds, for the count of passing electrodes.
int passingElectrodes(const std::vector<SignalStatistics>& figures) {
  int n = 0;
  for (const auto& f : figures) {
    // Peak-to-peak amplitude. Both ranges include their ends: 1200 with extremes of -3.5 and 3.5
    // gives 7 and counts, while the same frequency with an amplitude of 4.9 does not.
    const double amplitude = f.maximum - f.minimum;
    if (f.frequency >= 1150.0 && f.frequency <= 1300.0 && amplitude >= 5.0 && amplitude <= 9.0) ++n;
  }
  return n;
}

// The noise and signal tests judge the probe's own signal; on the simulated
// rig's pattern content there is none, and they fail for that reason alone.
bool patternContent(uint8_t slot) {
  const qptool::SimControls sim = qptool::findSimControls();
  return sim.streamContent != nullptr && sim.streamContent(slot) == 0;
}
constexpr const char* kNeedsSignal =
    "the noise and signal tests need a probe signal, and the simulated rig streams its pattern (content=signal in "
    "the rig file gives the probes' signal, see quilmar sim-help)";

Result run(const std::string& test, const SelftestOptions& o) {
  const auto slot = static_cast<uint8_t>(o.slot);
  const auto port = static_cast<uint8_t>(o.port);
  Result r;
  r.test = test;
  const auto start = std::chrono::steady_clock::now();
  if ((test == "noise" || test == "signal") && patternContent(slot)) {
    // Half a minute spent to fail for a known reason helps nobody.
    r.status = BIST_ERROR;
    r.figure = std::string("not run: ") + kNeedsSignal;
  } else if (test == "bs") {
    r.status = bistBS(slot);
  } else if (test == "hb") {
    r.status = bistHB(slot, port);
  } else if (test == "i2c") {
    r.status = bistI2CMM(slot, port);
  } else if (test == "eeprom") {
    r.status = bistEEPROM(slot, port);
  } else if (test == "prbs") {
    r.status = bistStartPRBS(slot, port);
    uint8_t errors = 0;
    if (r.status == SUCCESS) {
      std::this_thread::sleep_for(std::chrono::duration<double>(o.prbsSeconds));
      r.status = bistStopPRBS(slot, port, &errors);
    }
    if (r.status == SUCCESS) {
      r.figure = "errors " + std::to_string(errors);
      if (errors != 0) r.status = BIST_ERROR;  // any error on the link fails it
    }
  } else if (test == "sr") {
    r.status = bistSR(slot, port);
  } else if (test == "psb") {
    r.status = bistPSB(slot, port);
  } else if (test == "noise") {
    ProgressBar bar("noise", 35.0);
    r.status = bistNoise(slot, port);
  } else if (test == "signal") {
    std::vector<SignalStatistics> figures(960);
    uint8_t pass = 0;
    {
      ProgressBar bar("signal", 31.0);
      r.status = bistSignal(slot, port, &pass, figures.data());
    }
    if (r.status == SUCCESS) {
      r.figure = "electrodes " + std::to_string(passingElectrodes(figures)) + "/960";
      if (pass == 0) {
        r.status = BIST_ERROR;
        r.figure += ": " + qptool::lastError();  // the count, the pass mark and the first failing electrodes
      }
    }
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.passed = r.status == SUCCESS;
  if (!r.passed && r.figure.empty()) {
    // A verdict's explanation stands alone; any other status is named beside it.
    const std::string detail = qptool::lastError();
    if (r.status == BIST_ERROR && !detail.empty())
      r.figure = detail;
    else
      r.figure = std::string(qp_GetErrorMessage(r.status)) + " (" + std::to_string(r.status) + ")" +
                 (detail.empty() ? "" : ": " + detail);
  }
  return r;
}

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be dropped
    // with the control characters. Control characters are left out rather than escaped, so a line
    // break in a message vanishes from the output.
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

void print(const std::vector<Result>& results, bool json) {
  if (json) {
    std::printf("[");
    for (size_t i = 0; i < results.size(); ++i) {
      const Result& r = results[i];
      std::printf("%s\n  {\"test\": %s, \"verdict\": %s, \"status\": %d, \"figure\": %s, \"seconds\": %.2f}",
                  i == 0 ? "" : ",", jsonText(r.test).c_str(), r.passed ? "\"pass\"" : "\"fail\"", r.status,
                  jsonText(r.figure).c_str(), r.seconds);
    }
    std::printf("\n]\n");
    return;
  }
  std::printf("%-8s %-7s %8s  %s\n", "test", "verdict", "time", "figure");
  for (const Result& r : results)
    std::printf("%-8s %-7s %7.1fs  %s\n", r.test.c_str(), r.passed ? "pass" : "FAIL", r.seconds, r.figure.c_str());
}

int selftest(const SelftestOptions& options) {
  const std::optional<qptool::ChosenSlot> chosenSlot = qptool::chooseAndLockSlot("selftest", options.slot);
  if (!chosenSlot) return qptool::kExitFailed;
  SelftestOptions o = options;
  o.slot = chosenSlot->slot;
  static const std::vector<std::string> kOrder = {"bs", "hb", "i2c", "eeprom", "prbs", "sr", "psb", "noise", "signal"};
  std::vector<std::string> chosen;
  for (const std::string& t : kOrder) {
    const bool asked = o.tests.empty() || std::find(o.tests.begin(), o.tests.end(), t) != o.tests.end();
    const bool long_ = t == "noise" || t == "signal";
    if (asked && !(o.quick && long_)) chosen.push_back(t);
  }
  if (chosen.empty()) {
    qptool::fail("selftest", "no test to run: --quick leaves out the noise and signal tests that --tests names");
    return qptool::kExitUsage;
  }
  if (qptool::chooseSlot("selftest", o.slot) < 0) return qptool::kExitFailed;
  std::vector<Result> results;
  // bistBS opens and closes the base station itself; the others need the probe open.
  bool opened = false;
  for (const std::string& t : chosen) {
    if (t != "bs" && !opened) {
      const auto slot = static_cast<uint8_t>(o.slot);
      const auto port = static_cast<uint8_t>(o.port);
      const QPStatus st = openProbe(slot, port);
      if (st != SUCCESS) {
        qptool::fail("selftest", qptool::probeOpenFailure("openProbe", slot, port, st));
        closeBS(slot);
        return qptool::kExitFailed;
      }
      opened = true;
    }
    results.push_back(run(t, o));
  }
  closeBS(static_cast<uint8_t>(o.slot));
  print(results, o.json);
  const bool allPassed = std::all_of(results.begin(), results.end(), [](const Result& r) { return r.passed; });
  return allPassed ? qptool::kExitSuccess : qptool::kExitFailed;
}

}  // namespace

void addSelftestCommand(CLI::App& app) {
  auto options = std::make_shared<SelftestOptions>();
  CLI::App* command = qptool::addCommand(app, "selftest", "Run the built-in self-tests on a probe",
                                         [options] { return selftest(*options); });
  command->footer(
      "Tests, in this order: bs (base station), hb (heartbeat), i2c, eeprom (overwrites the EEPROM and flash "
      "test locations), prbs, sr (chains), psb (parallel bus), noise, signal. Exit code 1 when a test failed.");
  command->add_option("--slot", options->slot, "Base station slot (default: the first one found)")->check(CLI::Range(0, 9));
  command->add_option("--port", options->port, "Headstage port (default 1)")->check(CLI::Range(1, 4));
  command->add_option("--tests", options->tests, "Comma-separated tests to run (default all)")
      ->delimiter(',')
      ->check(CLI::IsMember({"bs", "hb", "i2c", "eeprom", "prbs", "sr", "psb", "noise", "signal"}));
  command->add_flag("--quick", options->quick, "Leave out the noise and test-signal tests (half a minute each)");
  command->add_option("--prbs-seconds", options->prbsSeconds, "How long the PRBS runs (default 2)")
      ->check(CLI::Range(0.0, 3600.0));
  command->add_flag("--json", options->json, "Print the results as JSON");
}
