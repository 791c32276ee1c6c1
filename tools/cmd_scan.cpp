// quilmar scan: the base stations found on the chassis with their boot
// versions, temperatures and connect-board identity.
#include <cstdio>
#include <string>

#include "command.h"
#include "slot_lock.h"
#include "quilmarapi.h"

namespace {

// Only bits 0 to 9 of the scanPXI mask are looked at; a higher bit would be neither listed nor
// counted.
constexpr int kSlots = 10;

// The getter is passed in, so base station and connect board share one format: 2, 0 and 137 give
// "2.0.137". A failed read becomes a word in the output, and the other values are still printed.
std::string versionText(QPStatus (*read)(uint8_t, uint8_t*, uint8_t*, uint16_t*), uint8_t slot) {
  uint8_t major = 0, minor = 0;
  uint16_t build = 0;
  if (read(slot, &major, &minor, &build) != SUCCESS) return "unreadable";
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

std::string temperatureText(QPStatus (*read)(uint8_t, float*), uint8_t slot) {
  float celsius = 0;
  if (read(slot, &celsius) != SUCCESS) return "unreadable";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f C", static_cast<double>(celsius));
  return text;
}

// The part-number field holds up to 20 bytes, padded with zero bytes; an
// erased flash gives 0xFF bytes, which are shown as dots.
std::string partNumber(const char (&field)[20]) {
  // The loop is bounded by the array, so a part number filling all 20 bytes needs no terminator.
  // 0xFF fails the range test whether char is signed (-1) or unsigned (255).
  std::string text;
  for (char c : field) {
    if (c == '\0') break;
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return text;
}

// Problems are printed here and not returned, so one unusable station neither stops the scan nor
// changes its exit code. The lock lives until the function returns, and so still covers closeBS.
void showStation(uint8_t slot) {
  // A slot another program uses is not opened: opening it would disturb it.
  const qptool::SlotLock lock(slot, "scan");
  if (!lock.ok()) {
    std::printf("  not opened: %s\n", lock.error().c_str());
    return;
  }
  const QPStatus st = openBS(slot);
  if (st != SUCCESS) {
    const std::string detail = qptool::lastError();
    std::printf("  cannot open: %s%s%s\n", qp_GetErrorMessage(st), detail.empty() ? "" : ": ", detail.c_str());
    return;
  }
  std::printf("  boot versions: base station %s, connect board %s\n", versionText(getBSBootVersion, slot).c_str(),
              versionText(getBSCBootVersion, slot).c_str());
  std::printf("  temperatures: base station %s, connect board %s\n", temperatureText(getBSTemperature, slot).c_str(),
              temperatureText(getBSCTemperature, slot).c_str());
  uint8_t major = 0, minor = 0;
  uint64_t serial = 0;
  char part[20] = {};
  // Each read runs only if the one before succeeded, so id keeps the first failure for the message
  // below.
  QPStatus id = getBSCVersion(slot, &major, &minor);
  if (id == SUCCESS) id = readBSCSN(slot, &serial);
  if (id == SUCCESS) id = readBSCPN(slot, part, sizeof part);
  if (id == SUCCESS)
    std::printf("  connect board: version %u.%u, serial number %llu, part number \"%s\"\n", major, minor,
                static_cast<unsigned long long>(serial), partNumber(part).c_str());
  else
    std::printf("  connect board: identity unreadable: %s (%d)%s%s\n", qp_GetErrorMessage(id), id,
                qptool::lastError().empty() ? "" : ": ", qptool::lastError().c_str());
  closeBS(slot);
}

int scan() {
  uint32_t mask = 0;
  if (const QPStatus st = scanPXI(&mask); st != SUCCESS) {
    qptool::complain("scan", "scanPXI", st);
    return qptool::kExitFailed;
  }
  int found = 0;
  for (int slot = 0; slot < kSlots; ++slot) {
    // Bit n stands for slot n: a mask of 0x14 lists slots 2 and 4.
    if ((mask & (1u << slot)) == 0) continue;
    // Counted before opening, so a station that is locked or fails to open is still found.
    ++found;
    std::printf("base station in slot %d\n", slot);
    showStation(static_cast<uint8_t>(slot));
  }
  std::printf("%d base station%s found\n", found, found == 1 ? "" : "s");
  if (found == 0) {
    qptool::fail("scan", "no base station found on the chassis");
    return qptool::kExitFailed;
  }
  return qptool::kExitSuccess;
}

}  // namespace

// Outside the unnamed namespace so that other files can link to it.
void addScanCommand(CLI::App& app) {
  CLI::App* command =
      qptool::addCommand(app, "scan", "List the base stations: boot versions, temperatures, identity", scan);
  command->footer("Each base station is opened (openBS) and closed again.");
}
