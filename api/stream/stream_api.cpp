// The exported stream operations: the probe log, the data reads, recording, the channel
// statistics, stream start and stop, the recording reader, the stream
// counters, and what was lost (data the FIFOs overwrote, recording writes
// that failed).
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>

#include "bus/pcieslot.h"
#include "frame/report.h"
#include "quilmarapi.h"
#include "registers.h"
#include "stream/acquisitionstream.h"
#include "stream/band.h"
#include "stream/fifo.h"
#include "stream/proberecord.h"
#include "stream/recording.h"
#include "stream/statistics.h"
#include "stream/streamcontrol.h"

using namespace qp;

namespace {

// Band selection bits of the channel statistics operations.
constexpr uint32_t kBandLfp = 1u << 0;
// The bits combine: a mask of 5 (1 + 4) selects LFP and ADC. Bits above these three select
// nothing.
constexpr uint32_t kBandAp = 1u << 1;
constexpr uint32_t kBandAdc = 1u << 2;

// Applies op to each band of the probe that mask selects, LFP, AP, ADC.
template <typename Op>
QPStatus forSelectedBands(uint8_t slot, uint8_t port, uint32_t mask, Op op) noexcept {
  // The lookup comes first, so a mask of 0 still reports a port that cannot be acquired, and no
  // band is touched when the lookup fails.
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return st;
  // Each op takes the lock of its own band only. The reception can count a packet between two of
  // these calls, so the selected bands do not change at one common instant.
  if ((mask & kBandLfp) != 0) op(probe->lfp);
  if ((mask & kBandAp) != 0) op(probe->ap);
  if ((mask & kBandAdc) != 0) op(probe->adc);
  return SUCCESS;
}

// The member pointer picks the band, so the three exported readers share the lookup and the
// argument checks. The order of the checks shows in the result: a failed lookup wins over bad
// arguments, and a number below 1 is SUCCESS even with a null out.
QPStatus readBandStatistics(uint8_t slot, uint8_t port, BandDescriptor ProbeRecord::*band, ChannelStatistics* out,
                            int32_t first, int32_t number) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return st;
  if (number < 1) return SUCCESS;
  if (out == nullptr) return PARAMETER_INVALID;
  // number is at least 1 here. Without the test above, -1 would turn into a huge span length in
  // the cast to size_t.
  return statistics_read(probe->*band, std::span<ChannelStatistics>(out, static_cast<size_t>(number)), first);
}

// Takes up to n of the electrode data blocks already in the FIFO, oldest
// first, without waiting. fifo_take takes them out under the FIFO's lock and
// copies them without it, so that the reception is not held up by the copy
// (it keeps off the places being copied).
uint64_t takeAvailable(Fifo& fifo, ElectrodeDataBlock* destination, uint64_t n) noexcept {
  uint8_t* cursor = reinterpret_cast<uint8_t*>(destination);
  return fifo_take(&fifo, &cursor, n);
}

// The band reads share everything but the band and their name: the lookup
// (its failure status is the result), then up to count packets through the
// band cursor, waiting at most one second for the rest.
int32_t readBandPackets(const char* name, BandDescriptor ProbeRecord::*band, uint8_t slot, uint8_t port,
                        uint32_t* timestamps, uint16_t* samples, int32_t count) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  // The status takes the place of the packet count in the return value, so callers of the FIFO
  // reads get both through one int32_t.
  if (st != SUCCESS) return report(name, st);
  return band_readpackets(probe->*band, timestamps, samples, count);
}

}  // namespace

extern "C" {

QPStatus setLog(uint8_t slot, uint8_t port, bool enable) {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("setLog", st);
  return report("setLog", probe_setlog(*probe, enable));
}

// ---- Electrode data reads -----------------------------------------------------------

QPStatus readElectrodeData(uint8_t slot, uint8_t port, ElectrodeDataBlock* packets, uint64_t* actual,
                           uint64_t requested) {
  // Asking for nothing succeeds before the port is looked up, and leaves *actual unwritten.
  if (requested == 0) return SUCCESS;
  QP_PROGRESS_AT(kTrace, "readElectrodeData", "readElectrodeData(%i.%i), requestedAmount %u\r\n",
                 static_cast<int>(slot), static_cast<int>(port), static_cast<unsigned>(requested));
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("readElectrodeData", st);
  if (packets == nullptr || actual == nullptr) return report("readElectrodeData", PARAMETER_INVALID);
  Fifo* fifo = probe->electrodeFifo.get();
  // A probe can be acquired without having an electrode FIFO, so the pointer is tested before it
  // is dereferenced for the take.
  if (fifo == nullptr) return report("readElectrodeData", NOT_OPEN);
  *actual = takeAvailable(*fifo, packets, requested);
  // Finding fewer blocks than requested, or none, is no error: the status is SUCCESS and only
  // *actual tells how many blocks were written.
  return report("readElectrodeData", SUCCESS);
}

QPStatus getElectrodeDataFifoState(uint8_t slot, uint8_t port, uint64_t* available, uint64_t* roomLeft) {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("getElectrodeDataFifoState", st);
  if (!probe->electrodeFifo) return report("getElectrodeDataFifoState", NOT_OPEN);
  fifo_state(probe->electrodeFifo.get(), available, roomLeft);
  return report("getElectrodeDataFifoState", SUCCESS);
}

int32_t readAPFifo(uint8_t slot, uint8_t port, uint32_t* timestamps, int16_t* data, int32_t count) {
  // A count below 1 returns 0 before the trace and the lookup, so such a call does not show
  // whether the port is open.
  if (count < 1) return 0;
  band_traceread("readAPFifo", slot, port, timestamps, data, count);
  // Signed samples are written through their unsigned view; the unpack stores
  // two's complement values.
  return readBandPackets("readAPFifo", &ProbeRecord::ap, slot, port, timestamps, reinterpret_cast<uint16_t*>(data),
                         count);
}

int32_t readLFPFifo(uint8_t slot, uint8_t port, uint32_t* timestamps, int16_t* data, int32_t count) {
  if (count < 1) return 0;
  band_traceread("readLFPFifo", slot, port, timestamps, data, count);
  return readBandPackets("readLFPFifo", &ProbeRecord::lfp, slot, port, timestamps, reinterpret_cast<uint16_t*>(data),
                         count);
}

int32_t readADCFifo(uint8_t slot, uint8_t port, uint32_t* timestamps, uint16_t* data, int32_t count) {
  if (count < 1) return 0;
  band_traceread("readADCFifo", slot, port, timestamps, data, count);
  // No cast is needed here: ADC values are unsigned. The reception sets the unsigned bit in the
  // format byte of 32-sample packets before it queues them, which the AP and LFP packets have
  // cleared.
  return readBandPackets("readADCFifo", &ProbeRecord::adc, slot, port, timestamps, data, count);
}

// ---- Recording ------------------------------------------------------------------------

QPStatus setFileStream(uint8_t slot, const char* name) {
  SlotRecord* record = openSlot(slot);
  if (record == nullptr) return report("setFileStream", QP_STATUS_SLOT_NOT_OPEN);
  // A null name is passed on as it is and closes the current recording.
  return report("setFileStream", pcie_setfilestream(*record, name));
}

QPStatus enableFileStream(uint8_t slot, bool enable) {
  SlotRecord* record = openSlot(slot);
  if (record == nullptr) return report("enableFileStream", QP_STATUS_SLOT_NOT_OPEN);
  // The result is SUCCESS even on a slot without a recording file, where the flag ends up cleared
  // and nothing is recorded. setFileStream therefore has to come before the call that enables
  // recording.
  pcie_enablefilestream(*record, enable);
  return report("enableFileStream", SUCCESS);
}

// ---- Arming, streaming and emulation modes ---------------------------------------------

QPStatus startInfiniteStream(uint8_t slot) { return stream_start(slot); }

QPStatus stopInfiniteStream(uint8_t slot) { return stream_stop(slot); }

QPStatus dbg_bypassDDRFifo(uint8_t slot, uint8_t bypass) {
  print(kProgress, "slotID(%i) dbg_bypassDDRFifo %i.\r\n", slot, bypass);
  return report("dbg_bypassDDRFifo",
                bus_updatebit(slot, reg::bs::kStreamControl, reg::bs::kDdrBypass.mask(), bypass != 0));
}

// ---- Channel statistics -----------------------------------------------------------------

QPStatus probeChannelStatistics_Reset(uint8_t slot, uint8_t port, uint32_t mask) {
  const QPStatus st = forSelectedBands(slot, port, mask, [](BandDescriptor& band) { statistics_reset(band); });
  return report("probeChannelStatistics_Reset", st);
}

QPStatus probeChannelStatistics_Start(uint8_t slot, uint8_t port, uint32_t mask, int32_t targetCount) {
  // The target is captured by value and given to each selected band, which counts its own packets
  // towards it; the bands can therefore finish at different times. 0 runs until
  // probeChannelStatistics_Stop, while a negative target switches a band off at its first packet
  // with nothing counted.
  const QPStatus st =
      forSelectedBands(slot, port, mask, [=](BandDescriptor& band) { statistics_start(band, targetCount); });
  return report("probeChannelStatistics_Start", st);
}

QPStatus probeChannelStatistics_Stop(uint8_t slot, uint8_t port, uint32_t mask) {
  // Stopping keeps the count and the records, so the results can still be read afterwards; a reset
  // or a new start clears them.
  const QPStatus st = forSelectedBands(slot, port, mask, [](BandDescriptor& band) { statistics_stop(band); });
  return report("probeChannelStatistics_Stop", st);
}

QPStatus probeChannelStatistics_ReadLFP(uint8_t slot, uint8_t port, ChannelStatistics* out, int32_t first,
                                        int32_t number) {
  // A range that runs past the last channel is filled up to there and then gives WRONG_CHANNEL. In
  // a band of 384 channels, first = 380 and number = 8 writes four entries, for channels 380 to
  // 383.
  return report("probeChannelStatistics_ReadLFP",
                readBandStatistics(slot, port, &ProbeRecord::lfp, out, first, number));
}

QPStatus probeChannelStatistics_ReadAP(uint8_t slot, uint8_t port, ChannelStatistics* out, int32_t first,
                                       int32_t number) {
  return report("probeChannelStatistics_ReadAP", readBandStatistics(slot, port, &ProbeRecord::ap, out, first, number));
}

QPStatus probeChannelStatistics_ReadADC(uint8_t slot, uint8_t port, ChannelStatistics* out, int32_t first,
                                        int32_t number) {
  return report("probeChannelStatistics_ReadADC",
                readBandStatistics(slot, port, &ProbeRecord::adc, out, first, number));
}

// ---- Stream counters ------------------------------------------------------------

QPStatus dbg_stats_reset(uint8_t slot) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st == SUCCESS) {
    // The reception adds to these counters with `processing` held, so clearing them under the same
    // lock cannot mix with a half-counted buffer. Only diag is cleared: the per-source counters
    // and the last sequence number stay, so the next packet is still checked for a gap against the
    // one before the reset.
    LockGuard hold(record->processing);
    record->diag = QPDiagStats{};
  }
  return report("dbg_stats_reset", st);
}

QPStatus dbg_diagstats_read(uint8_t slot, QPDiagStats* stats) {
  return report("dbg_diagstats_read", copySlotState(slot, stats, [](const SlotRecord& r) { return r.diag; }));
}

QPStatus dbg_sourcestats_read(uint8_t slot, uint8_t source, QPSourceStats* stats) {
  // The index is the packet's source byte, under which the reception counts, and not a port
  // number. Bits 1 and 2 hold the port less one: sources 4 and 5 both belong to port ((4 >> 1) &
  // 3) + 1 = 3.
  return report("dbg_sourcestats_read",
                copySlotState(slot, stats, [source](const SlotRecord& r) { return r.sources[source]; }));
}

QPStatus streamOpenFile(const char* name, int8_t port, uint8_t subSource, QPStreamNavigator** navigator) {
  if (navigator == nullptr) return report("streamOpenFile", PARAMETER_INVALID);
  *navigator = nullptr;
  // The caller's pointer is already null at this point, so an argument refused from here on leaves
  // no stale navigator behind.
  if (name == nullptr) return report("streamOpenFile", PARAMETER_INVALID);
  // A port outside 1-4 or a sub-source other than 0 or 1 would give a filter
  // that no packet of a port ever matches.
  if (port < 1 || port > 4) return report("streamOpenFile", WRONG_PORT);
  if (subSource > 1) return report("streamOpenFile", PARAMETER_INVALID);

  return report("streamOpenFile", streamnav_open(name, port, subSource, *navigator));
}

// Takes ownership of the navigator and deletes it, so the pointer must not be used or closed
// again. A null navigator is accepted and also gives SUCCESS.
QPStatus streamClose(QPStreamNavigator* navigator) {
  std::unique_ptr<QPStreamNavigator> owned(navigator);
  owned.reset();
  return report("streamClose", SUCCESS);
}

QPStatus streamSetPos(QPStreamNavigator* navigator, uint64_t offset) {
  if (navigator == nullptr) return report("streamSetPos", PARAMETER_INVALID);
  // The offset is stored without a look at the file, so one past the end succeeds here and shows
  // only in the next read or seek.
  navigator->position = offset;
  return report("streamSetPos", SUCCESS);
}

// A null navigator gives 0, which is also the position at the start of the file.
uint64_t streamTell(QPStreamNavigator* navigator) { return navigator != nullptr ? navigator->position : 0; }

// Starts at offset and walks forward packet by packet until one matches the navigator's port and
// sub-source. The match is not stepped over. A failed seek does not restore the earlier position.
QPStatus streamSeek(QPStreamNavigator* navigator, uint64_t offset, uint32_t* timestamp) {
  if (navigator == nullptr) return report("streamSeek", PARAMETER_INVALID);
  navigator->position = offset;
  if (!streamnav_nextreadable(*navigator)) return report("streamSeek", TIMESTAMPNOTFOUND);
  while (!streamnav_sourcematches(*navigator)) {
    // The whole packet is stepped over, and the next one has to be found with
    // streamnav_nextreadable before its source is tested; otherwise the test would look at the
    // header of the packet just left.
    streamnav_advance(*navigator, streamnav_payloadlength(*navigator));
    if (!streamnav_nextreadable(*navigator)) return report("streamSeek", TIMESTAMPNOTFOUND);
  }
  // A matching packet without payload ends the seek as not found; *timestamp is then left as it
  // was.
  if (streamnav_payloadlength(*navigator) == 0) return report("streamSeek", TIMESTAMPNOTFOUND);
  if (timestamp != nullptr) *timestamp = packet_timestamp(navigator->header.data());
  return report("streamSeek", SUCCESS);
}

QPStatus streamReadPacket(QPStreamNavigator* navigator, uint8_t* header, int16_t* samples, uint64_t maxSamples,
                          uint64_t* samplesRead) {
  // Cleared before anything can fail, so *samplesRead is 0 on each early return, including the
  // successful one for a caller that wants only the header.
  if (samplesRead != nullptr) *samplesRead = 0;
  if (navigator == nullptr) return report("streamReadPacket", PARAMETER_INVALID);
  size_t n = 0;
  // Without a sample buffer the limit is 0, so no samples are asked for. n comes back as the
  // number of samples to unpack from the payload.
  const uint8_t* payload = streamnav_nextpacket(*navigator, samples == nullptr ? 0 : maxSamples, n);
  // A missing payload is returned as STREAM_EOF directly, not through report(); this comes before
  // the copy below, so the caller's header stays unwritten.
  if (payload == nullptr) return STREAM_EOF;
  const uint8_t* h = navigator->header.data();
  // The caller's header buffer needs room for kHeaderSize bytes, which are copied as they stand in
  // the navigator.
  if (header != nullptr) std::memcpy(header, h, kHeaderSize);
  if (samples == nullptr) return SUCCESS;
  // Unpacked with the format byte as recorded: signed unless the base station
  // itself marked the samples unsigned.
  packet_unpack(packet_format(h), payload, reinterpret_cast<uint16_t*>(samples), n);
  if (samplesRead != nullptr) *samplesRead = n;
  return SUCCESS;
}

int32_t streamRead(QPStreamNavigator* navigator, uint32_t* timestamps, int16_t* samples, int32_t wanted) {
  // Either array may be null: its values are then left out, while the packets are still passed and
  // counted.
  if (wanted < 1 || navigator == nullptr) return 0;
  auto* out = reinterpret_cast<uint16_t*>(samples);
  int32_t read = 0;
  // The count is tested first, so after the last wanted packet no further one is looked for and
  // the next call goes on from there.
  while (read < wanted && streamnav_nextreadable(*navigator)) {
    const uint8_t* h = navigator->header.data();
    const uint32_t length = streamnav_payloadlength(*navigator);
    // Other sources, and counts of no packet kind (a caller sizes its
    // buffers for 384 or 32 samples a packet), are passed over.
    if (!streamnav_sourcematches(*navigator) || !streamnav_packetkind(packet_count(h))) {
      // Passed-over packets do not count towards wanted, so one call can go through far more of
      // the file than the number of packets it returns.
      streamnav_advance(*navigator, length);
      continue;
    }
    // This path has no streamnav_advance, so the loop relies on streamnav_payload to move past the
    // packet. Without a sample buffer it is asked for 0 bytes of payload.
    const uint8_t* payload = streamnav_payload(
        *navigator, length, out == nullptr ? 0 : packet_unpack_readlength(packet_format(h), packet_count(h)));
    // The loop ends before anything of this packet is stored, so the timestamps written match the
    // returned count.
    if (payload == nullptr) break;
    if (timestamps != nullptr) *timestamps++ = packet_timestamp(h);
    // Samples are packed without gaps: out moves on by what was unpacked. With 384-sample packets
    // the third starts at samples[768], and wanted = 3 needs room for 1152 values.
    if (out != nullptr) out += packet_unpack(packet_format(h), payload, out, packet_count(h));
    ++read;
  }
  return read;
}

QPStatus qp_getProbeDataLoss(uint8_t slot, uint8_t port, QPProbeDataLoss* loss, uint8_t reset) {
  ProbeRecord* probe = nullptr;
  const QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("qp_getProbeDataLoss", st);
  // Any nonzero reset counts as true.
  probe_dataloss(*probe, loss, reset != 0);
  return report("qp_getProbeDataLoss", SUCCESS);
}

QPStatus qp_getRecordingStatus(uint8_t slot, QPRecordingStatus* status) {
  // copySlotState calls the pick under `processing`; the analysis cannot
  // follow the record into the lambda.
  return report("qp_getRecordingStatus", copySlotState(slot, status, [](const SlotRecord& r) NO_THREAD_SAFETY_ANALYSIS {
                  // The record is copied whole under the lock, so its byte counts, failure count
                  // and last error belong together. It can still be read after the recording is
                  // closed, because only a new file clears it.
                  return r.recordingStatus;
                }));
}

}  // extern "C"
