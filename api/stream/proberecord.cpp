// Probe records: allocation with their band FIFOs, freeing, the probe table
// entry of a slot, the probe lookup and the probe's log file.
#include "stream/proberecord.h"

#include <mutex>
#include <new>

#include "bus/pcieslot.h"
#include "frame/report.h"

namespace qp {

namespace {

bool makeBand(BandDescriptor& band, int32_t channels) {
  LockGuard hold(band.statsLock);
  band.statsEnabled = 0;
  band.statsTarget = 0;
  band.statsCount = 0;
  band.channelCount = channels;
  const auto n = static_cast<size_t>(channels);
  band.samples.reset(new (std::nothrow) int16_t[n]());
  band.stats.reset(new (std::nothrow) RunningRecord[n]());
  return band.samples && band.stats;
}

void freeBand(BandDescriptor& band) {
  fifo_destroy(band.fifo);
  if (band.channelCount == 0) return;
  LockGuard hold(band.statsLock);
  band.samples.reset();
  band.stats.reset();
  band.statsCount = 0;
  band.channelCount = 0;
}

// The deleter of every probe record.
void destroyProbe(ProbeRecord* record) noexcept {
  std::unique_ptr<ProbeRecord> probe(record);
  probe->flags = 0;
  (void)probe_setlog(*probe, false);  // a failed close has its own result line; the record goes anyway
  probe->building = nullptr;
  // The AP band's readers copy from the electrode FIFO's rows: the bands go
  // first.
  freeBand(probe->adc);
  freeBand(probe->ap);
  freeBand(probe->lfp);
  fifo_destroy(probe->electrodeFifo);
}

}  // namespace

QPStatus probe_alloc(uint8_t slot, uint8_t port, ProbeEntry& entry) noexcept {
  ProbeEntry probe(new (std::nothrow) ProbeRecord(), ProbeRecordFree{destroyProbe});
  if (!probe) return OUTOFMEMORY;
  probe->slot = slot;
  probe->port = port;
  bool ok = makeBand(probe->lfp, 384) && makeBand(probe->ap, 384) && makeBand(probe->adc, 32);
  // The AP rows start on cache lines, so that the reception writes them as
  // whole lines; with one spare place the block being built does not take
  // the place of the oldest block of a full FIFO.
  probe->electrodeFifo = fifo_create(kElectrodeFifoCapacity, sizeof(ElectrodeDataBlock), nullptr, nullptr,
                                     {.lineAligned = offsetof(ElectrodeDataBlock, apFrames), .spare = 1});
  probe->ap.fifo = fifo_create(kBandFifoCapacity, sizeof(ApRowRef), nullptr, apRowCopyOut);
  probe->lfp.fifo = fifo_create(kBandFifoCapacity, kBandElementSize, bandCopyIn, bandCopyOut);
  probe->adc.fifo = fifo_create(kBandFifoCapacity, kBandElementSize, bandCopyIn, bandCopyOut);
  if (!probe->electrodeFifo || !probe->ap.fifo || !probe->lfp.fifo || !probe->adc.fifo || !ok) {
    QP_PROGRESS_AT(kDetail, "probe_alloc", "Probe%i fifo allocation: out of memory\r\n", static_cast<int>(port));
    (void)probe_free(probe);  // a new record has no log to close
    return OUTOFMEMORY;
  }
  probe->home = &entry;
  entry = std::move(probe);
  return SUCCESS;
}

QPStatus probe_free(ProbeEntry& reference) noexcept {
  // reset empties the entry before the deleter takes the record down.
  reference.reset();
  return SUCCESS;
}

QPStatus probe_acquirehandle(uint8_t slot, int8_t port, ProbeRecord*& out) noexcept {
  out = nullptr;
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("probe_acquirehandle", st);
  if (port < 1 || port > kPortCount) return report("probe_acquirehandle", WRONG_PORT);
  ProbeRecord* probe = record->probe(port);
  if (probe == nullptr) return report("probe_acquirehandle", NOT_OPEN);
  selectLogFile(probe->log);
  out = probe;
  return SUCCESS;
}

QPStatus refuseMissingOutput(uint8_t slot, uint8_t port) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  return st != SUCCESS ? st : PARAMETER_INVALID;
}

QPStatus pcie_createprobe(SlotRecord& slot, int32_t port, ProbeRecord*& out) noexcept {
  out = nullptr;
  if (port < 1 || port > kPortCount) return WRONG_PORT;
  auto& entry = slot.probes[static_cast<size_t>(port - 1)];
  if (!entry) {
    ProbeEntry made;
    QPStatus st = probe_alloc(static_cast<uint8_t>(slot.slot), static_cast<uint8_t>(port), made);
    if (st != SUCCESS) return report("pcie_createprobe", st);
    made->home = &entry;
    // The reception routes packets through the probe table.
    LockGuard hold(slot.processing);
    entry = std::move(made);
  }
  out = entry.get();
  return SUCCESS;
}

void probe_dataloss(ProbeRecord& probe, QPProbeDataLoss* loss, bool reset) noexcept {
  QPProbeDataLoss counts{};
  counts.electrodeBlocks = fifo_overwritten(probe.electrodeFifo.get(), reset);
  counts.apPackets = fifo_overwritten(probe.ap.fifo.get(), reset);
  counts.lfpPackets = fifo_overwritten(probe.lfp.fifo.get(), reset);
  counts.adcPackets = fifo_overwritten(probe.adc.fifo.get(), reset);
  if (loss != nullptr) *loss = counts;
}

QPStatus probe_setlog(ProbeRecord& probe, bool enable) noexcept {
  if (enable) {
    if (probe.log != nullptr) return SUCCESS;
    char name[261];
    std::snprintf(name, sizeof name, "api_log.%i.%i.txt", probe.slot, probe.port);
    probe.log = std::fopen(name, "w");
    return probe.log != nullptr ? SUCCESS : FILE_IO_ERR;
  }
  if (probe.log == nullptr) return SUCCESS;
  std::FILE* log = probe.log;
  probe.log = nullptr;
  // fclose releases the stream even when it fails, so the probe has no log
  // file afterwards either way.
  if (closeLogFile(log) != 0) return report("probe_setlog", FILE_IO_ERR);
  return SUCCESS;
}

QPStatus pcie_closeprobe(SlotRecord& slot, int32_t port) noexcept {
  // Only an opened probe was counted: a record left allocated by a failed
  // open must not lower the count that sets the receive lengths.
  ProbeRecord* probe = slot.probe(port);
  if (probe == nullptr) return NOT_OPEN;
  if ((probe->flags.load() & kProbeOpen) != 0) slot.openProbeCount.fetch_sub(1);
  {
    // The reception routes packets through the probe table.
    LockGuard hold(slot.processing);
    (void)probe_free(slot.probes[static_cast<size_t>(port - 1)]);
  }
  return SUCCESS;
}

}  // namespace qp
