// The register map: every register address and bit field the library uses,
// by block, and the values written to them that mean something of their own.
// Addresses are the 32-bit addresses of a slot's memory-mapped space
// (pcie_readreg/pcie_writereg); the headstage registers further down are
// 8-bit registers of I2C devices behind a headstage port's UART bridge.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace qp::reg {

// A bit field of a register: `width` bits from bit `shift` on.
struct Field {
  uint32_t shift;
  uint32_t width;
  constexpr uint32_t mask() const noexcept { return (width >= 32 ? ~0u : ((1u << width) - 1u)) << shift; }
  constexpr uint32_t get(uint32_t value) const noexcept { return (value & mask()) >> shift; }
  constexpr uint32_t place(uint32_t v) const noexcept { return (v << shift) & mask(); }
};

constexpr Field bit(uint32_t n) noexcept { return Field{n, 1}; }

// Whether no two of the fields share a bit (checked below for each register).
constexpr bool disjoint(std::initializer_list<Field> fields) noexcept {
  uint32_t seen = 0;
  for (const Field& f : fields) {
    if ((seen & f.mask()) != 0) return false;
    seen |= f.mask();
  }
  return true;
}

inline constexpr int kPorts = 4;  // headstage ports 1-4 of a connect board

// ---- Base station (0x8000xxxx) --------------------------------------------------

namespace bs {

// Stream control.
inline constexpr uint32_t kStreamControl = 0x80000100u;
inline constexpr Field kStreamEnable = bit(0);
inline constexpr Field kStreamEdge = bit(2);  // trigger on the falling edge
inline constexpr Field kDdrBypass = bit(3);
static_assert(disjoint({kStreamEnable, kStreamEdge, kDdrBypass}));

// Packet header format; kPacked10Bit selects 10-bit packed packets.
inline constexpr uint32_t kHeaderFormat = 0x80000104u;
inline constexpr uint32_t kPacked10Bit = 0x91;

// The slot's geographic address (its slot number), read at the bus scan.
inline constexpr uint32_t kGeographicAddress = 0x800000ECu;
// Boot firmware version: major in bits 31-24, minor 23-16, build 15-0.
inline constexpr uint32_t kBootVersion = 0x800000FCu;
inline constexpr Field kVersionMajor{24, 8};
inline constexpr Field kVersionMinor{16, 8};
inline constexpr Field kVersionBuild{0, 16};
static_assert(disjoint({kVersionMajor, kVersionMinor, kVersionBuild}));

// Half period of the local sync generator, in milliseconds.
inline constexpr uint32_t kSyncHalfPeriod = 0x8000013Cu;

// Trigger crossbar: destination k (0-10) has an active-low source mask at
// kTriggerRouting + 4k (a clear bit s routes source s to the destination).
inline constexpr uint32_t kTriggerRouting = 0x80000140u;
inline constexpr int kTriggerDestinations = 11;
inline constexpr uint32_t kTriggerSourceBits = 0x1FFFu;  // sources 0-12
constexpr uint32_t triggerRoute(int destination) noexcept {
  return kTriggerRouting + 4u * static_cast<uint32_t>(destination);
}
// Destinations 0-6 are the outputs of trigger lines 2-8.
constexpr uint32_t lineOutputRoute(int line) noexcept { return triggerRoute(line - 2); }
inline constexpr uint32_t kRouteSharedSync = triggerRoute(7);    // line 9 output
inline constexpr uint32_t kRouteTriggerInput = triggerRoute(8);  // acquisition trigger
inline constexpr uint32_t kRoutePacketSync = triggerRoute(9);    // packet sync generator
inline constexpr uint32_t kRouteLine1Output = triggerRoute(10);
static_assert(kRouteSharedSync == 0x8000015Cu && kRouteLine1Output == 0x80000168u);
static_assert(lineOutputRoute(8) == 0x80000158u);
// Route values: no source, and the packet sync taken from line 9 (source 7).
inline constexpr uint32_t kNoSource = 0xFFFFFFFFu;
inline constexpr uint32_t kPacketSyncFromLine9 = ~(1u << 7);
// Source bits in the output masks that join line 1 and line 9.
inline constexpr uint32_t kLine1Source = 1u << 10;      // in the line-9 output mask
inline constexpr uint32_t kSharedSyncSource = 1u << 7;  // in the line-1 output mask

// Commands.
inline constexpr uint32_t kCommand = 0x80000200u;
inline constexpr uint32_t kCommandTrigger = 1;
inline constexpr uint32_t kCommandArm = 2;

// Temperature sensor: the code in bits 31-4.
inline constexpr uint32_t kTemperature = 0x80001200u;
inline constexpr Field kTemperatureCode{4, 28};

// SPI master in front of the base station's flash.
inline constexpr uint32_t kSpiConfig = 0xE000D000u;
inline constexpr uint32_t kSpiStatus = 0xE000D004u;
inline constexpr uint32_t kSpiEnable = 0xE000D014u;
inline constexpr uint32_t kSpiRxData = 0xE000D020u;
inline constexpr uint32_t kSpiTxData = 0xE000D080u;
// Configuration words; bit 10 releases the chip select.
inline constexpr uint32_t kSpiConfigSelected = 0x800A40D1u;
inline constexpr uint32_t kSpiConfigReleased = 0x800A44D1u;
inline constexpr Field kSpiRxAvailable = bit(4);  // in kSpiStatus

}  // namespace bs

// ---- Connect board (0x4000xxxx) --------------------------------------------------

namespace bsc {

inline constexpr uint32_t kBootVersion = 0x400000FCu;  // fields as bs::kBootVersion

// Control register shared by the ports, the emulator, the data mode and the
// headstage supply.
inline constexpr uint32_t kControl = 0x40000100u;
// Per port p (1-4): the REC_NRESET line at bit 4(p-1), the probe emulation
// at bit 4(p-1)+1.
constexpr Field recNreset(int port) noexcept { return bit(4u * static_cast<uint32_t>(port - 1)); }
constexpr Field probeEmulation(int port) noexcept { return bit(4u * static_cast<uint32_t>(port - 1) + 1); }
inline constexpr Field kEmulatorMode{16, 2};
// Both data mode bits set: mode 0; both clear: mode 1. Bit 20 doubles as
// the scale disable, bit 21 is the one read back.
inline constexpr Field kDataMode{20, 2};
inline constexpr Field kScaleDisable = bit(20);
inline constexpr Field kDataModeRead = bit(21);
inline constexpr Field kSupplyOff = bit(24);  // active low: clear powers the headstages
static_assert(disjoint({recNreset(1), probeEmulation(1), recNreset(2), probeEmulation(2), recNreset(3),
                        probeEmulation(3), recNreset(4), probeEmulation(4), kEmulatorMode, kDataMode, kSupplyOff}));
static_assert((kDataMode.mask() & kScaleDisable.mask()) == kScaleDisable.mask() &&
              (kDataMode.mask() & kDataModeRead.mask()) == kDataModeRead.mask());

// Commands.
inline constexpr uint32_t kCommand = 0x40000104u;
inline constexpr uint32_t kCommandArm = 1;
inline constexpr uint32_t kCommandTrigger = 2;

// Headstage supply DAC; kSupplyDacBoost raises the headstage voltage.
inline constexpr uint32_t kSupplyDac = 0x40000110u;
inline constexpr uint32_t kSupplyDacBoost = 0x4000;

// Fixed packet offset of port p (1-4).
constexpr uint32_t fixedOffset(int port) noexcept { return 0x40000160u + 4u * static_cast<uint32_t>(port - 1); }
static_assert(fixedOffset(4) == 0x4000016Cu);

// PSB status word of port p (1-4): the levels of the probe-side parallel
// bus lines as a headstage test module drives them. The sync line is bit
// 15, data line k (0-6) the two bits 2(6-k) and 2(6-k)+1.
constexpr uint32_t psbStatus(int port) noexcept { return 0x4000016Cu + 4u * static_cast<uint32_t>(port); }
inline constexpr Field kPsbSync = bit(15);
constexpr Field psbLine(int line) noexcept { return Field{2u * static_cast<uint32_t>(6 - line), 2}; }
static_assert(psbStatus(1) == 0x40000170u && psbLine(0).mask() == 0x3000u && psbLine(6).mask() == 0x3u);
// With a probe plugged in, bit 15 of the same word is the port's heartbeat.
constexpr uint32_t heartbeat(int port) noexcept { return psbStatus(port); }
inline constexpr Field kHeartbeat = kPsbSync;

inline constexpr uint32_t kTemperature = 0x40001200u;  // fields as bs::kTemperature

// SPI bridge in front of the connect board's flash.
inline constexpr uint32_t kSpiBridgeControl = 0x40002060u;
inline constexpr uint32_t kSpiBridgeDataOut = 0x40002068u;
inline constexpr uint32_t kSpiBridgeDataIn = 0x4000206Cu;
inline constexpr uint32_t kSpiBridgeChipSelect = 0x40002070u;
inline constexpr uint32_t kSpiBridgeSetUp = 0x66;

// Configuration port (the reboot into an image).
inline constexpr uint32_t kConfigCommand = 0x40003100u;
inline constexpr uint32_t kConfigControl = 0x4000310Cu;
inline constexpr uint32_t kConfigControlStart = 0x1C;
inline constexpr uint32_t kConfigControlDone = 0x01;

}  // namespace bsc

// ---- Headstage port UART windows -------------------------------------------------

namespace uart {

// The window of port p (1-4) starts at (p + 27) << 26.
constexpr uint32_t portBase(int port) noexcept { return static_cast<uint32_t>(port + 27) << 26; }
inline constexpr uint32_t kConfigOffset = 0x3008;
inline constexpr uint32_t kReceiveOffset = 0x3100;
inline constexpr uint32_t kTransmitOffset = 0x3800;
inline constexpr Field kByteValid = bit(28);  // in a received word
inline constexpr uint32_t kConfiguration = 0x00010020;
static_assert(portBase(1) == 0x70000000u && portBase(4) == 0x7C000000u);

}  // namespace uart

// ---- Flash layout ----------------------------------------------------------------

namespace flashmap {

// The connect board's normal image, and its identity record (own sector).
// Firmware updates of either flash write their image from kNormalImage.
inline constexpr uint32_t kNormalImage = 0x400000;
inline constexpr uint32_t kBscData = 0x800000;
// The connect board's flash sector the self-test overwrites.
inline constexpr uint32_t kSelfTest = 0x840000;

}  // namespace flashmap

// ---- Headstage I2C devices and their registers ------------------------------------

namespace i2c {

// Devices in their 8-bit write form.
inline constexpr uint8_t kSerializer = 0x80;
inline constexpr uint8_t kDeserializer = 0x90;
inline constexpr uint8_t kProbe = 0xE0;
inline constexpr uint8_t kFlexEeprom = 0xA0;
inline constexpr uint8_t kHsEeprom = 0xA4;
inline constexpr uint8_t kTestModule = 0xCA;

}  // namespace i2c

namespace serdes {

// Identity register of both link chips and what each answers.
inline constexpr uint8_t kIdentity = 0x1E;
inline constexpr uint8_t kDeserializerIdentity = 0x0A;
inline constexpr uint8_t kSerializerIdentity = 0x09;
// Link configuration: deserializer 0x04, then serializer 0x06, 0x04, 0x02.
inline constexpr uint8_t kLinkMode = 0x04;
inline constexpr uint8_t kDeserializerLinkMode = 0x87;
inline constexpr uint8_t kSerializer06 = 0x06;
inline constexpr uint8_t kSerializer06Value = 0x8C;
inline constexpr uint8_t kSerializerLinkMode = 0x83;
inline constexpr uint8_t kSerializer02 = 0x02;
inline constexpr uint8_t kSerializer02Value = 0xFF;
// Bit 7 of the deserializer's link mode register reads 1 while it has lock.
inline constexpr uint8_t kDeserializerLock = 0x80;
// PRBS mode of the link chips (link mode with bit 5 set) and the
// deserializer's PRBS error count.
inline constexpr uint8_t kSerializerPrbsMode = 0xA3;
inline constexpr uint8_t kDeserializerPrbsMode = 0xA7;
inline constexpr uint8_t kPrbsErrors = 0x13;
// Headstage LED, driven by the serializer.
inline constexpr uint8_t kLedControl = 0x0E;
inline constexpr uint8_t kLedControlValue = 0x42;
inline constexpr uint8_t kLed = 0x0F;
inline constexpr uint8_t kLedOn = 0xFC;
inline constexpr uint8_t kLedOff = 0xFE;

}  // namespace serdes

namespace probe {

// OP_MODE: the whole register for modes 0 (record), 1 (REC and CAL) and 2.
inline constexpr uint8_t kOpMode = 0x00;
inline constexpr uint8_t kOpModeDefault = 0x40;
inline constexpr uint8_t kOpModeCalibrate = 0x60;
inline constexpr uint8_t kOpModeTest = 0x50;
inline constexpr uint8_t kControl = 0x01;
inline constexpr uint8_t kControlBit4 = 0x10;
inline constexpr uint8_t kControlBit6 = 0x40;
inline constexpr uint8_t kControlWake = 0x50;  // bits 4 and 6
inline constexpr uint8_t kTestRegister = 0x10;  // free for the I2C self-test
inline constexpr uint8_t kControlBits67 = 0xC0;
// CAL_MOD: calibration mode in bits 5-7, the test oscillator's standby in
// bit 4, bits 0-3 kept by the setters.
inline constexpr uint8_t kCalMode = 0x02;
inline constexpr uint8_t kCalPixel = 0x80;    // PIX_CAL
inline constexpr uint8_t kCalChannel = 0x40;  // CH_CAL
inline constexpr uint8_t kCalMode3 = 0x20;
inline constexpr uint8_t kCalOscillatorStandby = 0x10;  // OSC_STDB
inline constexpr uint8_t kCalKeptBits = 0x1F;
inline constexpr uint8_t kTestConfig1 = 0x03;  // bit 0 TEST_CONTROL_32
// Cleared by init, in this order.
inline constexpr uint8_t kClearedByInit[] = {kCalMode, kTestConfig1, 0x04, 0x05, 0x06, 0x07, 0x09};
// Status: bit 7 tells that the last shift passed the probe's read-check.
inline constexpr uint8_t kStatus = 0x08;
inline constexpr uint8_t kStatusReadCheckPassed = 0x80;
// Data registers of the three shift-register chains, and the chain length.
inline constexpr uint8_t kChain1Data = 0x0E;  // SR_CHAIN1, shank configuration
inline constexpr uint8_t kChain2Data = 0x0D;  // SR_CHAIN2, even channels
inline constexpr uint8_t kChain3Data = 0x0C;  // SR_CHAIN3, odd channels
inline constexpr uint8_t kLengthLow = 0x10;
inline constexpr uint8_t kLengthHigh = 0x0F;

}  // namespace probe

// The headstage test module (device 0xCA): one-byte registers, and a
// 14-byte memory map read in one extended transfer.
namespace tester {

inline constexpr uint8_t kSampleLines = 0x00;  // written before reading the reset-line bits
inline constexpr uint8_t kPsbClock = 0x01;     // 1: PSB clock on
inline constexpr uint8_t kOscillator = 0x02;   // 0: test oscillator on, 1: off
inline constexpr uint8_t kOscillatorOn = 0;
inline constexpr uint8_t kOscillatorOff = 1;
inline constexpr uint8_t kCommand = 0x03;      // starts a measurement
inline constexpr uint8_t kPsbDrive = 0x04;     // bits 0-6 data lines 0-6, bit 7 the sync line
inline constexpr uint8_t kTest = 0x05;         // echoed in the memory map

// Measurement commands.
inline constexpr uint8_t kMeasureOscillator = 0;
inline constexpr uint8_t kMeasureVddA1V8 = 1;
inline constexpr uint8_t kMeasureVddA1V2 = 2;
inline constexpr uint8_t kMeasureMclkLow = 3;
inline constexpr uint8_t kMeasureMclkHigh = 4;
inline constexpr uint8_t kMeasureVddD1V8 = 5;
inline constexpr uint8_t kMeasureVddD1V2 = 6;

// Memory map: 16-bit fields least significant byte first.
inline constexpr uint32_t kMapStatus = 3;
inline constexpr uint8_t kStatusBusy = 0x01;
inline constexpr uint8_t kStatusNrst = 0x02;  // 1 = released
inline constexpr uint8_t kStatusRecNReset = 0x04;
inline constexpr uint32_t kMapEcho = 4;
inline constexpr uint32_t kMapAverage = 6;    // mV, unsigned
inline constexpr uint32_t kMapMinimum = 8;    // mV, signed
inline constexpr uint32_t kMapMaximum = 10;   // mV, signed
inline constexpr uint32_t kMapFrequency = 12; // Hz, unsigned

}  // namespace tester
// ---- Connect-board memory of a headstage port --------------------------------------

// Plain memory in the port's window (uart::portBase): the gain-correction
// coefficients and the ADC offset/threshold words, one word per channel.
namespace portmem {

constexpr uint32_t apGain(uint32_t channel) noexcept { return 4 * channel; }
constexpr uint32_t lfpGain(uint32_t channel) noexcept { return 0x800 + 4 * channel; }
constexpr uint32_t adcWord(uint32_t channel) noexcept { return 0x1000 + 4 * channel; }
constexpr uint32_t adcWordCopy(uint32_t channel) noexcept { return 0x1800 + 4 * channel; }
constexpr uint32_t address(int port, uint32_t offset) noexcept { return uart::portBase(port) + offset; }
static_assert(address(2, lfpGain(383)) == 0x74000DFCu);

}  // namespace portmem

}  // namespace qp::reg
