// Register-level paths from the host to the two SPI NOR flashes: the connect
// board's byte bridge and the base station's SPI master controller. Each is a
// Device mounted on its register range; both move single bytes to and from a
// NorFlash that outlives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "device.h"
#include "nor_flash.h"

namespace qsim {

// Connect board SPI bridge, 0x40002060-0x4000207F. One register write
// exchanges one byte; the byte received is latched for the next read of the
// data-in register. Addresses of the range without a function are plain memory.
class QbscSpiBridge : public Device {
 public:
  static constexpr uint32_t kBase = 0x40002060;
  static constexpr uint32_t kSize = 0x20;
  static constexpr uint32_t kControl = 0x40002060;     // set-up word (the host writes 0x66)
  static constexpr uint32_t kDataOut = 0x40002068;     // write: exchange bits 7-0 with the flash
  static constexpr uint32_t kDataIn = 0x4000206C;      // read: latched received byte in bits 7-0
  static constexpr uint32_t kChipSelect = 0x40002070;  // bit 0: 0 = selected, 1 = released

  explicit QbscSpiBridge(NorFlash& flash) : flash_(flash) {}

  uint32_t read(uint32_t address) override;
  void write(uint32_t address, uint32_t value) override;

  uint32_t control() const { return control_; }
  bool chipSelectAsserted() const { return (chipSelect_ & 1u) == 0; }
  uint64_t exchangeCount() const { return exchanges_; }

 private:
  NorFlash& flash_;
  uint32_t control_ = 0;
  uint32_t dataOut_ = 0;
  uint32_t chipSelect_ = 1;  // released after power-up
  uint8_t received_ = 0;
  uint64_t exchanges_ = 0;
  MemoryDevice other_;
};

// Base station SPI master controller, 0xE000D000-0xE000D0FF.
//
// A write of the transmit register shifts one byte out while the controller
// is enabled (dropped while disabled). The byte shifted in reaches the receive
// FIFO only once the host reads the status register, i.e. the host must poll
// the "received data available" bit before it reads the receive register; a
// receive read of an empty FIFO returns 0. The FIFO is kept across disable,
// which is why the host drains it at set-up.
class BsSpiMaster : public Device {
 public:
  static constexpr uint32_t kBase = 0xE000D000;
  static constexpr uint32_t kSize = 0x100;
  static constexpr uint32_t kConfig = 0xE000D000;
  static constexpr uint32_t kStatus = 0xE000D004;
  static constexpr uint32_t kEnable = 0xE000D014;
  static constexpr uint32_t kRxData = 0xE000D020;
  static constexpr uint32_t kTxData = 0xE000D080;

  static constexpr uint32_t kConfigSelected = 0x800A40D1;
  static constexpr uint32_t kConfigReleased = 0x800A44D1;
  static constexpr uint32_t kConfigChipSelectRelease = 1u << 10;
  static constexpr uint32_t kStatusRxAvailable = 1u << 4;
  static constexpr std::size_t kRxFifoDepth = 64;

  explicit BsSpiMaster(NorFlash& flash) : flash_(flash) {}

  uint32_t read(uint32_t address) override;
  void write(uint32_t address, uint32_t value) override;

  // Faults.
  // Puts bytes into the receive FIFO as if left over from an earlier user.
  void injectStaleReceiveData(std::span<const uint8_t> bytes);
  // The status register never shows received data available (and the
  // receive FIFO never fills).
  void setNeverAvailableFault(bool on) { neverAvailable_ = on; }
  // Status reads after a transfer that still show no data before the byte
  // arrives (default 0: the first status read already shows it).
  void setStatusReadsBeforeAvailable(unsigned n) { readsBeforeAvailable_ = n; }

  bool enabled() const { return (enable_ & 1u) != 0; }
  bool chipSelectAsserted() const { return (config_ & kConfigChipSelectRelease) == 0; }
  uint32_t config() const { return config_; }
  std::size_t rxFifoLevel() const { return rxFifo_.size(); }

  uint64_t transferCount() const { return transfers_; }
  uint64_t droppedTransmitCount() const { return droppedTransmits_; }  // written while disabled
  uint64_t statusReadCount() const { return statusReads_; }
  uint64_t rxOverflowCount() const { return rxOverflows_; }

 private:
  uint32_t readStatus();
  void pushReceived(uint8_t byte);

  NorFlash& flash_;
  uint32_t config_ = kConfigReleased;
  uint32_t enable_ = 0;
  std::deque<uint8_t> inFlight_;  // shifted, not yet visible to the host
  std::deque<uint8_t> rxFifo_;
  unsigned readsBeforeAvailable_ = 0;
  unsigned delayLeft_ = 0;
  bool neverAvailable_ = false;
  uint64_t transfers_ = 0;
  uint64_t droppedTransmits_ = 0;
  uint64_t statusReads_ = 0;
  uint64_t rxOverflows_ = 0;
  MemoryDevice other_;
};

}  // namespace qsim
