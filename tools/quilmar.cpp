// quilmar: command-line tool over the library.
//   quilmar scan    lists the base stations found on the chassis with their
//                   boot versions, temperatures and connect-board identity
//   quilmar record  records a base station's stream (see cmd_record.cpp)
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cmd_summary.h"
#include "cmd_record.h"
#include "bus/pcieslot.h"
#include "quilmarapi.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quilmar <command> [options]\n"
               "commands:\n"
               "  scan             list the base stations found on the chassis\n"
               "  inspect FILE     summarise a recording file\n"
               "  record [--slot N] [--ports LIST] [--seconds S] [--out FILE]\n"
               "                   record a base station's stream and summarise it\n");
  return 2;
}

// Boot firmware version register: major bits 31-24, minor 23-16, build 15-0.
std::string bootVersion(uint8_t slot, uint32_t address) {
  uint32_t v = 0;
  if (readBSCMM(slot, address, &v) != SUCCESS) return "unreadable";
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string(v & 0xFFFF);
}

std::string temperature(QPStatus (*read)(uint8_t, float*), uint8_t slot) {
  float celsius = 0;
  if (read(slot, &celsius) != SUCCESS) return "unreadable";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f C", static_cast<double>(celsius));
  return text;
}

// The part-number field holds up to 20 bytes, padded with zero bytes; an
// erased flash gives 0xFF bytes, which are shown as dots.
std::string partNumber(const char (&field)[20]) {
  std::string text;
  for (char c : field) {
    if (c == '\0') break;
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return text;
}

void showStation(uint8_t slot) {
  // Opening reboots the connect board on the first open of a slot, which
  // leaves it running its normal image as openBS would.
  const QPStatus st = qp::pcie_open(slot, qp::reg::flashmap::kNormalImage);
  if (st != SUCCESS) {
    std::printf("  cannot open: %s\n", qp_GetErrorMessage(st));
    return;
  }
  std::printf("  boot versions: base station %s, connect board %s\n", bootVersion(slot, 0x800000FC).c_str(),
              bootVersion(slot, 0x400000FC).c_str());
  std::printf("  temperatures: base station %s, connect board %s\n", temperature(getBSTemperature, slot).c_str(),
              temperature(getBSCTemperature, slot).c_str());
  uint8_t major = 0, minor = 0;
  uint64_t serial = 0;
  char part[20] = {};
  QPStatus id = getBSCVersion(slot, &major, &minor);
  if (id == SUCCESS) id = readBSCSN(slot, &serial);
  if (id == SUCCESS) id = readBSCPN(slot, part, sizeof part);
  if (id == SUCCESS)
    std::printf("  connect board: version %u.%u, serial number %llu, part number \"%s\"\n", major, minor,
                static_cast<unsigned long long>(serial), partNumber(part).c_str());
  else
    std::printf("  connect board: identity unreadable: %s\n", qp_GetErrorMessage(id));
  qp::pcie_close(slot);
}

int cmdScan() {
  uint32_t mask = 0;
  QPStatus st = scanPXI(&mask);
  if (st != SUCCESS) {
    std::fprintf(stderr, "scan failed: %s\n", qp_GetErrorMessage(st));
    return 1;
  }
  int found = 0;
  for (int slot = 0; slot < 10; ++slot) {
    if ((mask & (1u << slot)) == 0) continue;
    ++found;
    std::printf("base station in slot %d (device index %d)\n", slot, qp::registry().deviceIndex[static_cast<size_t>(slot)]);
    showStation(static_cast<uint8_t>(slot));
  }
  std::printf("%d base station%s found\n", found, found == 1 ? "" : "s");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "scan") return cmdScan();
  if (command == "inspect") return cmdInspect(argc - 2, argv + 2);
  if (command == "record") return cmdRecord(argc - 2, argv + 2);
  return usage();
}
