// The window of one headstage port in the simulated slot's address space:
// the connect board's per-port memory (gain correction and ADC words, see
// port_memory.h), the UART bridge to the headstage's I2C devices, and plain
// memory everywhere else in the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "device.h"
#include "headstage.h"
#include "port_memory.h"

namespace qsim {

class UartPort : public Device {
 public:
  static constexpr uint32_t kWindowSize = 1u << 26;
  // Register offsets inside the window.
  static constexpr uint32_t kUartConfig = 0x3008;
  static constexpr uint32_t kUartReceive = 0x3100;
  static constexpr uint32_t kUartTransmit = 0x3800;
  // Receive register: a byte is present in bits 7-0.
  static constexpr uint32_t kRxByteValid = 1u << 28;
  // Command packet start byte.
  static constexpr uint32_t kPacketStart = 0x79;

  static constexpr uint32_t portBase(int port) { return static_cast<uint32_t>(port + 27) << 26; }

  // port 1-4 (std::invalid_argument otherwise); a null headstage means the
  // default one (PlugKind::Probe).
  explicit UartPort(int port, std::unique_ptr<Headstage> headstage = nullptr);

  uint32_t read(uint32_t address) override;
  void write(uint32_t address, uint32_t value) override;
  // A block starting at the transmit FIFO is one command packet: 4 words for
  // a read (device address with bit 0 set, any byte count from 1), 5 words
  // for a one-byte write (bit 0 clear, byte count 1, the data byte). Each word
  // carries one byte value. Anything else is malformed and gets no answer.
  // Blocks elsewhere are written word by word.
  void writeBlock(uint32_t address, std::span<const uint32_t> words) override;

  int port() const { return port_; }
  uint32_t base() const { return base_; }

  Headstage& headstage() { return *headstage_; }
  const Headstage& headstage() const { return *headstage_; }
  // Replaces what is plugged in (null throws std::invalid_argument). The
  // new headstage takes over the supply state of the one it replaces.
  void plug(std::unique_ptr<Headstage> headstage);
  // Changes the kind of the plugged headstage (see Headstage::setKind).
  void setPlugKind(PlugKind kind) { headstage_->setKind(kind); }

  // Last value written to the UART configuration register (0 until then).
  uint32_t uartConfig() const { return uartConfig_; }

  // Response timing, counted in receive-register polls: `firstBytePolls`
  // empty polls before the first byte of an answer shows, `interBytePolls`
  // empty polls before each later byte.
  void setResponseDelays(unsigned firstBytePolls, unsigned interBytePolls);
  // Puts bytes into the receive FIFO at once (leftovers of an earlier answer).
  void injectReceiveBytes(std::span<const uint8_t> bytes);
  // Stuck receiver fault: the receive register always reports `byte` present
  // and consumes nothing.
  void setStuck(bool stuck, uint8_t byte = 0xFF);
  std::size_t pendingReceiveBytes() const { return rx_.size(); }
  void clearReceiveFifo() { rx_.clear(); }

  // Every block (or single word) written to the transmit FIFO.
  uint64_t packetsReceived() const { return packetsReceived_; }
  // Of those, the ones rejected as malformed.
  uint64_t malformedPackets() const { return malformedPackets_; }
  uint64_t receivePolls() const { return receivePolls_; }
  uint64_t emptyPolls() const { return emptyPolls_; }
  void resetCounters();
  // The words of the last block written to the transmit FIFO.
  const std::vector<uint32_t>& lastPacket() const { return lastPacket_; }

  // Memory word at a window offset (0 if never written).
  uint32_t memoryWord(uint32_t offset) const;
  // The per-port memory with its channel tables.
  const PortMemory& memory() const { return memory_; }

 private:
  struct RxByte {
    uint8_t value;
    unsigned pollsBefore;  // empty polls still to answer before it shows
  };

  uint32_t offsetOf(uint32_t address) const { return (address - base_) & (kWindowSize - 1); }
  void handlePacket(std::span<const uint32_t> words);
  uint32_t pollReceive();

  int port_;
  uint32_t base_;
  std::unique_ptr<Headstage> headstage_;

  uint32_t uartConfig_ = 0;
  std::deque<RxByte> rx_;
  unsigned firstBytePolls_ = 0;
  unsigned interBytePolls_ = 0;
  bool stuck_ = false;
  uint8_t stuckByte_ = 0xFF;

  uint64_t packetsReceived_ = 0;
  uint64_t malformedPackets_ = 0;
  uint64_t receivePolls_ = 0;
  uint64_t emptyPolls_ = 0;
  std::vector<uint32_t> lastPacket_;

  PortMemory memory_;
  std::unordered_map<uint32_t, uint32_t> otherMemory_;  // the rest of the window, by offset
};

}  // namespace qsim
