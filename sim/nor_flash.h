// Byte-level model of an SPI NOR flash, as found behind the base station's SPI
// master and the connect board's SPI bridge. The model knows nothing of any
// register path: a transport calls select(), exchange() per byte and
// deselect(), exactly as the chip-select and data lines would be driven.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "simclock.h"

namespace qsim {

// One erase region of the CFI table: blockCount blocks of blockSize bytes.
struct EraseRegion {
  uint32_t blockCount;
  uint32_t blockSize;
};

// Array layout. Regions are laid out from address 0 upwards and must cover
// the whole array; an erase takes out the block of the region holding the
// address.
struct FlashGeometry {
  static constexpr std::size_t kMaxRegions = 3;

  uint32_t size = 16u << 20;
  uint32_t pageSize = 256;
  std::vector<EraseRegion> regions{{256, 64u << 10}};

  // 16 MiB part with 256 uniform 64 KiB sectors and 256-byte pages.
  static FlashGeometry uniform16M() { return {}; }
  // 16 MiB part with 4 KiB parameter sectors at both ends: 16 x 4 KiB,
  // 254 x 64 KiB, 16 x 4 KiB. Its CFI table lists three regions.
  static FlashGeometry threeRegion16M() { return {16u << 20, 256, {{16, 4u << 10}, {254, 64u << 10}, {16, 4u << 10}}}; }
};

class NorFlash {
 public:
  using Clock = SimClock;

  static constexpr uint8_t kCmdPageProgram = 0x02;
  static constexpr uint8_t kCmdRead = 0x03;
  static constexpr uint8_t kCmdWriteDisable = 0x04;
  static constexpr uint8_t kCmdReadStatus = 0x05;
  static constexpr uint8_t kCmdWriteEnable = 0x06;
  static constexpr uint8_t kCmdIdentify = 0x9F;
  static constexpr uint8_t kCmdSectorErase = 0xD8;
  static constexpr uint8_t kCmdReset = 0xF0;

  static constexpr uint8_t kStatusBusy = 0x01;
  static constexpr uint8_t kStatusWriteEnable = 0x02;

  // Bytes of identification data returned after the 0x9F command byte.
  static constexpr std::size_t kIdLength = 64;
  static constexpr std::array<uint8_t, 3> kDefaultId{0x01, 0x20, 0x18};

  // Throws std::invalid_argument when the geometry is not a valid part:
  // size 1 B .. 16 MiB, page size a power of two no larger than the array,
  // 1..3 regions whose blocks (multiples of 256 B, at most 65536 per region)
  // add up to the size.
  explicit NorFlash(FlashGeometry geometry = FlashGeometry::uniform16M());

  // Another part in the same place (the transports keep their reference):
  // validated as by the constructor, the array erased, no command running.
  void setGeometry(FlashGeometry geometry);

  // --- serial interface -------------------------------------------------
  // Chip select low: a new command starts with the next exchanged byte.
  // Selecting an already selected part does nothing (the line is already low).
  void select();
  // Chip select high: ends the command; erase and program start here.
  void deselect();
  // One byte in on MOSI, one byte out on MISO. Unselected, the part does not
  // drive MISO and the line reads 0xFF.
  uint8_t exchange(uint8_t mosi);

  // --- configuration ----------------------------------------------------
  void setEraseTime(Clock::duration t) { eraseTime_ = t; }
  void setProgramTime(Clock::duration t) { programTime_ = t; }
  Clock::duration eraseTime() const { return eraseTime_; }
  Clock::duration programTime() const { return programTime_; }
  void setIdBytes(std::array<uint8_t, 3> id) { idBytes_ = id; }

  // Faults.
  // Identification data without a CFI query table ("QRY" and all after it
  // read as 0xFF); the manufacturer and device id bytes stay.
  void setNoCfiFault(bool on) { noCfi_ = on; }
  // Status bit 0 reads as set for as long as the fault is on, so every
  // command other than read status is ignored.
  void setStuckBusyFault(bool on) { stuckBusy_ = on; }
  // The busy bit of the next erase or program (and every later one) never
  // clears again; switching the fault off mends the part.
  void setBusyHangsFault(bool on) {
    busyHangs_ = on;
    if (!on) hung_ = false;
  }
  // The CFI table gives its last erase region a block size of 0.
  void setZeroBlockSizeFault(bool on) { zeroBlockSize_ = on; }
  // A program of the page holding `address` is accepted (the part goes busy
  // as usual) but leaves the array unchanged; nullopt mends it.
  void setDeafPageFault(std::optional<uint32_t> address) { deafPage_ = address; }
  // An erase of the block holding `address` is accepted (the part goes busy
  // as usual) but leaves the block as it was; nullopt mends it.
  void setDeafEraseFault(std::optional<uint32_t> address) { deafEraseBlock_ = address; }

  // --- direct access for tests and rig set-up ---------------------------
  // Stores bytes as if programmed on erased flash (the old content is
  // replaced). Throws std::out_of_range when the range leaves the array.
  void load(uint32_t address, std::span<const uint8_t> bytes);
  // Throws std::out_of_range when the range leaves the array.
  std::vector<uint8_t> peek(uint32_t address, std::size_t n) const;
  // Back to the fresh state: array erased, latch clear, not busy. Counters,
  // timing and faults are kept.
  void eraseAll();

  const FlashGeometry& geometry() const { return geometry_; }
  uint32_t size() const { return geometry_.size; }
  // Start address and size of the erase block holding address (taken
  // modulo the array size).
  std::pair<uint32_t, uint32_t> blockAt(uint32_t address) const;

  bool selected() const { return selected_; }
  bool busy() const;
  bool writeEnabled() const;
  uint8_t status() const;

  // Accepted sector erases / page programs (an ignored command counts not).
  uint64_t eraseCount() const { return eraseCount_; }
  uint64_t programCount() const { return programCount_; }
  // Command byte of the latest command, ignored ones included.
  std::optional<uint8_t> lastCommand() const { return lastCommand_; }

  // Identification data as the 64 bytes after the 0x9F command byte.
  std::array<uint8_t, kIdLength> identification() const;

 private:
  static constexpr uint32_t kChunkSize = 4096;
  using Chunk = std::array<uint8_t, kChunkSize>;

  enum class State { Idle, Command, Ignored };

  uint8_t byteAt(uint32_t address) const;
  uint8_t& byteRef(uint32_t address);
  void eraseRange(uint32_t begin, uint32_t length);
  void settle() const;
  void startBusy(Clock::duration t);
  void finishCommand();

  FlashGeometry geometry_;
  std::vector<std::unique_ptr<Chunk>> chunks_;  // null = erased (all 0xFF)

  Clock::duration eraseTime_ = std::chrono::milliseconds(50);
  Clock::duration programTime_ = std::chrono::milliseconds(1);
  std::array<uint8_t, 3> idBytes_ = kDefaultId;
  bool noCfi_ = false;
  bool stuckBusy_ = false;
  bool busyHangs_ = false;
  bool hung_ = false;
  bool zeroBlockSize_ = false;
  std::optional<uint32_t> deafPage_;
  std::optional<uint32_t> deafEraseBlock_;

  // Latch and busy time are settled lazily: the latch of an erase or program
  // stays set while the part is busy and clears when the operation ends.
  mutable bool wel_ = false;
  mutable bool welClearsWhenIdle_ = false;
  Clock::time_point busyUntil_{};

  // Current command.
  bool selected_ = false;
  State state_ = State::Idle;
  uint8_t command_ = 0;
  std::size_t index_ = 0;  // bytes of this command exchanged so far
  uint32_t address_ = 0;
  // Page-program buffer: the page's bytes as sent, and which were sent.
  std::vector<uint8_t> pageData_;
  std::vector<bool> pageTouched_;

  uint64_t eraseCount_ = 0;
  uint64_t programCount_ = 0;
  std::optional<uint8_t> lastCommand_;
};

// Connect-board identity record as kept at 0x800000 of the connect board's
// flash: version major, minor, six unused bytes, serial number (u64, least
// significant byte first), 20-byte part number padded with zero bytes, four
// unused bytes. Unused bytes are 0xFF, as left by the erase. A part number
// longer than 20 bytes is cut to 20.
inline constexpr uint32_t kBscDataRecordAddress = 0x800000;
inline constexpr std::size_t kBscDataRecordSize = 40;
std::array<uint8_t, kBscDataRecordSize> makeBscDataRecord(uint8_t versionMajor, uint8_t versionMinor,
                                                          uint64_t serialNumber, std::string_view partNumber);

}  // namespace qsim
