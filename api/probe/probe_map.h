// Registers of the probe (I2C device 0xE0 on the headstage) and the
// connect board's per-port memory that configuration and calibration use.
#pragma once

#include <cstdint>

#include "lowlevel.h"

namespace qp::probemap {

// ---- Probe registers ------------------------------------------------------------
inline constexpr uint8_t kOpMode = 0x00;
inline constexpr uint8_t kOpModeRecord = 0x40;     // mode 0
inline constexpr uint8_t kOpModeCalibrate = 0x60;  // mode 1: REC and CAL
inline constexpr uint8_t kOpModeTest = 0x50;       // mode 2
inline constexpr uint8_t kControl = 0x01;
inline constexpr uint8_t kControlBit4 = 0x10;
inline constexpr uint8_t kControlBits67 = 0xC0;
inline constexpr uint8_t kCalMode = 0x02;
inline constexpr uint8_t kCalPixel = 0x80;    // PIX_CAL
inline constexpr uint8_t kCalChannel = 0x40;  // CH_CAL
inline constexpr uint8_t kCalMode3 = 0x20;
inline constexpr uint8_t kCalOscillatorStandby = 0x10;  // OSC_STDB
inline constexpr uint8_t kCalKeptBits = 0x1F;  // bits the calibration mode leaves alone
inline constexpr uint8_t kTestConfig1 = 0x03;
// Cleared by init, in this order.
inline constexpr uint8_t kClearedByInit[] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x09};
inline constexpr uint8_t kStatus = 0x08;
inline constexpr uint8_t kStatusReadCheckPassed = 0x80;
// Data registers of the three chains and the chain length registers.
inline constexpr uint8_t kChain1Data = 0x0E;  // SR_CHAIN1, shank configuration
inline constexpr uint8_t kChain2Data = 0x0D;  // SR_CHAIN2, even channels
inline constexpr uint8_t kChain3Data = 0x0C;  // SR_CHAIN3, odd channels
inline constexpr uint8_t kLengthLow = 0x10;
inline constexpr uint8_t kLengthHigh = 0x0F;

// ---- Connect-board memory of a port, at uartPortBase(port) --------------------
// Gain-correction coefficients, one 32-bit word per channel.
constexpr uint32_t apGainOffset(uint32_t channel) { return 4 * channel; }
constexpr uint32_t lfpGainOffset(uint32_t channel) { return 0x800 + 4 * channel; }
// ADC offset/threshold word of a channel, held twice.
constexpr uint32_t adcWordOffset(uint32_t channel) { return 0x1000 + 4 * channel; }
constexpr uint32_t adcWordCopyOffset(uint32_t channel) { return 0x1800 + 4 * channel; }

constexpr uint32_t portMemory(int32_t port, uint32_t offset) { return uartPortBase(port) + offset; }

}  // namespace qp::probemap
