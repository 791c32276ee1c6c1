// The simulated station's headstages as the library meets them: what the
// default rig has plugged in and written into the EEPROMs, and which ports
// stream as the supply, the link configuration, REC_NRESET and probe
// emulation change.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "connectboard.h"
#include "simrig.h"
#include "uart_port.h"

namespace {

using qsim::ConnectBoard;
using qsim::PlugKind;
using qsim::Station;
using qsim::UartPort;

TEST(SimDefaultRig, HeadstagesOfSlotsTwoAndThree_ArePluggedAsDescribed) {
  // Stations are indexed from 0 while headstage ports count from 1, so the loops run from 1 to 4.
  Station& two = *qsim::station(0);
  Station& three = *qsim::station(1);
  for (int p = 1; p <= 4; ++p) EXPECT_EQ(two.headstage(p).kind(), PlugKind::Probe) << "port " << p;
  EXPECT_EQ(three.headstage(1).kind(), PlugKind::Probe);
  for (int p = 2; p <= 4; ++p) EXPECT_EQ(three.headstage(p).kind(), PlugKind::Nothing) << "port " << p;
}

TEST(SimDefaultRig, IdentityRecords_DifferFromProbeToProbe) {
  std::set<uint64_t> serials, hsSerials;
  std::set<std::string> probePNs, flexPNs, hsPNs;
  int probes = 0;
  for (int device : {0, 1}) {
    for (int p = 1; p <= 4; ++p) {
      const qsim::Headstage& hs = qsim::station(device)->headstage(p);
      // Empty ports are skipped so that their records cannot count as duplicates; four probes on
      // the first station and one on the second give 5.
      if (hs.kind() != PlugKind::Probe) continue;
      ++probes;
      serials.insert(hs.probeSerialNumber());
      hsSerials.insert(hs.hsSerialNumber());
      probePNs.insert(hs.probePartNumber());
      flexPNs.insert(hs.flexPartNumber());
      hsPNs.insert(hs.hsPartNumber());
      EXPECT_FALSE(hs.probePartNumber().empty());
      EXPECT_LE(hs.flexPartNumber().size(), 20u);
      EXPECT_LE(hs.hsPartNumber().size(), 20u);
    }
  }
  EXPECT_EQ(probes, 5);
  // A set drops repeats, so a size equal to the probe count proves that no two probes share a
  // value. One shared serial number would leave 4.
  for (size_t n : {serials.size(), hsSerials.size(), probePNs.size(), flexPNs.size(), hsPNs.size()}) EXPECT_EQ(n, 5u);
  EXPECT_EQ(qsim::station(0)->headstage(3).probeSerialNumber(), 19000000203u);
}

// Drives one station's registers the way the library does.
class SimLinkStream : public ::testing::Test {
 protected:
  Station station;

  void i2cWrite(int port, uint8_t device, uint8_t reg, uint8_t value) {
    // Each byte of the request travels in its own 32-bit word, all written to the port's transmit
    // register in one block.
    const uint32_t words[] = {0x79, device, reg, 1, value};
    station.writeBlock(UartPort::portBase(port) + UartPort::kUartTransmit, words);
    // The reply is discarded unread, so a refused write goes unnoticed here and shows only in
    // which ports stream.
    station.uart(port).clearReceiveFifo();
  }
  void configureLink(int port) {
    i2cWrite(port, 0x90, 0x04, 0x87);
    i2cWrite(port, 0x80, 0x06, 0x8C);
    i2cWrite(port, 0x80, 0x04, 0x83);
    i2cWrite(port, 0x80, 0x02, 0xFF);
  }
  void setControlBits(uint32_t bits, bool on) {
    // Read, modify and write back, so that the bits of other ports and the supply survive. The
    // supply test needs REC_NRESET to stay set while the supply is switched.
    const uint32_t control = station.read(ConnectBoard::kControl);
    station.write(ConnectBoard::kControl, on ? control | bits : control & ~bits);
  }
};

TEST_F(SimLinkStream, ProbePort_StreamsOnlyWithLinkConfiguredAndRecNResetHigh) {
  EXPECT_EQ(station.activePorts(), 0u);
  setControlBits(ConnectBoard::recNResetBit(2), true);
  EXPECT_EQ(station.activePorts(), 0u);  // link not configured yet
  configureLink(2);
  // Port p is bit p - 1 of the mask, so port 2 gives 0b0010.
  EXPECT_EQ(station.activePorts(), 0b0010u);
  setControlBits(ConnectBoard::recNResetBit(2), false);
  EXPECT_EQ(station.activePorts(), 0u);
  // Streaming resumes without another configureLink, so the link configuration outlives a low
  // REC_NRESET, unlike a supply cut.
  setControlBits(ConnectBoard::recNResetBit(2), true);
  EXPECT_EQ(station.activePorts(), 0b0010u);
}

TEST_F(SimLinkStream, SupplyOff_StopsTheProbeUntilTheLinkIsConfiguredAgain) {
  configureLink(1);
  setControlBits(ConnectBoard::recNResetBit(1), true);
  ASSERT_EQ(station.activePorts(), 0b0001u);
  setControlBits(ConnectBoard::kSupplyOff, true);
  EXPECT_EQ(station.activePorts(), 0u);
  setControlBits(ConnectBoard::kSupplyOff, false);
  EXPECT_EQ(station.activePorts(), 0u);  // the power cycle lost the configuration
  configureLink(1);
  EXPECT_EQ(station.activePorts(), 0b0001u);
}

TEST_F(SimLinkStream, ProbeEmulation_StreamsWithoutHeadstageOrSupply) {
  station.uart(4).setPlugKind(PlugKind::Nothing);
  // With nothing plugged, no supply, no link configuration and REC_NRESET never raised, the
  // emulation bit alone must make port 4 stream.
  setControlBits(ConnectBoard::kSupplyOff, true);
  setControlBits(ConnectBoard::probeEmulationBit(4), true);
  EXPECT_EQ(station.activePorts(), 0b1000u);
  setControlBits(ConnectBoard::probeEmulationBit(4), false);
  EXPECT_EQ(station.activePorts(), 0u);
}

TEST_F(SimLinkStream, NoLockOrRefusingHeadstage_NeverStreams) {
  for (PlugKind kind : {PlugKind::SerializerNoLock, PlugKind::NoAck, PlugKind::Nothing}) {
    station.uart(3).setPlugKind(kind);
    // Every step that starts a probe port is taken, which leaves the plug kind as the only reason
    // for silence.
    configureLink(3);
    setControlBits(ConnectBoard::recNResetBit(3), true);
    EXPECT_EQ(station.activePorts(), 0u) << qsim::plugKindName(kind);
  }
}

TEST_F(SimLinkStream, OverrideMask_AddsPortsWhateverTheirHardware) {
  configureLink(1);
  setControlBits(ConnectBoard::recNResetBit(1), true);
  station.setStreamingPorts(0b0100);
  EXPECT_EQ(station.streamingPorts(), 0b0100u);
  // The override is joined to the ports that stream by themselves: 0b0100 | 0b0001 = 0b0101.
  // streamingPorts() reports the override alone.
  EXPECT_EQ(station.activePorts(), 0b0101u);
}

}  // namespace
