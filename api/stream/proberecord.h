// The probe record of an open port: the slot's probe table holds one per
// port (the bus keeps the table and frees its entries through the deleter
// the records are made with), the reception routes packets into its FIFOs,
// the probe operations keep its configuration images.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "bus/pcieslot.h"
#include "quilmarapi.h"
#include "stream/band.h"
#include "stream/fifo.h"

namespace qp {

inline constexpr size_t kChain1Bytes = 121;
inline constexpr size_t kChain2Bytes = 306;
inline constexpr size_t kChain3Bytes = 306;
inline constexpr size_t kChainBytes = kChain1Bytes + kChain2Bytes + kChain3Bytes;  // 733
inline constexpr size_t kElectrodeCount = 960;
inline constexpr size_t kGainSettings = 16;  // 8 AP, then 8 LFP

inline constexpr uint32_t kProbeOpen = 1u << 0;

struct ProbeRecord {
  ProbeEntry* home = nullptr;  // the slot's probe table entry
  int32_t slot = 0;
  int32_t port = 0;
  std::atomic<uint32_t> flags{0};
  std::FILE* log = nullptr;
  // Built by the reception thread only, in a place of the electrode FIFO
  // reserved behind the completed blocks not yet published (fifo_reserve),
  // so that a completed block is published without a copy at the end of
  // the buffer. Null until the first packet. On a cache line of their own:
  // they change with every packet, the fields around them are read by the
  // application's threads.
  alignas(64) int32_t apRows = 0;
  ElectrodeDataBlock* building = nullptr;
  uint32_t blocksPending = 0;
  // The block completed before the one being built, and whether the one
  // being built has had an LFP packet (else it takes the LFP row of that
  // block when it is complete).
  ElectrodeDataBlock* previous = nullptr;
  bool lfpInBlock = false;
  alignas(64) std::unique_ptr<Fifo> electrodeFifo;
  BandDescriptor lfp;
  BandDescriptor ap;
  BandDescriptor adc;
  // Configuration state (api/probe): the internal reference bank, the
  // number of channels on each reference (EXT, TIP, internal), the
  // shift-register chain images back to back (SR_CHAIN1, SR_CHAIN2,
  // SR_CHAIN3), the gain-correction table and the ADC offset/threshold table.
  uint8_t internalReferenceBank = 0;
  std::array<int32_t, 3> referenceCount{};
  std::array<uint8_t, kChainBytes> chains{};
  std::array<float, kElectrodeCount * kGainSettings> gainCorrection{};
  std::array<std::array<uint32_t, 2>, 32> adcOffsetThreshold{};
};

// Makes the record of a port with its FIFOs into entry (which it leaves
// empty on failure); the record's deleter frees its log and FIFOs too.
[[nodiscard]] QPStatus probe_alloc(uint8_t slot, uint8_t port, ProbeEntry& entry) noexcept;
// Frees the record of an entry (nothing for an empty one); the entry is empty
// before the record is taken down.
// Always SUCCESS: a log file that cannot be closed has its own result line.
QPStatus probe_free(ProbeEntry& reference) noexcept;
// The probe lookup: selects the probe's log file as the current one. Failures
// are reported under "probe_acquirehandle".
[[nodiscard]] QPStatus probe_acquirehandle(uint8_t slot, int8_t port, ProbeRecord*& out) noexcept;
// The refusal of a missing output of a probe operation, before anything
// touches the hardware: the probe lookup's failure keeps its code (reported
// as probe_acquirehandle does), otherwise PARAMETER_INVALID.
[[nodiscard]] QPStatus refuseMissingOutput(uint8_t slot, uint8_t port) noexcept;
[[nodiscard]] QPStatus pcie_createprobe(SlotRecord& slot, int32_t port, ProbeRecord*& out) noexcept;
[[nodiscard]] QPStatus probe_setlog(ProbeRecord& probe, bool enable) noexcept;
// What the probe's FIFOs overwrote unread (loss may be absent); with reset
// the counts start again from 0.
void probe_dataloss(ProbeRecord& probe, QPProbeDataLoss* loss, bool reset) noexcept;
// Closes the probe of a port: it no longer counts as open and its record is
// freed, under the slot's processing lock. NOT_OPEN for a port without record.
[[nodiscard]] QPStatus pcie_closeprobe(SlotRecord& slot, int32_t port) noexcept;

}  // namespace qp
