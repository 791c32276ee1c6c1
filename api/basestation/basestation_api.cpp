// The exported base station operations: boot versions, open and close,
// arming, data and emulation modes, triggers, the connect-board identity
// record and the temperatures.
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "basestation/basestation.h"
#include "basestation/bscdata.h"
#include "basestation/bscontrol.h"
#include "basestation/sync.h"
#include "bus/pcieslot.h"
#include "bus/proberecord.h"
#include "frame/clock.h"
#include "frame/report.h"
#include "quilmarapi.h"
#include "registers.h"

using namespace qp;

namespace {

constexpr uint8_t kWholeBaseStation = 255;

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
  QPStatus st = bus_readreg(slot, address, &value);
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
  return bs_bootversion(false, slot, major, minor, build);
}

QPStatus getBSCBootVersion(uint8_t slot, uint8_t* major, uint8_t* minor, uint16_t* build) {
  return bs_bootversion(true, slot, major, minor, build);
}

QPStatus openBS(uint8_t slot) { return bs_open(slot); }

QPStatus closeBS(uint8_t slot) { return bs_close(slot); }

QPStatus qp_close(uint8_t slot, uint8_t port) {
  if (port == kWholeBaseStation) return report("close", bs_close(slot));
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("close", st);
  return report("close", pcie_closeprobe(*openSlot(slot), port));
}

// ---- Arming and data modes -----------------------------------------------------------

QPStatus arm(uint8_t slot) { return bs_arm(slot); }

QPStatus setDataMode(uint8_t slot, uint8_t mode) { return bs_setdatamode(slot, mode); }

QPStatus getDataMode(uint8_t slot, uint8_t* mode) {
  if (mode == nullptr) return report("getDataMode", refuseMissingOutput(slot));
  uint32_t control = 0;
  QPStatus st = bus_readreg(slot, reg::bsc::kControl, &control);
  if (st == SUCCESS) *mode = reg::bsc::kDataModeRead.get(control) != 0 ? 0 : 1;
  return report("getDataMode", st);
}

QPStatus setREC_NRESET(uint8_t slot, int8_t port, uint8_t enable) { return bs_setrecnreset(slot, port, enable); }

// ---- Triggers ---------------------------------------------------------------------------

QPStatus setTriggerInput(uint8_t slot, uint32_t line) { return bs_settriggerinput(slot, line); }

QPStatus getTriggerInput(uint8_t slot, uint32_t* line) {
  SlotRecord* record = nullptr;
  QPStatus st = checkOutput(slot, line);
  if (st == SUCCESS) st = slotLookup(slot, record);
  if (st == SUCCESS) *line = record->triggers.input;
  return report("getTriggerInput", st);
}

QPStatus setTriggerOutput(uint8_t slot, uint32_t outputLine, uint32_t inputLine) {
  return bs_settriggeroutput(slot, outputLine, inputLine);
}

QPStatus getTriggerOutput(uint8_t slot, uint32_t* outputLine, uint32_t* inputLine) {
  SlotRecord* record = nullptr;
  QPStatus st = checkOutput(slot, outputLine);
  if (st == SUCCESS) st = checkOutput(slot, inputLine);
  if (st == SUCCESS) st = slotLookup(slot, record);
  if (st == SUCCESS) {
    *outputLine = record->triggers.output;
    *inputLine = record->triggers.outputInput;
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
  // Every destination asked for is written; the first failed write (its
  // detail message names the register) is the answer.
  for (int k = 0; k < reg::bs::kTriggerDestinations; ++k) {
    if ((destinations & (1u << k)) == 0) continue;
    const QPStatus written = pcie_writereg(*record, reg::bs::triggerRoute(k), ~sources);
    if (st == SUCCESS) st = written;
  }
  return report("setTriggerBinding", st);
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
  return report("setSWTrigger", bus_writereg(slot, reg::bs::kCommand, reg::bs::kCommandTrigger));
}

QPStatus dbg_setQBSCSWTrigger(uint8_t slot) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("dbg_setQBSCSWTrigger", st);
  QP_PROGRESS("dbg_setQBSCSWTrigger", "QBSC SW Trigger slot(%i)\r\n", slot);
  return report("dbg_setQBSCSWTrigger", bus_writereg(slot, reg::bsc::kCommand, reg::bsc::kCommandTrigger));
}

QPStatus dbg_disablescale(uint8_t slot, uint8_t disable) {
  print(kProgress, "slotID(%i) disable scale %i.\r\n", slot, disable);
  return report("dbg_disablescale",
                bus_updatebit(slot, reg::bsc::kControl, reg::bsc::kScaleDisable.mask(), disable != 0));
}

QPStatus dbg_setEmulatorMode(uint8_t slot, uint32_t mode) { return bs_setemulatormode(slot, mode); }

QPStatus dbg_getEmulatorMode(uint8_t slot, uint32_t* mode) {
  QPStatus st = checkOutput(slot, mode);
  SlotRecord* record = nullptr;
  if (st == SUCCESS) st = slotLookup(slot, record);
  if (st != SUCCESS) return report("dbg_getEmulatorMode", st);
  QP_PROGRESS("dbg_getEmulatorMode", "Get emulator mode on slot(%i)\r\n", slot);
  uint32_t value = 0;
  st = bus_readreg(slot, reg::bsc::kControl, &value);
  if (st == SUCCESS) *mode = reg::bsc::kEmulatorMode.get(value);
  return report("dbg_getEmulatorMode", st);
}

QPStatus dbg_setProbeEmulationMode(uint8_t slot, int8_t port, uint8_t on) {
  return bs_setprobeemulation(slot, port, on);
}

QPStatus dbg_getProbeEmulationMode(uint8_t slot, int8_t port, uint8_t* on) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("dbg_getProbeEmulationMode", st);
  if (port < 1 || port > kPortCount) return WRONG_PORT;
  if (on == nullptr) return report("dbg_getProbeEmulationMode", PARAMETER_INVALID);
  uint32_t value = 0;
  st = bus_readreg(slot, reg::bsc::kControl, &value);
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
