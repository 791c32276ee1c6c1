// The summary of a recording, read with the library's recording reader: per
// packet source the packets by kind, first and last timestamp and timestamp
// gaps, and the bytes not covered by whole packets.
#include "cmd_summary.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstring>
#include <filesystem>

#include "packet_header.h"

namespace qptool {
namespace {

// The reader's packet buffer holds up to 1024 payload bytes.
constexpr uint64_t kLongestPacket = kHeaderSize + 1024;

constexpr uint32_t kApStep = 1;
constexpr uint32_t kLfpStep = 12;

PacketKind kindOf(const uint8_t* header) {
  const uint16_t count = headerCount(header);
  if (count == 384) return (headerStatus(header) & kStatusLfp) != 0 ? kKindLfp : kKindAp;
  if (count == 32) return kKindAdc;
  return kKindOther;
}

// Counts a step between two timestamps of one kind that is not the kind's
// period; steps backwards (a wrap or a recording joined out of order) are
// gaps without missing packets.
void countStep(uint32_t previous, uint32_t now, uint32_t period, uint64_t& gaps, uint64_t& missing) {
  const uint32_t step = now - previous;
  if (step == period) return;
  ++gaps;
  if (step > period && step < 0x80000000u) missing += step / period - 1;
}

void addPacket(SourceSummary& s, const uint8_t* header) {
  const uint32_t timestamp = headerTimestamp(header);
  const PacketKind kind = kindOf(header);
  if (s.total == 0) s.firstTimestamp = timestamp;
  s.lastTimestamp = timestamp;
  ++s.total;
  ++s.packets[kind];
  if (kind == kKindAp) {
    if (s.haveAp) countStep(s.lastAp, timestamp, kApStep, s.apGaps, s.apMissingTicks);
    s.haveAp = true;
    s.lastAp = timestamp;
  } else if (kind == kKindLfp) {
    if (s.haveLfp) countStep(s.lastLfp, timestamp, kLfpStep, s.lfpGaps, s.lfpMissingTicks);
    s.haveLfp = true;
    s.lastLfp = timestamp;
  }
}

struct Navigator {
  QPStreamNavigator* nav = nullptr;
  ~Navigator() {
    if (nav != nullptr) streamClose(nav);
  }
};

// Whether the packet whose header the reader found behind `start` really
// begins at start, i.e. was read whole: a navigator for its source seeks to
// start and must land just behind a header there.
bool beginsAt(const char* path, uint8_t source, uint64_t start) {
  if (source >= kSourceCount) return true;  // no navigator can pick it; assume whole
  Navigator check;
  if (streamOpenFile(path, static_cast<int8_t>(source / 2 + 1), source & 1u, &check.nav) != SUCCESS) return true;
  return streamSeek(check.nav, start, nullptr) == SUCCESS && streamTell(check.nav) == start + kHeaderSize;
}

}  // namespace

QPStatus inspectRecording(const char* path, InspectSummary& summary) {
  summary = InspectSummary{};
  Navigator reader;
  const QPStatus st = streamOpenFile(path, 1, 0, &reader.nav);
  if (st != SUCCESS) return st;

  auto skip = [&summary](uint64_t bytes) {
    if (bytes == 0) return;
    summary.skippedBytes += bytes;
    ++summary.skippedPlaces;
  };
  auto addWhole = [&summary](const uint8_t* header, uint64_t size) {
    ++summary.packets;
    summary.packetBytes += size;
    const uint8_t source = headerSource(header);
    if (source < kSourceCount)
      addPacket(summary.sources[source], header);
    else
      ++summary.otherSourcePackets;
  };

  // A packet is counted once the next read has shown that it was read whole.
  // The reader does not hand out a packet cut by the end of the file: it stops
  // before that packet's header.
  struct Packet {
    std::array<uint8_t, kHeaderSize> header{};
    uint64_t size = 0;     // header and payload, as announced
    uint64_t skipped = 0;  // bytes passed over in front of it
  };
  // Two packets in turn: each header is read straight into the one not
  // pending, so no packet is copied.
  std::array<Packet, 2> packets;
  size_t next = 0;
  Packet* pending = nullptr;
  uint64_t before = streamTell(reader.nav);
  while (streamReadPacket(reader.nav, packets[next].header.data(), nullptr, 0, nullptr) == SUCCESS) {
    Packet& current = packets[next];
    const uint64_t after = streamTell(reader.nav);
    current.size = kHeaderSize + payloadLength(current.header.data());
    current.skipped = after - before - current.size;
    if (pending != nullptr) {
      skip(pending->skipped);
      addWhole(pending->header.data(), pending->size);
    } else if (current.skipped <= kLongestPacket) {
      // A recording begins where a receive buffer began, mostly inside a
      // packet: up to one packet's bytes in front of the first header.
      summary.leadingBytes = current.skipped;
    }
    pending = &current;
    next ^= 1;
    before = after;
  }
  const uint64_t stop = streamTell(reader.nav);  // before a cut packet, or the end of the file
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  const uint64_t end = error || size < stop ? stop : static_cast<uint64_t>(size);
  summary.fileBytes = end;
  if (pending) {
    // A last packet that ends at the end of the file may also be one cut
    // short behind skipped bytes that make up for the missing ones (also when
    // no bytes seemed to be skipped); where it starts tells the two apart.
    const uint64_t start = end - pending->size;
    if (end == before && pending->size > kHeaderSize && !beginsAt(path, headerSource(pending->header.data()), start)) {
      summary.truncatedAtEnd = true;
      summary.truncatedBytes = pending->size + pending->skipped;
      skip(pending->size + pending->skipped);
      before = end;
    } else {
      skip(pending->skipped);
      addWhole(pending->header.data(), pending->size);
    }
  }
  if (stop < end || (end - before > 0 && end - before < kHeaderSize && !summary.truncatedAtEnd)) {
    // The file ends inside the packet whose header the reader stopped at, or
    // inside a packet's header.
    summary.truncatedAtEnd = true;
    summary.truncatedBytes = end - before;
  }
  skip(end - before);
  summary.damagedBytes = summary.skippedBytes - summary.leadingBytes - summary.truncatedBytes;
  summary.damagedPlaces =
      summary.skippedPlaces - (summary.leadingBytes > 0 ? 1 : 0) - (summary.truncatedBytes > 0 ? 1 : 0);
  return SUCCESS;
}

std::string notARecordingFile(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0 || S_ISREG(st.st_mode)) return {};  // the reader says why it cannot open it
  return std::string(path) + (S_ISDIR(st.st_mode) ? " is a directory" : " is not a regular file (a device or a pipe)") +
         "; only recording files are read";
}

namespace {
const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }
}  // namespace

void printInspectSummary(std::FILE* out, const char* path, const InspectSummary& s) {
  int used = 0;
  for (const SourceSummary& source : s.sources) used += source.total > 0 ? 1 : 0;
  std::fprintf(out, "recording %s: %" PRIu64 " bytes, %" PRIu64 " packet%s from %d source%s\n", path, s.fileBytes,
               s.packets, plural(s.packets), used, plural(static_cast<uint64_t>(used)));
  for (int i = 0; i < kSourceCount; ++i) {
    const SourceSummary& src = s.sources[static_cast<size_t>(i)];
    if (src.total == 0) continue;
    std::fprintf(out,
                 "source %d (port %d, sub-source %d): %" PRIu64 " packet%s: AP %" PRIu64 ", LFP %" PRIu64
                 ", ADC %" PRIu64 ", other %" PRIu64 "\n",
                 i, i / 2 + 1, i % 2, src.total, plural(src.total), src.packets[kKindAp], src.packets[kKindLfp],
                 src.packets[kKindAdc], src.packets[kKindOther]);
    std::fprintf(out, "  timestamps: first %" PRIu32 ", last %" PRIu32 "\n", src.firstTimestamp, src.lastTimestamp);
    std::fprintf(out,
                 "  timestamp gaps: AP %" PRIu64 " (%" PRIu64 " packet%s missing), LFP %" PRIu64 " (%" PRIu64
                 " packet%s missing)\n",
                 src.apGaps, src.apMissingTicks, plural(src.apMissingTicks), src.lfpGaps, src.lfpMissingTicks,
                 plural(src.lfpMissingTicks));
  }
  if (s.otherSourcePackets > 0)
    std::fprintf(out, "packets with a source byte above 7: %" PRIu64 "\n", s.otherSourcePackets);
  if (s.leadingBytes > 0)
    std::fprintf(out, "the file begins inside a packet: %" PRIu64 " byte%s before the first header\n", s.leadingBytes,
                 plural(s.leadingBytes));
  if (s.truncatedAtEnd)
    std::fprintf(out, "the file ends inside a packet: the last %" PRIu64 " byte%s hold no whole packet\n",
                 s.truncatedBytes, plural(s.truncatedBytes));
  std::fprintf(out, "damaged or skipped bytes: %" PRIu64 " in %" PRIu64 " place%s\n", s.damagedBytes, s.damagedPlaces,
               plural(s.damagedPlaces));
}

}  // namespace qptool
