// The exported base station operations: boot versions, open and close,
// arming, data and emulation modes, triggers, the temperatures and the
// library parameters.
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "basestation/basestation.h"
#include "basestation/bscontrol.h"
#include "basestation/parameters.h"
#include "basestation/sync.h"
#include "bus/pcieslot.h"
#include "frame/clock.h"
#include "frame/report.h"
#include "quilmarapi.h"
#include "registers.h"
#include "stream/proberecord.h"

using namespace qp;

namespace {

// As a port argument this value makes qp_close close the whole slot. Cast to int8_t it would be
// -1, so it has to be compared before the cast that probe_acquirehandle needs.
constexpr uint8_t kWholeBaseStation = 255;

// The sensor code is in bits 31-4; the conversion runs in single precision
// in this order.
QPStatus readTemperature(uint8_t slot, uint32_t address, float* celsius) {
  // The status goes back without a result line, since both callers wrap this function in a report
  // under their own operation's name.
  if (celsius == nullptr) return refuseMissingOutput(slot);
  uint32_t value = 0;
  QPStatus st = bus_readreg(slot, address, &value);
  if (st == SUCCESS) {
    // A code of 2400 gives 2400 * 503.975 / 4096 = 295.30, less 273.15, so about 22.15 degrees
    // Celsius. When the read fails, the caller's value is left as it was.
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

QPStatus closeBS(uint8_t slot) {
  // The guard stays in scope until bs_close has returned. It is asked before the first step, so a
  // refused close leaves supply, stream and routing untouched.
  const SlotClosing closing(slot);
  if (closing.refused()) return report("closeBS", PARAMETER_INVALID);
  return bs_close(slot);
}

QPStatus qp_close(uint8_t slot, uint8_t port) {
  // A self-test, tester or update running on the slot keeps it until it ends.
  const SlotClosing closing(slot);
  if (closing.refused()) return report("close", PARAMETER_INVALID);
  // bs_close writes its own closeBS result line first, then the same status is reported again
  // under close.
  if (port == kWholeBaseStation) return report("close", bs_close(slot));
  ProbeRecord* probe = nullptr;
  // Only the status counts here: the probe record is not used afterwards, and a failure ends the
  // call before anything is closed.
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return report("close", st);
  // The pointer from openSlot is dereferenced directly, so this line must stay behind the
  // successful probe_acquirehandle for the same slot.
  return report("close", pcie_closeprobe(*openSlot(slot), port));
}

// ---- Arming and data modes -----------------------------------------------------------

QPStatus arm(uint8_t slot) { return bs_arm(slot); }

QPStatus setDataMode(uint8_t slot, uint8_t mode) { return bs_setdatamode(slot, mode); }

QPStatus getDataMode(uint8_t slot, uint8_t* mode) {
  // bs_getdatamode takes a reference, so a null pointer has to be caught before it is
  // dereferenced. This path writes the result line itself because bs_getdatamode is not reached.
  if (mode == nullptr) return report("getDataMode", refuseMissingOutput(slot));
  return bs_getdatamode(slot, *mode);
}

QPStatus setREC_NRESET(uint8_t slot, int8_t port, uint8_t enable) { return bs_setrecnreset(slot, port, enable); }

// ---- Triggers ---------------------------------------------------------------------------

QPStatus setTriggerInput(uint8_t slot, uint32_t line) { return bs_settriggerinput(slot, line); }

QPStatus getTriggerInput(uint8_t slot, uint32_t* line) {
  SlotRecord* record = nullptr;
  QPStatus st = checkOutput(slot, line);
  if (st == SUCCESS) st = slotLookup(slot, record);
  // Answered from the slot record without a register read; bs_settriggerinput stores the line
  // there once its write has succeeded.
  if (st == SUCCESS) *line = record->triggers.input;
  return report("getTriggerInput", st);
}

QPStatus setTriggerOutput(uint8_t slot, uint32_t outputLine, uint32_t inputLine) {
  return bs_settriggeroutput(slot, outputLine, inputLine);
}

QPStatus getTriggerOutput(uint8_t slot, uint32_t* outputLine, uint32_t* inputLine) {
  SlotRecord* record = nullptr;
  QPStatus st = checkOutput(slot, outputLine);
  // Both pointers are checked before either output is written, so a call with one missing leaves
  // the other unchanged. The values are the lines last recorded by bs_settriggeroutput, which
  // stores them before its register writes.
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
  // The flag has to change before sync_updateedge runs, because that call receives only the record
  // and no edge argument. Any nonzero edge sets it, and the other flags keep their state.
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
    // Bit k selects destination k: 0x5 writes destinations 0 and 2. Bits from kTriggerDestinations
    // upward are ignored, and a value of 0 writes nothing and succeeds.
    if ((destinations & (1u << k)) == 0) continue;
    // The route registers hold the sources inverted, a cleared bit meaning connected: sources 0x3
    // is written as 0xFFFFFFFC, and 0 as 0xFFFFFFFF, which connects none. The trigger lines in the
    // slot record are not changed here.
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
  // Collects the union over all selected destinations: if one has source bit 0 and another bit 1,
  // the result is 0x3, without telling which destination has which. Ask for one destination at a
  // time to tell them apart. The mask drops bits outside the source field, which the inversion
  // could otherwise turn into ones.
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

QPStatus setSWTrigger(uint8_t slot) { return bs_swtrigger(slot); }

QPStatus dbg_setQBSCSWTrigger(uint8_t slot) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("dbg_setQBSCSWTrigger", st);
  QP_PROGRESS("dbg_setQBSCSWTrigger", "QBSC SW Trigger slot(%i)\r\n", slot);
  // This goes to the connect board's command register, whereas bs_swtrigger writes the base
  // station's.
  return report("dbg_setQBSCSWTrigger", bus_writereg(slot, reg::bsc::kCommand, reg::bsc::kCommandTrigger));
}

QPStatus dbg_disablescale(uint8_t slot, uint8_t disable) {
  print(kProgress, "slotID(%i) disable scale %i.\r\n", slot, disable);
  // This bit is also part of the data mode field, so a later setDataMode overrides it: mode 0 sets
  // it, any other mode clears it.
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
  // Read from the control register itself, from the same field bs_setemulatormode writes; on a
  // failed read the output is left alone.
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
  // Returned without a result line, as in bs_setprobeemulation. The slot is looked up first, so a
  // failed lookup is answered ahead of a wrong port or a missing output.
  if (port < 1 || port > kPortCount) return WRONG_PORT;
  if (on == nullptr) return report("dbg_getProbeEmulationMode", PARAMETER_INVALID);
  uint32_t value = 0;
  st = bus_readreg(slot, reg::bsc::kControl, &value);
  if (st == SUCCESS) *on = static_cast<uint8_t>(reg::bsc::probeEmulation(port).get(value));
  return report("dbg_getProbeEmulationMode", st);
}

QPStatus getBSTemperature(uint8_t slot, float* celsius) {
  return report("getBSTemperature", readTemperature(slot, reg::bs::kTemperature, celsius));
}

QPStatus getBSCTemperature(uint8_t slot, float* celsius) {
  return report("getBSCTemperature", readTemperature(slot, reg::bsc::kTemperature, celsius));
}

// ---- Library parameters -------------------------------------------------------

QPStatus setParameter(uint32_t parameter, uint32_t value) { return param_set(parameter, static_cast<int32_t>(value)); }

QPStatus setParameter_double(uint32_t parameter, double value) { return param_setdouble(parameter, value); }

QPStatus getParameter(int32_t parameter, uint32_t* value) {
  int64_t v = 0;
  // The null check comes first, so param_get is not called without an output. The cast below keeps
  // the low 32 bits: a stored -1 comes back as 4294967295.
  if (value == nullptr || !param_get(parameter, v)) return PARAMETER_INVALID;
  *value = static_cast<uint32_t>(v);
  return SUCCESS;
}

QPStatus getParameter_double(int32_t parameter, double* value) {
  int64_t v = 0;
  // Unlike getParameter, this keeps the sign: a stored -1 comes back as -1.0. Integers up to 2^53
  // in magnitude convert exactly.
  if (value == nullptr || !param_get(parameter, v)) return PARAMETER_INVALID;
  *value = static_cast<double>(v);
  return SUCCESS;
}

}  // extern "C"
