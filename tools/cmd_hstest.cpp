// quilmar hstest --slot N --port P
//
// Opens the port for the headstage tester, runs the eleven tests of the
// headstage test module in turn and prints one row per test: its verdict,
// what the module measured last and the bounds it was judged against. A
// failing test's own explanation follows its row. Exits 1 when any test
// failed, 0 when all passed.
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "command.h"
#include "rig_session.h"
#include "quilmarapi.h"
#include "rig_session.h"

namespace {

// What the row shows from the memory map after the test.
enum class Shown { Rail, Oscillator, MclkLow, Nothing };

struct TestRow {
  const char* name;
  QPStatus (*run)(uint8_t slot, uint8_t port);
  Shown shown;
  const char* passed;  // the measured column of a pass where nothing is measured
  const char* bounds;
};

constexpr TestRow kTests[] = {
    {"VDDA 1.2V", HSTestVDDA1V2, Shown::Rail, "", "588..612 mV"},
    {"VDDD 1.2V", HSTestVDDD1V2, Shown::Rail, "", "588..612 mV"},
    {"VDDA 1.8V", HSTestVDDA1V8, Shown::Rail, "", "882..918 mV"},
    {"VDDD 1.8V", HSTestVDDD1V8, Shown::Rail, "", "882..918 mV"},
    {"oscillator", HSTestOscillator, Shown::Oscillator, "", "on 5..20 mV, 400..2500 Hz; off <= 5 mV"},
    {"MCLK", HSTestMCLK, Shown::MclkLow, "", "MCLK_H 350..750 mV, MCLK_L 1000..1400 mV"},
    {"PSB clock", HSTestPCLK, Shown::Nothing, "deserializer locked", "lock"},
    {"PSB lines", HSTestPSB, Shown::Nothing, "every line follows alone", "no stuck or shorted line"},
    {"I2C", HSTestI2C, Shown::Nothing, "values 0-254 echoed", "every value echoed"},
    {"NRST", HSTestNRST, Shown::Nothing, "released", "released"},
    {"REC_NRESET", HSTestREC_NRESET, Shown::Nothing, "followed 1, then 0", "follows the setting"},
};

constexpr size_t kMapBytes = 14;

int u16(const uint8_t* map, size_t at) { return map[at] | (map[at + 1] << 8); }
int s16(const uint8_t* map, size_t at) { return static_cast<int16_t>(u16(map, at)); }

// The module's last measurement, as the row shows it.
std::string measured(uint8_t slot, uint8_t port, const TestRow& row, bool pass) {
  if (row.shown == Shown::Nothing) return pass ? row.passed : "-";
  uint8_t map[kMapBytes] = {};
  if (HST_ReadMemMap(slot, port, map) != SUCCESS) return "unreadable";
  const int average = u16(map, 6), minimum = s16(map, 8), maximum = s16(map, 10), frequency = u16(map, 12);
  char text[96];
  switch (row.shown) {
    case Shown::Rail:
      std::snprintf(text, sizeof text, "%d mV (%d..%d)", average, minimum, maximum);
      break;
    case Shown::Oscillator:
      // A pass ends with the oscillator off; a failure stops at the
      // measurement that failed.
      if (pass)
        std::snprintf(text, sizeof text, "off: %d mV peak to peak", maximum - minimum);
      else
        std::snprintf(text, sizeof text, "last: %d mV peak to peak, %d Hz", maximum - minimum, frequency);
      break;
    default:
      std::snprintf(text, sizeof text, "MCLK_L %d mV", average);
      break;
  }
  return text;
}

int hsTest(int slotNumber, int portNumber) {
  const std::optional<qptool::ChosenSlot> chosen = qptool::chooseAndLockSlot("hstest", slotNumber);
  if (!chosen) return qptool::kExitFailed;
  const uint8_t slot = chosen->slot;
  const auto port = static_cast<uint8_t>(portNumber);
  if (qptool::chooseSlot("hstest", slotNumber) < 0) return qptool::kExitFailed;
  QPStatus st = openProbeHSTest(slot, port);
  if (st != SUCCESS) {
    qptool::fail("hstest", qptool::probeOpenFailure("openProbeHSTest", slot, port, st));
    closeBS(slot);
    return qptool::kExitFailed;
  }

  std::printf("headstage test of slot %u port %u\n", slot, port);
  std::printf("%-12s %-8s %-36s %s\n", "test", "verdict", "measured", "bounds");
  int failed = 0;
  for (const TestRow& row : kTests) {
    st = row.run(slot, port);
    if (st == TIMEOUT && &row == &kTests[0]) {
      // The first test's command was never taken up: nothing on the link
      // runs the tests (a probe's headstage has no test module).
      qptool::fail("hstest", qptool::causeWithDetail("no headstage test module answers on port " +
                                                         std::to_string(port) + " of slot " + std::to_string(slot) +
                                                         " (the tester's headstage plugs in instead of a probe's)",
                                                     row.name, st));
      closeBS(slot);
      return qptool::kExitFailed;
    }
    const bool pass = st == SUCCESS;
    const char* verdict = pass ? "pass" : st == BIST_ERROR ? "FAIL" : "ERROR";
    std::printf("%-12s %-8s %-36s %s\n", row.name, verdict, measured(slot, port, row, pass).c_str(), row.bounds);
    if (!pass) {
      ++failed;
      if (st == BIST_ERROR)
        std::printf("    %s\n", qptool::lastError().c_str());
      else
        std::printf("    %s (%d): %s\n", qp_GetErrorMessage(st), st, qptool::lastError().c_str());
    }
    std::fflush(stdout);
  }
  const int count = static_cast<int>(std::size(kTests));
  std::printf("%d tests: %d passed, %d failed\n", count, count - failed, failed);
  closeBS(slot);
  return failed == 0 ? qptool::kExitSuccess : qptool::kExitFailed;
}

}  // namespace

void addHsTestCommand(CLI::App& app) {
  auto options = std::make_shared<std::pair<int, int>>(-1, 0);
  CLI::App* command = qptool::addCommand(app, "hstest", "Test a headstage through its headstage test module",
                                         [options] { return hsTest(options->first, options->second); });
  command->footer(
      "Opens the port for the tester (link only), runs the eleven tests of the test module and prints one row per "
      "test: verdict, the module's last measurement and the bounds; a failing test's explanation follows its row. "
      "Exit code 1 when any test failed.");
  command->add_option("--slot", options->first, "Base station slot (default: the first one found)")
      ->check(CLI::Range(0, 9));
  command->add_option("--port", options->second, "Headstage port whose headstage carries the test module")
      ->required()
      ->check(CLI::Range(1, 4));
}
