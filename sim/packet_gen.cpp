/*
 * Produces the simulated base station's packet stream, tick by tick. Payloads are packed ahead of
 * time into tables of whole frames, so emitting a packet means choosing a table entry, building a
 * header with its CRC and copying both out. Setters do no building themselves but mark tables
 * invalid; prepare(), generateTick() and the sample queries first copy changed probe states and
 * then rebuild what is out of date. Ports share one set of tables and read it at different
 * offsets, except that in signal content a configured probe has AP and LFP tables of its own.
 * Scheduled faults are applied while a packet is written out.
 */
#include "packet_gen.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "signal_tools.h"

namespace qsim {

namespace {

using signal::kTickRate;
using signal::Rng;

// Entry i is the CRC of the single byte i from a zero start value, most significant bit first with
// polynomial 0x1021. For i = 1 the bit needs seven shifts to reach the top, and the eighth step
// gives 0x1021.
constexpr std::array<uint16_t, 256> makeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    table[i] = crc;
  }
  return table;
}
constexpr std::array<uint16_t, 256> kCrcTable = makeCrcTable();

// One byte at a time: the CRC's high byte is combined with the input to pick the table entry, and
// the low byte moves up. Bytes must arrive in transmission order, as the result depends on it.
inline uint16_t crcStep(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ byte) & 0xFF]);
}

// Pattern constants; the header explains why they tell misplaced samples
// apart.
constexpr uint32_t kPatternPeriod = 1024;
constexpr uint32_t kPortPhase = 131;
constexpr uint32_t kApChannelStep = 7;
constexpr uint32_t kLfpChannelStep = 11;
constexpr uint32_t kAdcChannelStep = 13;

// Signal table lengths.
constexpr uint32_t kSignalApTicks = 4096;
constexpr uint32_t kSignalLfpSamples = 2500;  // one second at 2.5 kHz
constexpr uint32_t kSignalAdcTicks = 1024;
constexpr double kLfpRate = kTickRate / kLfpDivider;

// The branch for 32 and above is needed because shifting a 32-bit value by its full width is
// undefined in C++.
uint32_t widthMask(unsigned w) { return (w >= 32) ? 0xFFFFFFFFu : ((1u << w) - 1u); }

// The low bit stays 0 here and is 1 in patternLfpRaw, so the two kinds can be told apart from any
// one sample. With 10-bit samples, port 1, channel 2, tick 3: phase 3 + 131 = 134, plus 7 * 2
// gives 148, below 512, and the shift makes it 296.
uint16_t patternApRaw(int port, int channel, uint32_t tick, unsigned w) {
  const uint64_t half = uint64_t{1} << (w - 1);
  const uint64_t phase = (uint64_t{tick} + kPortPhase * static_cast<uint64_t>(port)) % kPatternPeriod;
  return static_cast<uint16_t>(((kApChannelStep * static_cast<uint64_t>(channel) + phase) % half) << 1);
}

// The tick is divided down first, so all ticks within one LFP period give the same value.
uint16_t patternLfpRaw(int port, int channel, uint32_t tick, unsigned w) {
  const uint64_t half = uint64_t{1} << (w - 1);
  const uint64_t phase = (uint64_t{tick / kLfpDivider} + kPortPhase * static_cast<uint64_t>(port)) % kPatternPeriod;
  return static_cast<uint16_t>((((kLfpChannelStep * static_cast<uint64_t>(channel) + phase) % half) << 1) | 1u);
}

// ADC fields are unsigned and carry no marker bit, so the value runs over the full 2^w range
// instead of half of it.
uint16_t patternAdcRaw(int port, int channel, uint32_t tick, unsigned w) {
  const uint64_t full = uint64_t{1} << w;
  const uint64_t phase = (uint64_t{tick} + kPortPhase * static_cast<uint64_t>(port)) % kPatternPeriod;
  return static_cast<uint16_t>((kAdcChannelStep * static_cast<uint64_t>(channel) + phase) % full);
}

// Bits above the width are ignored. For w = 10, 0x1FF stays 511, while 0x200 has the sign bit set
// and becomes 512 - 1024 = -512.
int16_t signExtend(uint16_t raw, unsigned w) {
  if (w >= 16) return static_cast<int16_t>(raw);
  const uint32_t v = raw & widthMask(w);
  if (v & (1u << (w - 1))) return static_cast<int16_t>(static_cast<int32_t>(v) - (1 << w));
  return static_cast<int16_t>(v);
}

// Turns levels in 10-bit counts into W-bit sample fields: scaled by
// 2^(W-10), rounded, clamped to the width.
class Scaler {
 public:
  // For w = 12 the factor is 4 and half the range is 2048, so a level of 100.3 counts becomes
  // 401.2 and is stored as 401.
  explicit Scaler(unsigned w)
      : k_(std::ldexp(1.0, static_cast<int>(w) - 10)),
        half_(std::ldexp(1.0, static_cast<int>(w) - 1)),
        mask_(widthMask(w)) {}
  // Two's complement.
  uint16_t toSigned(double counts) const {
    // The clamp comes before the conversion to an integer, so a large spike saturates at the end
    // of the range instead of wrapping to the opposite sign. The upper limit is one less than half
    // because two's complement has one more negative value.
    const auto v = static_cast<int32_t>(std::clamp(std::nearbyint(counts * k_), -half_, half_ - 1.0));
    return static_cast<uint16_t>(static_cast<uint32_t>(v) & mask_);
  }
  uint16_t toUnsigned(double counts) const {
    return static_cast<uint16_t>(std::clamp(std::nearbyint(counts * k_), 0.0, 2.0 * half_ - 1.0));
  }

 private:
  double k_, half_;
  uint32_t mask_;
};

// Packs frames of raw fields (frame-major, samplesPerFrame each) into a
// payload table.
void packTable(uint8_t format, uint32_t samplesPerFrame, const std::vector<uint16_t>& raw, std::vector<uint8_t>& bytes,
               uint32_t& entries, uint32_t& stride) {
  // Each entry is padded as a payload of its own, so an entry can be copied behind a header
  // without further work. Samples that do not fill a last whole frame are left out of the entry
  // count.
  stride = payloadLength(format, samplesPerFrame);
  entries = static_cast<uint32_t>(raw.size() / samplesPerFrame);
  bytes.assign(size_t{entries} * stride, 0);
  for (uint32_t e = 0; e < entries; ++e) {
    packSamples(format, std::span<const uint16_t>(raw).subspan(size_t{e} * samplesPerFrame, samplesPerFrame),
                std::span<uint8_t>(bytes).subspan(size_t{e} * stride, stride));
  }
}

}  // namespace

// Start value 0xFFFF, no bit reflection and no final inversion. The ASCII digits 123456789 give
// 0x29B1, the usual check value for this variant.
uint16_t crc16CcittFalse(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) crc = crcStep(crc, b);
  return crc;
}

// The 14 bytes are taken as seven 16-bit little-endian words, each fed high byte first: h[1],
// h[0], h[3], h[2] and so on. Running crc16CcittFalse over the bytes in memory order gives a
// different result.
uint16_t headerCrc(std::span<const uint8_t, 14> h) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < 14; i += 2) {
    crc = crcStep(crc, h[i + 1]);
    crc = crcStep(crc, h[i]);
  }
  return crc;
}

// Multi-byte fields go out least significant byte first, whatever the host's byte order; a count
// of 384 (0x0180) is stored as 0x80, 0x01. The CRC must be computed last, since it covers the 14
// bytes before it.
std::array<uint8_t, kPacketHeaderSize> makeHeader(const PacketFields& f) {
  std::array<uint8_t, kPacketHeaderSize> h{};
  h[0] = static_cast<uint8_t>(kPacketMagic);
  h[1] = static_cast<uint8_t>(kPacketMagic >> 8);
  h[2] = static_cast<uint8_t>(kPacketMagic >> 16);
  h[3] = static_cast<uint8_t>(kPacketMagic >> 24);
  h[4] = static_cast<uint8_t>(f.count);
  h[5] = static_cast<uint8_t>(f.count >> 8);
  h[6] = f.sequence;
  h[7] = f.format;
  h[8] = static_cast<uint8_t>(f.timestamp);
  h[9] = static_cast<uint8_t>(f.timestamp >> 8);
  h[10] = static_cast<uint8_t>(f.timestamp >> 16);
  h[11] = static_cast<uint8_t>(f.timestamp >> 24);
  h[12] = f.status;
  h[13] = f.source;
  const uint16_t crc = headerCrc(std::span<const uint8_t, 14>(h.data(), 14));
  h[14] = static_cast<uint8_t>(crc);
  h[15] = static_cast<uint8_t>(crc >> 8);
  return h;
}

// Bit 0 of the format marks packed samples, whose width minus one is in the high nibble: 0xB1
// means 12 bits. The result lies between 1 and 16, which the shifts by w - 1 in this file rely on.
unsigned sampleWidth(uint8_t format) { return (format & 0x01) ? (format >> 4) + 1u : 16u; }

// Length in bytes. For example, 384 samples of 10 bits take 480 bytes, and the same samples
// unpacked take 768. Table strides, appendPacket and the size check in packSamples all use this
// function, so they have to change together.
uint32_t payloadLength(uint8_t format, uint32_t count) {
  const uint32_t len = (format & 0x01) ? ((format >> 4) + 1u) * count / 8u : 2u * count;
  return (len % 8 == 0) ? len : len + 8;
}

// Clears the whole destination first, so bytes after the last sample read as zero. Packed samples
// fill 16-bit little-endian words from the lowest bit up. The 12-bit samples 0xABC and 0x123
// collect to 0x123ABC, written as BC 3A, and the remaining eight bits follow as 12 00.
void packSamples(uint8_t format, std::span<const uint16_t> raw, std::span<uint8_t> dst) {
  if (dst.size() < payloadLength(format, static_cast<uint32_t>(raw.size()))) {
    throw std::length_error("packSamples: destination shorter than the payload");
  }
  std::fill(dst.begin(), dst.end(), uint8_t{0});
  size_t pos = 0;
  auto putWord = [&](uint32_t word) {
    if (pos < dst.size()) dst[pos] = static_cast<uint8_t>(word);
    if (pos + 1 < dst.size()) dst[pos + 1] = static_cast<uint8_t>(word >> 8);
    pos += 2;
  };
  if (!(format & 0x01)) {
    for (uint16_t v : raw) putWord(v);
    return;
  }
  const unsigned w = sampleWidth(format);
  const uint32_t mask = widthMask(w);
  uint32_t acc = 0;
  unsigned bits = 0;
  for (uint16_t v : raw) {
    acc |= (v & mask) << bits;  // bits < 16 here, so acc never exceeds 31 bits
    bits += w;
    while (bits >= 16) {
      putWord(acc & 0xFFFF);
      acc >>= 16;
      bits -= 16;
    }
  }
  // The last samples may leave fewer than 16 bits in the accumulator, which still have to be
  // written.
  if (bits > 0) putWord(acc);
}

// Replaces the caller's count by the number of samples given, so header and payload agree. The
// size check comes before out is touched, so an oversized input leaves it unchanged.
size_t appendPacket(const PacketFields& fields, std::span<const uint16_t> raw, std::vector<uint8_t>& out) {
  if (raw.size() > 0xFFFF) throw std::length_error("appendPacket: more samples than the count field holds");
  PacketFields f = fields;
  f.count = static_cast<uint16_t>(raw.size());
  const auto header = makeHeader(f);
  // Kept as an index, because growing the vector may move its storage and invalidate pointers and
  // iterators.
  const size_t start = out.size();
  out.insert(out.end(), header.begin(), header.end());
  out.resize(out.size() + payloadLength(f.format, f.count));
  packSamples(f.format, raw, std::span<uint8_t>(out).subspan(start + kPacketHeaderSize));
  return out.size() - start;
}

// The value a receiver should decode, computed straight from the formula without any table. Its
// phase must match what buildPatternTables and tablePosition produce together.
int16_t patternAp(int port, int channel, uint32_t tick, uint8_t format) {
  const unsigned w = sampleWidth(format);
  return signExtend(patternApRaw(port, channel, tick, w), w);
}

int16_t patternLfp(int port, int channel, uint32_t tick, uint8_t format) {
  const unsigned w = sampleWidth(format);
  return signExtend(patternLfpRaw(port, channel, tick, w), w);
}

uint16_t patternAdc(int port, int channel, uint32_t tick, uint8_t format) {
  return patternAdcRaw(port, channel, tick, sampleWidth(format));
}

// ---------------------------------------------------------------------------

StreamGenerator::StreamGenerator(uint64_t seed, Content content) : seed_(seed), content_(content) {}

void StreamGenerator::setContent(Content c) {
  if (c != content_) tablesValid_ = false;
  content_ = c;
}

void StreamGenerator::setFormat(uint8_t format) {
  if (format != format_) tablesValid_ = false;
  format_ = format;
}

void StreamGenerator::setAdcInterval(uint32_t ticks) { adcInterval_ = ticks; }

// In pattern content the levels are stored without a rebuild; a later switch to signal content
// invalidates the tables and picks them up.
void StreamGenerator::setSignalLevels(const SignalLevels& levels) {
  levels_ = levels;
  if (content_ == Content::Signal) tablesValid_ = false;
}

void StreamGenerator::setAdcOverride(const std::array<uint16_t, kAdcChannelCount>& values) {
  adcOverride_ = values;
  tablesValid_ = false;
}

// The override has overwritten the shared ADC table, so the content's own ADC data must be built
// again. The test has to come before the reset.
void StreamGenerator::clearAdcOverride() {
  if (adcOverride_) tablesValid_ = false;
  adcOverride_.reset();
}

// packetIndex_ is the index of the next packet, so a fault for exactly that index still takes
// effect. An earlier one is dropped silently.
void StreamGenerator::addFault(const StreamFault& f) {
  if (f.packetIndex < packetIndex_) return;  // that packet is already out
  faults_.emplace(f.packetIndex, f);         // equal keys keep insertion order
}

void StreamGenerator::clearFaults() { faults_.clear(); }

// Sets back the timestamp alone. The sequence number and the packet index run on, so pending
// faults keep their place in the stream.
void StreamGenerator::restart() { tick_ = 0; }

void StreamGenerator::setProbeSource(ProbeSource source) {
  probeSource_ = std::move(source);
  for (ProbePort& p : probes_) p.revision = 0;  // look at every port again
}

// Does the table building ahead of time, so that the first generateTick() does not have to.
void StreamGenerator::prepare() {
  syncProbes();
  ensureTables();
}

// The revision tells whether a probe has changed since the last look, so the state is copied only
// when needed. A port without a probe counts as revision 0. A probe that is no longer configured
// gives up its state and tables, and tableFor then falls back to the shared ones.
void StreamGenerator::syncProbes() {
  if (!probeSource_) return;
  for (int p = 1; p <= kPortCount; ++p) {
    const ProbeModel* probe = probeSource_(p);
    const uint64_t revision = probe != nullptr ? probe->revision() : 0;
    ProbePort& port = probes_[static_cast<size_t>(p - 1)];
    if (revision == port.revision) continue;
    port.revision = revision;
    if (probe != nullptr && probe->configuration().configured()) {
      if (!port.state) port.state = std::make_unique<ProbeState>();
      *port.state = probe->state();
      port.stale = true;
    } else {
      port.state.reset();
      port.ap = {};
      port.lfp = {};
    }
  }
}

// The override table is built after the content tables because it replaces the ADC table they have
// just filled. Rebuilding also marks each port that has a probe state as stale, since a change of
// format affects its packed tables too.
void StreamGenerator::ensureTables() {
  if (!tablesValid_) {
    if (content_ == Content::Pattern) {
      buildPatternTables();
    } else {
      buildSignalTables();
    }
    if (adcOverride_) buildAdcOverrideTable();
    for (ProbePort& p : probes_) p.stale = p.state != nullptr;
    tablesValid_ = true;
  }
  // Pattern content does not read the probe tables, so building them is put off until signal
  // content needs them.
  if (content_ != Content::Signal) return;
  for (ProbePort& p : probes_)
    if (p.stale) buildProbeTables(p);
}

// Builds from the copied state in the port, which must be present. One signal source, created on
// first use with the generator's seed, serves all ports.
void StreamGenerator::buildProbeTables(ProbePort& port) {
  if (!probeSignal_) probeSignal_ = std::make_unique<ProbeSignalSource>(seed_);
  const Scaler scale(sampleWidth(format_));
  std::vector<float> frames(size_t{ProbeSignalSource::kApTicks} * kChannelCount);
  std::vector<uint16_t> raw;
  // Works on the current contents of frames, so AP must be packed before frames is resized and
  // refilled for LFP.
  const auto pack = [&](PayloadTable& table) {
    raw.resize(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) raw[i] = scale.toSigned(frames[i]);
    packTable(format_, kChannelCount, raw, table.bytes, table.entries, table.stride);
  };
  probeSignal_->apFrames(*port.state, frames);
  pack(port.ap);
  frames.resize(size_t{ProbeSignalSource::kLfpSamples} * kChannelCount);
  probeSignal_->lfpFrames(*port.state, frames);
  pack(port.lfp);
  port.stale = false;
}

// Port is 1 to 4 and is not checked here. The tables must be up to date, so callers run
// ensureTables() first.
const StreamGenerator::PayloadTable& StreamGenerator::tableFor(Kind kind, int port) const {
  if (kind == Kind::Adc) return adc_;
  const ProbePort& probe = probes_[static_cast<size_t>(port - 1)];
  if (content_ == Content::Signal && probe.state) return kind == Kind::Ap ? probe.ap : probe.lfp;
  return kind == Kind::Ap ? ap_ : lfp_;
}

void StreamGenerator::buildPatternTables() {
  const unsigned w = sampleWidth(format_);
  // The AP and LFP values depend on the phase only modulo H (ADC: modulo M),
  // so a table never needs more than that many entries.
  const uint32_t half = uint32_t{1} << (w - 1);
  // Both limits are powers of two, so the shorter table still repeats in step with the pattern. At
  // 10 bits, AP needs min(1024, 512) = 512 entries and ADC 1024; at 12 bits, both need 1024.
  const uint32_t apEntries = std::min(kPatternPeriod, half);
  const uint32_t adcEntries = std::min(kPatternPeriod, half * 2);

  std::vector<uint16_t> raw(size_t{apEntries} * kChannelCount);
  // Entry e holds the samples of phase e; port 0 at tick e has phase e.
  for (uint32_t e = 0; e < apEntries; ++e)
    for (int c = 0; c < kChannelCount; ++c) raw[size_t{e} * kChannelCount + c] = patternApRaw(0, c, e, w);
  packTable(format_, kChannelCount, raw, ap_.bytes, ap_.entries, ap_.stride);

  // Tick e * kLfpDivider is the first tick with LFP phase e. The AP values in raw are all
  // overwritten, as both tables have the same shape.
  for (uint32_t e = 0; e < apEntries; ++e)
    for (int c = 0; c < kChannelCount; ++c)
      raw[size_t{e} * kChannelCount + c] = patternLfpRaw(0, c, e * kLfpDivider, w);
  packTable(format_, kChannelCount, raw, lfp_.bytes, lfp_.entries, lfp_.stride);

  raw.assign(size_t{adcEntries} * kAdcChannelCount, 0);
  for (uint32_t e = 0; e < adcEntries; ++e)
    for (int c = 0; c < kAdcChannelCount; ++c) raw[size_t{e} * kAdcChannelCount + c] = patternAdcRaw(0, c, e, w);
  packTable(format_, kAdcChannelCount, raw, adc_.bytes, adc_.entries, adc_.stride);
}

// Everything random comes from generators made from the seed, with a different second argument for
// each use and a separate one per channel. Equal seeds and settings therefore give equal tables,
// and changing the number of draws for one use leaves the others as they were.
void StreamGenerator::buildSignalTables() {
  const Scaler scale(sampleWidth(format_));
  const SignalLevels& lv = levels_;

  // Where each port reads the tables: a quarter of the table apart plus a
  // random part, so ports never look alike.
  Rng offsets(seed_, 7);
  for (int p = 0; p < kPortCount; ++p) {
    // Port index p gets an offset from p * 1024 up to p * 1024 + 1023, so offsets stay inside the
    // 4096 entries. The order of the three draws matters: swapping them changes the offsets a
    // given seed produces.
    apOffset_[p] = static_cast<uint32_t>(p * (kSignalApTicks / 4) + offsets.next() % (kSignalApTicks / 4));
    lfpOffset_[p] = static_cast<uint32_t>(p * (kSignalLfpSamples / 4) + offsets.next() % (kSignalLfpSamples / 4));
    adcOffset_[p] = static_cast<uint32_t>(p * (kSignalAdcTicks / 4) + offsets.next() % (kSignalAdcTicks / 4));
  }

  // AP: band-limited noise per channel, then spikes.
  {
    std::vector<float> frames(size_t{kSignalApTicks} * kChannelCount);
    std::vector<double> x(kSignalApTicks);
    for (int c = 0; c < kChannelCount; ++c) {
      Rng rng(seed_, 1, static_cast<uint64_t>(c));
      signal::bandNoise(x, rng, 300.0, 7000.0, kTickRate, lv.apNoiseRms);
      for (uint32_t n = 0; n < kSignalApTicks; ++n) frames[size_t{n} * kChannelCount + c] = static_cast<float>(x[n]);
    }
    Rng units(seed_, 2);
    signal::addUnits(frames, kChannelCount, lv.spikingChannels, lv.spikeAmplitude, lv.spikeRateHz, units);
    std::vector<uint16_t> raw(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) raw[i] = scale.toSigned(frames[i]);
    packTable(format_, kChannelCount, raw, ap_.bytes, ap_.entries, ap_.stride);
  }

  // LFP: low-frequency noise plus a rhythm whose amplitude falls off and
  // reverses polarity along the shank.
  {
    std::vector<uint16_t> raw(size_t{kSignalLfpSamples} * kChannelCount);
    std::vector<double> x(kSignalLfpSamples);
    Rng phaseRng(seed_, 3);
    const double phase0 = 2.0 * std::numbers::pi * phaseRng.uniform();
    // Rounded to whole cycles per table, so the rhythm continues without a jump when reading wraps
    // to the start. With 2500 samples for one second, 8.3 Hz becomes 8 cycles. Negative rates
    // become 0, which leaves a constant.
    const double cycles = std::max(0.0, std::round(lv.lfpRhythmHz * kSignalLfpSamples / kLfpRate));
    std::vector<double> wave(kSignalLfpSamples);
    for (uint32_t n = 0; n < kSignalLfpSamples; ++n)
      wave[n] = std::sin(2.0 * std::numbers::pi * cycles * n / kSignalLfpSamples + phase0);
    for (int c = 0; c < kChannelCount; ++c) {
      Rng rng(seed_, 4, static_cast<uint64_t>(c));
      signal::bandNoise(x, rng, 0.0, 30.0, kLfpRate, lv.lfpNoiseRms);
      // The factor runs from +1 at channel 0 through zero at the middle to -1 at the last channel.
      const double amp = lv.lfpRhythmAmplitude * std::cos(std::numbers::pi * c / (kChannelCount - 1));
      for (uint32_t n = 0; n < kSignalLfpSamples; ++n)
        raw[size_t{n} * kChannelCount + c] = scale.toSigned(x[n] + amp * wave[n]);
    }
    packTable(format_, kChannelCount, raw, lfp_.bytes, lfp_.entries, lfp_.stride);
  }

  // ADC: mid-scale with a little noise.
  {
    std::vector<uint16_t> raw(size_t{kSignalAdcTicks} * kAdcChannelCount);
    for (int c = 0; c < kAdcChannelCount; ++c) {
      Rng rng(seed_, 5, static_cast<uint64_t>(c));
      for (uint32_t n = 0; n < kSignalAdcTicks; ++n)
        raw[size_t{n} * kAdcChannelCount + c] = scale.toUnsigned(512.0 + lv.adcNoiseRms * rng.gauss());
    }
    packTable(format_, kAdcChannelCount, raw, adc_.bytes, adc_.entries, adc_.stride);
  }
}

// One frame gives a table with a single entry, which is why tablePosition returns 0 for it. The
// values are used as raw fields without the Scaler, so packing cuts off bits above the sample
// width.
void StreamGenerator::buildAdcOverrideTable() {
  const std::vector<uint16_t> raw(adcOverride_->begin(), adcOverride_->end());
  packTable(format_, kAdcChannelCount, raw, adc_.bytes, adc_.entries, adc_.stride);
}

int16_t StreamGenerator::apSample(int port, int channel, uint32_t tick) {
  return sampleAt(Kind::Ap, port, channel, tick);
}

int16_t StreamGenerator::lfpSample(int port, int channel, uint32_t tick) {
  return sampleAt(Kind::Lfp, port, channel, tick);
}

// Reads the value back from the packed table that emitPacket copies from, so it shows what the
// stream carries before any fault. It may copy probe states and rebuild tables, but it does not
// advance the tick, sequence number or packet index.
int16_t StreamGenerator::sampleAt(Kind kind, int port, int channel, uint32_t tick) {
  if (port < 1 || port > kPortCount) throw std::out_of_range("port must be 1-4");
  if (channel < 0 || channel >= kChannelCount) throw std::out_of_range("channel must be 0-383");
  syncProbes();
  ensureTables();
  const std::span<const uint8_t> payload = tableFor(kind, port).entry(tablePosition(kind, port, tick));
  const unsigned w = sampleWidth(format_);
  // Packed or not, the payload is a little-endian bit stream with sample c
  // at bit c * w.
  const auto first = static_cast<size_t>(channel) * w;
  // Collected bit by bit because a sample may start anywhere in a byte and span several. At 12
  // bits, channel 3 starts at bit 36, which is bit 4 of byte 4.
  uint32_t raw = 0;
  for (unsigned i = 0; i < w; ++i) {
    const size_t bit = first + i;
    raw |= static_cast<uint32_t>((payload[bit / 8] >> (bit % 8)) & 1u) << i;
  }
  return signExtend(static_cast<uint16_t>(raw), w);
}

// In pattern content, port 2 at tick 1000 gives 1000 + 262 = 1262, so entry 238 of a 1024-entry
// table. The sum is 64-bit, so a tick close to the 32-bit limit does not wrap before the modulo.
uint32_t StreamGenerator::tablePosition(Kind kind, int port, uint32_t tick) const {
  const PayloadTable& table = tableFor(kind, port);
  const uint64_t t = kind == Kind::Lfp ? tick / kLfpDivider : tick;
  if (kind == Kind::Adc && adcOverride_) return 0;
  uint64_t offset;
  if (content_ == Content::Pattern) {
    offset = uint64_t{kPortPhase} * static_cast<uint64_t>(port);
  } else {
    const auto& offsets = kind == Kind::Ap ? apOffset_ : kind == Kind::Lfp ? lfpOffset_ : adcOffset_;
    offset = offsets[static_cast<size_t>(port - 1)];
  }
  return static_cast<uint32_t>((t + offset) % table.entries);
}

// Emits AP, then LFP, then ADC packets, each in port order; bit 0 of the mask is port 1. Probes
// are looked at once per tick, so the tick's packets agree on one configuration. The tick advances
// even when the mask is empty, and the result is the number of bytes appended.
size_t StreamGenerator::generateTick(uint32_t portMask, std::vector<uint8_t>& out) {
  syncProbes();
  ensureTables();
  const size_t start = out.size();
  const uint32_t t = tick_;
  portMask &= 0x0F;
  for (int p = 1; p <= kPortCount; ++p)
    if (portMask & (1u << (p - 1))) emitPacket(Kind::Ap, p, t, out);
  if (t % kLfpDivider == 0)
    for (int p = 1; p <= kPortCount; ++p)
      if (portMask & (1u << (p - 1))) emitPacket(Kind::Lfp, p, t, out);
  if (adcInterval_ != 0 && t % adcInterval_ == 0)
    for (int p = 1; p <= kPortCount; ++p)
      if (portMask & (1u << (p - 1))) emitPacket(Kind::Adc, p, t, out);
  ++tick_;
  return out.size() - start;
}

void StreamGenerator::emitPacket(Kind kind, int port, uint32_t tick, std::vector<uint8_t>& out) {
  const PayloadTable& table = tableFor(kind, port);
  PacketFields f;
  f.count = kind == Kind::Adc ? kAdcChannelCount : kChannelCount;
  f.sequence = sequence_++;  // a dropped packet still uses up its number
  f.format = format_;
  f.timestamp = tick;
  f.status = static_cast<uint8_t>((kind == Kind::Lfp ? kStatusLfp : 0) | statusFlags_);
  // Ports 1 to 4 become sources 0, 2, 4 and 6.
  f.source = static_cast<uint8_t>((port - 1) * 2);
  const uint64_t index = packetIndex_++;
  const std::span<const uint8_t> payload = table.entry(tablePosition(kind, port, tick));

  // The map is ordered by packet index, so looking at its first key is enough, and packets without
  // a fault take the short path below.
  if (!faults_.empty() && faults_.begin()->first <= index) {
    emitWithFaults(index, f, payload, out);
    return;
  }
  const auto header = makeHeader(f);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
}

// Garbage goes out in front of the packet, even if the packet itself is then dropped. A drop
// overrides the CRC and byte faults of the same packet, which are then not counted as applied.
// Several drop or CRC faults for one packet count once.
void StreamGenerator::emitWithFaults(uint64_t index, const PacketFields& f, std::span<const uint8_t> payload,
                                     std::vector<uint8_t>& out) {
  while (!faults_.empty() && faults_.begin()->first < index) faults_.erase(faults_.begin());
  const auto [first, last] = faults_.equal_range(index);

  bool drop = false;
  bool badCrc = false;
  unsigned garbageRuns = 0;
  for (auto it = first; it != last; ++it) {
    const StreamFault& fault = it->second;
    switch (fault.kind) {
      case StreamFault::Kind::InsertGarbage: {
        if (fault.length == 0) break;
        // The run number is part of the generator's argument, so several garbage runs before one
        // packet differ from each other.
        Rng rng(seed_, 0x6A, index * 16 + garbageRuns++);
        for (uint32_t i = 0; i < fault.length; ++i) {
          const auto b = static_cast<uint8_t>(rng.next());
          out.push_back(b == 0xE1 ? uint8_t{0xE0} : b);
        }
        ++faultsApplied_;
        break;
      }
      case StreamFault::Kind::DropPacket: drop = true; break;
      case StreamFault::Kind::BadCrc: badCrc = true; break;
      case StreamFault::Kind::CorruptByte: break;
    }
  }

  if (drop) {
    ++faultsApplied_;
  } else {
    auto header = makeHeader(f);
    if (badCrc) {
      // Inverting all 16 bits guarantees a mismatch with the right CRC.
      header[14] ^= 0xFF;
      header[15] ^= 0xFF;
      ++faultsApplied_;
    }
    const size_t start = out.size();
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    const size_t size = out.size() - start;
    // Runs after the header CRC is in place, which is not recomputed. The offset counts from the
    // start of the header, and offsets past the packet's end are skipped without being counted.
    // Two faults at one offset combine by XOR, so equal values cancel out.
    for (auto it = first; it != last; ++it) {
      const StreamFault& fault = it->second;
      if (fault.kind != StreamFault::Kind::CorruptByte || fault.offset >= size) continue;
      out[start + fault.offset] ^= fault.value;
      ++faultsApplied_;
    }
  }
  // Each fault is used once, including those that a drop made ineffective.
  faults_.erase(first, last);
}

}  // namespace qsim
