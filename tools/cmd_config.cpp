// quilmar config --slot N --port P [configuration]
//
// Opens the probe, initialises and configures it as `record` would with the
// same options, uploads the configuration and prints it as a table: per
// channel the connected electrodes, the reference, the gains, standby and
// the AP corner flag; the reference counts and connections; the ADC trims.
#include <cstdio>
#include <memory>
#include <string>

#include "command.h"
#include "probe_setup.h"
#include "quilmarapi.h"
#include "rig_session.h"

namespace {

struct ConfigOptions {
  int slot = -1;  // the first base station found
  int port = 1;
  std::shared_ptr<qptool::ProbeSetup> setup = std::make_shared<qptool::ProbeSetup>();
};

int config(const ConfigOptions& options) {
  const std::optional<qptool::ChosenSlot> chosen = qptool::chooseAndLockSlot("config", options.slot);
  if (!chosen) return qptool::kExitFailed;
  const uint8_t slot = chosen->slot;
  const auto port = static_cast<uint8_t>(options.port);
  const QPStatus st = openProbe(slot, port);
  if (st != SUCCESS) {
    qptool::fail("config", qptool::probeOpenFailure("openProbe", slot, port, st));
    closeBS(slot);
    return qptool::kExitFailed;
  }
  std::string error;
  const bool ok = qptool::configureProbe(slot, port, *options.setup, error) &&
                  qptool::printConfiguration(stdout, slot, port, error);
  closeBS(slot);
  if (!ok) {
    qptool::fail("config", error);
    return qptool::kExitFailed;
  }
  return qptool::kExitSuccess;
}

}  // namespace

void addConfigCommand(CLI::App& app) {
  auto options = std::make_shared<ConfigOptions>();
  CLI::App* command = qptool::addCommand(app, "config", "Configure a probe and show its configuration",
                                         [options] { return config(*options); });
  command->footer(
      "Opens the probe, initialises it, applies the configuration options as record does, uploads the "
      "configuration and prints it: per channel the connected electrodes, the reference, the gains, standby and "
      "the AP corner flag; the reference counts and inputs; the ADC trims.");
  command->add_option("--slot", options->slot, "Base station slot (default: the first one found)")
      ->check(CLI::Range(0, 9));
  command->add_option("--port", options->port, "Headstage port")->required()->check(CLI::Range(1, 4));
  qptool::addSetupOptions(*command, options->setup);
}
