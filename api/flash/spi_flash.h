// SPI NOR flash access: a small driver that knows the flash command set and
// nothing of the hardware path, and the two transports that carry single
// bytes to and from a flash (the connect board's SPI bridge and the base
// station's SPI master). A transport set-up fills a spi_context; the driver
// calls back into it for chip select and each byte.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quilmarapi.h"

namespace qp {

struct SlotRecord;

// Time limits of the waits that depend on the flash or its controller. They
// sit well above what the parts in use need (a 64 KiB sector erase takes at
// most about 2 s, a page program a few ms, a byte on the SPI master a few us),
// so that only a flash or controller that stopped answering runs into them.
inline constexpr std::chrono::milliseconds kFlashEraseLimit{3000};
inline constexpr std::chrono::milliseconds kFlashProgramLimit{100};
inline constexpr std::chrono::milliseconds kFlashExchangeLimit{100};

// One use of a flash, filled by qbsc_spi_init or bs_spi_init and owned by the
// caller (usually on its stack).
//
// The first failure is kept in `status`: TIMEOUT for a wait that ran out of
// time, PCIE_IO_ERROR for a register of the transport that could not be
// accessed (the register primitive's detail message says where).
// From then on every driver operation on the context does nothing and
// returns it, so a caller checks once at the end of a sequence. A fresh
// set-up clears it.
struct spi_context {
  SlotRecord* slot = nullptr;  // carries the transport's registers; opaque to the driver
  // end 0 asserts the flash's chip select (a command begins), 1 releases it.
  void (*chipselect)(spi_context& context, int end) = nullptr;
  // Shifts `byte` out and replaces it with the byte shifted in.
  void (*exchange)(spi_context& context, uint8_t& byte) = nullptr;

  // Names the flash in detail messages, e.g. "connect board flash".
  const char* flash = "flash";
  std::chrono::milliseconds eraseLimit = kFlashEraseLimit;
  std::chrono::milliseconds programLimit = kFlashProgramLimit;
  std::chrono::milliseconds exchangeLimit = kFlashExchangeLimit;

  QPStatus status = SUCCESS;
  // Set by a transport whose own wait ran out, appended to the message of
  // the operation that was running (starts with ": ").
  const char* cause = "";
  bool causeReported = false;
};

// One piece of a transaction's send or receive list.
struct spi_segment {
  const spi_segment* next = nullptr;
  // First byte to send or to fill; null sends zeros / discards what comes in.
  // The send list only reads through it.
  uint8_t* data = nullptr;
  uint32_t count = 0;
  int32_t step = 1;  // +1 walks forwards through data, -1 backwards
};

// One erase region of the flash geometry.
struct flash_region {
  uint32_t blocks = 0;
  uint32_t blockSize = 0;  // bytes
};

// Command bytes.
inline constexpr uint8_t kFlashPageProgram = 0x02;
inline constexpr uint8_t kFlashRead = 0x03;
inline constexpr uint8_t kFlashWriteDisable = 0x04;
inline constexpr uint8_t kFlashReadStatus = 0x05;
inline constexpr uint8_t kFlashWriteEnable = 0x06;
inline constexpr uint8_t kFlashIdentify = 0x9F;
inline constexpr uint8_t kFlashSectorErase = 0xD8;
inline constexpr uint8_t kFlashReset = 0xF0;
inline constexpr uint8_t kFlashStatusBusy = 0x01;
inline constexpr uint32_t kFlashCfiLength = 64;  // identification bytes read after 0x9F

// One chip-select period: both lists advance together from the first byte,
// so the transaction lasts as long as the longer one. Stops early once the
// context has failed (the chip select is still released).
void spi_transaction(spi_context& context, const spi_segment* send, const spi_segment* receive) noexcept;

// Driver operations. Each returns the context's status: SUCCESS, TIMEOUT
// once a wait ran out (with a detail message naming the flash and the
// operation), or PCIE_IO_ERROR once the transport lost its controller. None
// writes a result line.
// Waits until the flash is not busy (an erase or program that an earlier
// user left running), at most the context's erase limit: TIMEOUT after
// that. Each operation's first command goes to an idle flash this way.
[[nodiscard]] QPStatus flash_waitReady(spi_context& context) noexcept;
[[nodiscard]] QPStatus flash_reset(spi_context& context) noexcept;
[[nodiscard]] QPStatus flash_writeEnable(spi_context& context, bool enable) noexcept;
// The number of erase regions used (0-2); 0 when the identification data
// holds no CFI query table, and then pageSize and regions are left untouched.
uint32_t flash_readCFI(spi_context& context, uint32_t& pageSize, std::span<flash_region, 2> regions) noexcept;
// Erases the sector holding address and waits until the flash is idle.
[[nodiscard]] QPStatus flash_eraseSector(spi_context& context, uint32_t address) noexcept;
[[nodiscard]] QPStatus flash_read(spi_context& context, uint32_t address, std::span<uint8_t> buffer) noexcept;
// Programs the bytes from address, which the caller keeps within one page,
// and waits until the flash is idle.
[[nodiscard]] QPStatus flash_programPage(spi_context& context, uint32_t address, std::span<const uint8_t> data) noexcept;

// Transports. Both fill the context and report their set-up status under
// their own name; callers go on regardless (a failed register access shows
// in its own detail message).
[[nodiscard]] QPStatus qbsc_spi_init(SlotRecord& slot, spi_context& context) noexcept;
void qbsc_spi_chipselect(spi_context& context, int end) noexcept;
void qbsc_spi_exchange(spi_context& context, uint8_t& byte) noexcept;

[[nodiscard]] QPStatus bs_spi_init(SlotRecord& slot, spi_context& context) noexcept;
void bs_spi_chipselect(spi_context& context, int end) noexcept;
void bs_spi_exchange(spi_context& context, uint8_t& byte) noexcept;

}  // namespace qp
