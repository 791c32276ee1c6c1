/*
 * Checks the hardware path from a slot to its probe: the heartbeat bit, the serializer link under
 * PRBS, an I2C register, the shift register chains, the EEPROMs and the flash. The tests share no
 * software state and hand results back as a QPStatus, with a message text where a comparison
 * fails. prbs_start and prbs_stop form a pair, since the PRBS mode stays in the two link chips
 * between the calls. memory_test runs eeprom_test for two devices and then BSCflash_test, and
 * turns a plain readback error into one that tells which memory failed. The memory tests overwrite
 * their test locations and do not put the old contents back.
 */
#include "selftest/linktest.h"

#include <algorithm>
#include <array>
#include <span>

#include "bus/pcieslot.h"
#include "flash/spi_flash.h"
#include "frame/clock.h"
#include "frame/report.h"
#include "headstage/eeprom.h"
#include "headstage/i2c.h"
#include "probe/config.h"
#include "probe/upload.h"
#include "registers.h"

namespace qp {
namespace {

// Answers the same status twice, as return value and through the reference, so that a caller can
// test the call in an `if` and then return its own variable. A failed read keeps its own status;
// BIST_ERROR means that the read worked but gave another mode.
QPStatus checkSerializerMode(const ProbeRecord& probe, QPStatus& status) noexcept {
  uint8_t mode = 0;
  status = qbsc_readI2C(probe, reg::i2c::kSerializer, reg::serdes::kLinkMode, mode, 0);
  if (status != SUCCESS) return status;
  print(kProgress, "HS(%i.%i) Serializer R [%02Xh] -> %02Xh\r\n", probe.slot, probe.port, reg::serdes::kLinkMode, mode);
  if (mode != reg::serdes::kSerializerLinkMode) {
    detailMessage("port(%i;%i) serializer[0x04]==%2X expected 0x83", probe.slot, probe.port, mode);
    status = BIST_ERROR;
  }
  return status;
}

void deserializerModeMessage(const ProbeRecord& probe, uint8_t mode) noexcept {
  detailMessage("port(%i;%i) deserializer[0x04]==%2X expected 0x87", probe.slot, probe.port, mode);
}

// The 32-bit value of four bytes, least significant first.
uint32_t littleEndian(std::span<const uint8_t, 4> bytes) noexcept {
  // Each byte is widened before its shift: a plain uint8_t would be promoted to int, and a top
  // byte of 80h or more would run into the sign bit. Bytes 78h 56h 34h 12h give 12345678h.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The inverse of littleEndian. Shifts fix the byte order whatever the host's own is, so a pattern
// written with this compares equal after littleEndian.
std::array<uint8_t, 4> bytesOf(uint32_t value) noexcept {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

// Reads the 8 bytes at the flash test address and compares both words;
// READBACK_ERROR with the message of the first word that differs. A flash
// access that failed (a wait that ran out, a lost controller) answers its
// own status: the bytes read are then no evidence either way.
QPStatus compareFlashWords(spi_context& flash, uint32_t expectFirst, uint32_t expectSecond) noexcept {
  std::array<uint8_t, 8> read{};
  const QPStatus st = flash_read(flash, reg::flashmap::kSelfTest, read);
  if (st != SUCCESS) return st;
  const uint32_t first = littleEndian(std::span<const uint8_t, 4>(read.data(), 4));
  const uint32_t second = littleEndian(std::span<const uint8_t, 4>(read.data() + 4, 4));
  // Both checks, the erase and the pattern, give this one message.
  const bool firstDiffers = first != expectFirst;
  // The first word takes precedence in the message; the second is reported only when the first one
  // matches.
  if (firstDiffers || second != expectSecond) {
    detailMessage("BSC Flash sector erase bist failed (expected %8Xh, but %8Xh found)",
                  firstDiffers ? expectFirst : expectSecond, firstDiffers ? first : second);
    return READBACK_ERROR;
  }
  return SUCCESS;
}

// The SR_CHAIN1 test image: 36 bytes 0x00, 49 bytes 0xFF, 36 bytes 0x00.
constexpr std::array<uint8_t, kChain1Bytes> kChain1TestImage = [] {
  // Zero initialisation supplies both outer runs, so only bytes 36 to 84 are set. As the image is
  // built at compile time, an array too short for that run would not compile.
  std::array<uint8_t, kChain1Bytes> image{};
  for (size_t i = 36; i < 36 + 49; ++i) image[i] = 0xFF;
  return image;
}();

}  // namespace

// Estimates the frequency from a running count that goes up for a high sample and down for a low
// one. The frequency is set before the read status and the limits are checked, so a caller gets it
// with those errors too, but not with NOT_OPEN.
QPStatus heartbeat_test(const ProbeRecord& probe, double& frequency) noexcept {
  SlotRecord* slot = openSlot(probe.slot);
  if (slot == nullptr) return NOT_OPEN;
  const uint32_t address = reg::bsc::heartbeat(probe.port);
  int32_t count = 0;
  // Both extremes start on the wrong side so that the first sample replaces them. The count's
  // starting 0 is thus left out, and a stuck bit spans one less than the number of samples.
  int32_t highest = -10000;
  int32_t lowest = 10000;
  QPStatus failedRead = SUCCESS;
  for (int i = 0; i < kHeartbeatSamples; ++i) {
    uint32_t value = 0;
    const QPStatus st = pcie_readreg(*slot, address, value);
    if (st != SUCCESS) {
      // Only the first failure is kept, and sampling goes on. A failed read leaves the count as it
      // was.
      if (failedRead == SUCCESS) failedRead = st;
    } else {
      count += reg::bsc::kHeartbeat.get(value) != 0 ? 1 : -1;
    }
    highest = std::max(highest, count);
    lowest = std::min(lowest, count);
    clock::sleepFor(kHeartbeatInterval);
  }
  // A bit that stays where it is for h samples climbs or falls h steps, so
  // the span of the count is the half-period in samples of 10 ms.
  frequency = 100.0 / (2.0 * static_cast<double>(highest - lowest));
  // A half-period of 50 samples gives a span of 50 and 100 / (2 * 50) = 1 Hz; a bit that changes
  // at every sample gives a span of 1 and 50 Hz. If no read succeeded the span is 0 and the
  // division yields infinity, which the status check below keeps from being judged as a frequency.
  QP_PROGRESS("bistHB", "bistHB estimated frequency (0.5< F <100):  %f\r\n", frequency);
  if (failedRead != SUCCESS) return failedRead;
  if (frequency > kHeartbeatLowest && frequency < kHeartbeatHighest) return SUCCESS;
  // A bit that never changed spans the whole count (from the first sample on).
  if (highest - lowest >= kHeartbeatSamples - 1)
    setLastErrorMessage("port(%i;%i) heartbeat did not change in %i reads %lli ms apart (stuck)", probe.slot,
                        probe.port, kHeartbeatSamples, static_cast<long long>(kHeartbeatInterval.count()));
  else
    setLastErrorMessage("port(%i;%i) heartbeat at %.2f Hz, outside %.1f..%.1f Hz", probe.slot, probe.port, frequency,
                        kHeartbeatLowest, kHeartbeatHighest);
  return BIST_ERROR;
}

// Both ends must be in their normal link mode before either is switched. The deserializer goes
// first, so it is already in PRBS mode when the serializer begins to send the sequence.
QPStatus prbs_start(const ProbeRecord& probe) noexcept {
  QPStatus st = SUCCESS;
  if (checkSerializerMode(probe, st) != SUCCESS) return st;
  uint8_t mode = 0;
  print(kProgress, "HS(%i.%i) Deserializer R [%02Xh]\r\n", probe.slot, probe.port, reg::serdes::kLinkMode);
  st = qbsc_readI2C(probe, reg::i2c::kDeserializer, reg::serdes::kLinkMode, mode, 0);
  if (st != SUCCESS) return st;
  print(kProgress, "\t\t-> %02Xh\r\n", mode);
  if (mode != reg::serdes::kDeserializerLinkMode) {
    deserializerModeMessage(probe, mode);
    return BIST_ERROR;
  }
  print(kProgress, "port(%i;%i) switch on deserializer PRBS\r\n", probe.slot, probe.port);
  st = deserializer_writereg(probe, reg::serdes::kLinkMode, reg::serdes::kDeserializerPrbsMode);
  if (st != SUCCESS) return st;
  print(kProgress, "port(%i;%i) switch on serializer PRBS\r\n", probe.slot, probe.port);
  return serializer_writereg(probe, reg::serdes::kLinkMode, reg::serdes::kSerializerPrbsMode);
}

// Undoes prbs_start in reverse order, serializer first, then confirms both modes before it reads
// the error count. The caller's `errors` is changed only when every checked step succeeded.
QPStatus prbs_stop(const ProbeRecord& probe, uint8_t& errors) noexcept {
  print(kProgress, "port(%i;%i) switch off serializer PRBS\r\n", probe.slot, probe.port);
  // The serializer is written twice: the first write may be lost while the
  // link still carries the PRBS.
  (void)serializer_writereg(probe, reg::serdes::kLinkMode, reg::serdes::kSerializerLinkMode);
  print(kProgress, "HS(%i.%i) Serializer W [%02Xh] <- %02Xh\r\n", probe.slot, probe.port, reg::serdes::kLinkMode,
        reg::serdes::kSerializerLinkMode);
  // Unlike the first write, this one counts: its failure ends the call.
  QPStatus st = qbsc_writeI2C(probe, reg::i2c::kSerializer, reg::serdes::kLinkMode, reg::serdes::kSerializerLinkMode, 1);
  if (st != SUCCESS) return st;
  print(kProgress, "port(%i;%i) switch off deserializer PRBS\r\n", probe.slot, probe.port);
  print(kProgress, "HS(%i.%i) Deserializer W [%02Xh] <- %02Xh\r\n", probe.slot, probe.port, reg::serdes::kLinkMode,
        reg::serdes::kDeserializerLinkMode);
  st = qbsc_writeI2C(probe, reg::i2c::kDeserializer, reg::serdes::kLinkMode, reg::serdes::kDeserializerLinkMode, 0);
  if (st != SUCCESS) return st;
  if (checkSerializerMode(probe, st) != SUCCESS) return st;
  uint8_t mode = 0;
  st = deserializer_readreg(probe, reg::serdes::kLinkMode, mode);
  if (st != SUCCESS) return st;
  if (mode != reg::serdes::kDeserializerLinkMode) {
    deserializerModeMessage(probe, mode);
    return BIST_ERROR;
  }
  uint8_t count = 0;
  st = deserializer_readreg(probe, reg::serdes::kPrbsErrors, count);
  if (st != SUCCESS) return st;
  errors = count;
  print(kProgress, "port(%i;%i) deserializer PRBS error count:%u\r\n", probe.slot, probe.port, count);
  return SUCCESS;
}

QPStatus i2c_registertest(const ProbeRecord& probe) noexcept {
  uint8_t original = 0;
  QPStatus st = qbsc_readI2C(probe, reg::i2c::kProbe, reg::probe::kTestRegister, original, 0);
  if (st != SUCCESS) return st;
  // Exclusive-or makes the new value differ from the old one in every bit of the mask, so a
  // register that ignores the write cannot pass by already holding the expected value.
  const auto flipped = static_cast<uint8_t>(original ^ kI2cTestMask);
  st = qbsc_writeI2C(probe, reg::i2c::kProbe, reg::probe::kTestRegister, flipped, 0);
  if (st != SUCCESS) return st;
  uint8_t readBack = 0;
  st = qbsc_readI2C(probe, reg::i2c::kProbe, reg::probe::kTestRegister, readBack, 0);
  if (st != SUCCESS) return st;
  if (readBack != flipped) {
    detailMessage("port(%i;%i) bistI2CMM failed on readback, expected %2Xh, but %2Xh found", probe.slot,
                  probe.port, flipped, readBack);
    return READBACK_ERROR;
  }
  // The original value goes back only after a matching readback, and the status of this write is
  // the result of the test.
  return qbsc_writeI2C(probe, reg::i2c::kProbe, reg::probe::kTestRegister, original, 0);
}

QPStatus eeprom_testsingle(uint8_t slot, uint8_t port, uint8_t device, uint32_t pattern) noexcept {
  const std::array<uint8_t, 4> written = bytesOf(pattern);
  QPStatus st = eeprom_write(slot, port, device, kEepromTestOffset, written);
  if (st != SUCCESS) return report("eeprom_testsingle", st);
  std::array<uint8_t, 4> read{};
  st = eeprom_read(slot, port, device, kEepromTestOffset, read);
  if (st != SUCCESS) return report("eeprom_testsingle", st);
  const uint32_t found = littleEndian(read);
  if (found != pattern) {
    detailMessage("EEPROM read/write bist failed (expected %8Xh, but %8Xh found)", pattern, found);
    return report("eeprom_testsingle", READBACK_ERROR);
  }
  return SUCCESS;
}

// Two patterns are used so that a cell content left by one cannot satisfy the other. The second
// one stays in the EEPROM.
QPStatus eeprom_test(uint8_t slot, uint8_t port, uint8_t device) noexcept {
  for (const uint32_t pattern : {kPatternFirst, kPatternSecond}) {
    const QPStatus st = eeprom_testsingle(slot, port, device, pattern);
    if (st != SUCCESS) return report("eeprom_test", st);
  }
  return SUCCESS;
}

// Erase and programming are verified separately. The steps in between drop their statuses and rely
// on the context holding on to the first failure, so the flash_read in each compare has to stay.
QPStatus BSCflash_test(uint8_t slot) noexcept {
  SlotRecord* open = nullptr;
  QPStatus st = slotLookup(slot, open);
  if (st != SUCCESS) return report("BSCflash_test", st);
  spi_context flash;
  // A failed set-up fails the context, and with it the first read below.
  (void)qbsc_spi_init(*open, flash);
  // The context keeps the first failure of the driver: the compare answers it.
  (void)flash_waitReady(flash);
  (void)flash_reset(flash);
  (void)flash_eraseSector(flash, reg::flashmap::kSelfTest);
  // Erased flash reads as all ones, and programming can only clear bits, so the sector must be
  // blank before the pattern is written.
  st = compareFlashWords(flash, 0xFFFFFFFF, 0xFFFFFFFF);
  if (st != SUCCESS) return report("BSCflash_test", st);
  std::array<uint8_t, 8> pattern{};
  const auto first = bytesOf(kPatternFirst), second = bytesOf(kPatternSecond);
  std::copy(first.begin(), first.end(), pattern.begin());
  std::copy(second.begin(), second.end(), pattern.begin() + 4);
  (void)flash_programPage(flash, reg::flashmap::kSelfTest, pattern);  // answered by the compare, as above
  // The two words are expected in the order in which they were copied into the page, four bytes
  // each.
  st = compareFlashWords(flash, kPatternFirst, kPatternSecond);
  if (st != SUCCESS) return report("BSCflash_test", st);
  return SUCCESS;
}

QPStatus sr_test(const ProbeRecord& probe) noexcept {
  struct Chain {
    uint8_t reg;
    std::span<const uint8_t> image;
    QPStatus failed;
  };
  // The entries hold spans, which own nothing, so the images must outlive the loop. Chain 1 gets
  // the fixed test image, and chains 2 and 3 get the probe's base images.
  const Chain chains[] = {
      {reg::probe::kChain1Data, kChain1TestImage, ERROR_SR_CHAIN_1},
      {reg::probe::kChain2Data, probecfg::baseImage(probe, false), ERROR_SR_CHAIN_2},
      {reg::probe::kChain3Data, probecfg::baseImage(probe, true), ERROR_SR_CHAIN_3},
  };
  for (size_t i = 0; i < std::size(chains); ++i) {
    // The entry lines name the first two chains.
    if (i < 2) QP_PROGRESS("bistSR", "port(%i;%i) bistSR CHAIN%zu\r\n", probe.slot, probe.port, i + 1);
    const QPStatus st = probe_writeSRChain(probe, chains[i].reg, chains[i].image, 1);
    // Only a failed read check is turned into the chain's own error; other failures, such as a
    // lost link, pass through unchanged. Either way the remaining chains are not written.
    if (st == QP_STATUS_READCHECK_FAILED) return chains[i].failed;
    if (st != SUCCESS) return st;
  }
  return SUCCESS;
}

// Stops at the first memory that fails. The comparisons with READBACK_ERROR depend on `report`
// handing back the status it was given, as the inner tests return through it.
QPStatus memory_test(uint8_t slot, uint8_t port) noexcept {
  QP_PROGRESS("bistEEPROM", "port(%i;%i) bist FLEX EEPROM\r\n", slot, port);
  QPStatus st = eeprom_test(slot, port, reg::i2c::kFlexEeprom);
  if (st != SUCCESS) return st == READBACK_ERROR ? READBACK_ERROR_FLEX : st;
  QP_PROGRESS("bistEEPROM", "port(%i;%i) bist HS EEPROM\r\n", slot, port);
  st = eeprom_test(slot, port, reg::i2c::kHsEeprom);
  if (st != SUCCESS) return st == READBACK_ERROR ? READBACK_ERROR_HS : st;
  QP_PROGRESS("bistEEPROM", "port(%i;%i) bist BSC EEPROM\r\n", slot, port);
  // The flash belongs to the slot, so the port plays no part here.
  st = BSCflash_test(slot);
  if (st != SUCCESS) return st == READBACK_ERROR ? QP_STATUS_FLASH_READBACK : st;
  return SUCCESS;
}

}  // namespace qp
