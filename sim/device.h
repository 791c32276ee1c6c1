// One register-level device of the simulated base station's address space.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

namespace qsim {

// A device answers 32-bit reads and writes at full 32-bit addresses of the
// slot's address space. The station dispatches each access by region; a
// device never sees an address outside the region it was mounted on.
// All calls on one station are serialised by the station's lock, so a device
// needs no lock of its own unless another thread (the stream engine) reads it.
class Device {
 public:
  virtual ~Device() = default;
  virtual uint32_t read(uint32_t address) = 0;
  virtual void write(uint32_t address, uint32_t value) = 0;
  // A block of consecutive 32-bit words written with the increment flag set
  // (for example a command packet into a UART transmit FIFO). The default
  // writes the words one by one at increasing addresses.
  virtual void writeBlock(uint32_t address, std::span<const uint32_t> words) {
    for (uint32_t w : words) {
      write(address, w);
      address += 4;
    }
  }
};

// Plain memory: what a register nobody models yet behaves as. Unwritten words
// read as zero.
class MemoryDevice : public Device {
 public:
  uint32_t read(uint32_t address) override {
    auto it = words_.find(address);
    return it == words_.end() ? 0u : it->second;
  }
  void write(uint32_t address, uint32_t value) override { words_[address] = value; }

 private:
  std::unordered_map<uint32_t, uint32_t> words_;
};

}  // namespace qsim
