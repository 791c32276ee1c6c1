// The SPI NOR flash driver: command set, CFI geometry, erase and program with
// their busy polls. It reaches the flash only through the context's chip
// select and exchange operations.
#include "flash/spi_flash.h"

#include <bit>
#include <cstddef>
#include <thread>

#include "frame/clock.h"
#include "frame/report.h"

namespace qp {

namespace {

// The erase poll sleeps this long between status reads: an erase takes
// hundreds of milliseconds, finer polling would only load the bus.
constexpr std::chrono::milliseconds kErasePollInterval{10};
// A page program takes well under a millisecond to a few; a short pause
// between status reads keeps the poll from hammering the registers without
// adding much to a whole image's programming time.
constexpr std::chrono::microseconds kProgramPollInterval{100};

// Walks one segment list a byte at a time.
class Cursor {
 public:
  explicit Cursor(const spi_segment* first) noexcept : segment_(skipEmpty(first)) {}

  bool active() const noexcept { return segment_ != nullptr; }

  // The byte's place in the current segment, or null for a segment without data.
  uint8_t* place() const noexcept {
    if (segment_->data == nullptr) return nullptr;
    return segment_->data + static_cast<std::ptrdiff_t>(done_) * segment_->step;
  }

  void advance() noexcept {
    if (++done_ == segment_->count) {
      segment_ = skipEmpty(segment_->next);
      done_ = 0;
    }
  }

 private:
  static const spi_segment* skipEmpty(const spi_segment* s) noexcept {
    while (s != nullptr && s->count == 0) s = s->next;
    return s;
  }

  const spi_segment* segment_;
  uint32_t done_ = 0;
};

// A command with a 24-bit address as one word, command byte on top; it goes
// out most significant byte first. Address bits above 23 are dropped.
struct AddressedCommand {
  uint32_t word;
  AddressedCommand(uint8_t command, uint32_t address) noexcept
      : word((uint32_t{command} << 24) | (address & 0xFFFFFFu)) {}

  spi_segment segment(const spi_segment* next = nullptr) noexcept {
    auto* bytes = reinterpret_cast<uint8_t*>(&word);
    if constexpr (std::endian::native == std::endian::little)
      return {next, bytes + 3, 4, -1};
    else
      return {next, bytes, 4, +1};
  }
};

void sendByte(spi_context& context, uint8_t command) noexcept {
  uint8_t byte = command;
  const spi_segment send{nullptr, &byte, 1, 1};
  spi_transaction(context, &send, nullptr);
}

uint8_t readStatus(spi_context& context) noexcept {
  uint8_t command = kFlashReadStatus;
  uint8_t status = 0;
  const spi_segment send{nullptr, &command, 1, 1};
  const spi_segment value{nullptr, &status, 1, 1};
  const spi_segment skip{&value, nullptr, 1, 1};
  spi_transaction(context, &send, &skip);
  return status;
}

// Reads the status until the busy bit clears, pausing between reads; gives
// up with TIMEOUT once the limit has passed.
void waitIdle(spi_context& context, std::chrono::milliseconds limit, clock::Duration pause) noexcept {
  const auto deadline = clock::now() + limit;
  for (;;) {
    const uint8_t status = readStatus(context);
    if (context.status != SUCCESS || (status & kFlashStatusBusy) == 0) return;
    if (clock::now() >= deadline) {
      context.status = TIMEOUT;
      return;
    }
    clock::sleepFor(pause);
  }
}

// The result of a driver operation; the first failure on the context gets
// its detail message here, naming the flash and the operation.
QPStatus finish(spi_context& context, const char* operation) noexcept {
  if (context.status == TIMEOUT && !context.causeReported) {
    context.causeReported = true;
    detailMessage("%s %s timed out%s", context.flash, operation, context.cause);
  }
  return context.status;
}

QPStatus finish(spi_context& context, const char* operation, uint32_t address) noexcept {
  if (context.status == TIMEOUT && !context.causeReported) {
    context.causeReported = true;
    detailMessage("%s %s at 0x%06X timed out%s", context.flash, operation, address & 0xFFFFFFu, context.cause);
  }
  return context.status;
}

}  // namespace

void spi_transaction(spi_context& context, const spi_segment* send, const spi_segment* receive) noexcept {
  context.chipselect(context, 0);
  Cursor out(send);
  Cursor in(receive);
  while (context.status == SUCCESS) {
    uint8_t byte = 0;
    if (out.active()) {
      if (const uint8_t* p = out.place()) byte = *p;
      out.advance();
    } else if (!in.active()) {
      break;
    }
    context.exchange(context, byte);
    if (in.active()) {
      if (uint8_t* p = in.place()) *p = byte;
      in.advance();
    }
  }
  context.chipselect(context, 1);
}

QPStatus flash_waitReady(spi_context& context) noexcept {
  if (context.status == SUCCESS) waitIdle(context, context.eraseLimit, kErasePollInterval);
  return finish(context, "wait for idle");
}

QPStatus flash_reset(spi_context& context) noexcept {
  if (context.status == SUCCESS) sendByte(context, kFlashReset);
  return finish(context, "reset");
}

QPStatus flash_writeEnable(spi_context& context, bool enable) noexcept {
  if (context.status == SUCCESS) sendByte(context, enable ? kFlashWriteEnable : kFlashWriteDisable);
  return finish(context, enable ? "write enable" : "write disable");
}

uint32_t flash_readCFI(spi_context& context, uint32_t& pageSize, std::span<flash_region, 2> regions) noexcept {
  if (context.status != SUCCESS) return 0;
  uint8_t command = kFlashIdentify;
  std::array<uint8_t, kFlashCfiLength> table{};
  const spi_segment send{nullptr, &command, 1, 1};
  const spi_segment data{nullptr, table.data(), kFlashCfiLength, 1};
  const spi_segment skip{&data, nullptr, 1, 1};
  spi_transaction(context, &send, &skip);
  if (finish(context, "CFI read") != SUCCESS) return 0;

  if (table[0x10] != 'Q' || table[0x11] != 'R' || table[0x12] != 'Y') return 0;
  auto u16 = [&table](size_t at) { return uint32_t{table[at]} | (uint32_t{table[at + 1]} << 8); };
  // The exponent is masked so that a damaged table cannot shift past 31.
  pageSize = 1u << (table[0x2A] & 31u);
  const uint32_t n = table[0x2C] < 2 ? table[0x2C] : 2;
  for (uint32_t i = 0; i < n; ++i) {
    regions[i].blocks = u16(0x2D + 4 * i) + 1;
    regions[i].blockSize = u16(0x2F + 4 * i) * 256;
  }
  return n;
}

QPStatus flash_eraseSector(spi_context& context, uint32_t address) noexcept {
  if (context.status == SUCCESS) {
    sendByte(context, kFlashWriteEnable);
    AddressedCommand command(kFlashSectorErase, address);
    const spi_segment send = command.segment();
    spi_transaction(context, &send, nullptr);
    waitIdle(context, context.eraseLimit, kErasePollInterval);
    if (context.status == SUCCESS) sendByte(context, kFlashWriteDisable);
  }
  return finish(context, "sector erase", address);
}

QPStatus flash_read(spi_context& context, uint32_t address, std::span<uint8_t> buffer) noexcept {
  if (context.status == SUCCESS) {
    AddressedCommand command(kFlashRead, address);
    const spi_segment send = command.segment();
    const spi_segment data{nullptr, buffer.data(), static_cast<uint32_t>(buffer.size()), 1};
    const spi_segment skip{&data, nullptr, 4, 1};
    spi_transaction(context, &send, &skip);
  }
  return finish(context, "read", address);
}

QPStatus flash_programPage(spi_context& context, uint32_t address, std::span<const uint8_t> data) noexcept {
  if (context.status == SUCCESS) {
    sendByte(context, kFlashWriteEnable);
    AddressedCommand command(kFlashPageProgram, address);
    // The send list only reads through its data pointer.
    const spi_segment bytes{nullptr, const_cast<uint8_t*>(data.data()), static_cast<uint32_t>(data.size()), 1};
    const spi_segment send = command.segment(&bytes);
    spi_transaction(context, &send, nullptr);
    waitIdle(context, context.programLimit, kProgramPollInterval);
    if (context.status == SUCCESS) sendByte(context, kFlashWriteDisable);
  }
  return finish(context, "page program", address);
}

}  // namespace qp
