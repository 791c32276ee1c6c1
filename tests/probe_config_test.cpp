// The channel configuration model: bit positions of selections, references,
// gains and flags in the chain images, the check order and messages of the
// setters, the reference counters and the reference fix-up, and the chain
// image readers.
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "probe_support.h"

namespace {

using qptest::lastError;
using qptest::ProbeTest;

using qptest::kSlot;
using qptest::kPort;

// Adds two independent readers of the base images to the probe fixture. They work out positions by
// themselves instead of asking the setters, so a setter that misplaces a bit cannot hide it.
class ProbeConfig : public ProbeTest {
 protected:
  // Direct count over the images of the channels with each reference bit set.
  std::array<int32_t, 3> countedReferences() const {
    std::array<int32_t, 3> n{};
    for (uint32_t c = 0; c < 384; ++c) {
      const auto image = (c % 2 != 0) ? oddImage() : evenImage();
      // Each channel has three reference bits, EXT, TIP and internal from the lowest up, and the
      // channels run backwards. Channel 0 starts at 3 * 191 = 573 and channel 383 at 0. The parity
      // of the channel selects the image, so c / 2 is its index there.
      const uint32_t field = 3 * (191 - c / 2);
      for (uint32_t r = 0; r < 3; ++r) n[r] += qp::probecfg::imageBit(image, field + r) ? 1 : 0;
    }
    return n;
  }
  // The 192 reference fields take 576 bits, which is 72 bytes; one byte per channel follows in
  // ascending order. In it bits 0 to 2 are the AP gain, 3 to 5 the LFP gain, 6 is standby and 7
  // the corner frequency flag.
  uint8_t channelByte(uint32_t c) const { return ((c % 2 != 0) ? oddImage() : evenImage())[72 + c / 2]; }
};

// ---- bit positions ---------------------------------------------------------------------

struct ShankCase {
  int32_t electrode;
  uint32_t bit;
};

TEST_F(ProbeConfig, ShankBit_EachElectrodeAtItsPosition) {
  // Even electrodes ascend from bit 485 and odd ones descend from 482. Electrode 958 is at 485 +
  // 479 = 964, and 959 at 482 - 479 = 3.
  const ShankCase cases[] = {{0, 485}, {1, 482}, {191, 387}, {575, 195}, {959, 3}, {958, 964}, {2, 486}, {3, 481}};
  for (const ShankCase& c : cases) {
    SCOPED_TRACE(c.electrode);
    probe_->chains.fill(0);
    qp::probe_setShankBit(*probe_, c.electrode, true);
    EXPECT_EQ(setBits(shank()), std::vector<uint32_t>{c.bit});
    qp::probe_setShankBit(*probe_, c.electrode, false);
    // Looks at all the images rather than the shank alone, so clearing a bit must not leave or
    // create one elsewhere.
    EXPECT_TRUE(setBits(probe_->chains).empty());
  }
}

// The index is signed, so -1 has to be caught as well as 960, the first one past the end. Such
// calls are ignored and leave no trace in any image.
TEST_F(ProbeConfig, ShankBit_ElectrodeBeyond959OrNegativeChangesNothing) {
  for (int32_t e : {960, 1000, -1}) qp::probe_setShankBit(*probe_, e, true);
  EXPECT_TRUE(setBits(probe_->chains).empty());
}

// Every electrode of the shank has a bit of its own, and none of them falls on
// the reference inputs or the unused ends.
TEST_F(ProbeConfig, ShankBit_AllElectrodesOnDistinctBitsBesideTheReferenceInputs) {
  for (int32_t e = 0; e < 960; ++e) qp::probe_setShankBit(*probe_, e, true);
  const auto bits = setBits(shank());
  // Two electrodes sharing a position would bring this count below 960. Together with the eight
  // reserved positions the bits account for all 968 of the 121-byte image.
  EXPECT_EQ(bits.size(), 960u);
  for (uint32_t reserved : {0u, 1u, 2u, 483u, 484u, 965u, 966u, 967u})
    EXPECT_FALSE(qp::probecfg::imageBit(shank(), reserved)) << reserved;
}

// Setters on a fresh record, each case on its own: the bits that come out.
TEST_F(ProbeConfig, BaseImages_SettersSetTheBitsAtTheirPositions) {
  // The flag names the image in which the bits are expected; the other base image and the shank
  // must remain empty.
  struct Step {
    const char* what;
    std::function<void()> apply;
    bool odd;
    std::vector<uint32_t> bits;
  };
  // Positions follow from the byte index: channel 4 has byte 72 + 2 = 74, where AP 5 sets bits 0
  // and 2 and LFP 3 sets bits 3 and 4. Channel 383 has byte 72 + 191 = 263. The lambdas drop the
  // returned status, so a refused call shows up as missing bits.
  const std::vector<Step> steps = {
      {"EXT on channel 0", [] { setReference(kSlot, kPort, 0, 0, 0); }, false, {573}},
      {"TIP on channel 1", [] { setReference(kSlot, kPort, 1, 1, 0); }, true, {574}},
      {"internal on channel 383", [] { setReference(kSlot, kPort, 383, 2, 0); }, true, {2}},
      {"EXT on channel 382", [] { setReference(kSlot, kPort, 382, 0, 0); }, false, {0}},
      {"AP 5, LFP 3 on channel 4",
       [] { setGain(kSlot, kPort, 4, 5, 3); },
       false,
       {8 * 74 + 0, 8 * 74 + 2, 8 * 74 + 3, 8 * 74 + 4}},
      {"standby on channel 383", [] { setStdb(kSlot, kPort, 383, 1); }, true, {8 * 263 + 6}},
      {"corner frequency on channel 0", [] { setAPCornerFrequency(kSlot, kPort, 0, 1); }, false, {8 * 72 + 7}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Only the images are emptied between steps. The reference counters carry over, and this test
    // does not look at them.
    probe_->chains.fill(0);
    s.apply();
    EXPECT_EQ(setBits(s.odd ? oddImage() : evenImage()), s.bits);
    EXPECT_TRUE(setBits(s.odd ? evenImage() : oddImage()).empty());
    EXPECT_TRUE(setBits(shank()).empty());
  }
}

// ---- electrode selection ---------------------------------------------------------------

struct SelectCase {
  uint32_t channel;
  uint8_t bank;
  QPStatus status;
  const char* message;  // null: success
};

TEST_F(ProbeConfig, SelectElectrode_ChecksInOrderWithTheirMessages) {
  // The channel is judged before the bank: 191 is refused even for the disconnect value 0xFF, and
  // 384 with bank 7 reports the channel. Channel 191 would reach 191, 575 and 959, the reference
  // electrodes. Channel 192 in bank 2 would be electrode 192 + 768 = 960, just past the end of the
  // shank.
  const SelectCase cases[] = {
      {191, 0, WRONG_CHANNEL, "invalid channel: 191. selection of reference electrode 191/575/959 not allowed"},
      {191, 0xFF, WRONG_CHANNEL, "invalid channel: 191. selection of reference electrode 191/575/959 not allowed"},
      {191, 2, WRONG_CHANNEL, "invalid channel: 191. selection of reference electrode 191/575/959 not allowed"},
      {384, 0, WRONG_CHANNEL, "invalid channel: 384. index out of bound."},
      {384, 7, WRONG_CHANNEL, "invalid channel: 384. index out of bound."},
      {192, 2, WRONG_BANK,
       "invalid electrode bank: 2 for channel 192. Only bank0/1 are valid in channel range 192..383."},
      {10, 3, WRONG_BANK, "invalid electrode bank: 3"},
      {10, 254, WRONG_BANK, "invalid electrode bank: 254"},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.channel) + "/" + std::to_string(c.bank));
    EXPECT_EQ(selectElectrode(kSlot, kPort, c.channel, c.bank), c.status);
    EXPECT_EQ(lastError(), c.message);
    EXPECT_TRUE(setBits(probe_->chains).empty());
  }
}

// Selecting a bank does not release the banks chosen earlier, so one channel can be connected to
// three electrodes. Only 0xFF disconnects, and it clears every bank of the channel at once.
TEST_F(ProbeConfig, SelectElectrode_AddsConnectionsAndBank255DisconnectsAllThree) {
  ASSERT_EQ(selectElectrode(kSlot, kPort, 10, 0), SUCCESS);
  ASSERT_EQ(selectElectrode(kSlot, kPort, 10, 1), SUCCESS);
  ASSERT_EQ(selectElectrode(kSlot, kPort, 10, 2), SUCCESS);
  // Electrodes 10, 394 and 778.
  EXPECT_EQ(setBits(shank()), (std::vector<uint32_t>{490, 682, 874}));
  ASSERT_EQ(selectElectrode(kSlot, kPort, 10, 0xFF), SUCCESS);
  EXPECT_TRUE(setBits(shank()).empty());
  // For channels above 191 the bank-2 electrode lies beyond 959: nothing to clear.
  ASSERT_EQ(selectElectrode(kSlot, kPort, 300, 1), SUCCESS);
  EXPECT_EQ(selectElectrode(kSlot, kPort, 300, 0xFF), SUCCESS);
  EXPECT_TRUE(setBits(shank()).empty());
  EXPECT_EQ(selectElectrode(kSlot, kPort, 192, 1), SUCCESS);
}

// ---- references ------------------------------------------------------------------------

TEST_F(ProbeConfig, SetReference_CountersFollowTheBitsThatChange) {
  // The counters are ordered EXT, TIP, internal. Moving channel 5 from EXT to TIP lowers one and
  // raises the other, while repeating the same choice changes nothing. A setter that simply added
  // one per call would count the channel twice. The reference fix-up reports from these counts, so
  // they have to stay exact.
  ASSERT_EQ(setReference(kSlot, kPort, 5, 0, 0), SUCCESS);
  EXPECT_EQ(probe_->referenceCount, (std::array<int32_t, 3>{1, 0, 0}));
  ASSERT_EQ(setReference(kSlot, kPort, 5, 1, 0), SUCCESS);
  EXPECT_EQ(probe_->referenceCount, (std::array<int32_t, 3>{0, 1, 0}));
  ASSERT_EQ(setReference(kSlot, kPort, 5, 1, 0), SUCCESS);
  EXPECT_EQ(probe_->referenceCount, (std::array<int32_t, 3>{0, 1, 0}));
  // Only the low byte of the reference counts.
  ASSERT_EQ(setReference(kSlot, kPort, 5, 256, 0), SUCCESS);
  EXPECT_EQ(probe_->referenceCount, (std::array<int32_t, 3>{1, 0, 0}));
}

TEST_F(ProbeConfig, SetReference_RefusalsAndTheProbeWideBank) {
  // A valid internal reference on bank 1 comes first, so that both the images and the stored bank
  // have something to lose in the refusals below.
  ASSERT_EQ(setReference(kSlot, kPort, 5, 2, 1), SUCCESS);
  const auto before = probe_->chains;

  // A bad bank is refused before it is stored, so the probe keeps bank 1.
  EXPECT_EQ(setReference(kSlot, kPort, 5, 0, 3), 12);
  EXPECT_EQ(lastError(), "invalid channel internal reference: 3");
  EXPECT_EQ(probe_->internalReferenceBank, 1);

  // The bank is stored before the channel is looked at.
  EXPECT_EQ(setReference(kSlot, kPort, 400, 0, 2), WRONG_CHANNEL);
  EXPECT_EQ(lastError(), "invalid channel: 400");
  EXPECT_EQ(probe_->internalReferenceBank, 2);

  // Neither this code nor the 12 above is compared by name, and the message table has no text for
  // 11. The detail is therefore available only from the last error text.
  EXPECT_EQ(setReference(kSlot, kPort, 5, 3, 0), 11);
  EXPECT_EQ(lastError(), "invalid channel reference: 3");
  EXPECT_EQ(qp_GetErrorMessage(11), std::string("[unknown error code]"));
  EXPECT_EQ(probe_->chains, before);
  EXPECT_EQ(probe_->referenceCount, (std::array<int32_t, 3>{0, 0, 1}));
}

TEST_F(ProbeConfig, SetReference_RefusalReportedUnderTheInternalStepThenTheOperation) {
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  setReference(kSlot, kPort, 5, 7, 0);
  const std::string lines = testing::internal::GetCapturedStderr();
  // The doubled brackets are intended: the fallback text already contains a pair, and the log line
  // puts its own pair around the message.
  const size_t inner = lines.find("probe_setReference(): return [[unknown error code]] (code 11)");
  const size_t outer = lines.find("setReference(): return [[unknown error code]] (code 11)", inner + 1);
  EXPECT_NE(inner, std::string::npos) << lines;
  EXPECT_NE(outer, std::string::npos) << lines;
}

// Random setter calls, valid and not: each counter always equals the number
// of channels whose reference field has its bit set.
TEST_F(ProbeConfig, Counters_MatchADirectCountOverARandomSequenceOfSetters) {
  // The fixed seed gives the same sequence on each run of a given build, so the call number in a
  // failure can be reached again.
  std::mt19937 random(20261224);
  // The ranges reach past the valid values on purpose: channels 384 to 400, reference 3, and gains
  // 8 and 9 are refused. Such calls must leave counters and images in agreement too.
  std::uniform_int_distribution<uint32_t> channel(0, 400), reference(0, 3), kind(0, 3), small(0, 9);
  for (int i = 0; i < 3000; ++i) {
    const uint32_t c = channel(random);
    switch (kind(random)) {
      case 0: setReference(kSlot, kPort, c, reference(random), static_cast<uint8_t>(small(random) % 4)); break;
      case 1: setGain(kSlot, kPort, c, static_cast<uint8_t>(small(random)), static_cast<uint8_t>(small(random))); break;
      case 2: setStdb(kSlot, kPort, c, static_cast<uint8_t>(small(random) % 2)); break;
      default: selectElectrode(kSlot, kPort, c, static_cast<uint8_t>(small(random) % 3)); break;
    }
    // Checked after every call, including those that have no business with references, so the
    // first call that breaks the match ends the test.
    ASSERT_EQ(probe_->referenceCount, countedReferences()) << "after call " << i;
  }
}

// ---- gains and flags -------------------------------------------------------------------

TEST_F(ProbeConfig, SetGain_KeepsTheFlagsAndChecksChannelApLfpInOrder) {
  ASSERT_EQ(setStdb(kSlot, kPort, 7, 1), SUCCESS);
  ASSERT_EQ(setAPCornerFrequency(kSlot, kPort, 7, 1), SUCCESS);
  // With both flags set, gains of 7 and 7 fill the byte to 0xFF. The next call has to clear old
  // gain bits as well as set new ones: 0xC0 | 0x28 | 2 is 0xEA, with the flags still in place.
  ASSERT_EQ(setGain(kSlot, kPort, 7, 7, 7), SUCCESS);
  EXPECT_EQ(channelByte(7), 0xFF);
  ASSERT_EQ(setGain(kSlot, kPort, 7, 2, 5), SUCCESS);
  EXPECT_EQ(channelByte(7), 0xC0 | (5 << 3) | 2);

  struct Refusal {
    uint32_t channel;
    uint8_t ap, lfp;
    QPStatus status;
    const char* message;
  };
  // Each record is also wrong in the fields checked later, except the last, so the reported error
  // proves the order.
  const Refusal refusals[] = {{384, 9, 9, WRONG_CHANNEL, "invalid channel: 384"},
                              {7, 8, 9, WRONG_AP, "invalid AP gain: 8"},
                              {7, 0, 8, WRONG_LFP, "invalid LFP gain: 8"}};
  for (const Refusal& r : refusals) {
    EXPECT_EQ(setGain(kSlot, kPort, r.channel, r.ap, r.lfp), r.status);
    EXPECT_EQ(lastError(), r.message);
  }
  EXPECT_EQ(channelByte(7), 0xC0 | (5 << 3) | 2);
}

TEST_F(ProbeConfig, Flags_SetAndClearTheirBitOnly) {
  ASSERT_EQ(setGain(kSlot, kPort, 100, 3, 3), SUCCESS);
  // A value of 5 sets the single standby bit just as 1 does, and does not spill into the
  // neighbouring bits. 0x1B is AP 3 together with LFP 3 shifted by three.
  ASSERT_EQ(setStdb(kSlot, kPort, 100, 5), SUCCESS);
  EXPECT_EQ(channelByte(100), 0x40 | 0x1B);
  ASSERT_EQ(setAPCornerFrequency(kSlot, kPort, 100, 1), SUCCESS);
  ASSERT_EQ(setStdb(kSlot, kPort, 100, 0), SUCCESS);
  EXPECT_EQ(channelByte(100), 0x80 | 0x1B);
  // The two setters have the same signature, which lets one loop check both for the first channel
  // past the end.
  for (auto setter : {setStdb, setAPCornerFrequency}) {
    EXPECT_EQ(setter(kSlot, kPort, 384, 1), WRONG_CHANNEL);
    EXPECT_EQ(lastError(), "invalid channel: 384");
  }
}

TEST_F(ProbeConfig, GetGain_FreshRecordZeroAndOutOfRangeChannelsRefused) {
  uint32_t ap = 99, lfp = 99;
  ASSERT_EQ(getGain(kSlot, kPort, 383, &ap, &lfp), SUCCESS);
  EXPECT_EQ(ap, 0u);
  EXPECT_EQ(lfp, 0u);
  ASSERT_EQ(setGain(kSlot, kPort, 383, 6, 2), SUCCESS);
  ASSERT_EQ(getGain(kSlot, kPort, 383, &ap, &lfp), SUCCESS);
  EXPECT_EQ(ap, 6u);
  EXPECT_EQ(lfp, 2u);
  // The getter takes a signed channel, so -1 is refused and printed as such. The 77s show that
  // neither output is written on refusal.
  for (int32_t c : {-1, 384}) {
    ap = lfp = 77;
    EXPECT_EQ(getGain(kSlot, kPort, c, &ap, &lfp), WRONG_CHANNEL);
    EXPECT_EQ(lastError(), "invalid channel: " + std::to_string(c));
    EXPECT_EQ(ap, 77u);
    EXPECT_EQ(lfp, 77u);
  }
  EXPECT_EQ(getGain(kSlot, kPort, 0, nullptr, &lfp), PARAMETER_INVALID);
}

// The remaining arguments are valid, so the status comes from finding the probe. Slot 10 and port
// 5 do not exist, whereas port 2 and slot 3 are valid but not open, and the two situations have
// separate codes.
TEST_F(ProbeConfig, Setters_LookupFailuresReturnedAsTheyAre) {
  uint32_t ap = 0, lfp = 0;
  EXPECT_EQ(selectElectrode(10, kPort, 0, 0), WRONG_SLOT);
  EXPECT_EQ(setGain(kSlot, 5, 0, 0, 0), WRONG_PORT);
  EXPECT_EQ(getGain(kSlot, 2, 0, &ap, &lfp), NOT_OPEN);
  EXPECT_EQ(setReference(3, kPort, 0, 0, 0), NOT_OPEN);
}

// ---- reference fix-up ------------------------------------------------------------------

TEST_F(ProbeConfig, ReferenceFixUp_AllExt_ExtInputsOnTipOffNoReferenceElectrode) {
  for (uint32_t c = 0; c < 384; ++c) ASSERT_EQ(setReference(kSlot, kPort, c, 0, 0), SUCCESS);
  // Two reference electrodes are connected beforehand, bypassing selectElectrode, which refuses
  // them. Since no channel uses the internal reference, the fix-up has to disconnect both; bits 2
  // and 965 are the EXT inputs it switches on.
  qp::probe_setShankBit(*probe_, 191, true);
  qp::probe_setShankBit(*probe_, 959, true);
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qp::probe_updateReferences(*probe_), SUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "384 channels use EXT electrode reference\r\n  -> ExtElectrode1/2 enabled.\r\n"
            "0 channels use TIP electrode reference\r\n  -> TipElectrode1/2 disabled.\r\n"
            "no internal references selected\r\n");
  EXPECT_EQ(setBits(shank()), (std::vector<uint32_t>{2, 965}));
}

TEST_F(ProbeConfig, ReferenceFixUp_InternalOnBankOne_ConnectsElectrode575Only) {
  ASSERT_EQ(setReference(kSlot, kPort, 20, 2, 1), SUCCESS);
  // The bank belongs to the whole probe and each setReference call stores it, so this TIP call has
  // to repeat bank 1. A 0 here would move the internal reference to electrode 191.
  ASSERT_EQ(setReference(kSlot, kPort, 21, 1, 1), SUCCESS);
  qp::probe_setShankBit(*probe_, 191, true);
  qp::probe_setShankBit(*probe_, 959, true);
  // An ordinary electrode, connected to show that the fix-up changes only the reference inputs and
  // the three reference electrodes. Its bit is 485 + 50 = 535.
  qp::probe_setShankBit(*probe_, 100, true);
  dbg_setlevel(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qp::probe_updateReferences(*probe_), SUCCESS);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("1 channels use TIP electrode reference\r\n  -> TipElectrode1/2 enabled.\r\n"),
            std::string::npos);
  EXPECT_NE(lines.find("1 channels have internal references selected. Connecting to internal reference bank 1\r\n"),
            std::string::npos);
  // Electrode 575, the TIP inputs, electrode 100.
  EXPECT_EQ(setBits(shank()), (std::vector<uint32_t>{195, 483, 484, 535}));
}

// ---- chain image readers ---------------------------------------------------------------

TEST_F(ProbeConfig, ChainReaders_CopyAtMostTheImageAndTwoAndThreeAreCrossed) {
  // A step of 7 does not repeat a byte value within 256 positions, so a reader that starts at the
  // wrong offset or returns the wrong image is noticed.
  for (size_t i = 0; i < probe_->chains.size(); ++i) probe_->chains[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> buffer(1000, 0xEE);
  ASSERT_EQ(dbg_read_SRCHAIN1(kSlot, kPort, buffer.data(), buffer.size()), SUCCESS);
  // The 0xEE behind the copied part shows where copying stopped, here after the 121 bytes of the
  // shank image although the buffer is far larger.
  EXPECT_TRUE(std::equal(shank().begin(), shank().end(), buffer.begin()));
  EXPECT_EQ(buffer[121], 0xEE);

  std::fill(buffer.begin(), buffer.end(), 0xEE);
  // The buffer is shorter than the image, so its length is the limit. Reader 2 returns the odd
  // image and reader 3 the even one.
  ASSERT_EQ(dbg_read_SRCHAIN2(kSlot, kPort, buffer.data(), 10), SUCCESS);
  EXPECT_TRUE(std::equal(oddImage().begin(), oddImage().begin() + 10, buffer.begin()));
  EXPECT_EQ(buffer[10], 0xEE);

  ASSERT_EQ(dbg_read_SRCHAIN3(kSlot, kPort, buffer.data(), buffer.size()), SUCCESS);
  // The buffer was last filled before the ten-byte read, so byte 306, the first one past a base
  // image, still holds its marker.
  EXPECT_TRUE(std::equal(evenImage().begin(), evenImage().end(), buffer.begin()));
  EXPECT_EQ(buffer[306], 0xEE);
  EXPECT_EQ(dbg_read_SRCHAIN1(kSlot, 3, buffer.data(), buffer.size()), NOT_OPEN);
}

}  // namespace

namespace {

// Opening a probe whose record is still there (an earlier open failed half
// way) starts from an empty configuration: the counters go with the images.
TEST(ProbeReopen, OpenClearsTheImagesAndTheReferenceCounters) {
  ASSERT_EQ(openProbe(kSlot, kPort), SUCCESS);
  ASSERT_EQ(qp_init(kSlot, kPort), SUCCESS);
  // The pointer is kept across the second open on purpose: the checks after it rely on the slot
  // reusing this record instead of allocating another.
  qp::ProbeRecord* probe = qp::openSlot(kSlot)->probe(kPort);
  ASSERT_NE(probe, nullptr);
  // Initialisation puts all 384 channels on EXT, so there is a non-zero counter to be cleared. If
  // only the images were emptied, later setReference calls would count on from 384.
  ASSERT_EQ(probe->referenceCount[0], 384);
  // Left allocated but not open, as a failed wake-up leaves it.
  probe->flags &= ~qp::kProbeOpen;
  // The slot counts its open probes separately from the flag, so both are changed together to
  // imitate a probe that never finished opening.
  qp::openSlot(kSlot)->openProbeCount--;
  ASSERT_EQ(openProbe(kSlot, kPort), SUCCESS);
  EXPECT_EQ(probe->referenceCount, (std::array<int32_t, 3>{0, 0, 0}));
  EXPECT_TRUE(std::all_of(probe->chains.begin(), probe->chains.end(), [](uint8_t b) { return b == 0; }));
  uint32_t ap = 9, lfp = 9;
  // Succeeds only on an open probe, so it also confirms that the second open completed.
  ASSERT_EQ(getGain(kSlot, kPort, 0, &ap, &lfp), SUCCESS);
  EXPECT_EQ(ap, 0u);
}

}  // namespace
