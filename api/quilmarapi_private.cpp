// Debug and private exports: slot debug operations, emulation modes, stream
// start and stop, triggers, chain image reads and channel statistics.
#include "quilmarapi.h"

#include "lowlevel.h"
#include "pcieslot.h"
#include "report.h"
#include "settings.h"
#include "statistics.h"

using namespace qp;

namespace {

// Band selection bits of the channel statistics operations.
constexpr uint32_t kBandLfp = 1u << 0;
constexpr uint32_t kBandAp = 1u << 1;
constexpr uint32_t kBandAdc = 1u << 2;

// Applies op to each band of the probe that mask selects, LFP, AP, ADC.
template <typename Op>
QPStatus forSelectedBands(uint8_t slot, uint8_t port, uint32_t mask, Op op) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return st;
  if ((mask & kBandLfp) != 0) op(probe->lfp);
  if ((mask & kBandAp) != 0) op(probe->ap);
  if ((mask & kBandAdc) != 0) op(probe->adc);
  return SUCCESS;
}

QPStatus readBand(uint8_t slot, uint8_t port, BandDescriptor ProbeRecord::*band, ChannelStatistics* out,
                  int32_t first, int32_t number) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return st;
  if (number < 1) return SUCCESS;
  if (out == nullptr) return PARAMETER_INVALID;
  return statistics_read(probe->*band, std::span<ChannelStatistics>(out, static_cast<size_t>(number)), first);
}

}  // namespace

extern "C" {

// ---- Slot debug operations ----------------------------------------------------------

void dbg_pcie_reset(void) {
  char text[32];
  std::snprintf(text, sizeof text, "pcie://device=%i", 0);
  int32_t error = 0;
  FpgaHandle device = DeviceApi_CreateObj(text, 2, &error);
  FpgaHandle access = nullptr;
  MmAccessApi_Create(&access);
  DeviceApi_CreateMmAccess(device, access, 0);
  MmAccessApi_Close(access, 1);
  MmAccessApi_Delete(&access);
  DeviceApi_Close(device, 1);
  DeviceApi_Delete(&device);
}

QPStatus dbg_openclose(uint8_t slot) {
  QPStatus st = pcie_open(slot, kNormalImageAddress);
  if (st != SUCCESS) return report("dbg_openclose", st);
  return report("dbg_openclose", pcie_close(slot));
}

QPStatus dbg_preventQBSCnormalboot(uint32_t flag) {
  registry().bootPrevention = flag;
  return SUCCESS;
}

QPStatus dbg_ICAPBoot(uint8_t slot, uint32_t imageAddress) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st == SUCCESS) st = ICAP_boot(*record, imageAddress);
  return report("dbg_ICAPBoot", st);
}

// ---- Triggers ---------------------------------------------------------------------------

// ---- Arming, streaming and emulation modes ---------------------------------------------

// ---- Channel statistics -----------------------------------------------------------------

QPStatus probeChannelStatistics_Reset(uint8_t slot, uint8_t port, uint32_t mask) {
  const QPStatus st = forSelectedBands(slot, port, mask, [](BandDescriptor& band) { statistics_reset(band); });
  return report("probeChannelStatistics_Reset", st);
}

QPStatus probeChannelStatistics_Start(uint8_t slot, uint8_t port, uint32_t mask, int32_t targetCount) {
  const QPStatus st =
      forSelectedBands(slot, port, mask, [=](BandDescriptor& band) { statistics_start(band, targetCount); });
  return report("probeChannelStatistics_Start", st);
}

QPStatus probeChannelStatistics_Stop(uint8_t slot, uint8_t port, uint32_t mask) {
  const QPStatus st = forSelectedBands(slot, port, mask, [](BandDescriptor& band) { statistics_stop(band); });
  return report("probeChannelStatistics_Stop", st);
}

QPStatus probeChannelStatistics_ReadLFP(uint8_t slot, uint8_t port, ChannelStatistics* out, int32_t first,
                                        int32_t number) {
  return report("probeChannelStatistics_ReadLFP", readBand(slot, port, &ProbeRecord::lfp, out, first, number));
}

QPStatus probeChannelStatistics_ReadAP(uint8_t slot, uint8_t port, ChannelStatistics* out, int32_t first,
                                       int32_t number) {
  return report("probeChannelStatistics_ReadAP", readBand(slot, port, &ProbeRecord::ap, out, first, number));
}

QPStatus probeChannelStatistics_ReadADC(uint8_t slot, uint8_t port, ChannelStatistics* out, int32_t first,
                                        int32_t number) {
  return report("probeChannelStatistics_ReadADC", readBand(slot, port, &ProbeRecord::adc, out, first, number));
}

}  // extern "C"
