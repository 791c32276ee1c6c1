// Firmware update: a firmware image file written into the base station's or
// the connect board's SPI flash from 0x400000, one sector erased before its
// first page, then read back whole and compared with the image.
#pragma once

#include <cstdint>
#include <span>

#include "flash/spi_flash.h"
#include "quilmarapi.h"
#include "registers.h"

namespace qp {

inline constexpr uint32_t kFirmwareImageAddress = reg::flashmap::kNormalImage;
inline constexpr uint32_t kMaxFlashPageSize = 16384;

// A progress callback: receives a count of image bytes, returns non-zero to
// go on, 0 to stop the update with 39.
using FlashProgress = int32_t (*)(uint64_t bytes);

// The update's two phases. `programmed` is called after every page
// programmed with the image bytes programmed so far (never above the image
// size, which the last call gives). `verified`, when present, is called
// after every page read back with the image bytes verified so far; without
// it `programmed` is called then with the image size, so that a caller with
// one callback can still stop the read-back. Either may be absent.
struct FlashProgressHooks {
  FlashProgress programmed = nullptr;
  FlashProgress verified = nullptr;
  // One callback for the programming (the form of bs_update and qbsc_update).
  FlashProgressHooks(FlashProgress onProgrammed = nullptr, FlashProgress onVerified = nullptr) noexcept
      : programmed(onProgrammed), verified(onVerified) {}
};

// Writes the image over the context's transport. A last part shorter than
// a page is programmed padded with 0xFF. Refuses with 39 before anything is
// erased: no CFI table, an erase block size of 0, a page above 16384 bytes,
// an image that does not fit between 0x400000 and the end of the flash the
// table describes. The first failing flash operation ends the update with
// its status (TIMEOUT, PCIE_IO_ERROR); a read-back that differs from the
// image answers 39 naming the first differing address. FILE_OPEN_ERROR,
// FILE_IO_ERR and OUTOFMEMORY for the image file. Failures are reported
// under "flash_update"; success and an abort are not.
[[nodiscard]] QPStatus flash_update(spi_context& context, const char* fileName, FlashProgressHooks progress) noexcept;

// The geometry of the base station's (connectBoard false) or the connect
// board's flash as its CFI table gives it: the page size and up to two
// erase regions, count 0 when the flash has no table. The slot is opened
// with image address 0, as the updates open it, and left open.
[[nodiscard]] QPStatus flash_geometry(uint8_t slot, bool connectBoard, uint32_t& pageSize, std::span<flash_region, 2> regions,
                        uint32_t& count) noexcept;

// The base station's flash: closes the base station, opens the slot with
// image address 0, updates, closes the slot whatever the outcome.
[[nodiscard]] QPStatus bs_flashUpdate(uint8_t slot, const char* fileName, FlashProgressHooks progress) noexcept;
// The connect board's flash: opens the slot with image address 0, updates,
// and on success opens it again with image address 0x400000.
[[nodiscard]] QPStatus qbsc_flashUpdate(uint8_t slot, const char* fileName, FlashProgressHooks progress) noexcept;

}  // namespace qp
