// Packet content of the simulated base station's DMA stream: AP, LFP and ADC
// packets of up to four headstage ports, tick by tick of the 30 kHz sample
// clock, with a 16-byte CRC-protected header and bit-packed samples, and with
// line faults injected on request.
//
// Packet layout (all multi-byte fields little-endian):
//   0  magic 0xF00BABE1 (bytes E1 AB 0B F0)
//   4  count          samples in the payload (384 AP/LFP, 32 ADC)
//   6  sequence       one counter per stream, modulo 256, +1 per packet
//   7  format         bit 0 packed, bit 1 unsigned, bits 7-4 width - 1
//   8  timestamp      sample tick of the packet
//   12 status         0x02 on LFP packets, 0 otherwise, ORed with the
//                     station's flags (bit 0: the sync level, basestation.h)
//   13 source         (port - 1) * 2
//   14 CRC-16/CCITT-FALSE over bytes 0-13, taken as seven little-endian
//      16-bit words, high byte first (byte order 1, 0, 3, 2, ..., 13, 12)
//   16 payload: packed format: the samples LSB first, back to back, in 16-bit
//      little-endian words, W = (format >> 4) + 1 bits each; L = W * count / 8
//      bytes. Unpacked format: one 16-bit word per sample, L = 2 * count.
//      When L is not a multiple of 8 the payload takes L + 8 bytes (the tail
//      is zero).
//
// Sample width. Packed formats carry W-bit samples. Unpacked formats carry a
// full 16-bit word per sample and the receiver copies it unchanged, so the
// generator uses the whole 16 bits there and ignores the width bits.
// AP and LFP samples are W-bit two's complement, ADC samples are W-bit
// unsigned, whatever format bit 1 says: the live receiver rewrites bit 1 by
// packet kind before unpacking (set for 32-sample packets, clear otherwise).
//
// Pattern content (seed-independent, so a test can predict every sample):
//   W = sampleWidth(format), H = 2^(W-1), M = 2^W
//   AP : phase = (tick + 131 * port) mod 1024
//        raw   = ((7 * channel + phase) mod H) * 2          (even: AP)
//   LFP: phase = (tick / 12 + 131 * port) mod 1024          (LFP sample index)
//        raw   = ((11 * channel + phase) mod H) * 2 + 1      (odd: LFP)
//   ADC: phase = (tick + 131 * port) mod 1024
//        raw   = (13 * channel + phase) mod M              (unsigned)
//   AP and LFP values are raw read as a W-bit two's-complement number.
// Why it catches misplaced samples: the low bit tells AP from LFP; the
// channel coefficients are odd, so for W >= 10 no two of the 384 channels of
// one packet (32 of an ADC packet) share a value; one tick moves every AP
// value by 2 (LFP: one LFP sample); ports are 131 ticks apart, which is
// neither 0 nor a multiple of H for any pair of ports once W >= 3. Ticks are
// told apart modulo min(1024, H).
//
// Signal content (for demonstrations): AP band-limited noise (300 Hz -
// 7 kHz) with spikes of a few units on some channels, LFP low-frequency noise
// plus an 8 Hz rhythm whose amplitude and polarity change along the shank,
// ADC values around mid-scale with a little noise. Everything comes from
// tables made once from the seed (AP 4096 ticks, LFP one second, ADC 1024
// ticks long, each port reading them at its own offset), so the content
// repeats with those periods. Levels are in 10-bit counts and scaled to the
// sample width. A configured probe's tables are made again on the first
// tick after its state changed (about 20 ms; the site tables they come from
// once, for the first configured port, about 0.2 s).
//
// Configured probes: in signal content, a port whose probe (named by the
// probe source) has taken a configuration gets AP and LFP samples that
// follow it (probe_signal.h): its sites, gains, standby flags and test
// modes. Until then, and in pattern content always, the port gets the
// content above; ADC packets always do.
//
// Cost: every payload comes from a table of packed payloads (indexed by the
// phase above in pattern mode, by table position in signal mode) and is
// copied; per packet only the header and its CRC are computed. Tables are
// rebuilt on the first tick after a change of format, content or levels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "probe_model.h"
#include "probe_signal.h"

namespace qsim {

inline constexpr uint32_t kPacketMagic = 0xF00BABE1;
inline constexpr size_t kPacketHeaderSize = 16;
inline constexpr uint16_t kChannelCount = 384;    // AP and LFP packets
inline constexpr uint16_t kAdcChannelCount = 32;  // ADC packets
inline constexpr uint32_t kLfpDivider = 12;       // one LFP sample per 12 ticks
inline constexpr uint8_t kDefaultFormat = 0x91;   // packed 10-bit signed
inline constexpr uint8_t kStatusLfp = 0x02;
inline constexpr uint8_t kStatusSync = 0x01;  // the sync level at the packet's tick
inline constexpr int kPortCount = 4;

// Header fields apart from the magic and the CRC.
struct PacketFields {
  uint16_t count = kChannelCount;
  uint8_t sequence = 0;
  uint8_t format = kDefaultFormat;
  uint32_t timestamp = 0;
  uint8_t status = 0;
  uint8_t source = 0;
};

// CRC-16/CCITT-FALSE of bytes in the order given (check value of "123456789"
// is 0x29B1).
uint16_t crc16CcittFalse(std::span<const uint8_t> bytes);
// The header CRC: bytes 0-13 fed as little-endian words, high byte first.
uint16_t headerCrc(std::span<const uint8_t, 14> headerBytes);
// The 16 header bytes of a packet, CRC included.
std::array<uint8_t, kPacketHeaderSize> makeHeader(const PacketFields& fields);

// Bits per sample value: (format >> 4) + 1 when packed, 16 when not.
unsigned sampleWidth(uint8_t format);
// Bytes the payload occupies after the header, the "+ 8" rule included.
uint32_t payloadLength(uint8_t format, uint32_t count);
// Packs raw sample fields (the low sampleWidth bits of each value are used)
// into dst, which must hold payloadLength(format, raw.size()) bytes; bytes
// past the last sample are zeroed.
void packSamples(uint8_t format, std::span<const uint16_t> raw, std::span<uint8_t> dst);
// Appends one whole packet (header with fields.count replaced by raw.size(),
// then the packed payload) and returns its size.
size_t appendPacket(const PacketFields& fields, std::span<const uint16_t> raw, std::vector<uint8_t>& out);

// Expected pattern-mode samples (see the formulas above) as the live
// receiver unpacks them: AP and LFP sign-extended from W bits, ADC unsigned.
// port 1-4; channel 0-383 (ADC 0-31); tick is the packet's timestamp (for
// LFP the tick of the packet, a multiple of 12).
int16_t patternAp(int port, int channel, uint32_t tick, uint8_t format = kDefaultFormat);
int16_t patternLfp(int port, int channel, uint32_t tick, uint8_t format = kDefaultFormat);
uint16_t patternAdc(int port, int channel, uint32_t tick, uint8_t format = kDefaultFormat);

enum class Content { Pattern, Signal };

// Signal-mode levels in 10-bit counts (about 0.73 uV per count at AP gain
// 500). The defaults keep the AP noise near 5 uV rms.
struct SignalLevels {
  double apNoiseRms = 7.0;
  double spikeAmplitude = 90.0;  // depth of the trough on the spiking channel
  int spikingChannels = 24;      // channels that carry a unit
  double spikeRateHz = 12.0;     // mean firing rate of each unit
  double lfpNoiseRms = 12.0;
  double lfpRhythmHz = 8.0;  // rounded to whole hertz (the LFP table is 1 s)
  double lfpRhythmAmplitude = 60.0;
  double adcNoiseRms = 3.0;
};

struct StreamFault {
  enum class Kind { CorruptByte, BadCrc, InsertGarbage, DropPacket } kind;
  // Index of the packet in the generated stream, from 0, dropped packets
  // counted. A fault whose packet has already been generated is discarded.
  uint64_t packetIndex;
  // CorruptByte: byte offset inside the packet (header or payload); an offset
  // at or beyond the packet's size leaves the packet alone.
  uint32_t offset = 0;
  // CorruptByte: XOR mask applied to that byte after the CRC was computed.
  uint8_t value = 0xFF;
  // InsertGarbage: bytes inserted just before the packet (before the place
  // it would have had if it is also dropped). They are pseudo-random from the
  // seed and the packet index and never 0xE1, so no magic can start inside
  // them and a receiver resynchronises exactly at the next packet.
  uint32_t length = 0;
};

// Not thread-safe: one thread at a time configures it and generates.
class StreamGenerator {
 public:
  explicit StreamGenerator(uint64_t seed = 1, Content content = Content::Pattern);

  void setContent(Content c);
  Content content() const { return content_; }
  // The header format byte (what the host wrote to the packet header format
  // register); also decides the payload's packing and sample width.
  void setFormat(uint8_t format);
  uint8_t format() const { return format_; }
  // 0 (default): no ADC packets; otherwise one ADC packet per streaming port
  // at every tick that is a multiple of ticks, after that tick's LFP packets.
  void setAdcInterval(uint32_t ticks);
  void setSignalLevels(const SignalLevels& levels);
  // Every ADC packet carries these 32 values (low W bits used) instead of the
  // content's ADC samples, as a probe does in its parallel-bus test mode.
  void setAdcOverride(const std::array<uint16_t, kAdcChannelCount>& values);
  void clearAdcOverride();

  void addFault(const StreamFault& f);
  void clearFaults();
  // Faults that changed the stream so far (CorruptByte beyond its packet
  // does not count).
  uint64_t faultsApplied() const { return faultsApplied_; }

  // The probe plugged into port 1-4, or null. The generator asks for each
  // port's probe at every tick and compares its revision (cheap); when it
  // changed, it copies the probe's state and makes the port's tables again.
  // A probe must outlive its use here (or the source must stop naming it).
  using ProbeSource = std::function<const ProbeModel*(int port)>;
  void setProbeSource(ProbeSource source);

  // Builds the payload tables now instead of on the next tick. Signal tables
  // take about 0.1 s to make, so a caller with a real-time thread calls this
  // after changing format, content or levels, before streaming.
  void prepare();

  // Status bits ORed into every packet generated from now on (the station
  // sets bit 0, the sync level, tick by tick); 0 by default.
  void setStatusFlags(uint8_t flags) { statusFlags_ = flags; }

  // A new acquisition: timestamps start again at tick 0. The sequence
  // counter and the packet index keep counting.
  void restart();

  // Appends the packets of the next tick for the ports in portMask (bit p-1 =
  // port p; bits above 3 are ignored), in this order: one AP packet per port;
  // when tick % 12 == 0 one LFP packet per port; when ADC packets are on and
  // tick % interval == 0 one ADC packet per port. Ports ascend within each
  // group. Returns the bytes appended (garbage included).
  size_t generateTick(uint32_t portMask, std::vector<uint8_t>& out);

  // What the AP (LFP) packet of port 1-4 at `tick` carries for channel
  // 0-383, as the receiver unpacks it (for LFP, tick is the packet's, a
  // multiple of 12), with the content, format and probes in force now;
  // std::out_of_range for another port or channel. Like generateTick, it
  // first takes in probe changes and makes missing tables.
  int16_t apSample(int port, int channel, uint32_t tick);
  int16_t lfpSample(int port, int channel, uint32_t tick);

  uint32_t tick() const { return tick_; }  // the next tick to be generated
  // Packets generated so far, dropped ones included (= next packet index).
  uint64_t packetsGenerated() const { return packetIndex_; }
  uint8_t nextSequence() const { return sequence_; }

 private:
  // Packed payloads of one packet kind: entry i is the payload for table
  // position i.
  struct PayloadTable {
    uint32_t entries = 0;
    uint32_t stride = 0;
    std::vector<uint8_t> bytes;
    std::span<const uint8_t> entry(uint32_t i) const {
      return std::span<const uint8_t>(bytes).subspan(size_t{i} * stride, stride);
    }
  };
  enum class Kind { Ap, Lfp, Adc };
  // The configured probe of one port.
  struct ProbePort {
    uint64_t revision = 0;              // of the probe last seen, 0 for none
    std::unique_ptr<ProbeState> state;  // null while not configured
    bool stale = false;                 // tables not made for the state yet
    PayloadTable ap, lfp;
  };

  void syncProbes();
  void buildProbeTables(ProbePort& port);
  const PayloadTable& tableFor(Kind kind, int port) const;
  int16_t sampleAt(Kind kind, int port, int channel, uint32_t tick);
  void ensureTables();
  void buildPatternTables();
  void buildSignalTables();
  void buildAdcOverrideTable();
  uint32_t tablePosition(Kind kind, int port, uint32_t tick) const;
  void emitPacket(Kind kind, int port, uint32_t tick, std::vector<uint8_t>& out);
  void emitWithFaults(uint64_t index, const PacketFields& fields, std::span<const uint8_t> payload,
                      std::vector<uint8_t>& out);

  uint64_t seed_;
  Content content_;
  uint8_t format_ = kDefaultFormat;
  uint32_t adcInterval_ = 0;
  SignalLevels levels_;
  std::optional<std::array<uint16_t, kAdcChannelCount>> adcOverride_;

  uint32_t tick_ = 0;
  uint8_t statusFlags_ = 0;
  uint8_t sequence_ = 0;
  uint64_t packetIndex_ = 0;
  uint64_t faultsApplied_ = 0;
  std::multimap<uint64_t, StreamFault> faults_;

  bool tablesValid_ = false;
  PayloadTable ap_, lfp_, adc_;
  // Signal mode: where each port starts reading each table (index port-1).
  std::array<uint32_t, kPortCount> apOffset_{}, lfpOffset_{}, adcOffset_{};

  ProbeSource probeSource_;
  std::array<ProbePort, kPortCount> probes_;
  std::unique_ptr<ProbeSignalSource> probeSignal_;  // made on first use
};

}  // namespace qsim
