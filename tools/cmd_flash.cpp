// quilmar flash [--slot N] (--base-station | --connect-board) [--yes] FILE
//
// Without --slot it takes the first base station found and says so. Shows
// the flash's geometry and what the image needs, asks for confirmation
// naming the slot (unless --yes), writes the image from 0x400000 with a
// progress bar for the programming and one for the read-back, and ends with
// a verdict that says what the flash holds. Ctrl-C stops the update at the next page
// through the progress callback.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "command.h"
#include "rig_session.h"
#include "quilmarapi.h"
#include "rig_session.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kImageAddress = 0x400000;
// Least time between two redraws, however often the update calls back.
constexpr auto kBarInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;

struct FlashOptions {
  int slot = -1;  // the first base station found
  bool baseStation = false;
  bool connectBoard = false;
  bool yes = false;
  std::string file;
};

// What the progress callbacks keep (they carry no context).
struct FlashProgress {
  uint64_t size = 0;
  uint64_t programmed = 0;  // the last counts the update gave
  uint64_t verified = 0;
  bool verifying = false;
  Clock::time_point start{};  // of the phase shown
  Clock::time_point shown{};
  bool terminal = false;  // standard output is a terminal
  int steps = 0;          // off a terminal: the steps shown so far
};
FlashProgress gProgress;

// The bar of the phase under way (bytes of the image done in it), redrawn in
// place on a terminal; a log file or a pipe gets a line where each phase
// (programming, verifying) starts and one where it ends.
void drawBar(bool final) {
  FlashProgress& p = gProgress;
  const auto now = Clock::now();
  const int step = p.verifying ? 2 : 1;
  if (p.terminal) {
    if (!final && now - p.shown < kBarInterval) return;
  } else if (!final && p.steps >= step) {
    return;
  }
  p.shown = now;
  p.steps = step;
  const uint64_t bytes = p.verifying ? p.verified : p.programmed;
  const double fraction = p.size == 0 ? 1.0 : static_cast<double>(bytes) / static_cast<double>(p.size);
  const double seconds = std::chrono::duration<double>(now - p.start).count();
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  const double left = rate > 0 ? static_cast<double>(p.size - bytes) / rate : 0;
  std::string bar(kBarWidth, '.');
  for (int i = 0; i < static_cast<int>(fraction * kBarWidth); ++i) bar[static_cast<size_t>(i)] = '#';
  std::printf("%s[%s] %3d%%  %llu/%llu bytes  %s/s  %d:%02d left  %-11s%s", p.terminal ? "\r" : "", bar.c_str(),
              static_cast<int>(fraction * 100), static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(p.size), qptool::bytesText(rate).c_str(), static_cast<int>(left) / 60,
              static_cast<int>(left) % 60, p.verifying ? "verifying" : "programming", p.terminal ? "" : "\n");
  std::fflush(stdout);
}

int32_t goOn() { return qptool::InterruptFlag::raised() ? 0 : 1; }

extern "C" int32_t onProgrammed(uint64_t bytes) {
  gProgress.programmed = bytes;
  drawBar(false);
  return goOn();
}

// The first call ends the programming's bar on its own line.
extern "C" int32_t onVerified(uint64_t bytes) {
  if (!gProgress.verifying) {
    drawBar(true);
    if (gProgress.terminal) std::printf("\n");
    gProgress.verifying = true;
    gProgress.start = Clock::now();
    gProgress.verified = bytes;
    drawBar(true);
  }
  gProgress.verified = bytes;
  drawBar(false);
  return goOn();
}

// What a status of the update means: 39 has no name of its own.
std::string updateStatusText(QPStatus status) {
  if (status == QP_STATUS_UPDATE_FAILED)
    return "status 39: the flash is unusable, the image does not fit, the read-back differs or the update was aborted";
  return std::string(qp_GetErrorMessage(status)) + " (" + std::to_string(status) + ")";
}

// False (said why) when the geometry cannot be read: nothing is written then.
bool showGeometry(uint8_t slot, bool connectBoard, const char* flash) {
  QPFlashGeometry geometry{};
  const QPStatus st = dbg_getFlashGeometry(slot, connectBoard ? 1 : 0, &geometry);
  if (st != SUCCESS) {
    qptool::fail("flash", qptool::causeWithDetail(std::string("cannot read the geometry of the ") + flash + " of slot " +
                                                      std::to_string(slot) + "; nothing was written",
                                                  "dbg_getFlashGeometry", st));
    return false;
  }
  if (geometry.regionCount == 0) {
    std::printf("%s of slot %u: no CFI table\n", flash, slot);
    return true;
  }
  uint64_t size = 0;
  std::printf("%s of slot %u: page size %u bytes\n", flash, slot, geometry.pageSize);
  for (uint32_t i = 0; i < geometry.regionCount; ++i) {
    std::printf("  region %u: %u blocks of %u bytes\n", i, geometry.blocks[i], geometry.blockSize[i]);
    size += uint64_t{geometry.blocks[i]} * geometry.blockSize[i];
  }
  const uint64_t room = size > kImageAddress ? size - kImageAddress : 0;
  std::printf("  %llu bytes in all, %llu of them from 0x%06X on\n", static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(room), kImageAddress);
  return true;
}

// Takes exactly y, Y or yes followed by a newline. Anything else, including an empty line or the
// end of input, counts as no.
bool confirmed(const std::string& file, uint64_t size, const char* flash, uint8_t slot) {
  std::printf("write %s (%llu bytes) into the %s of slot %u from 0x%06X? [y/N] ", file.c_str(),
              static_cast<unsigned long long>(size), flash, slot, kImageAddress);
  std::fflush(stdout);
  char answer[16] = {};
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
  const std::string text(answer);
  return text == "y\n" || text == "yes\n" || text == "Y\n";
}

// What the flash holds after an update that did not succeed.
void tellState(const char* flash, QPStatus status) {
  const FlashProgress& p = gProgress;
  if (p.programmed == 0) {
    // Refusals come before the first erase; a flash that failed may have
    // lost its first sector.
    const bool flashFailed = status == TIMEOUT || status == PCIE_IO_ERROR;
    std::printf("the %s: nothing was programmed; %s\n", flash,
                flashFailed ? "the sector at 0x400000 may have been erased" : "the flash is unchanged");
  } else if (p.programmed < p.size) {
    std::printf("the %s holds a partly written image: %llu of %llu bytes programmed from 0x%06X.\n"
                "Do not boot from 0x%06X before an update of this image has completed.\n",
                flash, static_cast<unsigned long long>(p.programmed), static_cast<unsigned long long>(p.size),
                kImageAddress, kImageAddress);
  } else {
    std::printf("the %s: the whole image was programmed but the read-back did not confirm it "
                "(%llu of %llu bytes verified). Do not boot from 0x%06X before an update has completed.\n",
                flash, static_cast<unsigned long long>(p.verified), static_cast<unsigned long long>(p.size),
                kImageAddress);
  }
}

int flashImage(const FlashOptions& options) {
  if (!options.baseStation && !options.connectBoard) {
    qptool::fail("flash", "name the flash: --base-station or --connect-board");
    return qptool::kExitUsage;
  }
  // The slot given, or the first base station found (said so): checked and
  // locked as every command's is; the confirmation names it.
  const std::optional<qptool::ChosenSlot> chosen = qptool::chooseAndLockSlot("flash", options.slot);
  if (!chosen) return qptool::kExitFailed;
  const uint8_t slot = chosen->slot;
  const bool connectBoard = options.connectBoard;
  const char* flash = connectBoard ? "connect board flash" : "base station flash";
  std::error_code error;
  const uint64_t size = std::filesystem::file_size(options.file, error);
  if (error) {
    qptool::fail("flash", "cannot read " + options.file + ": " + error.message());
    return qptool::kExitFailed;
  }
  if (size == 0) {
    // The update would answer success for an image of no bytes.
    qptool::fail("flash", options.file + " is empty: there is no image to write; the flash was not touched");
    return qptool::kExitFailed;
  }
  if (!showGeometry(slot, connectBoard, flash)) return qptool::kExitFailed;
  std::printf("image %s: %llu bytes\n", options.file.c_str(), static_cast<unsigned long long>(size));
  if (!options.yes && !confirmed(options.file, size, flash, slot)) {
    std::printf("nothing written\n");
    return qptool::kExitFailed;
  }

  const qptool::InterruptFlag interrupt;
  gProgress = FlashProgress{.size = size, .start = Clock::now(), .terminal = isatty(STDOUT_FILENO) != 0};
  const QPStatus st =
      qp_updateFlash(slot, connectBoard ? 1 : 0, options.file.c_str(), onProgrammed, onVerified);
  if (size > 0 && gProgress.programmed > 0) {
    drawBar(true);
    if (gProgress.terminal) std::printf("\n");
  }
  if (st == SUCCESS) {
    std::printf("flash updated: %llu bytes written into the %s from 0x%06X and verified\n",
                static_cast<unsigned long long>(size), flash, kImageAddress);
    return qptool::kExitSuccess;
  }
  if (interrupt.raised() && st == QP_STATUS_UPDATE_FAILED)
    std::printf("update aborted by Ctrl-C\n");
  else
    std::printf("update FAILED: %s: %s\n", updateStatusText(st).c_str(), qptool::lastError().c_str());
  tellState(flash, st);
  return qptool::kExitFailed;
}

}  // namespace

void addFlashCommand(CLI::App& app) {
  auto options = std::make_shared<FlashOptions>();
  CLI::App* command = qptool::addCommand(app, "flash", "Write a firmware image into a flash and verify it",
                                         [options] { return flashImage(*options); });
  command->footer(
      "Shows the flash's geometry, asks for confirmation unless --yes, writes FILE from flash address 0x400000 "
      "with a progress bar for the programming and one for the read-back, and says what the flash holds. Ctrl-C stops "
      "the update at the next page. The base station is closed afterwards; the connect board's slot is left "
      "open at slot level with its normal image address.");
  command->add_option("--slot", options->slot, "Base station slot (default: the first one found)")
      ->check(CLI::Range(0, 9));
  CLI::Option* bs = command->add_flag("--base-station", options->baseStation, "Write the base station's flash");
  CLI::Option* bsc = command->add_flag("--connect-board", options->connectBoard, "Write the connect board's flash");
  bs->excludes(bsc);
  command->add_flag("--yes", options->yes, "Do not ask for confirmation");
  command->add_option("FILE", options->file, "The firmware image")->required()->check(CLI::ExistingFile);
}
