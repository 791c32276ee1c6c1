// quilmar: command-line tool over the library.
//   quilmar scan    lists the base stations found on the chassis
#include <cstdio>
#include <cstring>
#include <string_view>

#include "pcieslot.h"
#include "quilmarapi.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quilmar <command> [options]\n"
               "commands:\n"
               "  scan             list the base stations found on the chassis with their boot\n"
               "                   firmware versions\n");
  return 2;
}

// What the scan shows of one base station beside its slot. The slot is opened
// only for reading: no connect-board reboot, no set-up, no supply switching.
void describeStation(uint8_t slot) {
  const QPStatus st = qp::pcie_open(slot, qp::kNormalImageAddress);
  if (st != SUCCESS) {
    std::printf("  cannot open: %s\n", qp_GetErrorMessage(st));
    return;
  }
  uint8_t major = 0, minor = 0;
  uint16_t build = 0;
  if (getBSBootVersion(slot, &major, &minor, &build) == SUCCESS)
    std::printf("  BS boot firmware  %u.%u.%u\n", major, minor, build);
  if (getBSCBootVersion(slot, &major, &minor, &build) == SUCCESS)
    std::printf("  BSC boot firmware %u.%u.%u\n", major, minor, build);
  qp::pcie_close(slot);
}

int cmdScan() {
  uint32_t mask = 0;
  QPStatus st = scanPXI(&mask);
  if (st != SUCCESS) {
    std::fprintf(stderr, "scan failed: %s\n", qp_GetErrorMessage(st));
    return 1;
  }
  // Small receive buffers: the scan never streams.
  setParameter(QP_PARAM_BUFFERSIZE, 0x8000);
  setParameter(QP_PARAM_BUFFERCOUNT, 2);
  dbg_preventQBSCnormalboot(1);
  int found = 0;
  for (uint8_t slot = 0; slot < 10; ++slot) {
    if ((mask & (1u << slot)) == 0) continue;
    ++found;
    std::printf("base station in slot %d\n", slot);
    describeStation(slot);
  }
  dbg_preventQBSCnormalboot(0);
  std::printf("%d base station%s found\n", found, found == 1 ? "" : "s");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "scan") return cmdScan();
  return usage();
}
