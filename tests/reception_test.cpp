// Stream reception: packets joined across receive buffers, damaged data,
// counters, routing by source byte and the electrode data blocks, fed with
// hand-made buffers straight into pcie_processbuffer.
#include <chrono>
#include <functional>
#include <numeric>
#include <thread>

#include "frame/settings.h"
#include "stream_support.h"
#include "test_support.h"

namespace {

using qptest::append;
using qptest::delivered;
using qptest::drainBand;
using qptest::drainBlocks;
using qptest::makePacket;
using qptest::Packet;
using qptest::PacketParams;

// Three AP packets of port 1 with sequences 1, 2, 3 and timestamps 0, 1, 2.
std::vector<Packet> threeApPackets() {
  // Sequences start at 1 because a packet that follows sequence 0 is not compared; with 1, 2, 3
  // both steps are checked for gaps.
  std::vector<Packet> p;
  for (uint32_t i = 0; i < 3; ++i) p.push_back(makePacket({.timestamp = i, .sequence = static_cast<uint8_t>(i + 1)}));
  return p;
}

// The AP band of the probe holds exactly these packets, in this order.
void expectApBand(qp::ProbeRecord& probe, const std::vector<const Packet*>& packets) {
  const auto band = drainBand(probe.ap, 384);
  // A failed ASSERT leaves only this helper, not the calling test, so checks placed after the call
  // still run. Here it keeps the loop from indexing timestamps that were not received.
  ASSERT_EQ(band.timestamps.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(band.timestamps[i], packets[i]->params.timestamp) << i;
    const auto want = delivered(*packets[i]);
    // Samples of all elements lie in one vector, 384 per element: element 2 is compared from
    // sample 768 on.
    EXPECT_TRUE(std::equal(want.begin(), want.end(), band.samples.begin() + static_cast<std::ptrdiff_t>(i * 384)))
        << "samples of element " << i;
  }
}

// AP rows of the electrode data block being built hold these packets.
void expectBuildingRows(qp::ProbeRecord& probe, const std::vector<const Packet*>& packets) {
  // Works only while all packets fit the block being built, which has 12 AP rows; the thirteenth
  // packet moves on to a new block and apRows starts again at 1.
  ASSERT_EQ(probe.apRows, static_cast<int32_t>(packets.size()));
  for (size_t r = 0; r < packets.size(); ++r) {
    EXPECT_EQ(probe.building->apTimestamps[r], packets[r]->params.timestamp) << r;
    const auto want = delivered(*packets[r]);
    // The row offset counts samples while the memcmp length counts bytes, hence 384 for the one
    // and 384 * 2 for the other.
    EXPECT_EQ(0, std::memcmp(probe.building->apFrames + r * 384, want.data(), 384 * 2)) << "row " << r;
  }
}

// googletest builds a new fixture for each test, so counters and carry state start fresh. Tests
// that loop over cases make a rig of their own per case, because the exact counts they expect
// would otherwise add up from case to case.
class Reception : public testing::Test {
 protected:
  // Must be declared before slot: members are initialised in declaration order, and the reference
  // is taken from the finished rig.
  qptest::ReceptionRig rig;
  qp::SlotRecord& slot = rig.slot();
};

// ---- Packets straddling two buffers -------------------------------------------

struct SplitCase {
  size_t offset;  // bytes of the middle packet in the first buffer
};

// Feeds packet 1 and the first bytes of packet 2 in one buffer, the rest of packet 2 and packet 3
// in the next. The carry state is checked between the two feeds, counters and delivered data after
// the second.
TEST_F(Reception, PacketSplitAtAnyOffset_IsDeliveredWhole) {
  std::vector<SplitCase> cases;
  // Offset 16 leaves a complete header and no payload in the first buffer, so it is the first case
  // that takes the branch without a pending header below.
  for (size_t k = 1; k <= 16; ++k) cases.push_back({k});                     // every offset of the header, and its end
  for (size_t k : {17u, 20u, 100u, 257u, 480u, 495u}) cases.push_back({k});  // inside the payload
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "split " << c.offset << " bytes into the packet");
    qptest::ReceptionRig r;
    qp::ProbeRecord& probe = r.probe(1);
    auto p = threeApPackets();
    // The split packet has status bits 2 and 7 set.
    p[1] = makePacket({.timestamp = 1, .sequence = 2, .status = 0x84});
    std::vector<uint8_t> first, second;
    append(first, p[0].bytes);
    append(first, std::span(p[1].bytes).first(c.offset));
    append(second, std::span(p[1].bytes).subspan(c.offset));
    append(second, p[2].bytes);

    r.feed(first);
    // A reference, not a copy: the checks after the second feed read the updated record through
    // it.
    const qp::SlotRecord& s = r.slot();
    // While the header is incomplete, only the rest of the header is asked for, since the packet
    // length is not known before its count has been read. Split at 5: 5 bytes are carried and 11
    // are needed. Split at 100: the header is known, and kApPacketBytes - 100 are needed.
    EXPECT_EQ(s.carryLength, c.offset);
    if (c.offset < qp::kHeaderSize) {
      EXPECT_TRUE(s.flags & qp::kFlagHeaderPending);
      EXPECT_EQ(s.carryNeeded, qp::kHeaderSize - c.offset);
    } else {
      EXPECT_FALSE(s.flags & qp::kFlagHeaderPending);
      EXPECT_EQ(s.carryNeeded, qptest::kApPacketBytes - c.offset);
    }
    // The whole first packet is already in the block at this point; the cut one takes no row
    // before it is complete.
    EXPECT_EQ(probe.apRows, 1);

    r.feed(second);
    EXPECT_FALSE(s.flags & qp::kFlagHeaderPending);
    EXPECT_EQ(s.carryNeeded, 0u);
    EXPECT_EQ(s.carryLength, 0u);
    // Each packet is counted once, also when its header was seen whole at
    // the end of the first buffer; so are its status bits.
    EXPECT_EQ(s.diag.packets, 3u);
    // Only the split packet has these bits set, so a value of 2 would mean that its header was
    // evaluated once per buffer.
    EXPECT_EQ(s.diag.statusBit2, 1u);
    EXPECT_EQ(s.diag.statusBit7, 1u);
    EXPECT_EQ(s.diag.magicErrors, 0u);
    EXPECT_EQ(s.diag.crcErrors, 0u);
    EXPECT_EQ(s.diag.sequenceGaps, 0u);
    EXPECT_EQ(s.lastSequence, 3);
    EXPECT_EQ(s.sources[0].packets, 3u);
    // Counts the bytes of both buffers once; carried bytes are not added again when their packet
    // is completed.
    EXPECT_EQ(s.diag.bytes, 3 * qptest::kApPacketBytes);
    expectApBand(probe, {&p[0], &p[1], &p[2]});
    expectBuildingRows(probe, {&p[0], &p[1], &p[2]});
  }
}

// Whether a damaged header costs its packet depends on where the buffer ends: a header that had to
// be put together from two buffers is dropped, one that was seen whole is used in spite of its CRC
// error.
TEST_F(Reception, CarriedHeaderWithWrongMagicOrCrc_IsDropped) {
  struct Case {
    const char* what;
    size_t corruptOffset;  // byte of the carried header that is changed
    size_t splitOffset;
    bool deliveredAfterAll;
    uint32_t magicErrors;
    uint32_t crcErrors;
  };
  // In the first three cases the search through the payload costs one magic error. Changing byte 1
  // makes the header's own magic wrong as well, which gives 2, and its CRC no longer matches,
  // which gives the 1 in the last column. With only a later byte changed, the magic still matches
  // and one magic error remains.
  const Case cases[] = {
      // The header is completed from the next buffer, found bad and dropped;
      // the search for the next header then starts in its payload.
      {"magic, split in the header", 1, 5, false, 2, 1},
      {"CRC, split in the header", 8, 5, false, 1, 1},
      {"CRC, split at the header end", 12, 15, false, 1, 1},
      // A header seen whole is taken as it is, CRC error or not, and counted
      // once.
      {"CRC, split in the payload", 8, 100, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qptest::ReceptionRig r;
    qp::ProbeRecord& probe = r.probe(1);
    auto p = threeApPackets();
    // Flipping a bit with XOR changes the byte whatever its value was, which storing a fixed value
    // would not ensure.
    p[1].bytes[c.corruptOffset] ^= 0x40;
    std::vector<uint8_t> first, second;
    append(first, p[0].bytes);
    append(first, std::span(p[1].bytes).first(c.splitOffset));
    append(second, std::span(p[1].bytes).subspan(c.splitOffset));
    append(second, p[2].bytes);
    r.feed(first);
    r.feed(second);
    const qp::SlotRecord& s = r.slot();
    EXPECT_EQ(s.diag.magicErrors, c.magicErrors);
    EXPECT_EQ(s.diag.crcErrors, c.crcErrors);
    EXPECT_EQ(s.carryLength, 0u);
    if (c.deliveredAfterAll) {
      auto want = p[1];
      // The damaged header is taken as it stands, so the band gets the timestamp read from the
      // changed bytes. The expected packet therefore takes its timestamp from there and not from
      // the parameters it was made with.
      want.params.timestamp = qp::packet_timestamp(p[1].bytes.data());
      expectApBand(probe, {&p[0], &want, &p[2]});
    } else {
      expectApBand(probe, {&p[0], &p[2]});
    }
  }
}

// ---- Damaged data in a buffer ------------------------------------------------------

TEST_F(Reception, BytesWithoutMagicBetweenPackets_OneMagicErrorAndNextPacketDelivered) {
  // Each kind of garbage is placed between two good packets in a single buffer, so the search has
  // to run over it and stop exactly at the second packet.
  struct Case {
    const char* what;
    std::vector<uint8_t> garbage;
  };
  std::vector<uint8_t> noise(100);
  // A fixed pattern keeps the test repeatable: 11, 48, 85 and so on, cut to a byte. The odd factor
  // makes all 100 values different, and 0xE1, the first magic byte, is not among them (it would
  // first come at i = 158).
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> falseStarts;
  // 25 groups of 4 bytes, again 100 in all. Each group agrees with the magic for three bytes and
  // fails at the fourth, so the search must go on after a partial match.
  for (int i = 0; i < 25; ++i) append(falseStarts, std::vector<uint8_t>{0xE1, 0xAB, 0x0B, 0x00});
  const Case cases[] = {
      {"100 zeros", std::vector<uint8_t>(100, 0)},
      {"100 bytes 0xE1", std::vector<uint8_t>(100, 0xE1)},
      {"noise", noise},
      {"magic prefixes", falseStarts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qptest::ReceptionRig r;
    qp::ProbeRecord& probe = r.probe(1);
    const auto p = threeApPackets();
    std::vector<uint8_t> buffer;
    append(buffer, p[0].bytes);
    append(buffer, c.garbage);
    append(buffer, p[1].bytes);
    r.feed(buffer);
    // A run of damaged bytes is one error however long it is, and it does not count as a packet.
    EXPECT_EQ(r.slot().diag.magicErrors, 1u);
    EXPECT_EQ(r.slot().diag.packets, 2u);
    expectApBand(probe, {&p[0], &p[1]});
  }
}

TEST_F(Reception, GarbageBeforeAHeaderThatEndsTheBuffer_PacketIsCarriedAndDelivered) {
  // The header found after the garbage ends exactly at the buffer end, or is
  // cut by it: its packet is completed by the next buffer.
  for (size_t headerBytes : {16u, 7u, 3u, 1u}) {
    SCOPED_TRACE(testing::Message() << headerBytes << " header bytes in the first buffer");
    qptest::ReceptionRig r;
    qp::ProbeRecord& probe = r.probe(1);
    const auto p = threeApPackets();
    // The zeros force a search, so the header is found by searching and not at the expected packet
    // start. Its bytes must then be carried just like those of a packet cut in the normal way.
    std::vector<uint8_t> first(100, 0), second;
    append(first, std::span(p[0].bytes).first(headerBytes));
    append(second, std::span(p[0].bytes).subspan(headerBytes));
    append(second, p[1].bytes);
    r.feed(first);
    r.feed(second);
    // The one error belongs to the zeros; the cut header adds none when the next buffer completes
    // it.
    EXPECT_EQ(r.slot().diag.magicErrors, 1u);
    expectApBand(probe, {&p[0], &p[1]});
  }
}

TEST_F(Reception, DamagedBytesEndingLikeAMagicStart_NextBufferStartIsSearchedAgain) {
  // The damaged bytes at the end of a buffer end with bytes that could start
  // a magic, but the next buffer begins with a packet of its own: that packet
  // is found and delivered, and the damage is one magic error, no CRC error.
  const std::vector<std::vector<uint8_t>> tails = {{0xE1}, {0xE1, 0xAB}, {0xE1, 0xAB, 0x0B}};
  // Unlike in the test above, the magic bytes at the end are not the start of a real packet, which
  // can only be told once the next buffer has come.
  for (const auto& tail : tails) {
    SCOPED_TRACE(testing::Message() << tail.size() << " magic bytes at the end");
    qptest::ReceptionRig r;
    qp::ProbeRecord& probe = r.probe(1);
    auto p = threeApPackets();
    // The split packet has status bits 2 and 7 set.
    p[1] = makePacket({.timestamp = 1, .sequence = 2, .status = 0x84});
    std::vector<uint8_t> first, second;
    append(first, p[0].bytes);
    append(first, std::vector<uint8_t>(100, 0));
    append(first, tail);
    append(second, p[1].bytes);
    append(second, p[2].bytes);
    r.feed(first);
    // The bytes of p[1] must not be used up in completing the false start. If they were, p[1]
    // would be lost and only two packets counted.
    r.feed(second);
    EXPECT_EQ(r.slot().diag.magicErrors, 1u);
    EXPECT_EQ(r.slot().diag.crcErrors, 0u);
    EXPECT_EQ(r.slot().diag.packets, 3u);
    expectApBand(probe, {&p[0], &p[1], &p[2]});
  }
}

TEST_F(Reception, WrongCrcInTheMiddle_CountedAndDelivered) {
  qp::ProbeRecord& probe = rig.probe(1);
  auto p = threeApPackets();
  // With only the CRC field changed, timestamp and samples are still those the packet was made
  // with, so p[1] itself can serve as the expected packet below.
  p[1].bytes[14] ^= 0x01;  // the CRC field itself
  std::vector<uint8_t> buffer;
  for (const auto& q : p) append(buffer, q.bytes);
  rig.feed(buffer);
  EXPECT_EQ(slot.diag.crcErrors, 1u);
  EXPECT_EQ(slot.diag.magicErrors, 0u);
  EXPECT_EQ(slot.diag.packets, 3u);
  expectApBand(probe, {&p[0], &p[1], &p[2]});
}

// A header whose count is out of range must not be believed: 0xFFFF would announce 65535 samples,
// and waiting for them would swallow the good packets behind it or overfill the carry buffer. The
// header is dropped and the search goes on after it.
TEST_F(Reception, DamagedCount_HeaderDroppedWithoutOverrun) {
  struct Case {
    const char* what;
    size_t splitAt;    // 0: one buffer; else the first buffer ends this many bytes into the damaged header
    size_t junkAfter;  // bytes after the damaged header
    uint16_t count;
  };
  const Case cases[] = {
      {"in the middle", 0, 0, 0xFFFF},
      {"in the middle with junk behind", 0, 300, 0xFFFF},
      {"ending the buffer", 16, 0, 0xFFFF},
      {"carried header", 5, 0, 0xFFFF},
      {"carried header, count 0x8000", 9, 0, 0x8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qptest::ReceptionRig r;
    qp::ProbeRecord& probe = r.probe(1);
    const auto p = threeApPackets();
    auto damaged = qptest::damagedCountHeader(c.count, 2);
    // The junk follows the damaged header directly and belongs to the same damage, so the expected
    // error count stays 1.
    damaged.resize(damaged.size() + c.junkAfter, 0x5A);
    std::vector<uint8_t> first, second;
    append(first, p[0].bytes);
    if (c.splitAt == 0) {
      append(first, damaged);
      append(first, p[2].bytes);
    } else {
      append(first, std::span(damaged).first(c.splitAt));
      append(second, std::span(damaged).subspan(c.splitAt));
      append(second, p[2].bytes);
    }
    r.feed(first);
    // Checked between the feeds because that is when bytes are held over; after the second buffer
    // the carry is empty again.
    EXPECT_LE(r.slot().carryLength, qp::kCarryCapacity);
    // The second buffer is used only by the split cases; with splitAt 0 everything was in the
    // first.
    if (!second.empty()) r.feed(second);
    const qp::SlotRecord& s = r.slot();
    // A count out of range is booked as a magic error, not as a CRC error, and the dropped header
    // is not counted as a packet: only p[0] and p[2] are.
    EXPECT_EQ(s.diag.magicErrors, 1u);
    EXPECT_EQ(s.diag.crcErrors, 0u);
    EXPECT_EQ(s.diag.packets, 2u);
    EXPECT_EQ(s.carryLength, 0u);
    EXPECT_EQ(s.carryNeeded, 0u);
    EXPECT_FALSE(s.flags & qp::kFlagHeaderPending);
    expectApBand(probe, {&p[0], &p[2]});
  }
}

// ---- Counters --------------------------------------------------------------------------

TEST_F(Reception, SequenceGaps_SumOfDifferencesOtherThanOne) {
  struct Case {
    std::vector<uint8_t> sequences;
    uint32_t gaps;
  };
  // The difference to the previous sequence is taken modulo 256 and added whole unless it is 1. So
  // 4 -> 6 adds 2, although just one packet is missing, and 255 -> 1 adds 2 as well.
  const Case cases[] = {
      {{3, 4, 6}, 2},     {{0, 77}, 0},  // nothing is compared after sequence 0
      {{9, 0, 5}, 247},                  // 9 -> 0 wraps: 247; then nothing after 0
      {{250, 255, 1}, 7},                // 5, then 2 across the wrap
      {{5, 5}, 0},                       // a repeated sequence adds 0
  };
  for (const Case& c : cases) {
    qptest::ReceptionRig r;
    std::vector<uint8_t> buffer;
    uint32_t ts = 0;
    for (uint8_t seq : c.sequences) append(buffer, makePacket({.timestamp = ts++, .sequence = seq}).bytes);
    r.feed(buffer);
    EXPECT_EQ(r.slot().diag.sequenceGaps, c.gaps) << testing::PrintToString(c.sequences);
    // The last sequence is stored for each packet, also when no comparison was made, as for the
    // packets after sequence 0.
    EXPECT_EQ(r.slot().lastSequence, c.sequences.back());
  }
}

TEST_F(Reception, StatusBitsAndBytes_AreCounted) {
  // Sets up the probe on port 1 before any data comes, so that the packets have a FIFO to go to;
  // its fill is checked at the end.
  rig.probe(1);
  std::vector<uint8_t> buffer;
  append(buffer, makePacket({.timestamp = 1, .status = 0xBC}).bytes);  // bits 2, 3, 4, 5, 7
  append(buffer, makePacket({.timestamp = 2, .status = 0x41}).bytes);  // bits 0 and 6: not counted
  append(buffer, makePacket({.timestamp = 3, .status = 0x84}).bytes);  // bits 2, 7
  rig.feed(buffer);
  // 100 bytes without a packet: they raise the byte count and give one magic error, but leave the
  // packet count at 3.
  rig.feed(std::vector<uint8_t>(100, 0));
  EXPECT_EQ(slot.diag.statusBit2, 2u);
  EXPECT_EQ(slot.diag.statusBit3, 1u);
  EXPECT_EQ(slot.diag.statusBit4, 1u);
  EXPECT_EQ(slot.diag.statusBit5, 1u);
  EXPECT_EQ(slot.diag.statusBit7, 2u);
  EXPECT_EQ(slot.diag.reserved, 0u);
  EXPECT_EQ(slot.diag.packets, 3u);
  EXPECT_EQ(slot.diag.bytes, buffer.size() + 100);
  EXPECT_EQ(slot.diag.magicErrors, 1u);
  // None of the three status bytes has bit 1 set, the bit that sends a packet to the LFP band, so
  // all three land in the AP band.
  EXPECT_EQ(qptest::fill(rig.probe(1).ap.fifo.get()), 3u);  // status bits do not change the routing
}

// ---- Routing -------------------------------------------------------------------------

TEST_F(Reception, SourceByte_RoutesToThePortInItsBits2To1) {
  struct Case {
    uint8_t source;
    int port;
  };
  // The port is ((source >> 1) & 3) + 1 and the other bits are ignored. 0x05 is binary 101, bits 2
  // to 1 are 10, so port 3; 0xF9 ends in 001, bits 2 to 1 are 00, so port 1.
  const Case cases[] = {{0x00, 1}, {0x01, 1}, {0x02, 2}, {0x03, 2}, {0x05, 3},
                        {0x06, 4}, {0x07, 4}, {0xF9, 1}, {0x7C, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "source " << int{c.source});
    qptest::ReceptionRig r;
    std::array<qp::ProbeRecord*, 4> probes{};
    // All four ports get a probe, so a packet sent the wrong way shows up in another FIFO instead
    // of vanishing unseen.
    for (int port = 1; port <= 4; ++port) probes[static_cast<size_t>(port - 1)] = &r.probe(port);
    const Packet p = makePacket({.timestamp = 77, .source = c.source});
    r.feed(p.bytes);
    for (int port = 1; port <= 4; ++port)
      EXPECT_EQ(qptest::fill(probes[static_cast<size_t>(port - 1)]->ap.fifo.get()), port == c.port ? 1u : 0u)
          << "port " << port;
    // The source counters are indexed by the whole source byte, not by the port: 0x00 and 0x01
    // both go to port 1 but are counted apart.
    EXPECT_EQ(r.slot().sources[c.source].packets, 1u);
    EXPECT_EQ(r.slot().sources[c.source].samples, 384u);
    EXPECT_EQ(r.slot().sources[c.source].lastTimestamp, 77u);
  }
}

TEST_F(Reception, PacketForAPortWithoutProbe_CountedAndIgnored) {
  qp::ProbeRecord& probe = rig.probe(1);
  std::vector<uint8_t> buffer;
  const Packet mine = makePacket({.timestamp = 5, .sequence = 4, .source = 0});
  append(buffer, makePacket({.timestamp = 9, .sequence = 2, .source = 2}).bytes);               // port 2: no probe
  append(buffer, makePacket({.timestamp = 9, .sequence = 3, .source = 4, .status = 2}).bytes);  // port 3 LFP
  append(buffer, mine.bytes);
  rig.feed(buffer);
  EXPECT_EQ(slot.diag.packets, 3u);
  // The sequence runs per slot, across all ports: 2, 3 and 4 come from three different sources and
  // still form one unbroken row.
  EXPECT_EQ(slot.diag.sequenceGaps, 0u);
  EXPECT_EQ(slot.sources[2].packets, 1u);
  EXPECT_EQ(slot.sources[4].packets, 1u);
  EXPECT_EQ(slot.sources[2].lastTimestamp, 9u);
  expectApBand(probe, {&mine});
  // The LFP packet was for port 3; it must not end up in the LFP band of the only probe there is.
  EXPECT_EQ(qptest::fill(probe.lfp.fifo.get()), 0u);
}

TEST_F(Reception, PacketKinds_GoToTheirBandsAndOtherCountsAreDropped) {
  // The count decides first: 32 samples are ADC data. Packets of 384 samples are LFP when status
  // bit 1 is set and AP otherwise. A count of 100 fits no band, so that packet is counted in the
  // slot and source counters and then dropped.
  qp::ProbeRecord& probe = rig.probe(1);
  const Packet ap = makePacket({.timestamp = 10, .sequence = 1});
  const Packet lfp = makePacket({.timestamp = 12, .sequence = 2, .status = 0x02});
  const Packet adc = makePacket({.timestamp = 13, .sequence = 3, .count = 32});
  const Packet other = makePacket({.timestamp = 14, .sequence = 4, .count = 100});
  std::vector<uint8_t> buffer;
  for (const Packet* p : {&ap, &lfp, &adc, &other}) append(buffer, p->bytes);
  rig.feed(buffer);
  EXPECT_EQ(slot.diag.packets, 4u);
  EXPECT_EQ(slot.sources[0].samples, 384u + 384u + 32u + 100u);
  expectApBand(probe, {&ap});
  const auto l = drainBand(probe.lfp, 384);
  ASSERT_EQ(l.timestamps, std::vector<uint32_t>{12});
  EXPECT_EQ(l.samples, delivered(lfp));
  // An LFP packet goes to two places, the LFP band and the LFP row of the block being built.
  EXPECT_EQ(0, std::memcmp(probe.building->lfpFrame, delivered(lfp).data(), 384 * 2));
  const auto a = drainBand(probe.adc, 32);
  ASSERT_EQ(a.timestamps, std::vector<uint32_t>{13});
  EXPECT_EQ(a.samples, delivered(adc));  // unsigned
}

TEST_F(Reception, FormatBit1_IsRewrittenByPacketKind) {
  // 32-sample packets are unpacked unsigned and all others signed, whatever
  // the base station put in bit 1.
  qp::ProbeRecord& probe = rig.probe(1);
  // Both packets carry the opposite of what their kind needs: 0x93 has bit 1 set on AP data, 0x91
  // has it clear on ADC data. The samples come out right only if the bit is replaced before
  // unpacking.
  const Packet ap = makePacket({.timestamp = 1, .format = 0x93});
  const Packet adc = makePacket({.timestamp = 2, .count = 32, .format = 0x91});
  std::vector<uint8_t> buffer;
  append(buffer, ap.bytes);
  append(buffer, adc.bytes);
  rig.feed(buffer);
  expectApBand(probe, {&ap});
  EXPECT_EQ(drainBand(probe.adc, 32).samples, delivered(adc));
}

// ---- Electrode data blocks -------------------------------------------------------------

TEST_F(Reception, ThirteenthApPacket_PushesTheFirstElectrodeDataBlock) {
  qp::ProbeRecord& probe = rig.probe(1);
  std::vector<Packet> packets;
  const Packet lfp = makePacket({.timestamp = 0, .status = 0x02, .salt = 9});
  std::vector<uint8_t> buffer;
  for (uint32_t t = 0; t < 12; ++t) {
    packets.push_back(makePacket({.timestamp = 100 + t, .status = static_cast<uint8_t>(t == 3 ? 0x80 : 0)}));
    append(buffer, packets.back().bytes);
    // Sent after the first AP packet, so it arrives while the first block is being built.
    if (t == 0) append(buffer, lfp.bytes);
  }
  rig.feed(buffer);
  // A block with all 12 rows filled is not pushed yet; this happens when the next AP packet needs
  // a row.
  EXPECT_EQ(qptest::fill(probe.electrodeFifo.get()), 0u);
  EXPECT_EQ(probe.apRows, 12);

  packets.push_back(makePacket({.timestamp = 112}));
  rig.feed(packets.back().bytes);
  auto blocks = drainBlocks(probe);
  ASSERT_EQ(blocks.size(), 1u);
  // Refers into blocks, so it must not be used once blocks is assigned again further down.
  const ElectrodeDataBlock& b = blocks[0];
  for (size_t r = 0; r < 12; ++r) {
    EXPECT_EQ(b.apTimestamps[r], 100 + r);
    EXPECT_EQ(b.apStatus[r], r == 3 ? 0x80 : 0);
    EXPECT_EQ(0, std::memcmp(b.apFrames + r * 384, delivered(packets[r]).data(), 384 * 2)) << r;
  }
  EXPECT_EQ(0, std::memcmp(b.lfpFrame, delivered(lfp).data(), 384 * 2));
  EXPECT_EQ(probe.apRows, 1);
  EXPECT_EQ(probe.building->apTimestamps[0], 112u);

  // The block being built keeps its LFP row until a new LFP packet comes.
  buffer.clear();
  // Row 0 already holds timestamp 112. Packets 113 to 123 fill rows 1 to 11, and 124 is the one
  // that pushes the block.
  for (uint32_t t = 113; t <= 124; ++t) append(buffer, makePacket({.timestamp = t}).bytes);
  rig.feed(buffer);
  blocks = drainBlocks(probe);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].apTimestamps[0], 112u);
  EXPECT_EQ(blocks[0].apTimestamps[11], 123u);
  EXPECT_EQ(0, std::memcmp(blocks[0].lfpFrame, delivered(lfp).data(), 384 * 2));
}

// Each block's LFP row is the latest LFP packet before the block was
// complete: zero before the first one, carried through blocks without one
// of their own, and an LFP packet that comes while a block has its twelve
// AP rows still belongs to that block.
TEST_F(Reception, BlocksWithAndWithoutLfpPackets_EachHoldsTheLatestLfpRow) {
  qp::ProbeRecord& probe = rig.probe(1);
  const Packet lfpA = makePacket({.timestamp = 20, .status = 0x02, .salt = 1});
  const Packet lfpB = makePacket({.timestamp = 60, .status = 0x02, .salt = 2});
  // Block b gets AP packets 12b .. 12b + 11; the LFP packets come after the
  // AP packet of the given row (11: the block's last).
  const struct {
    int block, afterRow;
    const Packet* lfp;
  } lfps[] = {{1, 3, &lfpA}, {4, 11, &lfpB}};
  const auto a = delivered(lfpA), b = delivered(lfpB);
  const decltype(a) zero(384, 0);
  const std::vector<const decltype(a)*> want = {&zero, &a, &a, &a, &b, &b};
  std::vector<uint8_t> buffer;
  for (int block = 0; block < 6; ++block)
    for (int row = 0; row < 12; ++row) {
      append(buffer, makePacket({.timestamp = static_cast<uint32_t>(12 * block + row)}).bytes);
      for (const auto& l : lfps)
        if (l.block == block && l.afterRow == row) append(buffer, l.lfp->bytes);
    }
  append(buffer, makePacket({.timestamp = 72}).bytes);  // completes block 5
  // In buffers of a few packets, so blocks complete in one buffer and
  // take their row from a block published by an earlier one.
  for (size_t at = 0; at < buffer.size(); at += 3 * qptest::kApPacketBytes)
    rig.feed(std::span(buffer).subspan(at, std::min(3 * qptest::kApPacketBytes, buffer.size() - at)));
  const auto blocks = drainBlocks(probe);
  ASSERT_EQ(blocks.size(), want.size());
  for (size_t i = 0; i < blocks.size(); ++i)
    EXPECT_EQ(0, std::memcmp(blocks[i].lfpFrame, want[i]->data(), 384 * 2)) << "block " << i;
}

TEST_F(Reception, PacketCarriedAcrossBuffers_LandsInTheElectrodeBlockAndBands) {
  // Every AP packet of port 2 cut somewhere by a buffer end: the blocks hold
  // all of them in order.
  qp::ProbeRecord& probe = rig.probe(2);
  std::vector<uint8_t> stream;
  std::vector<Packet> packets;
  for (uint32_t t = 0; t < 40; ++t) {
    // Sequences run from 1 to 40 and never reach 0, so each packet after the first is compared
    // with the one before it.
    packets.push_back(makePacket({.timestamp = t, .sequence = static_cast<uint8_t>(t + 1), .source = 2}));
    append(stream, packets.back().bytes);
  }
  // Buffers of 1000, 1001, ... bytes cut packets at ever different offsets.
  size_t pos = 0;
  for (size_t size = 1000; pos < stream.size(); ++size) {
    const size_t n = std::min(size, stream.size() - pos);
    rig.feed(std::span(stream).subspan(pos, n));
    pos += n;
  }
  EXPECT_EQ(slot.diag.magicErrors, 0u);
  EXPECT_EQ(slot.diag.sequenceGaps, 0u);
  EXPECT_EQ(slot.sources[2].packets, 40u);
  const auto blocks = drainBlocks(probe);
  // 40 packets fill three blocks of 12; the last 4 stay in the block being built. The AP band,
  // checked at the end, has all 40.
  ASSERT_EQ(blocks.size(), 3u);
  for (size_t b = 0; b < 3; ++b)
    for (size_t r = 0; r < 12; ++r) {
      const Packet& p = packets[b * 12 + r];
      EXPECT_EQ(blocks[b].apTimestamps[r], p.params.timestamp);
      EXPECT_EQ(0, std::memcmp(blocks[b].apFrames + r * 384, delivered(p).data(), 384 * 2));
    }
  std::vector<const Packet*> all;
  // The pointers are taken only now that packets no longer grows, since push_back may move its
  // elements.
  for (const auto& p : packets) all.push_back(&p);
  expectApBand(probe, all);
}

// The AP band refers to the rows of the electrode data blocks: after the
// electrode FIFO has gone round its 4096 places (nobody reading it), the
// band still gives the last 1024 AP packets whole; their rows lie on both
// sides of the FIFO's wrap.
TEST_F(Reception, ApBandAfterTheElectrodeFifoWentRound_HoldsTheLastPacketsWhole) {
  qp::ProbeRecord& probe = rig.probe(1);
  // One full round of 4096 blocks and 40 blocks more. The last 1024 packets span about 86 blocks,
  // more than the 40 past the wrap, so their rows lie on both sides of it.
  constexpr uint32_t kPackets = 4096 * 12 + 40 * 12;
  std::vector<uint8_t> buffer;
  for (uint32_t t = 0; t < kPackets; ++t) {
    append(buffer, makePacket({.timestamp = t, .sequence = static_cast<uint8_t>(t + 1)}).bytes);
    // Feeding in portions of about 100000 bytes keeps the buffer small; the second condition sends
    // what is left at the end. Only whole packets are appended, so none is cut here.
    if (buffer.size() > 100000 || t + 1 == kPackets) {
      rig.feed(buffer);
      buffer.clear();
    }
  }
  // With no reader the FIFO stays full at 4096 blocks while newer blocks replace the oldest.
  EXPECT_EQ(qptest::fill(probe.electrodeFifo.get()), 4096u);
  std::vector<Packet> last;
  // The sequence is left out because expectApBand compares only timestamps and samples.
  for (uint32_t t = kPackets - 1024; t < kPackets; ++t) last.push_back(makePacket({.timestamp = t}));
  std::vector<const Packet*> all;
  for (const auto& p : last) all.push_back(&p);
  expectApBand(probe, all);
}

// ---- On an open slot of the simulated rig ---------------------------------------

using namespace std::chrono_literals;

// These tests use a slot opened through the library on the simulated station, so that receives,
// reset and the counter functions act on a real slot record.
class ReceptionOnSlot : public testing::Test {
 protected:
  void SetUp() override {
    record = qptest::openSmallSlot(2);
    ASSERT_NE(record, nullptr);
  }
  // Runs even when SetUp failed at its ASSERT, so the close may also be called with no slot open.
  void TearDown() override { qp::pcie_close(2); }

  qsim::Station& station() { return *qsim::station(0); }
  // Lists the sizes asked for by successful receive calls since the call record was last cleared.
  // A test must therefore clear the record before it starts the stream.
  std::vector<uint32_t> receiveCounts() {
    std::vector<uint32_t> counts;
    for (const auto& c : qsim::callRecord())
      if (c.function == "StreamApi_Receive" && c.result == 0) counts.push_back(c.count);
    return counts;
  }

  qp::SlotRecord* record = nullptr;
};

TEST_F(ReceptionOnSlot, ReceiveQueuedAgain_AsksForAQuarterOfTheBufferPerOpenProbe) {
  struct Case {
    std::initializer_list<int> ports;
    uint32_t requested;
  };
  // A quarter of the 0x8000 byte buffer is 0x2000: one probe asks for 0x2000, two for 0x4000, and
  // four for the whole buffer.
  const Case cases[] = {{{1}, 0x2000}, {{1, 3}, 0x4000}, {{1, 2, 3, 4}, 0x8000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ports.size() << " probes open");
    // Each case starts from a newly opened slot, so that probes opened by the case before do not
    // count. The record has to be fetched again after the open, as the old pointer belongs to the
    // closed slot.
    qp::pcie_close(2);
    qsim::setStation(0, {.geographicAddress = 2});
    ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
    record = qp::openSlot(2);
    qptest::openProbes(*record, c.ports);
    // Only port 1 sends, whatever the case: the size asked for follows the number of open probes,
    // not the number of ports with data.
    station().setStreamingPorts(0b0001);
    station().setPacing(qsim::Pacing::Unpaced);
    // The budget ends the stream, without which the wait for an idle stream below would run into
    // its time limit.
    station().setTickBudget(1200);  // about 640 kB
    qsim::clearCallRecord();
    qptest::startStream(2);
    ASSERT_TRUE(station().waitStreamIdle(20s));
    const auto counts = receiveCounts();
    // Makes sure that the loop below has something to check. Even with the largest request, 0x8000
    // bytes, 640 kB take about 20 receives.
    ASSERT_GE(counts.size(), 10u);
    for (uint32_t n : counts) EXPECT_EQ(n, c.requested);
    EXPECT_EQ(record->diag.magicErrors, 0u);
    EXPECT_EQ(record->diag.sequenceGaps, 0u);
    EXPECT_EQ(record->diag.bytes, station().streamStats().bytesDelivered);
  }
}

TEST_F(ReceptionOnSlot, NoProbeOpen_CompletedReceivesAreNotQueuedAgain) {
  station().setStreamingPorts(0b0001);
  station().setPacing(qsim::Pacing::Unpaced);
  qsim::clearCallRecord();
  qptest::startStream(2);
  ASSERT_TRUE(station().waitReceives(2, 20s));
  // Leaves time for a third receive, so that one queued by mistake would show in the counts below.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(station().streamStats().receivesCompleted, 2u);
  EXPECT_TRUE(receiveCounts().empty());
  // The data of both completed receives is still processed and counted, 65536 bytes, although no
  // probe takes it.
  EXPECT_EQ(record->diag.bytes, 2u * 0x8000);
}

TEST_F(ReceptionOnSlot, AfterReset_FirstPacketAddsNoGap) {
  qptest::ReceptionRig::feedTo(*record, makePacket({.timestamp = 1, .sequence = 5}).bytes);
  ASSERT_EQ(qp::pcie_reset(2), SUCCESS);
  // -1 lies outside the range of a sequence byte and means that there is nothing to compare with.
  // Had the 5 been kept, sequence 200 would add a gap of 195.
  EXPECT_EQ(record->lastSequence, -1);
  std::vector<uint8_t> buffer;
  append(buffer, makePacket({.timestamp = 1, .sequence = 200}).bytes);
  append(buffer, makePacket({.timestamp = 2, .sequence = 201}).bytes);
  qptest::ReceptionRig::feedTo(*record, buffer);
  EXPECT_EQ(record->diag.sequenceGaps, 0u);
  EXPECT_EQ(record->lastSequence, 201);
}

TEST_F(ReceptionOnSlot, CounterReads_CopyTheCountersAndResetClearsOnlyTheDiagnostics) {
  std::vector<uint8_t> buffer;
  append(buffer, makePacket({.timestamp = 40, .sequence = 5, .source = 3}).bytes);
  // The 50 zeros give the magic error that the first read must show and the reset must clear.
  append(buffer, std::vector<uint8_t>(50, 0));
  qptest::ReceptionRig::feedTo(*record, buffer);

  dbg_setlevel(1);  // result lines on
  // One capture covers both reads and the reset; it ends with GetCapturedStderr, which must come
  // before another capture can start.
  testing::internal::CaptureStderr();
  QPDiagStats diag{};
  EXPECT_EQ(dbg_diagstats_read(2, &diag), SUCCESS);
  EXPECT_EQ(diag.bytes, buffer.size());
  EXPECT_EQ(diag.packets, 1u);
  EXPECT_EQ(diag.magicErrors, 1u);
  QPSourceStats source{};
  EXPECT_EQ(dbg_sourcestats_read(2, 3, &source), SUCCESS);
  EXPECT_EQ(source.packets, 1u);
  EXPECT_EQ(source.samples, 384u);
  EXPECT_EQ(source.lastTimestamp, 40u);
  EXPECT_EQ(source.pushFailures, 0u);
  EXPECT_EQ(dbg_stats_reset(2), SUCCESS);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("dbg_diagstats_read(): return [SUCCESS] (code 0)\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("dbg_sourcestats_read(): return [SUCCESS] (code 0)\r\n"), std::string::npos) << lines;
  EXPECT_TRUE(qptest::hasLibraryLine(lines, "dbg_stats_reset")) << lines;
  EXPECT_NE(lines.find("dbg_stats_reset(): return [SUCCESS] (code 0)\r\n"), std::string::npos) << lines;

  EXPECT_EQ(dbg_diagstats_read(2, &diag), SUCCESS);
  EXPECT_EQ(diag.bytes, 0u);
  EXPECT_EQ(diag.packets, 0u);
  EXPECT_EQ(diag.magicErrors, 0u);
  // The counters per source are not part of the diagnostics and keep their values over the reset.
  EXPECT_EQ(dbg_sourcestats_read(2, 3, &source), SUCCESS);
  EXPECT_EQ(source.packets, 1u);
  // The last sequence stays too: sequence 7 after 5 is a gap of 2.
  qptest::ReceptionRig::feedTo(*record, makePacket({.timestamp = 41, .sequence = 7, .source = 3}).bytes);
  EXPECT_EQ(dbg_diagstats_read(2, &diag), SUCCESS);
  EXPECT_EQ(diag.sequenceGaps, 2u);
}

TEST_F(ReceptionOnSlot, CounterOperations_LookUpTheSlotAndCheckTheirPointer) {
  struct Case {
    const char* name;
    std::function<QPStatus()> call;
    QPStatus status;
  };
  QPDiagStats diag{};
  QPSourceStats source{};
  // Slots 10 and 12 are outside the valid range; slot 3 is valid but not open. The null pointer
  // cases use slot 2, which the fixture has opened, so that the slot lookup succeeds and the
  // pointer check is reached.
  const Case cases[] = {
      {"dbg_stats_reset", [] { return dbg_stats_reset(10); }, WRONG_SLOT},
      {"dbg_stats_reset", [] { return dbg_stats_reset(3); }, NOT_OPEN},
      {"dbg_diagstats_read", [&] { return dbg_diagstats_read(12, &diag); }, WRONG_SLOT},
      {"dbg_diagstats_read", [&] { return dbg_diagstats_read(3, &diag); }, NOT_OPEN},
      {"dbg_diagstats_read", [] { return dbg_diagstats_read(2, nullptr); }, PARAMETER_INVALID},
      {"dbg_sourcestats_read", [&] { return dbg_sourcestats_read(10, 0, &source); }, WRONG_SLOT},
      {"dbg_sourcestats_read", [&] { return dbg_sourcestats_read(3, 0, &source); }, NOT_OPEN},
      {"dbg_sourcestats_read", [] { return dbg_sourcestats_read(2, 0, nullptr); }, PARAMETER_INVALID},
  };
  dbg_setlevel(1);  // result lines on
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    // The call runs inside the capture, so that the result line it writes can be checked together
    // with the status it returns.
    EXPECT_EQ(c.call(), c.status) << c.name;
    const std::string line = testing::internal::GetCapturedStderr();
    const std::string want = std::string(c.name) + "(): return [" + qp_GetErrorMessage(c.status) + "] (code " +
                             std::to_string(c.status) + ")\r\n";
    // Searched for and not compared as a whole, so further output of the library around the result
    // line does no harm.
    EXPECT_NE(line.find(want), std::string::npos) << line;
  }
}

}  // namespace
