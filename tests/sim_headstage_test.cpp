// Simulated headstage port driven at register level, the way the library's
// UART bridge drives it: command packets into the transmit FIFO, answers
// polled byte by byte from the receive register.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "connectboard.h"
#include "headstage.h"
#include "sim_uart_support.h"
#include "simrig.h"
#include "test_module.h"
#include "uart_port.h"

namespace {

using qsim::Headstage;
using qsim::PlugKind;
using qsim::UartPort;
namespace i2c = qsim::i2c;

// The first byte of an accepted transfer's answer. A read adds its data bytes after it, while a
// write is answered by this byte alone. The refusing plug kind answers 0x3C instead, the bitwise
// complement of 0xC3.
constexpr uint8_t kAck = 0xC3;

// Shared fixture: a simulated port 2 holding its default headstage, reached through the same FIFO
// registers for every transfer. The TEST_P suites derive from it to add their parameters.
class SimPort : public ::testing::Test {
 protected:
  static constexpr int kPort = 2;
  UartPort port{kPort};
  const uint32_t base = UartPort::portBase(kPort);

  // Sends the request and leaves the answer queued in the port, so that a test can poll it byte by
  // byte. Use readReg when the timing of the answer does not matter.
  void sendRead(uint8_t device, uint8_t reg, uint8_t count = 1) { simtest::sendI2cRead(port, device, reg, count); }
  void sendWrite(uint8_t device, uint8_t reg, uint8_t value) { simtest::sendI2cWrite(port, device, reg, value); }
  std::vector<uint8_t> drain() { return simtest::drainReceive(port); }
  // Returns the ack and the data together, so a one-byte read gives two bytes. An empty vector
  // means that nothing answered. Bytes left over from an earlier transfer would come out first,
  // which is why writeReg drains its ack too.
  std::vector<uint8_t> readReg(uint8_t device, uint8_t reg, uint8_t count = 1) {
    sendRead(device, reg, count);
    return drain();
  }
  std::vector<uint8_t> writeReg(uint8_t device, uint8_t reg, uint8_t value) {
    sendWrite(device, reg, value);
    return drain();
  }
  // Writes the four registers that linkConfigured() depends on. The answers are not checked, so
  // this can also be called on a plug whose serializer stays silent; the test then has to check
  // linkConfigured() itself.
  void configureLink() {
    writeReg(i2c::kDeserializer, 0x04, 0x87);
    writeReg(i2c::kSerializer, 0x06, 0x8C);
    writeReg(i2c::kSerializer, 0x04, 0x83);
    writeReg(i2c::kSerializer, 0x02, 0xFF);
  }
};

using Bytes = std::vector<uint8_t>;

TEST_F(SimPort, DeserializerIdentityRead_AnswersAckThenId) {
  EXPECT_EQ(readReg(i2c::kDeserializer, 0x1E), (Bytes{kAck, 0x0A}));
  EXPECT_EQ(readReg(i2c::kSerializer, 0x1E), (Bytes{kAck, 0x09}));
  // Packet layout: start byte 0x79, device address with its low bit set for a read, register, byte
  // count. Here 0x81 is the serializer address 0x80 plus the read flag, and the count is the
  // default 1.
  EXPECT_EQ(port.lastPacket(), (std::vector<uint32_t>{0x79, 0x81, 0x1E, 1}));
  EXPECT_EQ(port.packetsReceived(), 2u);
}

// Expected answers of one plug kind to the same four transfers. An empty vector means silence,
// which is different from the one-byte 0x3C of a device that refuses.
struct KindCase {
  PlugKind kind;
  Bytes deserializerId;
  Bytes serializerId;
  Bytes flexEeprom;
  Bytes writeAnswer;
};

class SimPortKinds : public SimPort, public ::testing::WithParamInterface<KindCase> {};

TEST_P(SimPortKinds, EachPlugKind_AnswersItsWay) {
  const KindCase& c = GetParam();
  port.setPlugKind(c.kind);
  // Poking goes straight to the memory and not over the link, so the byte is in place even for
  // kinds whose EEPROM never answers.
  port.headstage().pokeEeprom(i2c::kFlexEeprom, 7, 0x5A);
  EXPECT_EQ(readReg(i2c::kDeserializer, 0x1E), c.deserializerId);
  EXPECT_EQ(readReg(i2c::kSerializer, 0x1E), c.serializerId);
  EXPECT_EQ(readReg(i2c::kFlexEeprom, 7), c.flexEeprom);
  // A write takes effect only when acknowledged.
  EXPECT_EQ(writeReg(i2c::kFlexEeprom, 7, 0x11), c.writeAnswer);
  // Checked by peeking, because most kinds could not return the byte over the link: 0x11 if the
  // write was acknowledged, otherwise still the poked 0x5A.
  EXPECT_EQ(port.headstage().peekEeprom(i2c::kFlexEeprom, 7), c.writeAnswer == Bytes{kAck} ? 0x11 : 0x5A);
}

// SerializerNoLock still answers for the deserializer, which sits on the connect-board side, but
// nothing beyond the link responds. NoAck answers every transfer with a lone 0x3C and no data.
INSTANTIATE_TEST_SUITE_P(Kinds, SimPortKinds,
                         ::testing::Values(KindCase{PlugKind::Probe, {kAck, 0x0A}, {kAck, 0x09}, {kAck, 0x5A}, {kAck}},
                                           KindCase{
                                               PlugKind::ForeignChip, {kAck, 0x0B}, {kAck, 0x09}, {kAck, 0x5A}, {kAck}},
                                           KindCase{PlugKind::SerializerNoLock, {kAck, 0x0A}, {}, {}, {}},
                                           KindCase{PlugKind::NoAck, {0x3C}, {0x3C}, {0x3C}, {0x3C}},
                                           KindCase{PlugKind::Nothing, {}, {}, {}, {}}),
                         [](const auto& p) { return std::string(qsim::plugKindName(p.param.kind)); });

TEST_F(SimPort, EepromByteWrite_ReadsBackOnBothDevices) {
  for (uint8_t dev : {i2c::kFlexEeprom, i2c::kHsEeprom}) {
    for (uint8_t off : {uint8_t{0}, uint8_t{0xFC}, uint8_t{0xFF}}) {
      // Mixing offset and device address into the value makes it differ between offsets of one
      // device and between devices at one offset, so an access that ignored either of them would
      // be noticed.
      const auto v = static_cast<uint8_t>(off ^ dev ^ 0x5A);
      EXPECT_EQ(writeReg(dev, off, v), Bytes{kAck});
      EXPECT_EQ(readReg(dev, off), (Bytes{kAck, v})) << int(dev) << " " << int(off);
    }
  }
  // The two devices are separate memories.
  EXPECT_NE(port.headstage().peekEeprom(i2c::kFlexEeprom, 0xFC), port.headstage().peekEeprom(i2c::kHsEeprom, 0xFC));
}

// The register address is eight bits wide and increments per byte, so a three-byte read from 0xFF
// takes offsets 0xFF, 0x00 and 0x01. The poked 1, 2, 3 show both the wrap and the order.
TEST_F(SimPort, MultiByteRead_ReturnsConsecutiveRegistersWrappingAt256) {
  Headstage& hs = port.headstage();
  hs.pokeEeprom(i2c::kHsEeprom, 0xFF, 1);
  hs.pokeEeprom(i2c::kHsEeprom, 0x00, 2);
  hs.pokeEeprom(i2c::kHsEeprom, 0x01, 3);
  EXPECT_EQ(readReg(i2c::kHsEeprom, 0xFF, 3), (Bytes{kAck, 1, 2, 3}));
}

// One packet that the port must reject, as the raw 32-bit words written to the FIFO; the name
// becomes the test's suffix.
struct MalformedCase {
  const char* name;
  std::vector<uint32_t> words;
};

class SimPortMalformed : public SimPort, public ::testing::WithParamInterface<MalformedCase> {};

// A rejected packet still counts as received and is still kept as the last packet, with its words
// unshortened. The byte at offset 3 is the target of the write packets below, so 0x99 there would
// mean that one had been carried out.
TEST_P(SimPortMalformed, MalformedPacket_GetsNoAnswerAndChangesNothing) {
  port.headstage().pokeEeprom(i2c::kFlexEeprom, 3, 0x44);
  port.writeBlock(base + UartPort::kUartTransmit, GetParam().words);
  EXPECT_EQ(drain(), Bytes{});
  EXPECT_EQ(port.packetsReceived(), 1u);
  EXPECT_EQ(port.malformedPackets(), 1u);
  EXPECT_EQ(port.lastPacket(), GetParam().words);
  EXPECT_EQ(port.headstage().peekEeprom(i2c::kFlexEeprom, 3), 0x44);
}

// The well-formed shapes are five words for a write (0x79, even address, register, 1, value) and
// four for a read (0x79, odd address, register, non-zero count). In WordAboveByte, 0x1A0 cut to
// eight bits would be the valid 0xA0, so the port has to check whole words.
INSTANTIATE_TEST_SUITE_P(Packets, SimPortMalformed,
                         ::testing::Values(MalformedCase{"NoStartByte", {0x78, 0xA0, 3, 1, 0x99}},
                                           MalformedCase{"TooShort", {0x79, 0xA1, 3}},
                                           MalformedCase{"TooLong", {0x79, 0xA0, 3, 1, 0x99, 0}},
                                           MalformedCase{"WritePacketWithReadFlag", {0x79, 0xA1, 3, 1, 0x99}},
                                           MalformedCase{"ReadPacketWithoutReadFlag", {0x79, 0xA0, 3, 1}},
                                           MalformedCase{"WriteCountNotOne", {0x79, 0xA0, 3, 2, 0x99}},
                                           MalformedCase{"ReadCountZero", {0x79, 0xA1, 3, 0}},
                                           MalformedCase{"WordAboveByte", {0x79, 0x1A0, 3, 1, 0x99}}),
                         [](const auto& p) { return std::string(p.param.name); });

// A packet is what arrives in one write call. A lone word is judged at once as a one-word packet;
// the port does not wait for further words to complete it.
TEST_F(SimPort, SingleWordIntoTransmitFifo_IsMalformed) {
  port.write(base + UartPort::kUartTransmit, 0x79);
  EXPECT_EQ(port.malformedPackets(), 1u);
  EXPECT_EQ(drain(), Bytes{});
}

// Numbers of empty polls: first applies before the ack, inter before each byte after it.
struct DelayCase {
  unsigned first;
  unsigned inter;
};

class SimPortDelays : public SimPort, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(SimPortDelays, ResponseDelays_GiveExactlyThatManyEmptyPollsBeforeEachByte) {
  const auto [first, inter] = GetParam();
  port.headstage().pokeEeprom(i2c::kFlexEeprom, 0, 0xAB);
  port.headstage().pokeEeprom(i2c::kFlexEeprom, 1, 0xCD);
  port.setResponseDelays(first, inter);
  sendRead(i2c::kFlexEeprom, 0, 2);
  // Resets the poll counts so that the sums at the end cover just the loop below. The queued
  // answer is not affected.
  port.resetCounters();

  const Bytes expected{kAck, 0xAB, 0xCD};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The ack waits for the first delay and both data bytes for the inter-byte delay. With first 3
    // and inter 4, the polls give 3 empty, ack, 4 empty, 0xAB, 4 empty, 0xCD.
    const unsigned gap = i == 0 ? first : inter;
    for (unsigned k = 0; k < gap; ++k)
      ASSERT_EQ(port.read(base + UartPort::kUartReceive) & UartPort::kRxByteValid, 0u) << "byte " << i << " poll " << k;
    const uint32_t v = port.read(base + UartPort::kUartReceive);
    ASSERT_NE(v & UartPort::kRxByteValid, 0u) << "byte " << i;
    EXPECT_EQ(v & 0xFF, expected[i]);
  }
  // Two data bytes follow the ack, hence twice inter. For first 3 and inter 4 that is 3 + 8 = 11
  // empty polls, and 14 polls in all with the three that returned a byte.
  EXPECT_EQ(port.emptyPolls(), first + 2u * inter);
  EXPECT_EQ(port.receivePolls(), first + 2u * inter + 3u);
  EXPECT_EQ(port.pendingReceiveBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Delays, SimPortDelays,
                         ::testing::Values(DelayCase{0, 0}, DelayCase{1, 0}, DelayCase{11, 0}, DelayCase{0, 5},
                                           DelayCase{3, 4}),
                         [](const auto& test) {
                           return "First" + std::to_string(test.param.first) + "Then" + std::to_string(test.param.inter);
                         });

TEST_F(SimPort, InjectedStaleBytes_AreReadBeforeTheNextAnswer) {
  const uint8_t stale[] = {0x11, 0x22, 0x33};
  // Puts bytes into the receive queue without any packet, standing for leftovers of an earlier
  // transfer that nobody read.
  port.injectReceiveBytes(stale);
  port.setResponseDelays(4, 0);  // stale bytes show at once regardless
  EXPECT_EQ(port.pendingReceiveBytes(), 3u);
  sendRead(i2c::kDeserializer, 0x1E);
  EXPECT_EQ(drain(), (Bytes{0x11, 0x22, 0x33}));
  EXPECT_EQ(port.pendingReceiveBytes(), 2u);  // the answer is still on its way
  // The answer is due after four empty polls. The drain above stopped on the first of them, so
  // three more are used up here and the next drain finds the ack on its first poll.
  for (int i = 0; i < 3; ++i) port.read(base + UartPort::kUartReceive);
  EXPECT_EQ(drain(), (Bytes{kAck, 0x0A}));
}

// A stuck receiver hides the queue but does not empty it. The two answer bytes stay pending
// through 500 polls and come out intact once the fault is removed, and no poll counts as empty
// because each one reported a byte.
TEST_F(SimPort, StuckReceiver_AlwaysReportsAByteAndConsumesNothing) {
  port.setStuck(true, 0x42);
  sendRead(i2c::kDeserializer, 0x1E);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(port.read(base + UartPort::kUartReceive), UartPort::kRxByteValid | 0x42u);
  EXPECT_EQ(port.pendingReceiveBytes(), 2u);
  EXPECT_EQ(port.emptyPolls(), 0u);
  port.setStuck(false);
  EXPECT_EQ(drain(), (Bytes{kAck, 0x0A}));
}

TEST_F(SimPort, LinkConfiguration_NeedsAllFourWritesAndIsLostAtPowerOff) {
  Headstage& hs = port.headstage();
  hs.setProbeSerialNumber(0x1122334455667788ull);
  // A marker in a probe register, set so that the read after power returns can show it was cleared
  // to 0.
  writeReg(i2c::kProbe, 0x01, 0x50);
  writeReg(i2c::kDeserializer, 0x04, 0x87);
  writeReg(i2c::kSerializer, 0x06, 0x8C);
  writeReg(i2c::kSerializer, 0x04, 0x83);
  EXPECT_FALSE(hs.linkConfigured());
  writeReg(i2c::kSerializer, 0x02, 0xFE);  // wrong value does not count
  EXPECT_FALSE(hs.linkConfigured());
  writeReg(i2c::kSerializer, 0x02, 0xFF);
  EXPECT_TRUE(hs.linkConfigured());
  // Reads back as written because the link is locked: bit 0x80 of this register reports the lock,
  // and the lower bits are the stored ones.
  EXPECT_EQ(readReg(i2c::kDeserializer, 0x04), (Bytes{kAck, 0x87}));

  hs.setPowered(false);
  EXPECT_FALSE(hs.linkConfigured());
  // Unpowered: only the connect-board end answers.
  EXPECT_EQ(readReg(i2c::kDeserializer, 0x1E), (Bytes{kAck, 0x0A}));
  EXPECT_EQ(readReg(i2c::kSerializer, 0x1E), Bytes{});
  EXPECT_EQ(readReg(i2c::kProbe, 0x01), Bytes{});
  EXPECT_EQ(readReg(i2c::kFlexEeprom, 0), Bytes{});

  hs.setPowered(true);
  EXPECT_FALSE(hs.linkConfigured());
  EXPECT_EQ(readReg(i2c::kProbe, 0x01), (Bytes{kAck, 0x00}));
  EXPECT_EQ(readReg(i2c::kDeserializer, 0x04), (Bytes{kAck, 0x80}));  // lock bit only
  EXPECT_EQ(hs.probeSerialNumber(), 0x1122334455667788ull);
  // The serial number is stored low byte first from offset 0, so 0x88 comes first. EEPROM contents
  // survive the power loss that cleared the registers.
  EXPECT_EQ(readReg(i2c::kFlexEeprom, 0), (Bytes{kAck, 0x88}));
  configureLink();
  EXPECT_TRUE(hs.linkConfigured());
}

TEST_F(SimPort, DeserializerLockBit_ReadsClearWhenTheLinkCannotLock) {
  port.setPlugKind(PlugKind::SerializerNoLock);
  configureLink();
  EXPECT_FALSE(port.headstage().linkConfigured());  // serializer writes never arrived
  // 0x87 was written, but the top bit shows the live lock state and not the written bit, so
  // without a lock 0x07 comes back. The deserializer itself still accepts writes.
  EXPECT_EQ(readReg(i2c::kDeserializer, 0x04), (Bytes{kAck, 0x07}));
}

TEST_F(SimPort, LedAndPrbs_FollowSerializerAndDeserializerWrites) {
  Headstage& hs = port.headstage();
  configureLink();
  EXPECT_FALSE(hs.ledOn());
  writeReg(i2c::kSerializer, 0x0E, 0x42);
  writeReg(i2c::kSerializer, 0x0F, 0xFC);
  EXPECT_TRUE(hs.ledOn());
  // 0xFC and 0xFE differ in bit 0x02 alone, and the LED is lit while that bit is clear.
  writeReg(i2c::kSerializer, 0x0F, 0xFE);
  EXPECT_FALSE(hs.ledOn());

  // Both ends switch PRBS mode with bit 0x20: 0x87 becomes 0xA7 here and 0x83 becomes 0xA3 on the
  // serializer. linkConfigured() therefore has to accept these values as well.
  writeReg(i2c::kDeserializer, 0x04, 0xA7);
  writeReg(i2c::kSerializer, 0x04, 0xA3);
  EXPECT_TRUE(hs.serializerPrbsOn());
  EXPECT_TRUE(hs.deserializerPrbsOn());
  EXPECT_EQ(readReg(i2c::kSerializer, 0x04), (Bytes{kAck, 0xA3}));
  EXPECT_EQ(readReg(i2c::kDeserializer, 0x04), (Bytes{kAck, 0xA7}));
  EXPECT_TRUE(hs.linkConfigured());  // PRBS mode does not undo the configuration

  EXPECT_EQ(readReg(i2c::kDeserializer, 0x13), (Bytes{kAck, 0}));
  // Set before the writes below, so that a write which wrongly reached the counter would show as 0
  // instead of 17.
  hs.setPrbsErrorCount(17);
  writeReg(i2c::kDeserializer, 0x13, 0);  // read-only, like the identity
  writeReg(i2c::kDeserializer, 0x1E, 0);
  EXPECT_EQ(readReg(i2c::kDeserializer, 0x13), (Bytes{kAck, 17}));
  EXPECT_EQ(readReg(i2c::kDeserializer, 0x1E), (Bytes{kAck, 0x0A}));

  writeReg(i2c::kSerializer, 0x04, 0x83);
  writeReg(i2c::kDeserializer, 0x04, 0x87);
  EXPECT_FALSE(hs.serializerPrbsOn());
  EXPECT_FALSE(hs.deserializerPrbsOn());
}

// Fixes the EEPROM layout. Flex: serial number at 0 to 7, version at 10 and 11, flex part number
// from 20, probe part number at 40 to 79. Headstage: version at 0 and 1, serial number at 10 to
// 17, part number at 20 to 39. Serial numbers are stored low byte first.
TEST(SimHeadstage, IdentityHelpers_PlaceFieldsAtTheirOffsets) {
  Headstage hs;
  hs.setProbeSerialNumber(0x0102030405060708ull);
  hs.setFlexVersion(3, 4);
  hs.setFlexPartNumber("FLEX-A1");
  hs.setProbePartNumber(std::string(50, 'P'));  // cut to 40
  hs.setHsVersion(5, 6);
  hs.setHsSerialNumber(0xA1A2A3A4A5A6A7A8ull);
  // Dirties the last byte of the 20-byte part number field, so the short "HS1" must clear the
  // whole field and not just end the text.
  hs.pokeEeprom(i2c::kHsEeprom, 20 + 19, 0xEE);
  hs.setHsPartNumber("HS1");

  const auto flex = hs.eeprom(i2c::kFlexEeprom);
  EXPECT_EQ(flex[0], 0x08);
  EXPECT_EQ(flex[7], 0x01);
  EXPECT_EQ(flex[10], 3);
  EXPECT_EQ(flex[11], 4);
  EXPECT_EQ(flex[20], 'F');
  EXPECT_EQ(flex[27], 0);
  EXPECT_EQ(flex[79], 'P');
  // The first byte after the probe part number. It stays 0 because the 50 characters were cut to
  // the 40 that the field holds.
  EXPECT_EQ(flex[80], 0);
  EXPECT_EQ(hs.flexPartNumber(), "FLEX-A1");
  EXPECT_EQ(hs.probePartNumber(), std::string(40, 'P'));

  const auto head = hs.eeprom(i2c::kHsEeprom);
  EXPECT_EQ(head[0], 5);
  EXPECT_EQ(head[1], 6);
  EXPECT_EQ(head[10], 0xA8);
  EXPECT_EQ(head[17], 0xA1);
  EXPECT_EQ(head[39], 0);  // padding overwrites the old byte
  EXPECT_EQ(hs.hsSerialNumber(), 0xA1A2A3A4A5A6A7A8ull);
  EXPECT_EQ(hs.hsPartNumber(), "HS1");

  // EEPROM access takes the two EEPROM addresses; the probe has registers, not an EEPROM, so its
  // address is refused with an exception.
  EXPECT_THROW(hs.peekEeprom(i2c::kProbe, 0), std::invalid_argument);
}

// The supply belongs to the port's state, so a headstage plugged into an unpowered port becomes
// unpowered too. Its foreign deserializer still answers with 0x0B, while its serializer stays
// silent.
TEST_F(SimPort, PlugReplacement_KeepsSupplyStateAndAnswersFromTheNewHeadstage) {
  port.headstage().setPowered(false);
  auto fresh = std::make_unique<Headstage>(PlugKind::ForeignChip);
  // Taken before the move, since the port owns the object afterwards. It stays valid while this
  // headstage remains plugged.
  Headstage* raw = fresh.get();
  port.plug(std::move(fresh));
  EXPECT_EQ(&port.headstage(), raw);
  EXPECT_FALSE(raw->powered());
  EXPECT_EQ(readReg(i2c::kDeserializer, 0x1E), (Bytes{kAck, 0x0B}));
  EXPECT_EQ(readReg(i2c::kSerializer, 0x1E), Bytes{});
  EXPECT_THROW(port.plug(nullptr), std::invalid_argument);
}

TEST_F(SimPort, SetKind_ResetsRegistersButKeepsEeprom) {
  configureLink();
  port.headstage().pokeEeprom(i2c::kHsEeprom, 5, 0x77);
  // The default headstage already answers as a Probe, so setting this kind shows that the call
  // resets the registers even when the kind does not change.
  port.setPlugKind(PlugKind::Probe);
  EXPECT_FALSE(port.headstage().linkConfigured());
  EXPECT_EQ(port.headstage().peekEeprom(i2c::kHsEeprom, 5), 0x77);
}

TEST_F(SimPort, WindowOutsideUart_IsPlainMemoryAndConfigIsRemembered) {
  port.write(base + UartPort::kUartConfig, 0x00010020);
  EXPECT_EQ(port.uartConfig(), 0x00010020u);
  EXPECT_EQ(port.read(base + UartPort::kUartConfig), 0x00010020u);

  port.write(base + 0x1000, 0xFFFF);
  port.write(base + 0x1804, 0x1234);
  port.write(base + UartPort::kWindowSize - 4, 0xDEADBEEF);
  const uint32_t block[] = {1, 2, 3};
  // Outside the UART registers a block spreads over consecutive words four bytes apart, so the
  // third value is found at 0x2008. At the transmit register the same call forms one packet
  // instead.
  port.writeBlock(base + 0x2000, block);
  EXPECT_EQ(port.read(base + 0x1000), 0xFFFFu);
  EXPECT_EQ(port.memoryWord(0x1804), 0x1234u);
  EXPECT_EQ(port.read(base + UartPort::kWindowSize - 4), 0xDEADBEEFu);
  EXPECT_EQ(port.read(base + 0x2008), 3u);
  // A word that was never written reads as 0.
  EXPECT_EQ(port.read(base + 0x1008), 0u);
  EXPECT_EQ(port.packetsReceived(), 0u);  // none of this touched the UART
}

TEST(SimUartPort, PortBases_AndPortRange) {
  // Ports are numbered from 1 to 4, and the bases of ports 1 and 4 lie 0x0C000000 apart. Numbers
  // outside the range throw from the constructor.
  EXPECT_EQ(UartPort::portBase(1), 0x70000000u);
  EXPECT_EQ(UartPort::portBase(4), 0x7C000000u);
  UartPort p4(4);
  EXPECT_EQ(p4.base(), 0x7C000000u);
  EXPECT_THROW(UartPort(0), std::invalid_argument);
  EXPECT_THROW(UartPort(5), std::invalid_argument);
}

// A derived probe model sees the register traffic through the hooks.
class CountingProbe : public Headstage {
 public:
  int writes = 0;
  int resets = 0;

 protected:
  // Inverts the value before passing it on, so the stored register proves that the write went
  // through this override: 0x0F ends up as 0xF0.
  void writeProbeRegister(uint8_t reg, uint8_t value) override {
    ++writes;
    Headstage::writeProbeRegister(reg, static_cast<uint8_t>(value ^ 0xFF));
  }
  // The base call is what clears the registers; without it the probe would keep its old values
  // after a power loss.
  void resetProbe() override {
    ++resets;
    Headstage::resetProbe();
  }
  // Called for addresses the base model does not handle itself. The low address bit is the read
  // flag, so it is masked off before comparing. Returning nullopt means that no device is there.
  Answer transferOther(uint8_t address, uint8_t, uint8_t, std::span<const uint8_t>) override {
    if ((address & ~1) == i2c::kTestModule) return Bytes{i2c::kAck, 0x5E};
    return std::nullopt;
  }
};

TEST(SimHeadstage, DerivedModel_HooksReceiveProbeTrafficAndOtherDevices) {
  auto owned = std::make_unique<CountingProbe>();
  // Keeps access to the derived type after ownership moves into the port.
  CountingProbe& probe = *owned;
  UartPort port(1, std::move(owned));
  const uint32_t base = UartPort::portBase(1);
  const uint32_t write[] = {0x79, 0xE0, 0x10, 1, 0x0F};
  port.writeBlock(base + UartPort::kUartTransmit, write);
  EXPECT_EQ(probe.writes, 1);
  EXPECT_EQ(probe.probeRegister(0x10), 0xF0);
  // Calls the model directly, without UART or packets. 0xCB is the test module address with the
  // read flag; the override ignores the count of 14 and returns its fixed two bytes.
  EXPECT_EQ(probe.transfer(0xCB, 0, 14).value(), (Bytes{i2c::kAck, 0x5E}));
  EXPECT_EQ(probe.transfer(0xC1, 0, 1), std::nullopt);
  probe.setPowered(false);
  EXPECT_EQ(probe.resets, 1);
  EXPECT_EQ(probe.probeRegister(0x10), 0);
  EXPECT_EQ(probe.transfer(0xCB, 0, 14), std::nullopt);  // link down
}

}  // namespace

// ---- headstage test module --------------------------------------------------------

namespace {

using qsim::TestModule;
using qsim::TesterRail;

// Fixture with the tester headstage in place of the default one. SetUp takes the module pointer
// before handing the tester to the port; the port owns it, so the pointer is good only while that
// tester stays plugged.
class SimTester : public SimPort {
 protected:
  void SetUp() override {
    auto tester = std::make_unique<qsim::TesterHeadstage>();
    module = &tester->module();
    port.plug(std::move(tester));
  }
  // Reads the whole 14-byte memory map, which gives 15 bytes with the ack. During a measurement
  // each such read also uses up one of its busy reads, so extra calls change what a test sees.
  std::vector<uint8_t> map() { return readReg(i2c::kTestModule, 0, 14); }
  // Joins two map bytes, low byte first: 0x5D and 0x02 give 0x025D, which is 605. The parameter is
  // an offset in the map, and the answer must not be empty.
  static uint16_t field(const std::vector<uint8_t>& answer, size_t at) {
    return static_cast<uint16_t>(answer[1 + at] | (answer[2 + at] << 8));  // answer[0] is the ack
  }
  TestModule* module = nullptr;
};

TEST_F(SimTester, Measurement_BusyForItsReadsThenLatchesTheResult) {
  module->setRail(TesterRail::VddD1V2, 605);
  ASSERT_EQ(writeReg(i2c::kTestModule, TestModule::kRegCommand, TestModule::kMeasureVddD1V2),
            std::vector<uint8_t>{kAck});
  for (unsigned i = 0; i < TestModule::kDefaultBusyReads; ++i) {
    const auto answer = map();
    // Must be an ASSERT, since the lines below index into the answer.
    ASSERT_EQ(answer.size(), 15u);
    EXPECT_EQ(answer[1 + TestModule::kMapStatus] & TestModule::kStatusBusy, TestModule::kStatusBusy);
    EXPECT_EQ(field(answer, TestModule::kMapAverage), 0) << "no result while it runs";
  }
  // A command while it ran would have been ignored; now it is idle.
  const auto answer = map();
  EXPECT_EQ(answer[1 + TestModule::kMapStatus] & TestModule::kStatusBusy, 0);
  EXPECT_EQ(field(answer, TestModule::kMapAverage), 605);
  // The simulated measurement spreads its extremes by 2 on each side of the rail level, giving 603
  // and 607 for 605.
  EXPECT_EQ(field(answer, TestModule::kMapMinimum), 603);
  EXPECT_EQ(field(answer, TestModule::kMapMaximum), 607);
}

// The first command stays in force: the second one neither restarts the measurement nor replaces
// the last command, but is counted separately.
TEST_F(SimTester, CommandWhileBusy_IsIgnoredAndCounted) {
  writeReg(i2c::kTestModule, TestModule::kRegCommand, TestModule::kMeasureMclkLow);
  writeReg(i2c::kTestModule, TestModule::kRegCommand, TestModule::kMeasureMclkHigh);
  EXPECT_EQ(module->measurementsStarted(), 1u);
  EXPECT_EQ(module->commandsWhileBusy(), 1u);
  EXPECT_EQ(module->lastCommand(), TestModule::kMeasureMclkLow);
}

TEST_F(SimTester, Oscillator_FollowsRegister2) {
  // With no busy reads the result is there on the first map read after the command.
  module->setBusyReads(0);
  module->setOscillator(14, 1500);
  writeReg(i2c::kTestModule, TestModule::kRegOscillator, 0);
  writeReg(i2c::kTestModule, TestModule::kRegCommand, TestModule::kMeasureOscillator);
  auto answer = map();
  EXPECT_EQ(field(answer, TestModule::kMapMaximum) - field(answer, TestModule::kMapMinimum), 14);
  EXPECT_EQ(field(answer, TestModule::kMapFrequency), 1500);
  // Writing 1 switches the oscillator off and 0 leaves it running. The next measurement then shows
  // the small default swing and a frequency of 0 instead of 14 and 1500.
  writeReg(i2c::kTestModule, TestModule::kRegOscillator, 1);
  writeReg(i2c::kTestModule, TestModule::kRegCommand, TestModule::kMeasureOscillator);
  answer = map();
  EXPECT_EQ(field(answer, TestModule::kMapMaximum) - field(answer, TestModule::kMapMinimum),
            TestModule::kDefaultOscillatorOffVpp);
  EXPECT_EQ(field(answer, TestModule::kMapFrequency), 0);
}

TEST_F(SimTester, PsbWord_ShowsDrivenLinesWithShortsAndStuckLines) {
  writeReg(i2c::kTestModule, TestModule::kRegPsbDrive, 0x81);
  EXPECT_EQ(module->psbStatusWord(), 0x8000u | 0x3000u);  // sync and line 0
  // Each write replaces the whole drive pattern, so the lines from 0x81 are gone from the word.
  writeReg(i2c::kTestModule, TestModule::kRegPsbDrive, 0x40);
  EXPECT_EQ(module->psbStatusWord(), 0x0003u);  // line 6
  module->setPsbShort(1, 4);
  writeReg(i2c::kTestModule, TestModule::kRegPsbDrive, 0x02);
  EXPECT_EQ(module->psbStatusWord(), TestModule::lineBits(1) | TestModule::lineBits(4));
  module->setPsbStuck(7, true);
  writeReg(i2c::kTestModule, TestModule::kRegPsbDrive, 0x00);
  EXPECT_EQ(module->psbStatusWord(), 0x8000u);
}

TEST_F(SimTester, ResetLines_AreSampledByTheWriteOfRegister0) {
  bool recNReset = false;
  // The lambda refers to the local variable, so the module sees a later change as soon as it asks
  // again, which happens when register 0 is written.
  module->setRecNResetSource([&recNReset] { return recNReset; });
  writeReg(i2c::kTestModule, TestModule::kRegSampleLines, 0);
  EXPECT_EQ(map()[1 + TestModule::kMapStatus], TestModule::kStatusNrst);
  recNReset = true;
  EXPECT_EQ(map()[1 + TestModule::kMapStatus], TestModule::kStatusNrst) << "not sampled again yet";
  writeReg(i2c::kTestModule, TestModule::kRegSampleLines, 0);
  EXPECT_EQ(map()[1 + TestModule::kMapStatus], TestModule::kStatusNrst | TestModule::kStatusRecNReset);
}

TEST_F(SimTester, PowerLoss_ClearsRegistersButKeepsLevelsAndFaults) {
  module->setEchoFault(7);
  writeReg(i2c::kTestModule, TestModule::kRegTest, 7);
  // The injected fault makes the echo of 7 come back as 8, one too high.
  EXPECT_EQ(map()[1 + TestModule::kMapEcho], 8);
  port.headstage().setPowered(false);
  EXPECT_FALSE(map().size() > 0) << "nobody answers without supply";
  port.headstage().setPowered(true);
  configureLink();
  EXPECT_EQ(module->reg(TestModule::kRegTest), 0);
  // The register was cleared by the power loss, so the value has to be written again before the
  // echo can show that the fault is still set.
  writeReg(i2c::kTestModule, TestModule::kRegTest, 7);
  EXPECT_EQ(map()[1 + TestModule::kMapEcho], 8);
}

}  // namespace

namespace {

TEST(SimTesterStation, PluggedTester_ShowsItsLinesInThePortsWordAndSeesItsRecNReset) {
  qsim::Station station;
  qsim::TestModule& module = station.plugTester(3);
  const uint8_t drive[] = {0x80};
  // Hands the write straight to the module: an address without the read flag, the register, a
  // count of 1 and the data byte. This needs no UART traffic or configured link.
  module.transfer(qsim::i2c::kTestModule, qsim::TestModule::kRegPsbDrive, 1, drive);
  EXPECT_EQ(station.read(0x40000178), 0x8000u);  // port 3
  EXPECT_EQ(station.read(0x40000170), 0u) << "a probe drives no test lines";
  EXPECT_EQ(station.testModule(1), nullptr);
  EXPECT_EQ(station.testModule(3), &module);

  // Raises REC_NRESET for port 3 in the connect board's control register. The module notices it
  // with the next write to its sample register, which follows here.
  station.write(qsim::ConnectBoard::kControl, qsim::ConnectBoard::recNResetBit(3));
  const uint8_t zero[] = {0};
  module.transfer(qsim::i2c::kTestModule, qsim::TestModule::kRegSampleLines, 1, zero);
  EXPECT_NE(module.memoryMap()[qsim::TestModule::kMapStatus] & qsim::TestModule::kStatusRecNReset, 0);
  // A test module sends no samples, even with its link configured and REC_NRESET high.
  qsim::UartPort& uart = station.uart(3);
  // The same four writes as configureLink, repeated because this test has no port fixture. The
  // registers and values are ints in the tuples, hence the casts.
  for (const auto& [device, reg, value] : {std::tuple{qsim::i2c::kDeserializer, 0x04, 0x87},
                                           {qsim::i2c::kSerializer, 0x06, 0x8C},
                                           {qsim::i2c::kSerializer, 0x04, 0x83},
                                           {qsim::i2c::kSerializer, 0x02, 0xFF}}) {
    simtest::sendI2cWrite(uart, device, static_cast<uint8_t>(reg), static_cast<uint8_t>(value));
    simtest::drainReceive(uart);
  }
  // Makes sure the link is really up; otherwise the port would be inactive for that reason and the
  // next check would prove nothing.
  ASSERT_TRUE(station.headstage(3).linkConfigured());
  // Ports count from 1 and bits from 0, so port 3 is bit 2.
  EXPECT_EQ(station.activePorts() & (1u << 2), 0u);
}

}  // namespace
