// The exported base station operations: boot versions, open and close,
// arming, data and emulation modes, triggers, the connect-board identity
// record and the temperatures.
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "basestation/bscdata.h"
#include "basestation/bscontrol.h"
#include "basestation/sync.h"
#include "bus/bus_api.h"
#include "bus/pcieslot.h"
#include "bus/proberecord.h"
#include "frame/clock.h"
#include "frame/report.h"
#include "quilmarapi.h"
#include "registers.h"

using namespace qp;

namespace {

constexpr uint32_t kFixedOffset = 512;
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
    if (major != nullptr) *major = static_cast<uint8_t>(reg::bs::kVersionMajor.get(value));
    if (minor != nullptr) *minor = static_cast<uint8_t>(reg::bs::kVersionMinor.get(value));
    if (build != nullptr) *build = static_cast<uint16_t>(reg::bs::kVersionBuild.get(value));
  }
  return report(name, st);
}

// A missing output: the slot lookup's failure keeps its code, otherwise
// PARAMETER_INVALID, before anything touches a register or a flash.
QPStatus refuseMissingOutput(uint8_t slot) noexcept {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  return st != SUCCESS ? st : PARAMETER_INVALID;
}

// Output registers of lines 2-8 in the order they are written, then line 1.
struct OutputRegister {
  int32_t line;
  uint32_t address;
};
constexpr OutputRegister kOutputRegisters[] = {
    {2, reg::bs::lineOutputRoute(2)}, {3, reg::bs::lineOutputRoute(3)}, {4, reg::bs::lineOutputRoute(4)},
    {5, reg::bs::lineOutputRoute(5)}, {6, reg::bs::lineOutputRoute(6)}, {7, reg::bs::lineOutputRoute(7)},
    {8, reg::bs::lineOutputRoute(8)}, {1, reg::bs::kRouteLine1Output},
};

// Lookup failures keep their own codes; a missing output is refused after them.
QPStatus checkOutput(uint8_t slot, const void* out) noexcept {
  if (out != nullptr) return SUCCESS;
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  return st != SUCCESS ? st : PARAMETER_INVALID;
}

constexpr size_t kBscVersionOffset = 0;
constexpr size_t kBscSerialOffset = 8;
constexpr size_t kBscPartOffset = 16;
constexpr size_t kBscPartLength = 20;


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
    const auto code = static_cast<float>(reg::bs::kTemperatureCode.get(value));
    *celsius = code * 503.975f * (1.0f / 4096.0f) - 273.15f;
  }
  return st;
}

}  // namespace

extern "C" {

// ---- Base station open and close --------------------------------------------------

QPStatus getBSBootVersion(uint8_t slot, uint8_t* major, uint8_t* minor, uint16_t* build) {
  return readBootVersion("getBSBootVersion", slot, reg::bs::kBootVersion, major, minor, build);
}

QPStatus getBSCBootVersion(uint8_t slot, uint8_t* major, uint8_t* minor, uint16_t* build) {
  return readBootVersion("getBSCBootVersion", slot, reg::bsc::kBootVersion, major, minor, build);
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
  QPStatus st = pcie_open(slot, reg::flashmap::kNormalImage);
  if (st != SUCCESS) return report("openBS", st);

  st = checkBootVersion(slot, false, kMinBsBootVersion);
  if (st != SUCCESS) return report("openBS", st);
  st = checkBootVersion(slot, true, kMinBscBootVersion);
  if (st != SUCCESS) return report("openBS", st);

  QP_PROGRESS("openBS", "set correct DAC to boost headstage voltage slot(%i)\r\n", slot);
  st = writeBSCMM(slot, reg::bsc::kSupplyDac, reg::bsc::kSupplyDacBoost);
  if (st != SUCCESS) return report("openBS", st);
  QP_PROGRESS("openBS", "enable headstage supply on slot(%i)\r\n", slot);
  st = enableHSsupply(slot, true);
  if (st != SUCCESS) return report("openBS", st);
  QP_PROGRESS("openBS", "Set packet header format to %i bit packet\r\n", 10);
  st = writeBSCMM(slot, reg::bs::kHeaderFormat, reg::bs::kPacked10Bit);
  if (st != SUCCESS) return report("openBS", st);
  for (uint32_t port = 1; port <= static_cast<uint32_t>(kPortCount); ++port) {
    QP_PROGRESS("openBS", "Set fixed offset of port %i to %i\r\n", port, kFixedOffset);
    st = writeBSCMM(slot, reg::bsc::fixedOffset(static_cast<int>(port)), kFixedOffset);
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
  writeBSCMM(slot, reg::bs::kRoutePacketSync, reg::bs::kPacketSyncFromLine9);
  arm(slot);
  return report("openBS", SUCCESS);
}

QPStatus closeBS(uint8_t slot) {
  Registry& reg = registry();
  if (!reg.scanned || slot >= kSlotCount || !reg.slots[slot]) return report("closeBS", NOT_OPEN);
  QP_PROGRESS("closeBS", "restore armed state\r\n");
  writeBSCMM(slot, reg::bsc::kCommand, reg::bsc::kCommandArm);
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
  writeBSCMM(slot, reg::bs::kRouteSharedSync, reg::bs::kNoSource);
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
  st = writeBSCMM(slot, reg::bsc::kCommand, reg::bsc::kCommandArm);
  if (st != SUCCESS) return report("arm", st);
  // The base station's arm command; its status is not examined.
  pcie_writereg(*record, reg::bs::kCommand, reg::bs::kCommandArm);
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
  QPStatus st = readBSCMM(slot, reg::bsc::kControl, &control);
  if (st != SUCCESS) return report("setDataMode", st);
  // Mode 0 sets both bits (bit 20 doubles as the scale disable), any other
  // mode is mode 1 and clears them.
  control = mode != 0 ? control & ~reg::bsc::kDataMode.mask() : control | reg::bsc::kDataMode.mask();
  return report("setDataMode", writeBSCMM(slot, reg::bsc::kControl, control));
}

QPStatus getDataMode(uint8_t slot, uint8_t* mode) {
  if (mode == nullptr) return report("getDataMode", refuseMissingOutput(slot));
  uint32_t control = 0;
  QPStatus st = readBSCMM(slot, reg::bsc::kControl, &control);
  if (st == SUCCESS) *mode = reg::bsc::kDataModeRead.get(control) != 0 ? 0 : 1;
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
  const uint32_t bit = reg::bsc::recNreset(port).mask();
  return report("setREC_NRESET", updateBit(slot, reg::bsc::kControl, bit, enable != 0));
}

// ---- Triggers ---------------------------------------------------------------------------

QPStatus setTriggerInput(uint8_t slot, uint32_t line) {
  QP_PROGRESS("setTriggerInput", "setTriggerInput(%i, %2X)\r\n", slot, line);
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("setTriggerInput", st);
  const std::optional<uint32_t> mask = triggerLineMask(static_cast<int32_t>(line));
  if (!mask) return report("setTriggerInput", WRONG_TRIGGERLINE);
  // The software trigger stays routed to the trigger input whatever the line.
  st = writeBSCMM(slot, reg::bs::kRouteTriggerInput, ~(kSoftwareTriggerMask | *mask));
  // Only a line that reached the register is recorded, so getTriggerInput
  // always tells the routing in force.
  if (st == SUCCESS) triggerRecords()[slot].input = line;
  return report("setTriggerInput", st);
}

QPStatus getTriggerInput(uint8_t slot, uint32_t* line) {
  QPStatus st = checkOutput(slot, line);
  if (st == SUCCESS) {
    SlotRecord* record = nullptr;
    st = slotLookup(slot, record);
  }
  if (st == SUCCESS) *line = triggerRecords()[slot].input;
  return report("getTriggerInput", st);
}

QPStatus setTriggerOutput(uint8_t slot, uint32_t outputLine, uint32_t inputLine) {
  const auto output = static_cast<int32_t>(outputLine);
  const auto input = static_cast<int32_t>(inputLine);
  QP_PROGRESS("setTriggerOutput", "setTriggerOutput(%i, %i, %i)\r\n", slot, output, input);
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("setTriggerOutput", st);
  if (input >= 1 && input <= 8 && input == output) {
    QP_PROGRESS_AT(kDetail, "setTriggerOutput", "input and output trigger lines should not match.\r\n");
    return report("setTriggerOutput", WRONG_TRIGGERLINE);
  }
  const std::optional<uint32_t> mask = triggerLineMask(input);
  if (!mask) return report("setTriggerOutput", WRONG_TRIGGERLINE);
  TriggerRecord& recorded = triggerRecords()[slot];
  recorded.output = outputLine;
  recorded.outputInput = inputLine;
  // An output line outside 1-8 leaves every output without a source; line 9's
  // output belongs to the sync scheme and is never written here.
  for (const OutputRegister& r : kOutputRegisters) {
    st = writeBSCMM(slot, r.address, r.line == output ? ~*mask : reg::bs::kNoSource);
    if (st != SUCCESS) return report("setTriggerOutput", st);
  }
  sync_checkbridge(*record);
  return report("setTriggerOutput", SUCCESS);
}

QPStatus getTriggerOutput(uint8_t slot, uint32_t* outputLine, uint32_t* inputLine) {
  QPStatus st = checkOutput(slot, outputLine);
  if (st == SUCCESS) st = checkOutput(slot, inputLine);
  if (st == SUCCESS) {
    SlotRecord* record = nullptr;
    st = slotLookup(slot, record);
  }
  if (st == SUCCESS) {
    *outputLine = triggerRecords()[slot].output;
    *inputLine = triggerRecords()[slot].outputInput;
  }
  return report("getTriggerOutput", st);
}

QPStatus setTriggerEdge(uint8_t slot, uint8_t edge) {
  QP_PROGRESS("setTriggerEdge", "setTriggerEdge(%i, %i)\r\n", slot, edge);
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("setTriggerEdge", st);
  if (edge != 0)
    record->flags.fetch_or(kFlagEdge);
  else
    record->flags.fetch_and(~kFlagEdge);
  return report("setTriggerEdge", sync_updateedge(*record));
}

QPStatus setTriggerBinding(uint8_t slot, uint32_t destinations, uint32_t sources) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("setTriggerBinding", st);
  for (int k = 0; k < reg::bs::kTriggerDestinations; ++k) {
    if ((destinations & (1u << k)) == 0) continue;
    // A failed write leaves its own detail message and is not passed on.
    pcie_writereg(*record, reg::bs::triggerRoute(k), ~sources);
  }
  return report("setTriggerBinding", SUCCESS);
}

QPStatus getTriggerBinding(uint8_t slot, uint32_t destinations, uint32_t* sources) {
  QPStatus st = checkOutput(slot, sources);
  SlotRecord* record = nullptr;
  if (st == SUCCESS) st = slotLookup(slot, record);
  if (st != SUCCESS) return report("getTriggerBinding", st);
  uint32_t found = 0;
  for (int k = 0; k < reg::bs::kTriggerDestinations; ++k) {
    if ((destinations & (1u << k)) == 0) continue;
    uint32_t value = 0;
    // A register that cannot be read contributes no source.
    if (pcie_readreg(*record, reg::bs::triggerRoute(k), value) == SUCCESS)
      found |= ~value & reg::bs::kTriggerSourceBits;
  }
  *sources = found;
  return report("getTriggerBinding", SUCCESS);
}

QPStatus setSWTrigger(uint8_t slot) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("setSWTrigger", st);
  QP_PROGRESS("setSWTrigger", "SW Trigger slot(%i)\r\n", slot);
  return report("setSWTrigger", writeBSCMM(slot, reg::bs::kCommand, reg::bs::kCommandTrigger));
}

QPStatus dbg_setQBSCSWTrigger(uint8_t slot) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("dbg_setQBSCSWTrigger", st);
  QP_PROGRESS("dbg_setQBSCSWTrigger", "QBSC SW Trigger slot(%i)\r\n", slot);
  return report("dbg_setQBSCSWTrigger", writeBSCMM(slot, reg::bsc::kCommand, reg::bsc::kCommandTrigger));
}

QPStatus dbg_disablescale(uint8_t slot, uint8_t disable) {
  print(kProgress, "slotID(%i) disable scale %i.\r\n", slot, disable);
  return report("dbg_disablescale", updateBit(slot, reg::bsc::kControl, reg::bsc::kScaleDisable.mask(), disable != 0));
}

QPStatus dbg_setEmulatorMode(uint8_t slot, uint32_t mode) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("dbg_setEmulatorMode", st);
  QP_PROGRESS("dbg_setEmulatorMode", "Set emulator mode on slot(%i) to mode %i\r\n", slot, mode);
  const uint32_t field = reg::bsc::kEmulatorMode.place(mode);
  return report("dbg_setEmulatorMode",
                updateRegister(slot, reg::bsc::kControl, reg::bsc::kEmulatorMode.mask(), field));
}

QPStatus dbg_getEmulatorMode(uint8_t slot, uint32_t* mode) {
  QPStatus st = checkOutput(slot, mode);
  SlotRecord* record = nullptr;
  if (st == SUCCESS) st = slotLookup(slot, record);
  if (st != SUCCESS) return report("dbg_getEmulatorMode", st);
  QP_PROGRESS("dbg_getEmulatorMode", "Get emulator mode on slot(%i)\r\n", slot);
  uint32_t value = 0;
  st = readBSCMM(slot, reg::bsc::kControl, &value);
  if (st == SUCCESS) *mode = reg::bsc::kEmulatorMode.get(value);
  return report("dbg_getEmulatorMode", st);
}

QPStatus dbg_setProbeEmulationMode(uint8_t slot, int8_t port, uint8_t on) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("dbg_setProbeEmulationMode", st);
  if (port < 1 || port > kPortCount) return WRONG_PORT;
  QP_PROGRESS("dbg_setProbeEmulationMode", "Set probe(%i.%i) emulation to %i\r\n", slot, port, on);
  const uint32_t bit = reg::bsc::probeEmulation(port).mask();
  return report("dbg_setProbeEmulationMode", updateBit(slot, reg::bsc::kControl, bit, on != 0));
}

QPStatus dbg_getProbeEmulationMode(uint8_t slot, int8_t port, uint8_t* on) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("dbg_getProbeEmulationMode", st);
  if (port < 1 || port > kPortCount) return WRONG_PORT;
  if (on == nullptr) return report("dbg_getProbeEmulationMode", PARAMETER_INVALID);
  uint32_t value = 0;
  st = readBSCMM(slot, reg::bsc::kControl, &value);
  if (st == SUCCESS) *on = static_cast<uint8_t>(reg::bsc::probeEmulation(port).get(value));
  return report("dbg_getProbeEmulationMode", st);
}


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
  return report("getBSTemperature", readTemperature(slot, reg::bs::kTemperature, celsius));
}

QPStatus getBSCTemperature(uint8_t slot, float* celsius) {
  return report("getBSCTemperature", readTemperature(slot, reg::bsc::kTemperature, celsius));
}

}  // extern "C"
