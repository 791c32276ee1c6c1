// quilmar flash --slot N (--base-station | --connect-board) [--yes] FILE
//
// Shows the flash's geometry and what the image needs, asks for
// confirmation (unless --yes), writes the image from 0x400000 with a
// progress bar that runs on through the read-back, and ends with a verdict
// that says what the flash holds. Ctrl-C stops the update at the next page
// through the progress callback.
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cmd_maintenance.h"
#include "cmd_options.h"
#include "bus/pcieslot.h"
#include "flash/spi_flash.h"
#include "flash/update.h"
#include "quilmarapi.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBarInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;

volatile std::sig_atomic_t gInterrupted = 0;
extern "C" void onFlashInterrupt(int) { gInterrupted = 1; }

// What the progress callback keeps (the callback carries no context).
struct Progress {
  uint64_t size = 0;
  uint64_t bytes = 0;  // the last count the update gave
  Clock::time_point start{};
  Clock::time_point shown{};
};
Progress gProgress;

int usage(const char* complaint) {
  if (complaint != nullptr) std::fprintf(stderr, "quilmar flash: %s\n", complaint);
  std::fprintf(stderr,
               "usage: quilmar flash --slot N (--base-station | --connect-board) [--yes] FILE\n"
               "  --slot N           base station slot 0-9\n"
               "  --base-station     write the base station's firmware flash\n"
               "  --connect-board    write the connect board's firmware flash\n"
               "  --yes              do not ask for confirmation\n"
               "  FILE               the firmware image, written from flash address 0x400000\n");
  return 2;
}

void drawBar(bool final) {
  const Progress& p = gProgress;
  const auto now = Clock::now();
  if (!final && now - p.shown < kBarInterval) return;
  gProgress.shown = now;
  const uint64_t total = 2 * p.size;  // programming, then the read-back
  const double fraction = total == 0 ? 1.0 : static_cast<double>(p.bytes) / static_cast<double>(total);
  const double seconds = std::chrono::duration<double>(now - p.start).count();
  const double rate = seconds > 0 ? static_cast<double>(p.bytes) / seconds : 0;
  const double left = rate > 0 ? static_cast<double>(total - p.bytes) / rate : 0;
  std::string bar(kBarWidth, '.');
  for (int i = 0; i < static_cast<int>(fraction * kBarWidth); ++i) bar[static_cast<size_t>(i)] = '#';
  std::printf("\r[%s] %3d%%  %llu/%llu bytes  %.1f kB/s  %d:%02d left  %-11s", bar.c_str(),
              static_cast<int>(fraction * 100), static_cast<unsigned long long>(p.bytes),
              static_cast<unsigned long long>(total), rate / 1000, static_cast<int>(left) / 60,
              static_cast<int>(left) % 60, p.bytes <= p.size ? "programming" : "verifying");
  std::fflush(stdout);
}

extern "C" int32_t onFlashProgress(uint64_t bytes) {
  gProgress.bytes = bytes;
  drawBar(false);
  return gInterrupted != 0 ? 0 : 1;
}

// The flash's geometry as its CFI table gives it, read over the transport
// the update will use. The slot is opened with image address 0, as the
// update itself does.
void showGeometry(uint8_t slot, bool connectBoard, const char* flash) {
  const QPStatus st = qp::pcie_open(slot, 0);
  qp::SlotRecord* record = qp::openSlot(slot);
  if ((st != SUCCESS && st != ALREADY_OPEN) || record == nullptr) {
    std::printf("%s: slot %u cannot be opened: %s\n", flash, slot, qp_GetErrorMessage(st));
    return;
  }
  qp::spi_context context;
  if (connectBoard)
    qp::qbsc_spi_init(*record, context);
  else
    qp::bs_spi_init(*record, context);
  uint32_t pageSize = 0;
  std::array<qp::flash_region, 2> regions{};
  qp::flash_reset(context);
  const uint32_t count = qp::flash_readCFI(context, pageSize, regions);
  if (count == 0) {
    std::printf("%s of slot %u: no CFI table (%s)\n", flash, slot, context.status == SUCCESS ? "no answer"
                                                                                            : qp_GetErrorMessage(context.status));
    return;
  }
  uint64_t size = 0;
  std::printf("%s of slot %u: page size %u bytes\n", flash, slot, pageSize);
  for (uint32_t i = 0; i < count; ++i) {
    std::printf("  region %u: %u blocks of %u bytes\n", i, regions[i].blocks, regions[i].blockSize);
    size += uint64_t{regions[i].blocks} * regions[i].blockSize;
  }
  const uint64_t room = size > qp::kFirmwareImageAddress ? size - qp::kFirmwareImageAddress : 0;
  std::printf("  %llu bytes in all, %llu of them from 0x%06X on\n", static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(room), qp::kFirmwareImageAddress);
}

bool confirmed(const std::string& file, uint64_t size, const char* flash, uint8_t slot) {
  std::printf("write %s (%llu bytes) into the %s of slot %u from 0x%06X? [y/N] ", file.c_str(),
              static_cast<unsigned long long>(size), flash, slot, qp::kFirmwareImageAddress);
  std::fflush(stdout);
  char answer[16] = {};
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
  const std::string text(answer);
  return text == "y\n" || text == "yes\n" || text == "Y\n";
}

// What the flash holds after an update that did not succeed.
void tellState(const char* flash, QPStatus status) {
  const Progress& p = gProgress;
  if (p.bytes == 0) {
    // Refusals come before the first erase; a flash that failed may have
    // lost its first sector.
    const bool flashFailed = status == TIMEOUT || status == PCIE_IO_ERROR;
    std::printf("the %s: nothing was programmed; %s\n", flash,
                flashFailed ? "the sector at 0x400000 may have been erased" : "the flash is unchanged");
  } else if (p.bytes < p.size) {
    std::printf("the %s holds a partly written image: %llu of %llu bytes programmed from 0x%06X.\n"
                "Do not boot from 0x%06X before an update of this image has completed.\n",
                flash, static_cast<unsigned long long>(p.bytes), static_cast<unsigned long long>(p.size),
                qp::kFirmwareImageAddress, qp::kFirmwareImageAddress);
  } else {
    std::printf("the %s: the whole image was programmed but the read-back did not confirm it "
                "(%llu of %llu bytes verified). Do not boot from 0x%06X before an update has completed.\n",
                flash, static_cast<unsigned long long>(p.bytes - p.size), static_cast<unsigned long long>(p.size),
                qp::kFirmwareImageAddress);
  }
}

}  // namespace

int cmdFlash(int argc, char** argv) {
  const tool::Parsed options =
      tool::parse(argc, argv, {"--slot"}, {"--base-station", "--connect-board", "--yes", "--help"});
  if (!options.error.empty()) return usage(options.error.c_str());
  if (options.flags.count("--help") != 0) return usage(nullptr);
  long slotNumber = 0;
  if (!tool::integer(options, "--slot", 0, 9, slotNumber)) return usage("--slot takes 0-9");
  const bool connectBoard = options.flags.count("--connect-board") != 0;
  if (connectBoard == (options.flags.count("--base-station") != 0))
    return usage("name one flash: --base-station or --connect-board");
  if (options.positional.size() != 1) return usage("name one image file");
  const std::string& file = options.positional[0];
  const auto slot = static_cast<uint8_t>(slotNumber);
  const char* flash = connectBoard ? "connect board flash" : "base station flash";

  std::error_code error;
  const uint64_t size = std::filesystem::file_size(file, error);
  if (error) {
    std::fprintf(stderr, "quilmar flash: cannot read %s: %s\n", file.c_str(), error.message().c_str());
    return 1;
  }
  dbg_setlevel(5);  // the verdict below says what the library's lines would
  showGeometry(slot, connectBoard, flash);
  std::printf("image %s: %llu bytes\n", file.c_str(), static_cast<unsigned long long>(size));
  if (options.flags.count("--yes") == 0 && !confirmed(file, size, flash, slot)) {
    std::printf("nothing written\n");
    return 1;
  }

  std::signal(SIGINT, onFlashInterrupt);
  gProgress = Progress{size, 0, Clock::now(), {}};
  const QPStatus st = connectBoard ? qbsc_update(slot, file.c_str(), onFlashProgress)
                                   : bs_update(slot, file.c_str(), onFlashProgress);
  std::signal(SIGINT, SIG_DFL);
  if (size > 0) {
    drawBar(true);
    std::printf("\n");
  }
  if (st == SUCCESS) {
    std::printf("flash updated: %llu bytes written into the %s from 0x%06X and verified\n",
                static_cast<unsigned long long>(size), flash, qp::kFirmwareImageAddress);
    return 0;
  }
  if (gInterrupted != 0 && st == qp::kStatusUpdateFailed)
    std::printf("update aborted by Ctrl-C\n");
  else
    std::printf("update FAILED: %s (%d): %s\n", qp_GetErrorMessage(st), st, tool::lastError().c_str());
  tellState(flash, st);
  return 1;
}
