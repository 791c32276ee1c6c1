// The summary of a recording file, per packet source (quilmar inspect, and
// quilmar record after a recording).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "quilmarapi.h"

namespace qptool {

// Packet kinds of a recording, by count and the LFP status bit.
enum PacketKind { kKindAp, kKindLfp, kKindAdc, kKindOther, kKindCount };

struct SourceSummary {
  std::array<uint64_t, kKindCount> packets{};
  uint64_t total = 0;
  uint32_t firstTimestamp = 0;
  uint32_t lastTimestamp = 0;
  // AP packets come every tick and LFP packets every 12th; a step other than
  // that is a gap. The missing counts are the packets forward steps leave out.
  uint64_t apGaps = 0;
  uint64_t apMissingTicks = 0;
  uint64_t lfpGaps = 0;
  uint64_t lfpMissingTicks = 0;
  bool haveAp = false;
  bool haveLfp = false;
  uint32_t lastAp = 0;
  uint32_t lastLfp = 0;
};

// Sources 0-7: (port - 1) * 2 + sub-source.
inline constexpr int kSourceCount = 8;

struct InspectSummary {
  uint64_t fileBytes = 0;    // bytes of the file the reader went through
  uint64_t packets = 0;      // whole packets, every source
  uint64_t packetBytes = 0;  // bytes covered by whole packets
  std::array<SourceSummary, kSourceCount> sources{};
  uint64_t otherSourcePackets = 0;  // source byte above 7
  // Bytes not covered by any whole packet, and the number of places they
  // were: the three kinds below together.
  uint64_t skippedBytes = 0;
  uint64_t skippedPlaces = 0;
  // The bytes in front of the first header, when no more than one packet
  // (a recording begins where a receive buffer began, mostly inside a packet).
  uint64_t leadingBytes = 0;
  // The last packet was cut by the end of the file (every recording stops
  // at the end of a receive buffer, mostly inside a packet, and one still
  // being written ends so too): its bytes, with any skipped in front of it.
  bool truncatedAtEnd = false;
  uint64_t truncatedBytes = 0;
  // Everything else: damaged data, lost bytes, headers that announce
  // impossible payloads, gaps between recording periods.
  uint64_t damagedBytes = 0;
  uint64_t damagedPlaces = 0;
};

// Reads the whole recording through the recording reader; FILE_IO_ERR (with
// the last-error message set) when it cannot be opened.
QPStatus inspectRecording(const char* path, InspectSummary& summary);
// Why `path` is no file to read a recording from (a directory, a device, a
// pipe: the reader would wait or read without end); empty when it is a
// regular file or does not exist.
std::string notARecordingFile(const char* path);
void printInspectSummary(std::FILE* out, const char* path, const InspectSummary& summary);

}  // namespace qptool
