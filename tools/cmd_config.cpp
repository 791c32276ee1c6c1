// quilmar config --slot N --port P [configuration options]
//
// Opens the probe, initialises and configures it as `record` would with the
// same options, uploads the configuration and prints it as a table: per
// channel the connected electrodes, the reference, the gains, standby and
// the AP corner flag; the reference counts and connections; the ADC trims.
#include "cmd_config.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "probe_setup.h"
#include "quilmarapi.h"

namespace {

int usage(const std::string& complaint) {
  if (!complaint.empty()) std::fprintf(stderr, "quilmar config: %s\n", complaint.c_str());
  std::fprintf(stderr,
               "usage: quilmar config --slot N --port P [configuration]\n"
               "  --slot N      base station slot 0-9\n"
               "  --port P      headstage port 1-4\n"
               "configuration (applied after init and uploaded before it is shown):\n%s",
               qptool::kSetupOptionsUsage);
  return 2;
}

bool number(std::string_view text, long low, long high, long& value) {
  const std::string s(text);
  char* end = nullptr;
  value = std::strtol(s.c_str(), &end, 10);
  return !s.empty() && *end == '\0' && value >= low && value <= high;
}

}  // namespace

int cmdConfig(int argc, char** argv) {
  long slot = -1, port = -1;
  qptool::ProbeSetup setup;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return usage("");
    std::string_view name = arg, value;
    if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else {
      if (i + 1 >= argc) return usage("missing value of " + std::string(name));
      value = argv[++i];
    }
    std::string error;
    if (name == "--slot") {
      if (!number(value, 0, 9, slot)) return usage("--slot takes 0-9");
    } else if (name == "--port") {
      if (!number(value, 1, 4, port)) return usage("--port takes 1-4");
    } else if (!qptool::isSetupOption(name)) {
      return usage("unknown option " + std::string(name));
    } else if (!qptool::applySetupOption(name, value, setup, error)) {
      return usage(error);
    }
  }
  if (slot < 0 || port < 0) return usage("--slot and --port are needed");

  const auto s = static_cast<uint8_t>(slot), p = static_cast<uint8_t>(port);
  const QPStatus st = openProbe(s, p);
  std::string error;
  bool ok = st == SUCCESS;
  if (!ok) {
    char detail[1024] = {};
    getLastErrorMessage(detail, sizeof detail);
    error = std::string("openProbe failed: ") + qp_GetErrorMessage(st) + " (" + std::to_string(st) + "): " + detail;
  }
  ok = ok && qptool::configureProbe(s, p, setup, error) && qptool::printConfiguration(stdout, s, p, error);
  qp_close(s, 255);
  if (!ok) {
    std::fprintf(stderr, "quilmar config: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
