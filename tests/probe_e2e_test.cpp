// End to end on the default rig with a probe whose signal follows its
// configuration: open, init, bank 1 at AP gain index 6 for half the
// channels, some channels in standby, upload, a triggered acquisition
// recorded to a file, and the recorded samples read back and compared with
// what a probe configured that way delivers.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <vector>

#include "hs_support.h"
#include "packet_gen.h"
#include "probe_model.h"
#include "sim_probe_support.h"
#include "sim_stream_reader.h"
#include "simrig.h"
#include "stream/packet.h"

namespace {

using qptest::kSlot;
using qptest::kPort;
constexpr int kDevice = 0;
constexpr int kChannels = 384;
constexpr uint32_t kTicks = 6000;
constexpr uint64_t kStreamSeed = 1;  // the station's generator

using Frames = std::vector<std::vector<int16_t>>;

// Channels 0, 2, 4, ... record from bank 1 at AP gain index 6 (a gain of
// 2000), the odd ones stay on bank 0 at init's index 4 (1000).
bool onBank1(int c) { return c % 2 == 0; }
bool inStandby(int c) { return c >= 100 && c < 110; }

// What the test asked for, built apart from the library: the probe's chain
// images of that configuration, shifted into a probe model of its own.
simtest::Plan requested(uint8_t evenBanks) {
  simtest::Plan plan;
  for (int c = 0; c < kChannels; ++c) {
    if (c == qsim::probe::kReferenceChannel) continue;
    auto& ch = plan.channels[static_cast<size_t>(c)];
    ch.banks = onBank1(c) ? evenBanks : 0b001;
    ch.apGain = onBank1(c) ? 6 : 4;
    ch.standby = inStandby(c);
  }
  return plan;
}

// The AP frames of port 1 that a probe configured by `plan` gives in the
// first `ticks` ticks of an acquisition.
Frames expectedFrames(const simtest::Plan& plan, uint32_t ticks) {
  qsim::ProbeModel probe;
  simtest::uploadPlan([&](uint8_t reg, uint8_t value) { probe.write(reg, value); }, plan);
  probe.write(0x00, 0x40);  // OP_MODE as init leaves it: recording
  qsim::StreamGenerator generator(kStreamSeed, qsim::Content::Signal);
  generator.setFormat(0x91);
  generator.setProbeSource([&](int port) -> const qsim::ProbeModel* { return port == kPort ? &probe : nullptr; });
  generator.restart();
  return simtest::bandFrames(simtest::generate(generator, ticks, 0b0001), kPort, false);
}

double rms(const Frames& frames, int channel) {
  double sum = 0, squares = 0;
  for (const auto& f : frames) sum += f[static_cast<size_t>(channel)];
  const double mean = sum / static_cast<double>(frames.size());
  for (const auto& f : frames) squares += std::pow(f[static_cast<size_t>(channel)] - mean, 2);
  return std::sqrt(squares / static_cast<double>(frames.size()));
}

TEST(ProbeEndToEnd, BankOneAtGainSixOnHalfTheChannels_RecordedAsConfiguredAndStandbyFlat) {
  qptest::enterTempDir("probe_e2e");
  qsim::Station& station = *qsim::station(kDevice);
  station.setStreamContent(qsim::Content::Signal);
  station.setPacing(qsim::Pacing::Unpaced);
  station.setTickBudget(kTicks);

  ASSERT_EQ(openProbe(kSlot, kPort), SUCCESS);
  ASSERT_EQ(qp_init(kSlot, kPort), SUCCESS);
  for (uint32_t c = 0; c < kChannels; ++c) {
    if (onBank1(static_cast<int>(c))) {
      // Moving a channel to another bank: disconnect, then connect.
      ASSERT_EQ(selectElectrode(kSlot, kPort, c, 0xFF), SUCCESS);
      ASSERT_EQ(selectElectrode(kSlot, kPort, c, 1), SUCCESS);
      ASSERT_EQ(setGain(kSlot, kPort, c, 6, 0), SUCCESS);
    }
    if (inStandby(static_cast<int>(c))) {
      ASSERT_EQ(setStdb(kSlot, kPort, c, 1), SUCCESS);
    }
  }
  ASSERT_EQ(writeProbeConfiguration(kSlot, kPort, 1), SUCCESS);

  // The probe took what was asked for.
  const qsim::ProbeConfiguration taken = station.probeConfiguration(kPort);
  for (int c = 0; c < kChannels; ++c) {
    SCOPED_TRACE(c);
    const qsim::ChannelSetting& s = taken.channels[static_cast<size_t>(c)];
    if (c == qsim::probe::kReferenceChannel) {
      EXPECT_EQ(s.electrode, -1);
      continue;
    }
    EXPECT_EQ(s.electrode, onBank1(c) ? c + 384 : c);
    EXPECT_EQ(s.banks, onBank1(c) ? 0b010 : 0b001);
    EXPECT_EQ(s.apGain, onBank1(c) ? 6 : 4);
    EXPECT_EQ(s.standby, inStandby(c));
    EXPECT_EQ(s.reference, 0b001) << "EXT";
  }

  ASSERT_EQ(setFileStream(kSlot, "configured.bin"), SUCCESS);
  ASSERT_EQ(enableFileStream(kSlot, true), SUCCESS);
  ASSERT_EQ(setSWTrigger(kSlot), SUCCESS);
  ASSERT_TRUE(station.waitStreamIdle(std::chrono::seconds(60)));
  ASSERT_EQ(setFileStream(kSlot, nullptr), SUCCESS);

  // The AP frames of the probe, read back from the recording.
  Frames recorded;
  QPStreamNavigator* nav = nullptr;
  ASSERT_EQ(streamOpenFile("configured.bin", kPort, 0, &nav), SUCCESS);
  std::array<uint8_t, 16> header{};
  std::vector<int16_t> samples(kChannels);
  uint64_t read = 0;
  while (streamReadPacket(nav, header.data(), samples.data(), samples.size(), &read) == SUCCESS) {
    if (qp::packet_count(header.data()) != kChannels || (qp::packet_status(header.data()) & 0x02) != 0) continue;
    if (qp::packet_source(header.data()) != (kPort - 1) * 2) continue;
    recorded.push_back(samples);
  }
  EXPECT_EQ(streamClose(nav), SUCCESS);
  // The recording ends with the last receive buffer, which may cut the last
  // packet short.
  if (!recorded.empty()) recorded.pop_back();
  // Only completely filled receive buffers reach the recording.
  ASSERT_GE(recorded.size(), size_t{5000});
  ASSERT_LE(recorded.size(), size_t{kTicks});

  // Sample for sample what such a probe delivers; with the even channels on
  // bank 0 instead they would differ.
  Frames expected = expectedFrames(requested(0b010), kTicks);
  expected.resize(recorded.size());
  EXPECT_TRUE(recorded == expected) << "the recording is not the configured probe's signal";
  const Frames onBank0 = expectedFrames(requested(0b001), kTicks);
  for (int c : {0, 2, 150, 382}) {
    std::vector<int16_t> mine, other;
    for (size_t n = 0; n < recorded.size(); ++n) {
      mine.push_back(recorded[n][static_cast<size_t>(c)]);
      other.push_back(onBank0[n][static_cast<size_t>(c)]);
    }
    EXPECT_NE(mine, other) << "channel " << c << " carries its bank-0 site";
  }

  // Gain index 6 against index 4: twice the amplitude; standby channels flat.
  double bank1 = 0, bank0 = 0;
  int n1 = 0, n0 = 0;
  for (int c = 0; c < kChannels; ++c) {
    if (c == qsim::probe::kReferenceChannel) continue;
    if (inStandby(c)) {
      EXPECT_TRUE(std::all_of(recorded.begin(), recorded.end(),
                              [c](const std::vector<int16_t>& f) { return f[static_cast<size_t>(c)] == 0; }))
          << "standby channel " << c;
      continue;
    }
    (onBank1(c) ? bank1 : bank0) += rms(recorded, c);
    ++(onBank1(c) ? n1 : n0);
  }
  EXPECT_NEAR((bank1 / n1) / (bank0 / n0), 2.0, 0.3);

  EXPECT_EQ(qp_close(kSlot, kPort), SUCCESS);
  EXPECT_EQ(closeBS(kSlot), SUCCESS);
}

}  // namespace
