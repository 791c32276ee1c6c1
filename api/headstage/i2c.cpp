// The headstage ports' I2C bridge and the headstage register accessors.
#include "headstage/i2c.h"

#include <chrono>
#include <thread>

#include "bus/pcieslot.h"
#include "frame/clock.h"
#include "frame/report.h"
#include "stream/proberecord.h"

namespace qp {
namespace {

constexpr uint32_t kPacketStart = 0x79;
constexpr uint8_t kAck = 0xC3;
constexpr uint8_t kReadFlag = 0x01;
// The answer budget: every empty poll costs 20, and the transfer gives up
// when the budget goes negative, i.e. on the eleventh empty poll.
constexpr int32_t kReceiveBudget = 200;
constexpr int32_t kEmptyPollCost = 20;
// Pause of a paced transfer after an empty poll and after a write packet:
// EEPROM writes need it to complete before the next byte arrives.
constexpr auto kPacePause = std::chrono::milliseconds(20);

void pacePause() { clock::sleepFor(kPacePause); }

// The slot record carrying the probe's transfers; failures are reported under
// the transfer's name.
QPStatus bridgeSlot(const ProbeRecord& probe, const char* name, SlotRecord*& out) noexcept {
  QPStatus st = slotLookup(probe.slot, out);
  if (st == SUCCESS && (probe.port < 1 || probe.port > kPortCount)) st = WRONG_PORT;
  if (st != SUCCESS) return report(name, st);
  return SUCCESS;
}

// Writes one command packet into the port's transmit FIFO as a block.
QPStatus sendPacket(SlotRecord& slot, const ProbeRecord& probe, std::span<const uint32_t> packet) noexcept {
  return pcie_writeblock(slot, reg::uart::portBase(probe.port) + reg::uart::kTransmitOffset, packet);
}

// Purge, read packet, acknowledge: the common start of the two read transfers.
QPStatus startRead(SlotRecord& slot, const ProbeRecord& probe, const char* name, uint8_t device, uint8_t reg,
                   uint8_t count, uint32_t pace) noexcept {
  QPStatus st = purgeuart(slot, probe);
  if (st != SUCCESS) return report(name, st);
  const std::array<uint32_t, 4> packet{kPacketStart, static_cast<uint32_t>(device | kReadFlag), reg, count};
  st = sendPacket(slot, probe, packet);
  if (st != SUCCESS) return report(name, st);
  uint8_t ack = 0;
  st = uart_receive(slot, probe, std::span<uint8_t>(&ack, 1), pace);
  if (st != SUCCESS) return report(name, st);
  // A refused transfer leaves its other response bytes in the FIFO; the next
  // transaction's purge drops them.
  if (ack != kAck) return UART_ACK_ERROR;
  return SUCCESS;
}

}  // namespace

QPStatus purgeuart(SlotRecord& slot, const ProbeRecord& probe) noexcept {
  const uint32_t address = reg::uart::portBase(probe.port) + reg::uart::kReceiveOffset;
  for (uint32_t discarded = 0;; ++discarded) {
    uint32_t value = 0;
    if (pcie_readreg(slot, address, value) != SUCCESS) return report("purgeuart", PCIE_IO_ERROR);
    if ((value & reg::uart::kByteValid.mask()) == 0) return SUCCESS;
    // A receiver that never runs empty would keep the caller here forever.
    if (discarded == kUartPurgeLimit) {
      detailMessage("slot(%i) port %i UART receive FIFO does not empty", probe.slot, probe.port);
      return report("purgeuart", TIMEOUT);
    }
  }
}

QPStatus uart_receive(SlotRecord& slot, const ProbeRecord& probe, std::span<uint8_t> destination,
                      uint32_t pace) noexcept {
  const uint32_t address = reg::uart::portBase(probe.port) + reg::uart::kReceiveOffset;
  // One budget for the whole response: it is not renewed when a byte arrives.
  int32_t budget = kReceiveBudget;
  size_t stored = 0;
  while (stored < destination.size()) {
    uint32_t value = 0;
    // A failed read leaves its detail message and counts as an empty poll;
    // what it left in value is never taken for a byte.
    if (pcie_readreg(slot, address, value) == SUCCESS && (value & reg::uart::kByteValid.mask()) != 0) {
      destination[stored++] = static_cast<uint8_t>(value & 0xFF);
      continue;
    }
    if (pace != 0) pacePause();
    budget -= kEmptyPollCost;
    if (budget < 0) return TIMEOUT;
  }
  return SUCCESS;
}

QPStatus qbsc_writeI2C(const ProbeRecord& probe, uint8_t device, uint8_t reg, uint8_t data, uint32_t pace) noexcept {
  SlotRecord* slot = nullptr;
  QPStatus st = bridgeSlot(probe, "qbsc_writeI2C", slot);
  if (st != SUCCESS) return st;
  st = purgeuart(*slot, probe);
  if (st != SUCCESS) return report("qbsc_writeI2C", st);
  const std::array<uint32_t, 5> packet{kPacketStart, static_cast<uint32_t>(device & ~kReadFlag & 0xFF), reg, 1, data};
  st = sendPacket(*slot, probe, packet);
  if (st != SUCCESS) return report("qbsc_writeI2C", st);
  if (pace != 0) pacePause();
  uint8_t ack = 0;
  st = uart_receive(*slot, probe, std::span<uint8_t>(&ack, 1), pace);
  if (st != SUCCESS) return report("qbsc_writeI2C", st);
  // Refused: no line, and the current log file stays selected for the caller.
  if (ack != kAck) return UART_ACK_ERROR;
  return SUCCESS;
}

QPStatus qbsc_readI2C(const ProbeRecord& probe, uint8_t device, uint8_t reg, uint8_t& data, uint32_t pace) noexcept {
  SlotRecord* slot = nullptr;
  QPStatus st = bridgeSlot(probe, "qbsc_readI2C", slot);
  if (st != SUCCESS) return st;
  st = startRead(*slot, probe, "qbsc_readI2C", device, reg, 1, pace);
  if (st != SUCCESS) return st;
  st = uart_receive(*slot, probe, std::span<uint8_t>(&data, 1), pace);
  if (st != SUCCESS) return report("qbsc_readI2C", st);
  return SUCCESS;
}

QPStatus qbsc_readI2Cex(const ProbeRecord& probe, std::span<uint8_t, kTestModuleMapBytes> destination) noexcept {
  SlotRecord* slot = nullptr;
  QPStatus st = bridgeSlot(probe, "qbsc_readI2Cex", slot);
  if (st != SUCCESS) return st;
  st = startRead(*slot, probe, "qbsc_readI2Cex", reg::i2c::kTestModule, 0x00, static_cast<uint8_t>(kTestModuleMapBytes),
                 0);
  if (st != SUCCESS) return st;
  // All fourteen bytes share one budget.
  st = uart_receive(*slot, probe, destination, 0);
  if (st != SUCCESS) return report("qbsc_readI2Cex", st);
  return SUCCESS;
}

// ---- Headstage register accessors ----------------------------------------------

// Serializer writes are paced: the serializer needs the pause to settle after
// a link-mode change, and the LED writes cross the link too.
QPStatus serializer_writereg(const ProbeRecord& probe, uint8_t reg, uint8_t value) noexcept {
  print(kProgress, "HS(%i.%i) Serializer W [%02Xh] <- %02Xh\r\n", probe.slot, probe.port, reg, value);
  return qbsc_writeI2C(probe, reg::i2c::kSerializer, reg, value, 1);
}

QPStatus deserializer_readreg(const ProbeRecord& probe, uint8_t reg, uint8_t& value) noexcept {
  print(kProgress, "HS(%i.%i) Deserializer R [%02Xh]\r\n", probe.slot, probe.port, reg);
  QPStatus st = qbsc_readI2C(probe, reg::i2c::kDeserializer, reg, value, 0);
  if (st == SUCCESS) print(kProgress, "\t\t-> %02Xh\r\n", value);
  return st;
}

QPStatus deserializer_writereg(const ProbeRecord& probe, uint8_t reg, uint8_t value) noexcept {
  print(kProgress, "HS(%i.%i) Deserializer W [%02Xh] <- %02Xh\r\n", probe.slot, probe.port, reg, value);
  return qbsc_writeI2C(probe, reg::i2c::kDeserializer, reg, value, 0);
}

QPStatus hs_readreg(const ProbeRecord& probe, uint8_t reg, uint8_t& value) noexcept {
  print(kProgress, "HS(%i.%i) R [%02Xh]\r\n", probe.slot, probe.port, reg);
  QPStatus st = qbsc_readI2C(probe, reg::i2c::kProbe, reg, value, 0);
  if (st == SUCCESS) print(kProgress, "\t\t-> %02Xh\r\n", value);
  return st;
}

QPStatus hs_writereg(const ProbeRecord& probe, uint8_t reg, uint8_t value) noexcept {
  print(kProgress, "HS(%i.%i) W [%02Xh] <- %02Xh\r\n", probe.slot, probe.port, reg, value);
  return qbsc_writeI2C(probe, reg::i2c::kProbe, reg, value, 0);
}

}  // namespace qp
