// Trigger lines and the synchronisation scheme shared by all base stations:
// the line-to-source-mask table, the per-slot recorded trigger lines, the
// trigger edge and bridge bookkeeping, and the sync operations that keep the
// slots of one chassis on a common sync signal.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "bus/pcieslot.h"
#include "quilmarapi.h"
#include "registers.h"

namespace qp {

// Trigger crossbar: destination k (0-10) has an active-low source mask at
// kTriggerRouting + 4k (a clear bit s routes source s to the destination).

inline constexpr int32_t kFirstTriggerLine = -1;
inline constexpr int32_t kLastTriggerLine = 10;
inline constexpr int32_t kSharedSyncLine = 9;
inline constexpr uint32_t kSoftwareTriggerMask = 0x0800u;  // line 0, source 11

// Source mask of each trigger line -1..10, in line order: -1 none, 0 the
// software trigger, 1 the line-1 input, 2-9 the lines common to the slots
// (9 the shared sync line), 10 the local sync generator.
inline constexpr std::array<uint32_t, 12> kTriggerLineMasks = {0x0000, 0x0800, 0x0400, 0x0001, 0x0002, 0x0004,
                                                               0x0008, 0x0010, 0x0020, 0x0040, 0x0080, 0x1000};

// The mask of a line, or nothing for a number outside -1..10.
constexpr std::optional<uint32_t> triggerLineMask(int32_t line) noexcept {
  if (line < kFirstTriggerLine || line > kLastTriggerLine) return std::nullopt;
  return kTriggerLineMasks[static_cast<size_t>(line - kFirstTriggerLine)];
}

static_assert(*triggerLineMask(-1) == 0x0000 && *triggerLineMask(0) == 0x0800 && *triggerLineMask(1) == 0x0400 &&
              *triggerLineMask(2) == 0x0001 && *triggerLineMask(9) == 0x0080 && *triggerLineMask(10) == 0x1000 &&
              !triggerLineMask(11) && !triggerLineMask(-2));

// The library-wide settings of the sync scheme (library parameters, see
// basestation/parameters.h). Every thread may read them (a slot opened on
// one thread, a parameter set on another), so each is an atomic of its own.
struct SyncSettings {
  std::atomic<uint8_t> master{0};
  std::atomic<int32_t> source{10};      // the local sync generator
  std::atomic<uint32_t> halfPeriod{1};  // milliseconds: a 2 ms period
};
SyncSettings& syncSettings() noexcept;

// Sets the trigger edge bit of the stream control while the edge is asked for and
// line 1 and line 9 are not bridged, clears it otherwise. A failed read writes
// nothing and returns the read's status; otherwise the write's status.
[[nodiscard]] QPStatus sync_updateedge(SlotRecord& slot) noexcept;
// Recomputes whether line 1 and line 9 are connected in either direction,
// then runs the edge update (whose status is dropped).
void sync_checkbridge(SlotRecord& slot) noexcept;

[[nodiscard]] QPStatus sync_setPeriod_ms(int32_t ms) noexcept;
[[nodiscard]] QPStatus sync_setMaster(uint32_t value) noexcept;
[[nodiscard]] QPStatus sync_configuresharedsync(uint32_t slot) noexcept;
[[nodiscard]] QPStatus sync_configureslot(uint32_t slot) noexcept;

}  // namespace qp
