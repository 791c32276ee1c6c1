// Link bring-up and probe opening: the UART configuration, the serializer
// and deserializer check and set-up with its retries, and waking the probe.
#include "headstage/link.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "basestation/basestation.h"
#include "bus/pcieslot.h"
#include "frame/clock.h"
#include "frame/report.h"
#include "headstage/i2c.h"
#include "registers.h"
#include "stream/proberecord.h"

namespace qp {
namespace {

// A link that does not lock yet is tried four times, 10 ms apart.
constexpr int kSerdesAttempts = 4;
constexpr auto kSerdesRetryPause = std::chrono::milliseconds(10);
constexpr auto kDoubleWritePause = std::chrono::milliseconds(10);
constexpr auto kProbeSettling = std::chrono::milliseconds(60);

// The probe control register is written twice, 10 ms apart; only the second
// write's status counts.
QPStatus writeTwice(const ProbeRecord& probe, uint8_t reg, uint8_t value) {
  (void)hs_writereg(probe, reg, value);  // may be lost, see above
  clock::sleepFor(kDoubleWritePause);
  return hs_writereg(probe, reg, value);
}

}  // namespace

void markOpen(SlotRecord& slot, ProbeRecord& probe) noexcept {
  slot.openProbeCount.fetch_add(1);
  probe.flags.fetch_or(kProbeOpen);
}

// Steps shared by openHS and openEmulationProbe: the base station on demand,
// the probe record, the open check. Failures are reported under `name`.
QPStatus prepareProbe(const char* name, uint8_t slot, uint8_t port, SlotRecord*& record, ProbeRecord*& probe) noexcept {
  record = nullptr;
  probe = nullptr;
  if (openSlot(slot) == nullptr) {
    QPStatus st = bs_open(slot);
    if (st != SUCCESS) return report(name, st);
  }
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report(name, st);
  st = pcie_createprobe(*record, port, probe);
  if (st != SUCCESS) return report(name, st);
  if ((probe->flags.load() & kProbeOpen) != 0) return report(name, ALREADY_OPEN);
  return SUCCESS;
}

QPStatus qbsc_writereg(const ProbeRecord& probe) noexcept {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(probe.slot, record);
  if (st == SUCCESS && (probe.port < 1 || probe.port > kPortCount)) st = WRONG_PORT;
  if (st == SUCCESS)
    st = pcie_writereg(*record, reg::uart::portBase(probe.port) + reg::uart::kConfigOffset, reg::uart::kConfiguration);
  if (st != SUCCESS) return report("qbsc_writereg", st);
  return SUCCESS;
}

QPStatus probe_configureSerdes(const ProbeRecord& probe) noexcept {
  print(kProgress, "configure UART\r\n");
  QPStatus st = qbsc_writereg(probe);
  if (st != SUCCESS) return report("probe_configureSerdes", st);

  // The deserializer sits on the connect board: no answer from it means no
  // working port, which retrying does not change.
  print(kProgress, "check Deserializer ID\r\n");
  uint8_t identity = 0;
  st = deserializer_readreg(probe, reg::serdes::kIdentity, identity);
  if (st != SUCCESS) return report("probe_configureSerdes", st);
  if (identity != reg::serdes::kDeserializerIdentity) {
    detailMessage("Bad deserializer ID :%02X ", identity);
    return LINK_IO_ERROR;
  }

  // The serializer is reached across the link: silence means the link has
  // not locked (yet), which the caller retries.
  print(kProgress, "check Serializer ID\r\n");
  identity = 0;
  st = qbsc_readI2C(probe, reg::i2c::kSerializer, reg::serdes::kIdentity, identity, 0);
  if (st != SUCCESS) return st == TIMEOUT ? NO_LOCK : st;
  print(kProgress, "HS(%i.%i) Serializer R [%02Xh] -> %02Xh\r\n", probe.slot, probe.port, reg::serdes::kIdentity,
        identity);
  if (identity != reg::serdes::kSerializerIdentity) {
    detailMessage("Bad serializer ID :%02X ", identity);
    return LINK_IO_ERROR;
  }

  st = deserializer_writereg(probe, reg::serdes::kLinkMode, reg::serdes::kDeserializerLinkMode);
  if (st == SUCCESS) st = serializer_writereg(probe, reg::serdes::kSerializer06, reg::serdes::kSerializer06Value);
  if (st == SUCCESS) st = serializer_writereg(probe, reg::serdes::kLinkMode, reg::serdes::kSerializerLinkMode);
  if (st == SUCCESS) st = serializer_writereg(probe, reg::serdes::kSerializer02, reg::serdes::kSerializer02Value);
  if (st != SUCCESS) return report("probe_configureSerdes", st);
  return SUCCESS;
}

QPStatus openHS(uint8_t slot, uint8_t port, uint8_t full) noexcept {
  SlotRecord* record = nullptr;
  ProbeRecord* probe = nullptr;
  QPStatus st = prepareProbe("openHS", slot, port, record, probe);
  if (st != SUCCESS) return st;
  // A reopened probe starts unconfigured; the counters go with the images.
  probe->chains.fill(0);
  probe->referenceCount.fill(0);
  probe->gainCorrection.fill(1.0f);

  int attempt = 1;
  for (;; ++attempt) {
    st = probe_configureSerdes(*probe);
    if (st == SUCCESS) break;
    if (st == NO_LOCK) print(kProgress, "configure serdes retry attempt %i/%i\r\n", attempt, kSerdesAttempts);
    if (st != NO_LOCK || attempt == kSerdesAttempts) {
      detailMessage("configure serdes failed with %s after %i retries", statusName(st), attempt);
      {
        // The reception routes packets through the probe table.
        LockGuard hold(record->processing);
        (void)probe_free(record->probes[static_cast<size_t>(port - 1)]);
      }
      return report("openHS", st);
    }
    clock::sleepFor(kSerdesRetryPause);
  }

  if (full == 0) {
    markOpen(*record, *probe);
    return SUCCESS;
  }

  // Wake the probe. A failure from here on leaves the record allocated but
  // not open; the next openProbe on the port runs the whole sequence again.
  uint8_t control = 0;
  st = hs_readreg(*probe, reg::probe::kControl, control);
  if (st != SUCCESS) return report("openHS", st);
  control = static_cast<uint8_t>(control & ~reg::probe::kControlBit6);
  st = writeTwice(*probe, reg::probe::kControl, control);
  if (st != SUCCESS) return report("openHS", st);
  control = static_cast<uint8_t>(control | reg::probe::kControlWake);
  st = writeTwice(*probe, reg::probe::kControl, control);
  if (st != SUCCESS) return report("openHS", st);
  st = hs_writereg(*probe, reg::probe::kOpMode, reg::probe::kOpModeDefault);
  if (st != SUCCESS) return report("openHS", st);
  st = hs_setled(slot, port, 1);
  if (st != SUCCESS) return report("openHS", st);
  st = bs_setdatamode(slot, 1);
  if (st != SUCCESS) return report("openHS", st);
  st = bs_setprobeemulation(slot, static_cast<int8_t>(port), 0);
  if (st != SUCCESS) return report("openHS", st);
  // The REC_NRESET pulse resets the probe's recording channels.
  st = bs_setrecnreset(slot, static_cast<int8_t>(port), 0);
  if (st != SUCCESS) return report("openHS", st);
  st = bs_setrecnreset(slot, static_cast<int8_t>(port), 1);
  if (st != SUCCESS) return report("openHS", st);
  clock::sleepFor(kProbeSettling);
  markOpen(*record, *probe);
  return SUCCESS;
}

QPStatus hs_setled(uint8_t slot, uint8_t port, uint8_t on) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st == SUCCESS) st = serializer_writereg(*probe, reg::serdes::kLedControl, reg::serdes::kLedControlValue);
  if (st == SUCCESS)
    st = serializer_writereg(*probe, reg::serdes::kLed, on != 0 ? reg::serdes::kLedOn : reg::serdes::kLedOff);
  return report("setHSLed", st);
}

}  // namespace qp
