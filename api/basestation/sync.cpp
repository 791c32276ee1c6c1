// Synchronisation of the base stations of one chassis: the local sync
// generator period of every open slot, the sync master that drives the shared
// sync line (line 9) from the chosen source, and the trigger edge with the
// line-1/line-9 bridge check that every routing change runs.
#include "basestation/sync.h"

#include "bus/pcieslot.h"
#include "frame/report.h"
#include "registers.h"

namespace qp {

namespace {
constexpr int32_t kMinHalfPeriod = 1;
constexpr int32_t kMaxHalfPeriod = 65535;
}  // namespace

SyncSettings& syncSettings() noexcept {
  static SyncSettings instance;
  return instance;
}

// ---- Trigger edge and bridge --------------------------------------------------

QPStatus sync_updateedge(SlotRecord& slot) noexcept {
  uint32_t control = 0;
  QPStatus st = pcie_readreg(slot, reg::bs::kStreamControl, control);
  // Without a valid read there is nothing safe to write back.
  if (st != SUCCESS) return st;
  const uint32_t flags = slot.flags.load();
  if ((flags & kFlagBridged) == 0 && (flags & kFlagEdge) != 0)
    control |= reg::bs::kStreamEdge.mask();
  else
    control &= ~reg::bs::kStreamEdge.mask();
  return pcie_writereg(slot, reg::bs::kStreamControl, control);
}

void sync_checkbridge(SlotRecord& slot) noexcept {
  uint32_t line9Output = 0;
  uint32_t line1Output = 0;
  // A routing register that cannot be read counts as connected, so that the
  // edge bit is dropped rather than set over a bridge nobody could rule out.
  const bool read = pcie_readreg(slot, reg::bs::kRouteSharedSync, line9Output) == SUCCESS &&
                    pcie_readreg(slot, reg::bs::kRouteLine1Output, line1Output) == SUCCESS;
  const bool separate =
      read && (line9Output & reg::bs::kLine1Source) != 0 && (line1Output & reg::bs::kSharedSyncSource) != 0;
  if (separate)
    slot.flags.fetch_and(~kFlagBridged);
  else
    slot.flags.fetch_or(kFlagBridged);
  (void)sync_updateedge(slot);  // a failed write leaves its detail message; the edge is set again on each change
}

// ---- Sync period, master and shared sync ---------------------------------------

QPStatus sync_setPeriod_ms(int32_t ms) noexcept {
  int32_t half = ms / 2;
  if (half < kMinHalfPeriod) half = kMinHalfPeriod;
  if (half > kMaxHalfPeriod) half = kMaxHalfPeriod;
  SyncSettings& s = syncSettings();
  const auto halfPeriod = static_cast<uint32_t>(half);
  if (halfPeriod == s.halfPeriod) return SUCCESS;
  QP_PROGRESS("sync_setPeriod_ms", "sync period changed to %ims\r\n", ms);
  s.halfPeriod = halfPeriod;
  uint32_t mask = 0;
  (void)bus_scan(&mask);  // the scan answers SUCCESS with the mask it found
  for (uint32_t slot = 0; slot < static_cast<uint32_t>(kSlotCount); ++slot) {
    if ((mask & (1u << slot)) == 0 || scannedSlot(static_cast<int32_t>(slot)) == nullptr) continue;
    QPStatus st = bus_writereg(static_cast<uint8_t>(slot), reg::bs::kSyncHalfPeriod, halfPeriod);
    if (st != SUCCESS) return st;
  }
  return SUCCESS;
}

QPStatus sync_setMaster(uint32_t value) noexcept {
  const auto slot = static_cast<uint8_t>(value & 0xFFu);
  QP_PROGRESS("sync_setMaster", "sync_setMaster slot(%i)\r\n", slot);
  SyncSettings& s = syncSettings();
  if (slot == s.master) return SUCCESS;
  s.master = slot;
  // The old master stops driving the shared sync line, the new one starts.
  uint32_t mask = 0;
  (void)bus_scan(&mask);  // the scan answers SUCCESS with the mask it found
  QPStatus st = SUCCESS;
  for (uint32_t k = 0; k < static_cast<uint32_t>(kSlotCount); ++k) {
    if ((mask & (1u << k)) == 0) continue;
    const QPStatus configured = sync_configuresharedsync(k);
    if (st == SUCCESS) st = configured;
  }
  return st;
}

QPStatus sync_configuresharedsync(uint32_t slot) noexcept {
  SlotRecord* record = scannedSlot(static_cast<int32_t>(slot));
  if (record == nullptr) return SUCCESS;
  const SyncSettings& s = syncSettings();
  const std::optional<uint32_t> mask = triggerLineMask(s.source);
  if (!mask) return WRONG_TRIGGERLINE;
  // Only the master drives line 9. A failed write is dropped: it has its own
  // result line ("writeBSCMM"), and the setting applies to every slot opened
  // later whatever one slot's register took.
  (void)bus_writereg(static_cast<uint8_t>(slot), reg::bs::kRouteSharedSync,
                     slot == s.master ? ~*mask : reg::bs::kNoSource);
  sync_checkbridge(*record);
  return SUCCESS;
}

QPStatus sync_configureslot(uint32_t slot) noexcept {
  if (scannedSlot(static_cast<int32_t>(slot)) != nullptr) {
    QPStatus st = bus_writereg(static_cast<uint8_t>(slot), reg::bs::kSyncHalfPeriod, syncSettings().halfPeriod);
    if (st != SUCCESS) return report("sync_configureslot", st);
  }
  return sync_configuresharedsync(slot);
}

}  // namespace qp
