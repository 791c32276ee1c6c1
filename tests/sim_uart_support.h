// Driving a simulated port's UART bridge as the library does: one command
// packet into the transmit FIFO, then the answer polled byte by byte.
#pragma once

#include <cstdint>
#include <vector>

#include "uart_port.h"

namespace simtest {

inline void sendI2cRead(qsim::UartPort& port, uint8_t device, uint8_t reg, uint8_t count = 1) {
  const uint32_t words[] = {0x79, uint32_t(device | 1u), reg, count};
  port.writeBlock(port.base() + qsim::UartPort::kUartTransmit, words);
}

inline void sendI2cWrite(qsim::UartPort& port, uint8_t device, uint8_t reg, uint8_t value) {
  const uint32_t words[] = {0x79, device, reg, 1, value};
  port.writeBlock(port.base() + qsim::UartPort::kUartTransmit, words);
}

// Reads the receive register until it reports empty (bounded).
inline std::vector<uint8_t> drainReceive(qsim::UartPort& port) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 1000; ++i) {
    const uint32_t v = port.read(port.base() + qsim::UartPort::kUartReceive);
    if ((v & qsim::UartPort::kRxByteValid) == 0) break;
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  return bytes;
}

}  // namespace simtest
