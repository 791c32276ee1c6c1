// The exported operations: status names, the probe log, version, bus scan,
// register access, base station and probe operations, identity records and
// the data reads. Their bodies call the modules beside this file.
#include "quilmarapi.h"
#include "frame/clock.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>

#include "bscontrol.h"
#include "lowlevel.h"
#include "pcieslot.h"
#include "report.h"
#include "settings.h"
#include "spi_flash.h"
#include "sync.h"

using namespace qp;

namespace {

#define QP_STATUS_NAME_ENTRY(name, code) {code, #name},
struct StatusName {
  int32_t code;
  const char* name;
};
constexpr StatusName kStatusNames[] = {QP_STATUS_LIST(QP_STATUS_NAME_ENTRY)};
#undef QP_STATUS_NAME_ENTRY

constexpr uint32_t kBsBootVersion = 0x800000FCu;
constexpr uint32_t kBscBootVersion = 0x400000FCu;
constexpr uint32_t kBscControl = 0x40000100u;
constexpr uint32_t kBscArmCommand = 1;
constexpr uint32_t kBsArmCommand = 2;
constexpr uint32_t kSupplyDac = 0x40000110u;
constexpr uint32_t kSupplyDacBoost = 0x4000;
constexpr uint32_t kSupplyOffBit = 1u << 24;
constexpr auto kSupplySettling = std::chrono::milliseconds(200);
constexpr uint32_t kHeaderFormat = 0x80000104u;
constexpr uint32_t kPacked10Bit = 0x91;
constexpr uint32_t kFixedOffsetFirst = 0x40000160u;
constexpr uint32_t kFixedOffset = 512;
constexpr uint32_t kPacketSyncFromLine9 = 0xFFFFFF7Fu;
constexpr uint32_t kDataModeBits = 3u << 20;  // both set: mode 0, both clear: mode 1
constexpr uint32_t kDataModeReadBit = 1u << 21;
constexpr uint8_t kWholeBaseStation = 255;
constexpr auto kArmSettling = std::chrono::milliseconds(100);

struct BootVersion {
  uint8_t major;
  uint8_t minor;
  uint16_t build;
  constexpr uint32_t packed() const { return (uint32_t{major} << 24) | (uint32_t{minor} << 16) | build; }
};
constexpr BootVersion kMinBsBootVersion{1, 0, 99};
constexpr BootVersion kMinBscBootVersion{1, 0, 130};

// One version register, traced like any register read; each output may be absent.
QPStatus readBootVersion(const char* name, uint8_t slot, uint32_t address, uint8_t* major, uint8_t* minor,
                         uint16_t* build) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  uint32_t value = 0;
  if (st == SUCCESS) st = pcie_readreg(*record, address, value);
  if (st == SUCCESS) {
    if (major != nullptr) *major = static_cast<uint8_t>(value >> 24);
    if (minor != nullptr) *minor = static_cast<uint8_t>(value >> 16);
    if (build != nullptr) *build = static_cast<uint16_t>(value);
  }
  return report(name, st);
}

// Read-modify-write of one bit through the reporting accessors; a failed
// read writes nothing.
QPStatus updateBits(uint8_t slot, uint32_t address, uint32_t bits, bool set) {
  uint32_t value = 0;
  QPStatus st = readBSCMM(slot, address, &value);
  if (st != SUCCESS) return st;
  return writeBSCMM(slot, address, set ? value | bits : value & ~bits);
}

// A missing output: the slot lookup's failure keeps its code, otherwise
// PARAMETER_INVALID, before anything touches a register or a flash.
QPStatus refuseMissingOutput(uint8_t slot) noexcept {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  return st != SUCCESS ? st : PARAMETER_INVALID;
}

// Library load and unload of the host process.
__attribute__((constructor)) void onLoad() { libraryLoad(); }
__attribute__((destructor)) void onUnload() { libraryUnload(); }

// ---- EEPROM identity records: field layout and helpers -----------------------------

// Identity fields of the flex EEPROM (0xA0) and the headstage EEPROM (0xA4).
constexpr uint8_t kFlexEeprom = i2c::kFlexEeprom;
constexpr uint8_t kHsEeprom = i2c::kHsEeprom;
constexpr uint32_t kFlexSerialOffset = 0;
constexpr uint32_t kFlexVersionOffset = 10;
constexpr uint32_t kHsVersionOffset = 0;
constexpr uint32_t kHsSerialOffset = 10;
struct TextField {
  uint32_t offset;
  size_t width;
};
constexpr TextField kFlexPartNumber{20, 20};
constexpr TextField kProbePartNumber{40, 40};
constexpr TextField kHsPartNumber{20, 20};

// An absent output pointer: the lookup's failure keeps its code, otherwise
// the call is refused before any I2C traffic.
QPStatus refuseAbsent(uint8_t slot, uint8_t port) {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  return st != SUCCESS ? st : PARAMETER_INVALID;
}

// Serial numbers are stored least significant byte first; the output is
// written only when the read succeeds.
QPStatus readSerial(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, uint64_t* out) {
  if (out == nullptr) return refuseAbsent(slot, port);
  std::array<uint8_t, 8> bytes{};
  QPStatus st = eeprom_read(slot, port, device, offset, bytes);
  if (st != SUCCESS) return st;
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size(); ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  *out = value;
  return SUCCESS;
}

QPStatus writeSerial(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, uint64_t value) {
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return eeprom_write(slot, port, device, offset, bytes);
}

// Major at offset, minor at offset + 1; a failed first access stops there.
QPStatus readVersion(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, uint8_t* major, uint8_t* minor) {
  if (major == nullptr || minor == nullptr) return refuseAbsent(slot, port);
  QPStatus st = eeprom_read(slot, port, device, offset, std::span<uint8_t>(major, 1));
  if (st != SUCCESS) return st;
  return eeprom_read(slot, port, device, offset + 1, std::span<uint8_t>(minor, 1));
}

QPStatus writeVersion(uint8_t slot, uint8_t port, uint8_t device, uint32_t offset, uint8_t major, uint8_t minor) {
  QPStatus st = eeprom_write(slot, port, device, offset, std::span<const uint8_t>(&major, 1));
  if (st != SUCCESS) return st;
  return eeprom_write(slot, port, device, offset + 1, std::span<const uint8_t>(&minor, 1));
}

QPStatus readText(uint8_t slot, uint8_t port, uint8_t device, TextField field, char* buffer, size_t length) {
  if (buffer == nullptr) return refuseAbsent(slot, port);
  return eeprom_readstring(slot, port, device, field.offset, std::span<char>(buffer, length), field.width);
}

QPStatus writeText(uint8_t slot, uint8_t port, uint8_t device, TextField field, const char* text) {
  if (text == nullptr) return refuseAbsent(slot, port);
  return eeprom_writestring(slot, port, device, field.offset, text, field.width);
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
int32_t readBand(const char* name, BandDescriptor ProbeRecord::*band, uint8_t slot, uint8_t port,
                 uint32_t* timestamps, uint16_t* samples, int32_t count) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report(name, st);
  BandCursor cursor{timestamps, samples};
  return static_cast<int32_t>(fifo_read((probe->*band).fifo.get(), &cursor, static_cast<uint64_t>(count)));
}

}  // namespace

namespace qp {

QPStatus enableHSsupply(uint8_t slot, bool enable) noexcept {
  uint32_t control = 0;
  QPStatus st = readBSCMM(slot, kBscControl, &control);
  if (st != SUCCESS) return report("enableHSsupply", st);
  // Active low: a clear bit powers the headstages.
  control = enable ? control & ~kSupplyOffBit : control | kSupplyOffBit;
  st = writeBSCMM(slot, kBscControl, control);
  if (st != SUCCESS) return report("enableHSsupply", st);
  if (enable) clock::sleepFor(kSupplySettling);
  return SUCCESS;
}

}  // namespace qp

// ---- Link bring-up and probe opening (internal) -------------------------------------

namespace qp {
namespace {

constexpr uint32_t kUartConfiguration = 0x00010020;
constexpr uint8_t kRegIdentity = 0x1E;
constexpr uint8_t kDeserializerIdentity = 0x0A;
constexpr uint8_t kSerializerIdentity = 0x09;
// Link configuration: deserializer 0x04, then serializer 0x06, 0x04, 0x02.
constexpr uint8_t kRegLinkMode = 0x04;
constexpr uint8_t kDeserializerLinkMode = 0x87;
constexpr uint8_t kRegSerializer06 = 0x06;
constexpr uint8_t kSerializer06 = 0x8C;
constexpr uint8_t kSerializerLinkMode = 0x83;
constexpr uint8_t kRegSerializer02 = 0x02;
constexpr uint8_t kSerializer02 = 0xFF;
// Headstage LED, driven by the serializer.
constexpr uint8_t kRegLedControl = 0x0E;
constexpr uint8_t kLedControl = 0x42;
constexpr uint8_t kRegLed = 0x0F;
constexpr uint8_t kLedOn = 0xFC;
constexpr uint8_t kLedOff = 0xFE;
// Probe registers touched when a probe is woken.
constexpr uint8_t kRegOpMode = 0x00;
constexpr uint8_t kOpModeDefault = 0x40;
constexpr uint8_t kRegProbeControl = 0x01;
constexpr uint8_t kProbeControlBit6 = 0x40;
constexpr uint8_t kProbeControlWake = 0x50;  // bits 4 and 6
// A link that does not lock yet is tried four times, 10 ms apart.
constexpr int kSerdesAttempts = 4;
constexpr auto kSerdesRetryPause = std::chrono::milliseconds(10);
constexpr auto kDoubleWritePause = std::chrono::milliseconds(10);
constexpr auto kProbeSettling = std::chrono::milliseconds(60);

// The probe control register is written twice, 10 ms apart; only the second
// write's status counts.
QPStatus writeTwice(const ProbeRecord& probe, uint8_t reg, uint8_t value) {
  hs_writereg(probe, reg, value);
  clock::sleepFor(kDoubleWritePause);
  return hs_writereg(probe, reg, value);
}

void markOpen(SlotRecord& slot, ProbeRecord& probe) {
  slot.openProbeCount.fetch_add(1);
  probe.flags.fetch_or(kProbeOpen);
}

// Steps shared by openHS and openEmulationProbe: the base station on demand,
// the probe record, the open check. Failures are reported under `name`.
QPStatus prepareProbe(const char* name, uint8_t slot, uint8_t port, SlotRecord*& record, ProbeRecord*& probe) {
  record = nullptr;
  probe = nullptr;
  if (slot >= kSlotCount || openSlot(slot) == nullptr) {
    QPStatus st = openBS(slot);
    if (st != SUCCESS) return report(name, st);
  }
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report(name, st);
  st = pcie_createprobe(*record, port, probe);
  if (st != SUCCESS) return report(name, st);
  if ((probe->flags.load() & kProbeOpen) != 0) return report(name, ALREADY_OPEN);
  return SUCCESS;
}

}  // namespace

QPStatus qbsc_writereg(const ProbeRecord& probe) noexcept {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(probe.slot, record);
  if (st == SUCCESS && (probe.port < 1 || probe.port > kPortCount)) st = WRONG_PORT;
  if (st == SUCCESS) st = pcie_writereg(*record, uartPortBase(probe.port) + kUartConfigOffset, kUartConfiguration);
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
  st = deserializer_readreg(probe, kRegIdentity, identity);
  if (st != SUCCESS) return report("probe_configureSerdes", st);
  if (identity != kDeserializerIdentity) {
    detailMessage("Bad deserializer ID :%02X ", identity);
    return LINK_IO_ERROR;
  }

  // The serializer is reached across the link: silence means the link has
  // not locked (yet), which the caller retries.
  print(kProgress, "check Serializer ID\r\n");
  identity = 0;
  st = qbsc_readI2C(probe, i2c::kSerializer, kRegIdentity, identity, 0);
  if (st != SUCCESS) return st == TIMEOUT ? NO_LOCK : st;
  print(kProgress, "HS(%i.%i) Serializer R [%02Xh] -> %02Xh\r\n", probe.slot, probe.port, kRegIdentity, identity);
  if (identity != kSerializerIdentity) {
    detailMessage("Bad serializer ID :%02X ", identity);
    return LINK_IO_ERROR;
  }

  st = deserializer_writereg(probe, kRegLinkMode, kDeserializerLinkMode);
  if (st == SUCCESS) st = serializer_writereg(probe, kRegSerializer06, kSerializer06);
  if (st == SUCCESS) st = serializer_writereg(probe, kRegLinkMode, kSerializerLinkMode);
  if (st == SUCCESS) st = serializer_writereg(probe, kRegSerializer02, kSerializer02);
  if (st != SUCCESS) return report("probe_configureSerdes", st);
  return SUCCESS;
}

QPStatus openHS(uint8_t slot, uint8_t port, uint8_t full) noexcept {
  SlotRecord* record = nullptr;
  ProbeRecord* probe = nullptr;
  QPStatus st = prepareProbe("openHS", slot, port, record, probe);
  if (st != SUCCESS) return st;
  probe->chains.fill(0);
  probe->gainCorrection.fill(1.0f);

  int attempt = 1;
  for (;; ++attempt) {
    st = probe_configureSerdes(*probe);
    if (st == SUCCESS) break;
    if (st == NO_LOCK) print(kProgress, "configure serdes retry attempt %i/%i\r\n", attempt, kSerdesAttempts);
    if (st != NO_LOCK || attempt == kSerdesAttempts) {
      detailMessage("configure serdes failed with %s after %i retries", qp_GetErrorMessage(st), attempt);
      {
        // The reception routes packets through the probe table.
        std::lock_guard<std::mutex> hold(record->processing);
        probe_free(record->probes[static_cast<size_t>(port - 1)]);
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
  st = hs_readreg(*probe, kRegProbeControl, control);
  if (st != SUCCESS) return report("openHS", st);
  control = static_cast<uint8_t>(control & ~kProbeControlBit6);
  st = writeTwice(*probe, kRegProbeControl, control);
  if (st != SUCCESS) return report("openHS", st);
  control = static_cast<uint8_t>(control | kProbeControlWake);
  st = writeTwice(*probe, kRegProbeControl, control);
  if (st != SUCCESS) return report("openHS", st);
  st = hs_writereg(*probe, kRegOpMode, kOpModeDefault);
  if (st != SUCCESS) return report("openHS", st);
  st = setHSLed(slot, port, 1);
  if (st != SUCCESS) return report("openHS", st);
  st = setDataMode(slot, 1);
  if (st != SUCCESS) return report("openHS", st);
  dbg_setProbeEmulationMode(slot, static_cast<int8_t>(port), 0);
  // The REC_NRESET pulse resets the probe's recording channels.
  st = setREC_NRESET(slot, static_cast<int8_t>(port), 0);
  if (st != SUCCESS) return report("openHS", st);
  st = setREC_NRESET(slot, static_cast<int8_t>(port), 1);
  if (st != SUCCESS) return report("openHS", st);
  clock::sleepFor(kProbeSettling);
  markOpen(*record, *probe);
  return SUCCESS;
}

}  // namespace qp

extern "C" {

// ---- Status, diagnostics, version ----------------------------------------------

const char* qp_GetErrorMessage(int32_t code) {
  for (const StatusName& entry : kStatusNames)
    if (entry.code == code) return entry.name;
  return "[unknown error code]";
}

QPStatus setLog(uint8_t slot, uint8_t port, bool enable) {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("setLog", st);
  return report("setLog", probe_setlog(*probe, enable));
}

void getAPIVersion(uint8_t* major, uint8_t* minor) {
  if (major != nullptr) *major = 1;
  if (minor != nullptr) *minor = 20;
}

// ---- Bus scan and registers ------------------------------------------------------

QPStatus scanPXI(uint32_t* mask) {
  QP_PROGRESS("scanPXI", "scanPXI\r\n");
  pcie_scan(mask);
  return report("scanPXI", SUCCESS);
}

QPStatus writeBSCMM(uint8_t slot, uint32_t address, uint32_t value) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st == SUCCESS) st = pcie_writereg(*record, address, value);
  return report("writeBSCMM", st);
}

QPStatus readBSCMM(uint8_t slot, uint32_t address, uint32_t* value) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st == SUCCESS && value == nullptr) st = PARAMETER_INVALID;
  if (st == SUCCESS) st = pcie_readreg(*record, address, *value);
  return report("readBSCMM", st);
}

// ---- Base station open and close --------------------------------------------------

QPStatus getBSBootVersion(uint8_t slot, uint8_t* major, uint8_t* minor, uint16_t* build) {
  return readBootVersion("getBSBootVersion", slot, kBsBootVersion, major, minor, build);
}

QPStatus getBSCBootVersion(uint8_t slot, uint8_t* major, uint8_t* minor, uint16_t* build) {
  return readBootVersion("getBSCBootVersion", slot, kBscBootVersion, major, minor, build);
}

// One boot version check of openBS: prints the version found and refuses one
// older than the minimum with VERSION_MISMATCH, closing the slot again. Both
// checks use the base station's wording in the mismatch message.
static QPStatus checkBootVersion(uint8_t slot, bool connectBoard, const BootVersion& minimum) {
  BootVersion found{};
  QPStatus st = connectBoard ? getBSCBootVersion(slot, &found.major, &found.minor, &found.build)
                             : getBSBootVersion(slot, &found.major, &found.minor, &found.build);
  if (st != SUCCESS) return st;
  if (connectBoard)
    QP_PROGRESS("openBS", "BSC boot firmware version: %i.%i.%i\r\n", found.major, found.minor, found.build);
  else
    QP_PROGRESS("openBS", "BS boot firmware version: %i.%i.%i\r\n", found.major, found.minor, found.build);
  if (found.packed() >= minimum.packed()) return SUCCESS;
  detailMessage("Base station boot firmware version mismatch: %i.%i.%i, expected >= %i.%i.%i", found.major,
                found.minor, found.build, minimum.major, minimum.minor, minimum.build);
  pcie_close(slot);
  return VERSION_MISMATCH;
}

QPStatus openBS(uint8_t slot) {
  QP_PROGRESS("openBS", "slotID=%i\r\n", slot);
  QPStatus st = pcie_open(slot, kNormalImageAddress);
  if (st != SUCCESS) return report("openBS", st);

  st = checkBootVersion(slot, false, kMinBsBootVersion);
  if (st != SUCCESS) return report("openBS", st);
  st = checkBootVersion(slot, true, kMinBscBootVersion);
  if (st != SUCCESS) return report("openBS", st);

  QP_PROGRESS("openBS", "set correct DAC to boost headstage voltage slot(%i)\r\n", slot);
  st = writeBSCMM(slot, kSupplyDac, kSupplyDacBoost);
  if (st != SUCCESS) return report("openBS", st);
  QP_PROGRESS("openBS", "enable headstage supply on slot(%i)\r\n", slot);
  st = enableHSsupply(slot, true);
  if (st != SUCCESS) return report("openBS", st);
  QP_PROGRESS("openBS", "Set packet header format to %i bit packet\r\n", 10);
  st = writeBSCMM(slot, kHeaderFormat, kPacked10Bit);
  if (st != SUCCESS) return report("openBS", st);
  for (uint32_t port = 1; port <= static_cast<uint32_t>(kPortCount); ++port) {
    QP_PROGRESS("openBS", "Set fixed offset of port %i to %i\r\n", port, kFixedOffset);
    st = writeBSCMM(slot, kFixedOffsetFirst + 4 * (port - 1), kFixedOffset);
    if (st != SUCCESS) return report("openBS", st);
  }
  // From here on failures leave a working base station behind: they are
  // reported by the steps themselves and do not fail the open.
  QP_PROGRESS("openBS", "enable software trigger input\r\n");
  setTriggerInput(slot, 0);
  QP_PROGRESS("openBS", "disable output trigger\r\n");
  setTriggerOutput(slot, 0, 0);
  QP_PROGRESS("openBS", "bind local sync generator\r\n");
  sync_configureslot(slot);
  QP_PROGRESS("openBS", "bind shared sync line to packet sync generator\r\n");
  writeBSCMM(slot, kRoutePacketSync, kPacketSyncFromLine9);
  arm(slot);
  return report("openBS", SUCCESS);
}

QPStatus closeBS(uint8_t slot) {
  Registry& reg = registry();
  if (!reg.scanned || slot >= kSlotCount || !reg.slots[slot]) return report("closeBS", NOT_OPEN);
  QP_PROGRESS("closeBS", "restore armed state\r\n");
  writeBSCMM(slot, kBscCommand, kBscArmCommand);
  QP_PROGRESS("closeBS", "stop stream\r\n");
  stopInfiniteStream(slot);
  QP_PROGRESS("closeBS", "disable emulation mode on slot(%i)\r\n", slot);
  for (int8_t port = 1; port <= kPortCount; ++port) dbg_setProbeEmulationMode(slot, port, 0);
  dbg_setEmulatorMode(slot, 0);
  QP_PROGRESS("closeBS", "disable hardware trigger input\r\n");
  setTriggerInput(slot, 0);
  QP_PROGRESS("closeBS", "disable output trigger\r\n");
  setTriggerOutput(slot, 0, 0);
  QP_PROGRESS("closeBS", "disable sync generation\r\n");
  writeBSCMM(slot, kRouteSharedSync, 0xFFFFFFFFu);
  QP_PROGRESS("closeBS", "disable headstage supply on slot(%i)\r\n", slot);
  // A supply that cannot be switched off keeps the slot open, so that a
  // later closeBS runs every step again.
  QPStatus st = enableHSsupply(slot, false);
  if (st != SUCCESS) return report("closeBS", st);
  return report("closeBS", pcie_close(slot));
}

QPStatus qp_close(uint8_t slot, uint8_t port) {
  if (port == kWholeBaseStation) return report("close", closeBS(slot));
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("close", st);
  SlotRecord& record = *registry().slots[slot];
  // Only an opened probe was counted: a record left allocated by a failed
  // open must not lower the count that sets the receive lengths.
  if ((probe->flags.load() & kProbeOpen) != 0) record.openProbeCount.fetch_sub(1);
  {
    // The reception routes packets through the probe table.
    std::lock_guard<std::mutex> hold(record.processing);
    probe_free(record.probes[static_cast<size_t>(port - 1)]);
  }
  return report("close", SUCCESS);
}

// ---- Arming and data modes -----------------------------------------------------------

QPStatus arm(uint8_t slot) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("arm", st);
  QP_PROGRESS("arm", "Arm slot(%i)\r\n", slot);
  st = writeBSCMM(slot, kBscCommand, kBscArmCommand);
  if (st != SUCCESS) return report("arm", st);
  // The base station's arm command; its status is not examined.
  pcie_writereg(*record, kBsCommand, kBsArmCommand);
  clock::sleepFor(kArmSettling);
  st = stopInfiniteStream(slot);
  if (st != SUCCESS) return report("arm", st);
  // New stream objects drop a partly received packet and restart the
  // sequence check.
  st = pcie_reset(slot);
  if (st != SUCCESS) return report("arm", st);
  st = startInfiniteStream(slot);
  if (st != SUCCESS) return report("arm", st);
  return report("arm", SUCCESS);
}

QPStatus setDataMode(uint8_t slot, uint8_t mode) {
  print(kProgress, "slotID(%i) set datamode to %i.\r\n", slot, mode);
  uint32_t control = 0;
  QPStatus st = readBSCMM(slot, kBscControl, &control);
  if (st != SUCCESS) return report("setDataMode", st);
  // Mode 0 sets both bits (bit 20 doubles as the scale disable), any other
  // mode is mode 1 and clears them.
  control = mode != 0 ? control & ~kDataModeBits : control | kDataModeBits;
  return report("setDataMode", writeBSCMM(slot, kBscControl, control));
}

QPStatus getDataMode(uint8_t slot, uint8_t* mode) {
  if (mode == nullptr) return report("getDataMode", refuseMissingOutput(slot));
  uint32_t control = 0;
  QPStatus st = readBSCMM(slot, kBscControl, &control);
  if (st == SUCCESS) *mode = (control & kDataModeReadBit) != 0 ? 0 : 1;
  return report("getDataMode", st);
}

QPStatus setREC_NRESET(uint8_t slot, int8_t port, uint8_t enable) {
  if (port < 1 || port > kPortCount) {
    // Another port would name another bit of the shared control register
    // (bit 24 is the headstage supply): refused before the register is read.
    SlotRecord* record = nullptr;
    QPStatus st = slotLookup(slot, record);
    return report("setREC_NRESET", st != SUCCESS ? st : WRONG_PORT);
  }
  const uint32_t bit = 1u << (4 * (port - 1));
  return report("setREC_NRESET", updateBits(slot, kBscControl, bit, enable != 0));
}

// ---- Connect-board identity and temperatures --------------------------------------

}  // extern "C"

namespace qp {

// The record sits at the start of its own flash sector, so a write is one
// sector erase and one page program of the 40 bytes.
QPStatus readBSC_Data(uint8_t slot, BscDataRecord& record) noexcept {
  SlotRecord* open = nullptr;
  QPStatus st = slotLookup(slot, open);
  if (st != SUCCESS) return report("readBSC_Data", st);
  spi_context flash;
  qbsc_spi_init(*open, flash);  // a failed write shows in its own message; go on
  flash_reset(flash);
  st = flash_read(flash, kBscDataAddress, record);
  if (st != SUCCESS) return report("readBSC_Data", st);
  return SUCCESS;
}

QPStatus writeBSC_Data(uint8_t slot, const BscDataRecord& record) noexcept {
  SlotRecord* open = nullptr;
  QPStatus st = slotLookup(slot, open);
  if (st != SUCCESS) return report("writeBSC_Data", st);
  spi_context flash;
  qbsc_spi_init(*open, flash);
  flash_reset(flash);
  flash_eraseSector(flash, kBscDataAddress);
  st = flash_programPage(flash, kBscDataAddress, record);
  if (st != SUCCESS) return report("writeBSC_Data", st);
  return SUCCESS;
}

}  // namespace qp

namespace {

constexpr size_t kBscVersionOffset = 0;
constexpr size_t kBscSerialOffset = 8;
constexpr size_t kBscPartOffset = 16;
constexpr size_t kBscPartLength = 20;

constexpr uint32_t kBsTemperature = 0x80001200;
constexpr uint32_t kBscTemperature = 0x40001200;

// Reads the record, lets `change` replace its field and writes it back.
template <typename Change>
QPStatus updateBscData(uint8_t slot, Change change) {
  BscDataRecord record;
  QPStatus st = readBSC_Data(slot, record);
  if (st == SUCCESS) st = change(record);
  if (st == SUCCESS) st = writeBSC_Data(slot, record);
  return st;
}

// The sensor code is in bits 31-4; the conversion runs in single precision
// in this order.
QPStatus readTemperature(uint8_t slot, uint32_t address, float* celsius) {
  if (celsius == nullptr) return refuseMissingOutput(slot);
  uint32_t value = 0;
  QPStatus st = readBSCMM(slot, address, &value);
  if (st == SUCCESS) {
    const auto code = static_cast<float>(value >> 4);
    *celsius = code * 503.975f * (1.0f / 4096.0f) - 273.15f;
  }
  return st;
}

}  // namespace

extern "C" {

QPStatus getBSCVersion(uint8_t slot, uint8_t* major, uint8_t* minor) {
  if (major == nullptr || minor == nullptr) return report("getBSCVersion", refuseMissingOutput(slot));
  BscDataRecord record;
  QPStatus st = readBSC_Data(slot, record);
  if (st == SUCCESS) {
    *major = record[kBscVersionOffset];
    *minor = record[kBscVersionOffset + 1];
  }
  return report("getBSCVersion", st);
}

QPStatus setBSCVersion(uint8_t slot, uint8_t major, uint8_t minor) {
  return report("setBSCVersion", updateBscData(slot, [&](BscDataRecord& record) {
                  record[kBscVersionOffset] = major;
                  record[kBscVersionOffset + 1] = minor;
                  return SUCCESS;
                }));
}

QPStatus readBSCSN(uint8_t slot, uint64_t* serial) {
  if (serial == nullptr) return report("readBSCSN", refuseMissingOutput(slot));
  BscDataRecord record;
  QPStatus st = readBSC_Data(slot, record);
  if (st == SUCCESS) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) value |= uint64_t{record[kBscSerialOffset + i]} << (8 * i);
    *serial = value;
  }
  return report("readBSCSN", st);
}

QPStatus writeBSCSN(uint8_t slot, uint64_t serial) {
  return report("writeBSCSN", updateBscData(slot, [&](BscDataRecord& record) {
                  for (size_t i = 0; i < 8; ++i) record[kBscSerialOffset + i] = static_cast<uint8_t>(serial >> (8 * i));
                  return SUCCESS;
                }));
}

QPStatus readBSCPN(uint8_t slot, char* buffer, size_t length) {
  if (buffer == nullptr) return report("readBSCPN", refuseMissingOutput(slot));
  BscDataRecord record;
  QPStatus st = readBSC_Data(slot, record);
  if (st == SUCCESS) std::memcpy(buffer, record.data() + kBscPartOffset, std::min(length, kBscPartLength));
  return report("readBSCPN", st);
}

QPStatus writeBSCPN(uint8_t slot, const char* field) {
  if (field == nullptr) return report("writeBSCPN", refuseMissingOutput(slot));
  return report("writeBSCPN", updateBscData(slot, [&](BscDataRecord& record) {
                  std::memcpy(record.data() + kBscPartOffset, field, kBscPartLength);
                  return SUCCESS;
                }));
}

QPStatus getBSTemperature(uint8_t slot, float* celsius) {
  return report("getBSTemperature", readTemperature(slot, kBsTemperature, celsius));
}

QPStatus getBSCTemperature(uint8_t slot, float* celsius) {
  return report("getBSCTemperature", readTemperature(slot, kBscTemperature, celsius));
}

// ---- Raw I2C, probe opening, headstage registers -----------------------------------

QPStatus writeI2C(uint8_t slot, uint8_t port, uint8_t device, uint8_t address, uint8_t data) {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st == SUCCESS) st = qbsc_writeI2C(*probe, device, address, data, 0);
  return report("writeI2C", st);
}

QPStatus readI2C(uint8_t slot, uint8_t port, uint8_t device, uint8_t address, uint8_t* data) {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st == SUCCESS && data == nullptr) st = PARAMETER_INVALID;
  if (st == SUCCESS) st = qbsc_readI2C(*probe, device, address, *data, 0);
  return report("readI2C", st);
}

QPStatus openProbe(uint8_t slot, uint8_t port) { return report("openProbe", openHS(slot, port, 1)); }

QPStatus openProbeHSTest(uint8_t slot, uint8_t port) { return report("openProbeHSTest", openHS(slot, port, 0)); }

QPStatus openEmulationProbe(uint8_t slot, uint8_t port) {
  SlotRecord* record = nullptr;
  ProbeRecord* probe = nullptr;
  QPStatus st = prepareProbe("openEmulationProbe", slot, port, record, probe);
  if (st != SUCCESS) return st;
  // The connect board makes the port's data itself: no headstage register is
  // touched, and the configuration images stay as they are.
  dbg_setProbeEmulationMode(slot, static_cast<int8_t>(port), 1);
  st = setREC_NRESET(slot, static_cast<int8_t>(port), 0);
  if (st != SUCCESS) return report("openEmulationProbe", st);
  st = setREC_NRESET(slot, static_cast<int8_t>(port), 1);
  if (st != SUCCESS) return report("openEmulationProbe", st);
  markOpen(*record, *probe);
  return report("openEmulationProbe", SUCCESS);
}

QPStatus setHSLed(uint8_t slot, uint8_t port, uint8_t on) {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st == SUCCESS) st = serializer_writereg(*probe, kRegLedControl, kLedControl);
  if (st == SUCCESS) st = serializer_writereg(*probe, kRegLed, on != 0 ? kLedOn : kLedOff);
  return report("setHSLed", st);
}

// ---- EEPROM identity records ------------------------------------------------------

QPStatus readId(uint8_t slot, uint8_t port, uint64_t* id) {
  return report("readId", readSerial(slot, port, kFlexEeprom, kFlexSerialOffset, id));
}

QPStatus writeId(uint8_t slot, uint8_t port, uint64_t id) {
  return report("writeId", writeSerial(slot, port, kFlexEeprom, kFlexSerialOffset, id));
}

QPStatus getFlexVersion(uint8_t slot, uint8_t port, uint8_t* major, uint8_t* minor) {
  return report("getFlexVersion", readVersion(slot, port, kFlexEeprom, kFlexVersionOffset, major, minor));
}

QPStatus setFlexVersion(uint8_t slot, uint8_t port, uint8_t major, uint8_t minor) {
  return report("setFlexVersion", writeVersion(slot, port, kFlexEeprom, kFlexVersionOffset, major, minor));
}

QPStatus readFlexPN(uint8_t slot, uint8_t port, char* buffer, size_t length) {
  return report("readFlexPN", readText(slot, port, kFlexEeprom, kFlexPartNumber, buffer, length));
}

QPStatus writeFlexPN(uint8_t slot, uint8_t port, const char* text) {
  return report("writeFlexPN", writeText(slot, port, kFlexEeprom, kFlexPartNumber, text));
}

QPStatus readProbePN(uint8_t slot, uint8_t port, char* buffer, size_t length) {
  return report("readProbePN", readText(slot, port, kFlexEeprom, kProbePartNumber, buffer, length));
}

QPStatus writeProbePN(uint8_t slot, uint8_t port, const char* text) {
  return report("writeProbePN", writeText(slot, port, kFlexEeprom, kProbePartNumber, text));
}

QPStatus getHSVersion(uint8_t slot, uint8_t port, uint8_t* major, uint8_t* minor) {
  return report("getHSVersion", readVersion(slot, port, kHsEeprom, kHsVersionOffset, major, minor));
}

QPStatus setHSVersion(uint8_t slot, uint8_t port, uint8_t major, uint8_t minor) {
  return report("setHSVersion", writeVersion(slot, port, kHsEeprom, kHsVersionOffset, major, minor));
}

QPStatus readHSSN(uint8_t slot, uint8_t port, uint64_t* serial) {
  return report("readHSSN", readSerial(slot, port, kHsEeprom, kHsSerialOffset, serial));
}

QPStatus writeHSSN(uint8_t slot, uint8_t port, uint64_t serial) {
  return report("writeHSSN", writeSerial(slot, port, kHsEeprom, kHsSerialOffset, serial));
}

QPStatus readHSPN(uint8_t slot, uint8_t port, char* buffer, size_t length) {
  return report("readHSPN", readText(slot, port, kHsEeprom, kHsPartNumber, buffer, length));
}

QPStatus writeHSPN(uint8_t slot, uint8_t port, const char* text) {
  return report("writeHSPN", writeText(slot, port, kHsEeprom, kHsPartNumber, text));
}

// ---- Electrode data reads -----------------------------------------------------------

QPStatus readElectrodeData(uint8_t slot, uint8_t port, ElectrodeDataBlock* packets, uint64_t* actual,
                           uint64_t requested) {
  if (requested == 0) return SUCCESS;
  QP_PROGRESS_AT(kTrace, "readElectrodeData", "readElectrodeData(%i.%i), requestedAmount %u\r\n",
                 static_cast<int>(slot), static_cast<int>(port), static_cast<unsigned>(requested));
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("readElectrodeData", st);
  if (packets == nullptr || actual == nullptr) return report("readElectrodeData", PARAMETER_INVALID);
  Fifo* fifo = probe->electrodeFifo.get();
  if (fifo == nullptr) return report("readElectrodeData", NOT_OPEN);
  *actual = takeAvailable(*fifo, packets, requested);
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
  if (count < 1) return 0;
  QP_PROGRESS_AT(kTrace, "readAPFifo", "readAPFifo(%i.%i), timestamps: %p, data:%p, count %i\r\n",
                 static_cast<int>(slot), static_cast<int>(port), static_cast<void*>(timestamps),
                 static_cast<void*>(data), count);
  // Signed samples are written through their unsigned view; the unpack stores
  // two's complement values.
  return readBand("readAPFifo", &ProbeRecord::ap, slot, port, timestamps, reinterpret_cast<uint16_t*>(data), count);
}

int32_t readLFPFifo(uint8_t slot, uint8_t port, uint32_t* timestamps, int16_t* data, int32_t count) {
  if (count < 1) return 0;
  QP_PROGRESS_AT(kTrace, "readLFPFifo", "readLFPFifo(%i.%i), timestamps: %p, data:%p, count %i\r\n",
                 static_cast<int>(slot), static_cast<int>(port), static_cast<void*>(timestamps),
                 static_cast<void*>(data), count);
  return readBand("readLFPFifo", &ProbeRecord::lfp, slot, port, timestamps, reinterpret_cast<uint16_t*>(data),
                  count);
}

int32_t readADCFifo(uint8_t slot, uint8_t port, uint32_t* timestamps, uint16_t* data, int32_t count) {
  if (count < 1) return 0;
  QP_PROGRESS_AT(kTrace, "readADCFifo", "readADCFifo(%i.%i), timestamps: %p, data:%p, count %i\r\n",
                 static_cast<int>(slot), static_cast<int>(port), static_cast<void*>(timestamps),
                 static_cast<void*>(data), count);
  return readBand("readADCFifo", &ProbeRecord::adc, slot, port, timestamps, data, count);
}

// ---- Recording ------------------------------------------------------------------------

QPStatus setFileStream(uint8_t slot, const char* name) {
  SlotRecord* record = slot < kSlotCount ? openSlot(slot) : nullptr;
  if (record == nullptr) return report("setFileStream", kStatusNotOpenUnnamed);
  return report("setFileStream", pcie_setfilestream(*record, name));
}

QPStatus enableFileStream(uint8_t slot, bool enable) {
  SlotRecord* record = slot < kSlotCount ? openSlot(slot) : nullptr;
  if (record == nullptr) return report("enableFileStream", kStatusNotOpenUnnamed);
  pcie_enablefilestream(*record, enable);
  return report("enableFileStream", SUCCESS);
}

}  // extern "C"
