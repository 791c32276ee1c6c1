// Link and memory self-tests: the connect board's heartbeat of a port, the
// serializer/deserializer link by its own PRBS, a probe register over I2C,
// the two headstage EEPROMs and the connect board's flash by test patterns.
// Each answers SUCCESS or the failure code of its test; none writes a result
// line except the memory tests, which report their failures under their own
// names ("eeprom_testsingle", "eeprom_test", "BSCflash_test").
#pragma once

#include <chrono>
#include <cstdint>

#include "stream/proberecord.h"
#include "quilmarapi.h"

namespace qp {

// Samples and pass band of the heartbeat test.
inline constexpr int kHeartbeatSamples = 200;
inline constexpr auto kHeartbeatInterval = std::chrono::milliseconds(10);
inline constexpr double kHeartbeatLowest = 0.5;    // exclusive
inline constexpr double kHeartbeatHighest = 100.0;  // exclusive

// What the I2C test's write flips in the probe's test register.
inline constexpr uint8_t kI2cTestMask = 0xA5;

// Test location and patterns of the EEPROM and flash tests.
inline constexpr uint32_t kEepromTestOffset = 0xFC;
inline constexpr uint32_t kPatternFirst = 0x0ABCDEF0;
inline constexpr uint32_t kPatternSecond = 0x12345678;

// Samples the heartbeat bit 200 times 10 ms apart and judges the frequency
// estimate F (0.5 < F < 100): SUCCESS or BIST_ERROR. A failed register read
// adds nothing to the count; when any read failed, the status of the first
// failed read is answered instead of a verdict. `frequency` gets F.
[[nodiscard]] QPStatus heartbeat_test(const ProbeRecord& probe, double& frequency) noexcept;

// Checks that both link chips are in normal mode, then switches the
// deserializer and then the serializer into PRBS mode.
[[nodiscard]] QPStatus prbs_start(const ProbeRecord& probe) noexcept;
// Writes the normal modes back, checks them, and reads the deserializer's
// error count into `errors` (written only on success).
[[nodiscard]] QPStatus prbs_stop(const ProbeRecord& probe, uint8_t& errors) noexcept;

// Read, flipped write and read-back of probe register 0x10; restores the
// register when the read-back matched.
[[nodiscard]] QPStatus i2c_registertest(const ProbeRecord& probe) noexcept;

// Writes the 32-bit pattern least significant byte first to EEPROM bytes
// 0xFC-0xFF of the device and reads it back: READBACK_ERROR on a mismatch.
[[nodiscard]] QPStatus eeprom_testsingle(uint8_t slot, uint8_t port, uint8_t device, uint32_t pattern) noexcept;
// Both patterns in turn; the first failure ends the test.
[[nodiscard]] QPStatus eeprom_test(uint8_t slot, uint8_t port, uint8_t device) noexcept;
// Erases the connect-board flash sector holding 0x840000, checks it reads
// erased, programs the 8-byte pattern and reads it back.
[[nodiscard]] QPStatus BSCflash_test(uint8_t slot) noexcept;

// Uploads a fixed test image to SR_CHAIN1 and the probe's own SR_CHAIN2 and
// SR_CHAIN3 images, each with read-check; the first chain that does not load
// ends the test with ERROR_SR_CHAIN_1, _2 or _3. SR_CHAIN1 is left holding
// the test image.
[[nodiscard]] QPStatus sr_test(const ProbeRecord& probe) noexcept;

// Flex EEPROM, HS EEPROM and connect-board flash in this order, with their
// mismatch codes: READBACK_ERROR_FLEX, READBACK_ERROR_HS and
// QP_STATUS_FLASH_READBACK.
[[nodiscard]] QPStatus memory_test(uint8_t slot, uint8_t port) noexcept;

}  // namespace qp
