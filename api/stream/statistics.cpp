// Running per-channel statistics (Welford's method) of a probe's LFP, AP and
// ADC bands, updated packet by packet on the reception thread.
#include "stream/statistics.h"

#include <cmath>
#include <mutex>

#include "stream/packet.h"

namespace qp {

// Each packet adds one sample per channel. Welford's method needs only the count, the last mean
// and the sum of squared deviations, so no earlier sample is kept.
void statistics_update(BandDescriptor& band, const uint8_t* packet, const int16_t* samples) noexcept {
  LockGuard hold(band.statsLock);
  // The reception tests the flag before it calls, without the lock; a band switched off since then
  // is skipped here.
  if (band.statsEnabled.load(std::memory_order_relaxed) == 0) return;
  const auto channels = static_cast<size_t>(band.channelCount);
  // band.samples is scratch space shared by all updates of the band, so it is filled and read
  // under statsLock.
  if (samples == nullptr) {
    packet_unpack(packet_format(packet), packet + kHeaderSize, reinterpret_cast<uint16_t*>(band.samples.get()),
                  channels);
    samples = band.samples.get();
  }
  // A target of 0 sets no limit. With a target of 100, packet 101 finds the count at 100 and
  // switches the band off; until it arrives the band still reads as enabled.
  if (band.statsTarget != 0 && band.statsCount >= band.statsTarget) {
    band.statsEnabled = 0;  // this packet is not accumulated
    return;
  }
  const int32_t n = ++band.statsCount;
  RunningRecord* records = band.stats.get();
  // The first packet has to return before the division by n - 1, which would be 0. stdev and the
  // sums keep the zeros that clearSums left.
  if (n == 1) {
    for (size_t c = 0; c < channels; ++c) {
      const double x = samples[c];
      records[c].mean = records[c].min = records[c].max = records[c].workingMean = x;
    }
    return;
  }
  const double count = n;
  const double previous = n - 1;
  for (size_t c = 0; c < channels; ++c) {
    RunningRecord& r = records[c];
    const double x = samples[c];
    // For samples 2, 4, 6: at n = 2, d = 2, mean = 3, m2 = 2; at n = 3, d = 3, mean = 4, m2 = 2 +
    // 2 * 3 = 8 and stdev = sqrt(8 / 2) = 2.
    const double d = x - r.workingMean;
    const double mean = r.workingMean + d / count;
    r.mean = mean;
    const double m2 = r.workingM2 + (x - mean) * d;
    r.m2 = m2;
    if (x > r.max) r.max = x;
    if (x < r.min) r.min = x;
    r.workingM2 = m2;
    r.workingMean = mean;
    r.stdev = std::sqrt(m2 / previous);
  }
}

}  // namespace qp

// ---- Band statistics operations ------------------------------------------------

namespace qp {
namespace {

// Values 0, 1, 4, 5 and 6 of every record; minimum and maximum are set
// afresh by the first packet after this.
void clearSums(BandDescriptor& band) noexcept REQUIRES(band.statsLock) {
  RunningRecord* records = band.stats.get();
  for (int32_t c = 0; c < band.channelCount; ++c) {
    RunningRecord& r = records[c];
    r.stdev = r.mean = r.workingMean = r.m2 = r.workingM2 = 0.0;
  }
}

}  // namespace

void statistics_reset(BandDescriptor& band) noexcept {
  LockGuard hold(band.statsLock);
  band.statsCount = 0;
  clearSums(band);
}

void statistics_start(BandDescriptor& band, int32_t target) noexcept {
  LockGuard hold(band.statsLock);
  band.statsTarget = target;
  band.statsCount = 0;
  clearSums(band);
  band.statsEnabled.store(1);
}

// Takes no lock, so an update already past its own test of the flag still counts its packet after
// this returns.
void statistics_stop(BandDescriptor& band) noexcept { band.statsEnabled.store(0); }

QPStatus statistics_read(BandDescriptor& band, std::span<ChannelStatistics> out, int32_t first) noexcept {
  LockGuard hold(band.statsLock);
  const RunningRecord* records = band.stats.get();
  for (size_t i = 0; i < out.size(); ++i) {
    // Added in 64 bits, so a first near INT32_MAX cannot overflow into a valid channel.
    const int64_t c = int64_t{first} + static_cast<int64_t>(i);
    if (c < 0 || c >= band.channelCount || records == nullptr) return WRONG_CHANNEL;
    const RunningRecord& r = records[c];
    out[i] = ChannelStatistics{
        static_cast<uint32_t>(c), static_cast<uint32_t>(band.statsCount), r.min, r.max, r.mean, r.stdev};
  }
  return SUCCESS;
}

}  // namespace qp
