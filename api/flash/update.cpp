// Firmware update over either flash transport. The whole image is read into
// memory first, so that what is programmed and what the read-back is
// compared with are the same bytes even if the file changes meanwhile.
#include "flash/update.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "basestation/basestation.h"
#include "bus/pcieslot.h"
#include "frame/report.h"

namespace qp {

namespace {

constexpr uint8_t kErased = 0xFF;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

QPStatus fail(QPStatus status) noexcept { return report("flash_update", status); }

// What the CFI table says about the flash.
struct Geometry {
  uint32_t pageSize = 0;
  uint32_t sectorSize = 0;  // the block size of the last region reported
  uint64_t size = 0;        // all regions reported
};

QPStatus readGeometry(spi_context& context, Geometry& out) noexcept {
  std::array<flash_region, 2> regions{};
  uint32_t pageSize = 0;
  const uint32_t count = flash_readCFI(context, pageSize, regions);
  if (context.status != SUCCESS) return context.status;
  if (count == 0) {
    detailMessage("No or invalid flash CFI table.");
    return QP_STATUS_UPDATE_FAILED;
  }
  print(kProgress, "flash device geometry: page size:%i, region count: %i\r\n", pageSize, count);
  for (uint32_t i = 0; i < count; ++i) {
    print(kProgress, "flash region %i: %i x %i Bytes\r\n", i, regions[i].blocks, regions[i].blockSize);
    out.size += uint64_t{regions[i].blocks} * regions[i].blockSize;
  }
  if (pageSize > kMaxFlashPageSize) {
    detailMessage("flash page size (%i) out of bound ", pageSize);
    return QP_STATUS_UPDATE_FAILED;
  }
  out.pageSize = pageSize;
  out.sectorSize = regions[count - 1].blockSize;
  // Sector indexes are address / sector size: a table that gives a block
  // size of 0 cannot say which sector to erase.
  if (out.sectorSize == 0) {
    detailMessage("No or invalid flash CFI table.");
    return QP_STATUS_UPDATE_FAILED;
  }
  return SUCCESS;
}

// The image, padded with erased bytes to whole pages.
QPStatus loadImage(const char* fileName, const Geometry& geometry, std::vector<uint8_t>& image,
                   uint64_t& size) noexcept {
  File file(fileName != nullptr ? std::fopen(fileName, "rb") : nullptr);
  if (!file) {
    detailMessage("cannot open firmware image \"%s\"", fileName != nullptr ? fileName : "");
    return FILE_OPEN_ERROR;
  }
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return FILE_IO_ERR;
  const long length = std::ftell(file.get());
  if (length < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return FILE_IO_ERR;
  size = static_cast<uint64_t>(length);
  // The image must end inside the flash: 24-bit addresses past its end
  // would wrap and overwrite the boot image.
  const uint64_t room = geometry.size > kFirmwareImageAddress ? geometry.size - kFirmwareImageAddress : 0;
  if (size > room) {
    detailMessage("firmware image of %llu bytes does not fit in the flash: %llu bytes from 0x%06X to its end",
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(room),
                  kFirmwareImageAddress);
    return QP_STATUS_UPDATE_FAILED;
  }
  const uint64_t pages = (size + geometry.pageSize - 1) / geometry.pageSize;
  try {
    image.assign(static_cast<size_t>(pages * geometry.pageSize), kErased);
  } catch (const std::bad_alloc&) {
    return OUTOFMEMORY;
  }
  if (size > 0 && std::fread(image.data(), 1, static_cast<size_t>(size), file.get()) != size) {
    detailMessage("firmware image \"%s\" could not be read", fileName);
    return FILE_IO_ERR;
  }
  return SUCCESS;
}

bool goOn(FlashProgress progress, uint64_t bytes) noexcept { return progress == nullptr || progress(bytes) != 0; }

}  // namespace

QPStatus flash_update(spi_context& context, const char* fileName, FlashProgressHooks progress) noexcept {
  // A flash still busy with what an interrupted user started takes no command.
  QPStatus st = flash_waitReady(context);
  if (st == SUCCESS) st = flash_reset(context);
  if (st != SUCCESS) return fail(st);
  Geometry geometry;
  st = readGeometry(context, geometry);
  if (st != SUCCESS) return fail(st);
  std::vector<uint8_t> image;
  uint64_t size = 0;
  st = loadImage(fileName, geometry, image, size);
  if (st != SUCCESS) return fail(st);
  const uint32_t page = geometry.pageSize;

  // Program in address order, each sector erased just before its first page.
  std::optional<uint32_t> sector;
  uint64_t done = 0;
  for (size_t offset = 0; offset < image.size(); offset += page) {
    const auto address = static_cast<uint32_t>(kFirmwareImageAddress + offset);
    if (const uint32_t s = address / geometry.sectorSize; s != sector) {
      print(kProgress, "erase flash sector %i\r\n", s);
      st = flash_eraseSector(context, address);
      if (st != SUCCESS) return fail(st);
      sector = s;
    }
    st = flash_programPage(context, address, std::span(image).subspan(offset, page));
    if (st != SUCCESS) return fail(st);
    print(kProgress, ".");
    done = std::min<uint64_t>(offset + page, size);
    if (!goOn(progress.programmed, done)) return QP_STATUS_UPDATE_FAILED;
  }

  // The flash reports nothing of its own: only a read-back shows that every
  // page took its data.
  std::vector<uint8_t> readBack;
  try {
    readBack.resize(page);
  } catch (const std::bad_alloc&) {
    return fail(OUTOFMEMORY);
  }
  for (size_t offset = 0; offset < image.size(); offset += page) {
    const auto address = static_cast<uint32_t>(kFirmwareImageAddress + offset);
    st = flash_read(context, address, readBack);
    if (st != SUCCESS) return fail(st);
    const auto written = std::span(image).subspan(offset, page);
    const auto [mine, theirs] = std::mismatch(written.begin(), written.end(), readBack.begin());
    if (mine != written.end()) {
      const auto at = static_cast<uint32_t>(address + (mine - written.begin()));
      detailMessage("flash verification failed at 0x%06X: %02Xh written, %02Xh read back", at, *mine, *theirs);
      return fail(QP_STATUS_UPDATE_FAILED);
    }
    const bool more = progress.verified != nullptr ? goOn(progress.verified, std::min<uint64_t>(offset + page, size))
                                                   : goOn(progress.programmed, size);
    if (!more) return QP_STATUS_UPDATE_FAILED;
  }
  return SUCCESS;
}

QPStatus flash_geometry(uint8_t slot, bool connectBoard, uint32_t& pageSize, std::span<flash_region, 2> regions,
                        uint32_t& count) noexcept {
  (void)pcie_open(slot, 0);  // ALREADY_OPEN is fine; any other failure shows in the lookup
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return st;
  spi_context context;
  // A failed set-up fails the context; every failure stays on it and is
  // answered below.
  if (connectBoard)
    (void)qbsc_spi_init(*record, context);
  else
    (void)bs_spi_init(*record, context);
  (void)flash_waitReady(context);
  (void)flash_reset(context);
  count = flash_readCFI(context, pageSize, regions);
  return context.status;
}

QPStatus bs_flashUpdate(uint8_t slot, const char* fileName, FlashProgressHooks progress) noexcept {
  print(kProgress, "bs_update(%i)\r\n", slot);
  // The base station must not run while its boot flash is rewritten. NOT_OPEN
  // is fine, and a base station that cannot be closed fully is opened again
  // at slot level below; the lookup answers for the slot.
  (void)bs_close(slot);
  (void)pcie_open(slot, 0);
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return st;
  spi_context context;
  (void)bs_spi_init(*record, context);  // a failed set-up fails the context and the first flash operation
  st = flash_update(context, fileName, progress);
  (void)pcie_close(slot);  // always SUCCESS
  return st;
}

QPStatus qbsc_flashUpdate(uint8_t slot, const char* fileName, FlashProgressHooks progress) noexcept {
  // A slot open with the normal image is closed and opened with image 0.
  (void)pcie_open(slot, 0);  // ALREADY_OPEN is fine; any other failure shows in the lookup
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return st;
  spi_context context;
  (void)qbsc_spi_init(*record, context);  // a failed set-up fails the context and the first flash operation
  st = flash_update(context, fileName, progress);
  if (st != SUCCESS) return st;
  return pcie_open(slot, reg::flashmap::kNormalImage);
}

}  // namespace qp
