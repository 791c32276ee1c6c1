// The simulated probe's register file driven through a port's UART bridge,
// the way the library uploads a configuration: length registers, one
// bit-reversed write per chain byte, the status register's read-check bit;
// the decoded configuration checked against bit positions written here as
// data; and the connect board's per-port memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "headstage.h"
#include "probe_model.h"
#include "sim_probe_support.h"
#include "sim_uart_support.h"
#include "simrig.h"
#include "uart_port.h"

namespace {

using qsim::UartPort;
using simtest::ChainImage;
using simtest::kBaseBytes;
using simtest::kRegChain1;
using simtest::kRegChain2;
using simtest::kRegChain3;
using simtest::kShankBytes;

// The single byte that answers a register write. A read is answered with two bytes, the value in
// the second.
constexpr uint8_t kAck = 0xC3;
constexpr uint8_t kProbeDevice = 0xE0;

class SimProbe : public ::testing::Test {
 protected:
  UartPort port{1};

  // Draining the answer both checks for exactly one acknowledge and leaves the receive FIFO empty
  // for the next access. The ASSERT ends this helper only; the calling test goes on.
  void writeReg(uint8_t reg, uint8_t value) {
    simtest::sendI2cWrite(port, kProbeDevice, reg, value);
    ASSERT_EQ(simtest::drainReceive(port), std::vector<uint8_t>{kAck});
  }
  // Uses EXPECT because an ASSERT cannot return from a function with a result. On a malformed
  // answer the test is marked failed and 0 is returned.
  uint8_t readReg(uint8_t reg) {
    simtest::sendI2cRead(port, kProbeDevice, reg);
    const std::vector<uint8_t> answer = simtest::drainReceive(port);
    EXPECT_EQ(answer.size(), 2u);
    return answer.size() == 2 ? answer[1] : 0;
  }
  // Adapts writeReg to the callable that shiftChain and uploadPlan expect, so their writes pass
  // through the UART bridge with each acknowledge checked. It captures the fixture and must not
  // outlive it.
  auto writer() {
    return [this](uint8_t reg, uint8_t value) { writeReg(reg, value); };
  }
  void shift(uint8_t reg, const ChainImage& image, int passes = 1) {
    simtest::shiftChain(writer(), reg, image.bytes, passes);
  }
  // Bit 7 of the status register describes the most recent shift, whichever chain that was. The
  // read itself is added to the probe's access record.
  bool checkPassed() { return (readReg(simtest::kRegStatus) & 0x80) != 0; }
  const qsim::ProbeModel& probe() const { return port.headstage().probe(); }
  const qsim::ProbeConfiguration& config() const { return probe().configuration(); }
};

// ---- Shank chain ------------------------------------------------------------------

struct ShankCase {
  const char* name;
  std::vector<int> bits;
  // channel, connected banks mask, electrode of the lowest bank
  std::vector<std::tuple<int, uint8_t, int>> expect;
};

TEST_F(SimProbe, ShankUpload_DecodesElectrodeConnectionsAtTheirBits) {
  // The positions follow two runs: even electrodes rise from bit 485 and odd ones fall from bit
  // 482, one bit per pair. Electrode 958 is at 485 + 479 = 964 and electrode 959 at 482 - 479 = 3.
  const ShankCase cases[] = {
      {"electrode 0", {485}, {{0, 0b001, 0}}},
      {"electrode 1", {482}, {{1, 0b001, 1}}},
      {"electrode 191", {387}, {{191, 0b001, 191}}},
      {"electrode 575", {195}, {{191, 0b010, 575}}},
      {"electrode 959", {3}, {{191, 0b100, 959}}},
      {"electrode 958", {964}, {{190, 0b100, 958}}},
      {"electrodes 0 and 384", {485, 677}, {{0, 0b011, 0}}},
      {"electrodes 384 and 768 only", {677, 869}, {{0, 0b110, 384}}},
      {"electrodes 383 and 767", {291, 99}, {{383, 0b011, 383}}},
  };
  for (const ShankCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new image for each case: an upload replaces the whole chain, so the connections of the
    // previous case must be gone afterwards.
    ChainImage image(kShankBytes);
    for (int bit : c.bits) image.set(bit);
    shift(kRegChain1, image);
    std::vector<bool> seen(384);
    for (const auto& [channel, banks, electrode] : c.expect) {
      seen[static_cast<size_t>(channel)] = true;
      EXPECT_EQ(config().channels[static_cast<size_t>(channel)].banks, banks) << channel;
      EXPECT_EQ(config().channels[static_cast<size_t>(channel)].electrode, electrode) << channel;
    }
    // Channels the case does not list must have no bank, which catches a bit decoded for a second
    // channel as well.
    for (int ch = 0; ch < 384; ++ch)
      if (!seen[static_cast<size_t>(ch)]) {
        EXPECT_EQ(config().channels[static_cast<size_t>(ch)].banks, 0) << ch;
      }
    // shiftChain sends the bytes bit-reversed, so equality with the image as built shows that the
    // probe turns them back.
    EXPECT_EQ(std::vector<uint8_t>(probe().chainImage(1).begin(), probe().chainImage(1).end()), image.bytes);
  }
}

TEST_F(SimProbe, ShankUpload_DecodesTheReferenceInputPairs) {
  ChainImage image(kShankBytes);
  // Bits 2 and 965 lie just outside the electrode bits, which run from 3 to 482 and from 485 to
  // 964.
  image.set(2);
  image.set(965);
  shift(kRegChain1, image);
  EXPECT_EQ(config().externalReference, (std::array<bool, 2>{true, true}));
  EXPECT_EQ(config().tipReference, (std::array<bool, 2>{false, false}));
  // The same image is changed and sent again, so this also shows that a reference input is
  // released when its bit goes away.
  image.set(2, false);
  image.set(484);
  shift(kRegChain1, image);
  EXPECT_EQ(config().externalReference, (std::array<bool, 2>{false, true}));
  EXPECT_EQ(config().tipReference, (std::array<bool, 2>{false, true}));
  // Reference bits must not be taken for electrode connections.
  for (const auto& ch : config().channels) EXPECT_EQ(ch.banks, 0);
}

// ---- Base chains -----------------------------------------------------------------

struct BaseCase {
  int channel;
  uint8_t dataRegister;
  // Three bits per channel from 3 * (191 - channel / 2), plus the code. Channel 200 starts at 3 *
  // 91 = 273, so code 1 is bit 274 and decodes to the mask 0b010.
  int referenceBit;  // the bit set in the reference field
  uint8_t referenceMask;
  // 72 + channel / 2, because the 192 reference fields of 3 bits fill the first 72 bytes. Channel
  // 200 is at 72 + 100 = 172.
  size_t channelByte;
  // Bits 0-2 hold the AP index, bits 3-5 the LFP index, bit 6 standby and bit 7 the corner flag.
  // 0x1A is 00 011 010: AP 2, LFP 3, no flags.
  uint8_t byte;
  uint8_t ap, lfp;
  bool standby, corner;
};

TEST_F(SimProbe, BaseUploads_DecodeReferenceGainsAndFlagsOfTheirChannels) {
  const BaseCase cases[] = {
      {0, kRegChain2, 573, 0b001, 72, 0x21, 1, 4, false, false},
      {1, kRegChain3, 574, 0b010, 72, 0x7F, 7, 7, true, false},
      {382, kRegChain2, 2, 0b100, 263, 0x86, 6, 0, false, true},
      {383, kRegChain3, 0, 0b001, 263, 0xC0, 0, 0, true, true},
      {200, kRegChain2, 3 * 91 + 1, 0b010, 172, 0x1A, 2, 3, false, false},
  };
  for (const BaseCase& c : cases) {
    SCOPED_TRACE(c.channel);
    // Both base chains are zeroed first because a chain keeps its last upload. Otherwise channel
    // 0's settings from the first case would still be there when channel 1's case checks its
    // neighbour.
    shift(kRegChain2, ChainImage(kBaseBytes));
    shift(kRegChain3, ChainImage(kBaseBytes));
    ChainImage image(kBaseBytes);
    image.set(c.referenceBit);
    image.bytes[c.channelByte] = c.byte;
    shift(c.dataRegister, image);
    const qsim::ChannelSetting& ch = config().channels[static_cast<size_t>(c.channel)];
    EXPECT_EQ(ch.reference, c.referenceMask);
    EXPECT_EQ(ch.apGain, c.ap);
    EXPECT_EQ(ch.lfpGain, c.lfp);
    EXPECT_EQ(ch.standby, c.standby);
    EXPECT_EQ(ch.apCornerFlag, c.corner);
    // The channel sharing the byte position belongs to the other chain.
    const qsim::ChannelSetting& other = config().channels[static_cast<size_t>(c.channel ^ 1)];
    EXPECT_EQ(other.apGain | other.lfpGain | other.reference, 0);
  }
}

TEST_F(SimProbe, BaseUploads_DecodeAdcTrimsFromTheirBits) {
  // ADC 5 (chain 3) at full scale: bits 2364-2373 and 2384-2394.
  ChainImage odd(kBaseBytes);
  // Ten and eleven bits make 21, the widths 5 + 5 + 3 + 2 + 2 + 4 of CompP, CompN, Slope, Coarse,
  // Fine and Cfix. With all of them set the fields read 31, 31, 7, 3, 3 and 15.
  for (int bit = 2364; bit <= 2373; ++bit) odd.set(bit);
  for (int bit = 2384; bit <= 2394; ++bit) odd.set(bit);
  shift(kRegChain3, odd);
  EXPECT_EQ(config().adcs[5], (qsim::AdcTrims{31, 31, 7, 3, 3, 15}));
  for (int a = 0; a < 32; ++a)
    if (a != 5) {
      EXPECT_EQ(config().adcs[static_cast<size_t>(a)], qsim::AdcTrims{}) << a;
    }

  // Chain 2: ADC 0 CompP 1 (bit 2406), Cfix 8 (bit 2436); ADC 2 Coarse 2
  // (bit 2443), Fine 1 (bit 2440); ADC 30 Slope 4 (bit 2145), CompN 16
  // (bit 2131).
  ChainImage even(kBaseBytes);
  // One bit per field, at its top or bottom end, so a field read in the wrong bit order gives
  // another value: a reversed CompN would be 1 instead of 16.
  for (int bit : {2406, 2436, 2443, 2440, 2145, 2131}) even.set(bit);
  shift(kRegChain2, even);
  EXPECT_EQ(config().adcs[0], (qsim::AdcTrims{1, 0, 0, 0, 0, 8}));
  EXPECT_EQ(config().adcs[2], (qsim::AdcTrims{0, 0, 0, 2, 1, 0}));
  EXPECT_EQ(config().adcs[30], (qsim::AdcTrims{0, 16, 4, 0, 0, 0}));
  EXPECT_EQ(config().adcs[5], (qsim::AdcTrims{31, 31, 7, 3, 3, 15}));  // chain 3 kept
}

TEST_F(SimProbe, WholePlan_UploadedWithReadCheck_DecodesEveryChannel) {
  simtest::Plan plan;
  for (int c = 0; c < 384; ++c) {
    if (c == 191) continue;
    auto& ch = plan.channels[static_cast<size_t>(c)];
    // Bank 2 is given only to channels below 192. For an upper channel imagesOf would drop it, and
    // the decoded mask would then differ from the plan.
    ch.banks = static_cast<uint8_t>(c < 192 ? 1u << (c % 3) : 1u << (c % 2));
    ch.reference = static_cast<uint8_t>(c % 3);
    ch.apGain = static_cast<uint8_t>(c % 8);
    // The LFP index moves on once per eight channels while the AP index changes with each, so
    // channels 0 to 63 run through all 64 pairs of gains.
    ch.lfpGain = static_cast<uint8_t>((c / 8) % 8);
    ch.standby = c % 5 == 0;
  }
  simtest::uploadPlan(writer(), plan, 2);
  EXPECT_TRUE(checkPassed());
  for (int c = 0; c < 384; ++c) {
    const auto& want = plan.channels[static_cast<size_t>(c)];
    const auto& got = config().channels[static_cast<size_t>(c)];
    EXPECT_EQ(got.banks, want.banks) << c;
    // The plan holds a code from 0 to 2 and the probe decodes a one-hot mask: code 2 becomes
    // 0b100.
    EXPECT_EQ(got.reference, 1u << want.reference) << c;
    EXPECT_EQ(got.apGain, want.apGain) << c;
    EXPECT_EQ(got.lfpGain, want.lfpGain) << c;
    EXPECT_EQ(got.standby, want.standby) << c;
  }
  // uploadPlan shifts the shank chain once whatever the pass count; the passes apply to the two
  // base chains.
  EXPECT_EQ(probe().completedUploads(1), 1u);
  EXPECT_EQ(probe().completedUploads(2), 2u);
  EXPECT_EQ(probe().completedUploads(3), 2u);
}

// ---- Read-check -------------------------------------------------------------------

// The record a library test compares its upload against.
TEST_F(SimProbe, AccessRecord_HoldsEveryRegisterAccessInOrder) {
  ChainImage image(kBaseBytes);
  // These bytes show the reversal on the wire: 0x01 goes out as 0x80 and 0x06 as 0x60, while 0xA5
  // reads the same both ways.
  image.bytes[0] = 0x01;
  image.bytes[1] = 0x06;
  image.bytes[305] = 0xA5;
  shift(kRegChain2, image, 2);
  readReg(simtest::kRegStatus);
  std::vector<qsim::ProbeAccess> want;
  for (int pass = 0; pass < 2; ++pass) {
    // 306 is 0x132, so the low byte 0x32 goes to 0x10 first and then 0x01 to 0x0F. Each pass
    // announces the length again.
    want.push_back({true, 0x10, 0x32});
    want.push_back({true, 0x0F, 0x01});
    for (size_t i = 0; i < kBaseBytes; ++i)
      want.push_back({true, kRegChain2, i == 0 ? uint8_t{0x80} : i == 1 ? uint8_t{0x60} : i == 305 ? uint8_t{0xA5} : uint8_t{0}});
  }
  // Reads are recorded with the value they returned, here the passed check in bit 7.
  want.push_back({false, 0x08, 0x80});
  const auto& got = probe().accesses();
  // With both end iterators given, a record of a different length also fails.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
  port.headstage().probe().clearAccesses();
  EXPECT_TRUE(probe().accesses().empty());
}

struct ShiftCase {
  const char* name;
  // (register, value) writes after a good upload of chain 2
  std::vector<std::pair<uint8_t, uint8_t>> writes;
  bool passes;
};

// Raw writes that let the announced length differ from the bytes sent. They skip the bit reversal,
// which makes no difference to the default 0xFF.
std::vector<std::pair<uint8_t, uint8_t>> shiftWrites(uint32_t announced, uint8_t reg, int bytes, uint8_t value = 0xFF) {
  std::vector<std::pair<uint8_t, uint8_t>> w{{simtest::kRegLengthLow, announced & 0xFF},
                                             {simtest::kRegLengthHigh, (announced >> 8) & 0xFF}};
  for (int i = 0; i < bytes; ++i) w.emplace_back(reg, value);
  return w;
}

TEST_F(SimProbe, StatusBit7_TellsWhetherTheLastShiftHadTheAnnouncedLength) {
  // The total of 300 + 6 matches the announced 306, so only the change of data register can make
  // the check fail.
  auto mixed = shiftWrites(306, kRegChain2, 300);
  for (int i = 0; i < 6; ++i) mixed.emplace_back(kRegChain3, 0xFF);
  const ShiftCase cases[] = {
      {"exact length", shiftWrites(306, kRegChain2, 306), true},
      {"one byte short", shiftWrites(306, kRegChain2, 305), false},
      {"one byte more", shiftWrites(306, kRegChain2, 307), false},
      {"announced length not the chain's", shiftWrites(305, kRegChain2, 305), false},
      {"bytes to two data registers", mixed, false},
      {"length written, nothing shifted", shiftWrites(306, kRegChain2, 0), false},
      {"shank chain exact", shiftWrites(121, kRegChain1, 121), true},
  };
  for (const ShiftCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an upload that passed, so a failed check must come from the writes of
    // the case. The nearly empty image is also easy to tell from their 0xFF bytes.
    ChainImage good(kBaseBytes);
    good.set(573);  // channel 0 EXT
    shift(kRegChain2, good);
    ASSERT_TRUE(checkPassed());
    for (const auto& [reg, value] : c.writes) writeReg(reg, value);
    EXPECT_EQ(checkPassed(), c.passes);
    // An upload that failed the check leaves the last complete one in force.
    if (!c.passes) {
      EXPECT_EQ(std::vector<uint8_t>(probe().chainImage(2).begin(), probe().chainImage(2).end()), good.bytes);
      EXPECT_EQ(config().channels[0].reference, 0b001);
    }
  }
}

TEST_F(SimProbe, StatusRegister_KeepsItsOtherBitsAndReadsClearBeforeAnyShift) {
  EXPECT_EQ(readReg(simtest::kRegStatus), 0x00);
  port.headstage().setProbeRegister(simtest::kRegStatus, 0x7F);
  EXPECT_EQ(readReg(simtest::kRegStatus), 0x7F);
  shift(kRegChain1, ChainImage(kShankBytes));
  // The seven stored bits stay and the good shift adds bit 7: 0x7F becomes 0xFF.
  EXPECT_EQ(readReg(simtest::kRegStatus), 0xFF);
  port.headstage().setProbeRegister(simtest::kRegStatus, 0x80);
  EXPECT_EQ(readReg(simtest::kRegStatus), 0x80);
  EXPECT_EQ(readReg(kRegChain1), 0x00);  // a data register reads its last byte
}

TEST_F(SimProbe, ShiftCheckFault_FailsOnlyTheChosenChainWhileTheUploadTakesEffect) {
  simtest::Plan plan;
  plan.all({.banks = 2, .apGain = 6});
  // Moving the fault on to the next chain must also release the previous one, since each round
  // checks all three chains.
  for (int faulty : {1, 2, 3}) {
    SCOPED_TRACE(faulty);
    port.headstage().probe().setShiftCheckFault(faulty);
    const auto images = simtest::imagesOf(plan);
    const uint8_t regs[] = {kRegChain1, kRegChain2, kRegChain3};
    for (int chain = 1; chain <= 3; ++chain) {
      simtest::shiftChain(writer(), regs[chain - 1], images[static_cast<size_t>(chain - 1)].bytes, 2);
      EXPECT_EQ(checkPassed(), chain != faulty) << chain;
    }
    // Banks come from chain 1 and the AP gain of an even channel from chain 2; both must be
    // decoded although a check was made to fail.
    EXPECT_EQ(config().channels[5].banks, 0b010);
    EXPECT_EQ(config().channels[6].apGain, 6);
  }
  port.headstage().probe().setShiftCheckFault(0);
  shift(kRegChain2, ChainImage(kBaseBytes));
  EXPECT_TRUE(checkPassed());
  // Valid values are 0 for no fault and 1 to 3 for a chain.
  EXPECT_THROW(port.headstage().probe().setShiftCheckFault(4), std::out_of_range);
}

TEST_F(SimProbe, PowerLoss_ClearsChainsAndConfigurationButNotTheFault) {
  simtest::Plan plan;
  simtest::uploadPlan(writer(), plan);
  // The fault is set after the upload so that there is a complete configuration to lose.
  port.headstage().probe().setShiftCheckFault(3);
  ASSERT_TRUE(config().configured());
  port.headstage().setPowered(false);
  port.headstage().setPowered(true);
  EXPECT_FALSE(config().configured());
  EXPECT_EQ(config().channels[0].banks, 0);
  EXPECT_EQ(probe().completedUploads(1), 0u);
  for (uint8_t b : probe().chainImage(2)) ASSERT_EQ(b, 0);
  EXPECT_EQ(probe().shiftCheckFault(), 3);
  // Nothing has been shifted since the power came back, so the check bit is clear.
  EXPECT_FALSE(checkPassed());
}

// The stream generator rebuilds a port's tables when the revision moves; a
// read-checked upload (the same image twice) moves it only once.
TEST_F(SimProbe, Revision_MovesWhenTheProbeStateChangesOnly) {
  ChainImage image(kBaseBytes);
  image.bytes[72] = 0x06;
  shift(kRegChain2, image);
  // Revisions are compared only for equality; the test does not rely on the size of a step.
  const uint64_t first = probe().revision();
  shift(kRegChain2, image, 2);
  writeReg(0x00, 0x00);  // OP_MODE unchanged
  writeReg(0x05, 0x33);  // a register the signal does not depend on
  EXPECT_EQ(probe().revision(), first);
  writeReg(0x00, 0x40);
  const uint64_t second = probe().revision();
  EXPECT_NE(second, first);
  writeReg(0x02, 0x10);
  EXPECT_NE(probe().revision(), second);
  const uint64_t third = probe().revision();
  // Changes the AP index of channel 0 from 6 to 7, the smallest change of a chain that the signal
  // depends on.
  image.bytes[72] = 0x07;
  shift(kRegChain2, image);
  EXPECT_NE(probe().revision(), third);
}

// ---- Connect-board memory of the port ---------------------------------------------

TEST(SimPortMemory, LibraryWrites_LandInTheChannelTablesOfTheirPort) {
  qsim::Station station;
  const uint32_t port2 = UartPort::portBase(2);
  for (int c : {0, 1, 191, 383}) {
    const auto u = static_cast<uint32_t>(c);
    // One 32-bit word per channel, in tables 0x800 bytes apart. Channel 383 is at offset 0x5FC, so
    // a table ends before the next one starts.
    station.write(port2 + 4 * u, 0xFFFFC000u + u);
    station.write(port2 + 0x800 + 4 * u, 0xFFFFE000u + u);
    // Channel numbers fit into the low ten bits, so this word and the next differ in the upper
    // bits and a mix-up of the two tables would show.
    station.write(port2 + 0x1000 + 4 * u, 0xFC00u | u);
    station.write(port2 + 0x1800 + 4 * u, 0x03FFu & u);
  }
  const qsim::PortMemory& memory = station.uart(2).memory();
  for (int c : {0, 1, 191, 383}) {
    const auto u = static_cast<uint32_t>(c);
    EXPECT_EQ(memory.apGainWord(c), 0xFFFFC000u + u);
    EXPECT_EQ(memory.lfpGainWord(c), 0xFFFFE000u + u);
    EXPECT_EQ(memory.adcWord(c), 0xFC00u | u);
    EXPECT_EQ(memory.adcWordCopy(c), 0x03FFu & u);
    // portMemoryWord takes the offset within the port, while read takes the full address including
    // the port base.
    EXPECT_EQ(station.portMemoryWord(2, 0x1000 + 4 * u), 0xFC00u | u);
    EXPECT_EQ(station.read(port2 + 0x800 + 4 * u), 0xFFFFE000u + u);
  }
  // Channel 2 was not written, so its word must still be zero.
  EXPECT_EQ(memory.apGainWord(2), 0u);
  EXPECT_EQ(station.uart(1).memory().apGainWord(0), 0u);  // another port's memory
  EXPECT_THROW(memory.adcWord(384), std::out_of_range);
  // Beyond the tables the window is plain memory, the UART registers apart.
  station.write(port2 + 0x2000, 5);
  EXPECT_EQ(station.portMemoryWord(2, 0x2000), 5u);
}

}  // namespace
