/*
 * Decodes accesses to one headstage port's address window by offset: the UART registers are
 * handled here and other offsets go to one of two memories. A block written to the transmit offset
 * is checked as one command packet and run on the plugged headstage at once, and its answer bytes
 * are queued in rx_. Polls of the receive register drain that queue from the front, each byte held
 * back by the delay that was in force when it was queued. The counters and lastPacket_ record this
 * traffic for tests.
 */
#include "uart_port.h"

#include <algorithm>
#include <stdexcept>

namespace qsim {

namespace {

constexpr std::size_t kReadPacketWords = 4;   // 16 bytes
constexpr std::size_t kWritePacketWords = 5;  // 20 bytes

}  // namespace

UartPort::UartPort(int port, std::unique_ptr<Headstage> headstage)
    : port_(port), base_(0), headstage_(std::move(headstage)) {
  // The check must precede portBase(): ports 1 to 4 give 0x70000000 to 0x7C000000, and larger
  // numbers would shift out of 32 bits.
  if (port < 1 || port > 4) throw std::invalid_argument("headstage port must be 1-4");
  base_ = portBase(port);
  if (!headstage_) headstage_ = std::make_unique<Headstage>();
}

void UartPort::plug(std::unique_ptr<Headstage> headstage) {
  if (!headstage) throw std::invalid_argument("null headstage");
  // Copy the supply state before the move, which destroys the old headstage.
  headstage->setPowered(headstage_->powered());
  headstage_ = std::move(headstage);
}

uint32_t UartPort::read(uint32_t address) {
  const uint32_t offset = offsetOf(address);
  switch (offset) {
    case kUartReceive: return pollReceive();
    case kUartConfig: return uartConfig_;
    case kUartTransmit: return 0;  // write-only FIFO
    default: return memoryWord(offset);
  }
}

void UartPort::write(uint32_t address, uint32_t value) {
  const uint32_t offset = offsetOf(address);
  switch (offset) {
    case kUartReceive: return;  // read-only
    case kUartConfig: uartConfig_ = value; return;
    // A single word can never be a full packet, so it counts as malformed and replaces
    // lastPacket_.
    case kUartTransmit: handlePacket(std::span<const uint32_t>(&value, 1)); return;
    default: break;
  }
  if (PortMemory::holds(offset)) {
    memory_.write(offset, value);
  } else {
    otherMemory_[offset] = value;
  }
}

void UartPort::writeBlock(uint32_t address, std::span<const uint32_t> words) {
  if (offsetOf(address) == kUartTransmit) {
    handlePacket(words);
    return;
  }
  Device::writeBlock(address, words);
}

void UartPort::handlePacket(std::span<const uint32_t> words) {
  ++packetsReceived_;
  lastPacket_.assign(words.begin(), words.end());

  const bool bytesOnly = std::all_of(words.begin(), words.end(), [](uint32_t w) { return w <= 0xFF; });
  const bool sized = words.size() == kReadPacketWords || words.size() == kWritePacketWords;
  // The size test must come before words[0]; all_of is true for an empty block, so bytesOnly does
  // not stop it.
  if (!bytesOnly || !sized || words[0] != kPacketStart) {
    ++malformedPackets_;
    return;
  }
  const auto address = static_cast<uint8_t>(words[1]);
  const auto reg = static_cast<uint8_t>(words[2]);
  const auto count = static_cast<uint8_t>(words[3]);
  const bool isRead = (address & i2c::kReadFlag) != 0;
  const bool valid = words.size() == kReadPacketWords ? isRead && count >= 1 : !isRead && count == 1;
  if (!valid) {
    ++malformedPackets_;
    return;
  }

  const uint8_t data = words.size() == kWritePacketWords ? static_cast<uint8_t>(words[4]) : 0;
  const std::span<const uint8_t> payload = isRead ? std::span<const uint8_t>() : std::span<const uint8_t>(&data, 1);
  const Headstage::Answer answer = headstage_->transfer(address, reg, count, payload);
  // No answer leaves the FIFO as it was and does not count as malformed; the reader just sees
  // empty polls.
  if (!answer) return;
  for (std::size_t i = 0; i < answer->size(); ++i)
    rx_.push_back(RxByte{(*answer)[i], i == 0 ? firstBytePolls_ : interBytePolls_});
}

uint32_t UartPort::pollReceive() {
  ++receivePolls_;
  if (stuck_) return kRxByteValid | stuckByte_;
  if (rx_.empty() || rx_.front().pollsBefore > 0) {
    // Only the front byte counts down. With delays 2 and 1, a two-byte answer reads as 0, 0, first
    // byte, 0, second byte.
    if (!rx_.empty()) --rx_.front().pollsBefore;
    ++emptyPolls_;
    return 0;
  }
  const uint8_t value = rx_.front().value;
  rx_.pop_front();
  return kRxByteValid | value;
}

void UartPort::setResponseDelays(unsigned firstBytePolls, unsigned interBytePolls) {
  firstBytePolls_ = firstBytePolls;
  interBytePolls_ = interBytePolls;
}

void UartPort::injectReceiveBytes(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) rx_.push_back(RxByte{b, 0});
}

void UartPort::setStuck(bool stuck, uint8_t byte) {
  stuck_ = stuck;
  stuckByte_ = byte;
}

void UartPort::resetCounters() {
  packetsReceived_ = 0;
  malformedPackets_ = 0;
  receivePolls_ = 0;
  emptyPolls_ = 0;
}

uint32_t UartPort::memoryWord(uint32_t offset) const {
  offset &= kWindowSize - 1;
  if (PortMemory::holds(offset)) return memory_.read(offset);
  auto it = otherMemory_.find(offset);
  return it == otherMemory_.end() ? 0u : it->second;
}

}  // namespace qsim
