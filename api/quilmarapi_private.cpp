// Debug and private exports: slot debug operations, emulation modes, stream
// start and stop, triggers, chain image reads and channel statistics.
#include "quilmarapi.h"

#include "lowlevel.h"
#include "pcieslot.h"
#include "report.h"
#include "settings.h"
#include "statistics.h"
#include "sync.h"

using namespace qp;

namespace {

// Band selection bits of the channel statistics operations.
constexpr uint32_t kBandLfp = 1u << 0;
// Each band has its own bit, so one mask can name several bands: 0x3 selects LFP and AP, 0x7 all
// three.
constexpr uint32_t kBandAp = 1u << 1;
constexpr uint32_t kBandAdc = 1u << 2;

// Applies op to each band of the probe that mask selects, LFP, AP, ADC.
template <typename Op>
QPStatus forSelectedBands(uint8_t slot, uint8_t port, uint32_t mask, Op op) noexcept {
  // The probe is looked up before the mask is examined, so a bad slot or port is reported even
  // when no band is selected. A mask without any of the three bits does nothing and returns
  // SUCCESS. With mask 0x5, op runs on lfp, then on adc, and ap is left alone.
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return st;
  if ((mask & kBandLfp) != 0) op(probe->lfp);
  if ((mask & kBandAp) != 0) op(probe->ap);
  if ((mask & kBandAdc) != 0) op(probe->adc);
  return SUCCESS;
}

// The pointer to member picks the band, so the three read exports share one path and one order of
// checks: probe lookup, then count, then output pointer.
QPStatus readBand(uint8_t slot, uint8_t port, BandDescriptor ProbeRecord::*band, ChannelStatistics* out,
                  int32_t first, int32_t number) noexcept {
  ProbeRecord* probe = nullptr;
  QPStatus st = probe_acquirehandle(slot, static_cast<int8_t>(port), probe);
  if (st != SUCCESS) return st;
  // A count below 1 is a successful empty read, even with a null out. Testing it here also
  // protects the cast below, where -1 would turn into an enormous span size.
  if (number < 1) return SUCCESS;
  if (out == nullptr) return PARAMETER_INVALID;
  // The span covers exactly number entries, so the caller's array must have room for that many.
  // The value of first is passed on unchecked.
  return statistics_read(probe->*band, std::span<ChannelStatistics>(out, static_cast<size_t>(number)), first);
}

constexpr uint32_t kBsCommandTrigger = 1;
constexpr uint32_t kBscCommandTrigger = 2;
// This bit and the DDR bypass bit share kStreamControl, so each must be changed without disturbing
// the other.
constexpr uint32_t kStreamEnableBit = 1u << 0;
constexpr uint32_t kDdrBypassBit = 1u << 3;
// One register holds several independent settings: the probe emulation bits, the emulator mode in
// bits 16-17 and the scale disable bit 20. Setters therefore go through updateRegister or
// updateBit rather than writing a whole value.
constexpr uint32_t kBscControl = 0x40000100u;
constexpr uint32_t kEmulatorModeShift = 16;
constexpr uint32_t kEmulatorModeMask = 3u << kEmulatorModeShift;
constexpr uint32_t kScaleDisableBit = 1u << 20;

// Output registers of lines 2-8 in the order they are written, then line 1.
struct OutputRegister {
  int32_t line;
  uint32_t address;
};
constexpr OutputRegister kOutputRegisters[] = {
    {2, 0x80000140u}, {3, 0x80000144u}, {4, 0x80000148u}, {5, 0x8000014Cu},
    {6, 0x80000150u}, {7, 0x80000154u}, {8, 0x80000158u}, {1, kRouteLine1Output},
};

// Lookup failures keep their own codes; a missing output is refused after them.
QPStatus checkOutput(uint8_t slot, const void* out) noexcept {
  // With a valid pointer this returns SUCCESS without looking at the slot, so a caller still has
  // to do its own slotLookup before it uses the slot.
  if (out != nullptr) return SUCCESS;
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  return st != SUCCESS ? st : PARAMETER_INVALID;
}

// Read-modify-write of a whole register through the reporting accessors:
// bits in `clear` are cleared, bits in `set` then set. A failed read writes
// nothing.
QPStatus updateRegister(uint8_t slot, uint32_t address, uint32_t clear, uint32_t set) noexcept {
  uint32_t value = 0;
  QPStatus st = readBSCMM(slot, address, &value);
  if (st != SUCCESS) return st;
  // Clearing before setting lets a field of several bits be replaced. Going from mode 3 to mode 1
  // in bits 16-17, 0x30000 is first cleared and 0x10000 then set; setting alone would leave mode
  // 3.
  return writeBSCMM(slot, address, (value & ~clear) | set);
}

// The bit is cleared in both cases and set again only when on is true, and the register's other
// bits are written back as read.
QPStatus updateBit(uint8_t slot, uint32_t address, uint32_t bit, bool on) noexcept {
  return updateRegister(slot, address, bit, on ? bit : 0);
}

}  // namespace

extern "C" {

// ---- Slot debug operations ----------------------------------------------------------

void dbg_pcie_reset(void) {
  char text[32];
  // The device number is fixed at 0, which is why this export takes no slot.
  std::snprintf(text, sizeof text, "pcie://device=%i", 0);
  int32_t error = 0;
  FpgaHandle device = DeviceApi_CreateObj(text, 2, &error);
  FpgaHandle access = nullptr;
  MmAccessApi_Create(&access);
  DeviceApi_CreateMmAccess(device, access, 0);
  // Teardown runs in the reverse order of creation: the access object was made on the device, so
  // it is closed and deleted first.
  MmAccessApi_Close(access, 1);
  MmAccessApi_Delete(&access);
  DeviceApi_Close(device, 1);
  DeviceApi_Delete(&device);
}

QPStatus dbg_openclose(uint8_t slot) {
  // A failed open returns its own code and no close is attempted. After a successful open, the
  // result of the close is what the caller gets.
  QPStatus st = pcie_open(slot, kNormalImageAddress);
  if (st != SUCCESS) return report("dbg_openclose", st);
  return report("dbg_openclose", pcie_close(slot));
}

QPStatus dbg_preventQBSCnormalboot(uint32_t flag) {
  // Only the registry changes here and no hardware is touched, so the flag matters only to code
  // that reads bootPrevention afterwards.
  registry().bootPrevention = flag;
  return report("dbg_preventQBSCnormalboot", SUCCESS);
}

QPStatus dbg_ICAPBoot(uint8_t slot, uint32_t imageAddress) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  // The record is dereferenced only after a successful lookup, since it is still null otherwise.
  if (st == SUCCESS) st = ICAP_boot(*record, imageAddress);
  return report("dbg_ICAPBoot", st);
}

// ---- Triggers ---------------------------------------------------------------------------

QPStatus setTriggerInput(uint8_t slot, uint32_t line) {
  QP_PROGRESS("setTriggerInput", "setTriggerInput(%i, %2X)\r\n", slot, line);
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("setTriggerInput", st);
  // The line is validated before the write, so an unknown line leaves both the routing and the
  // recorded input as they were.
  const std::optional<uint32_t> mask = triggerLineMask(static_cast<int32_t>(line));
  if (!mask) return report("setTriggerInput", WRONG_TRIGGERLINE);
  // The software trigger stays routed to the trigger input whatever the line.
  st = writeBSCMM(slot, kRouteTriggerInput, ~(kSoftwareTriggerMask | *mask));
  // Only a line that reached the register is recorded, so getTriggerInput
  // always tells the routing in force.
  if (st == SUCCESS) triggerRecords()[slot].input = line;
  return report("setTriggerInput", st);
}

QPStatus getTriggerInput(uint8_t slot, uint32_t* line) {
  QPStatus st = checkOutput(slot, line);
  if (st == SUCCESS) {
    // checkOutput does not vouch for the slot when the pointer is valid, so this lookup is what
    // guards the index into triggerRecords(). The answer comes from that record, not from the
    // hardware.
    SlotRecord* record = nullptr;
    st = slotLookup(slot, record);
  }
  if (st == SUCCESS) *line = triggerRecords()[slot].input;
  return report("getTriggerInput", st);
}

QPStatus setTriggerOutput(uint8_t slot, uint32_t outputLine, uint32_t inputLine) {
  // The signed copies serve the range test, the mask lookup and the match against
  // OutputRegister::line, while the record keeps the caller's unsigned values.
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
    st = writeBSCMM(slot, r.address, r.line == output ? ~*mask : 0xFFFFFFFFu);
    if (st != SUCCESS) return report("setTriggerOutput", st);
  }
  // This is reached only once all eight registers hold their new values, because a failed write
  // returns from the loop.
  sync_checkbridge(*record);
  return report("setTriggerOutput", SUCCESS);
}

QPStatus getTriggerOutput(uint8_t slot, uint32_t* outputLine, uint32_t* inputLine) {
  QPStatus st = checkOutput(slot, outputLine);
  // Both pointers are checked before anything is stored, so a missing one leaves the other output
  // untouched.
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
  // Any nonzero edge sets the flag. It is changed atomically, leaving the other flags alone, and
  // before sync_updateedge, which receives the choice only through the record.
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
  // Bit k of destinations selects the register at kTriggerRouting + 4k, so destinations 0x6 writes
  // offsets 4 and 8. Each selected register is replaced as a whole with the inverted sources: 0x5
  // is written as 0xFFFFFFFA, and 0 disconnects every source.
  for (int k = 0; k < kTriggerDestinations; ++k) {
    if ((destinations & (1u << k)) == 0) continue;
    // A failed write leaves its own detail message and is not passed on.
    pcie_writereg(*record, kTriggerRouting + 4u * static_cast<uint32_t>(k), ~sources);
  }
  return report("setTriggerBinding", SUCCESS);
}

QPStatus getTriggerBinding(uint8_t slot, uint32_t destinations, uint32_t* sources) {
  QPStatus st = checkOutput(slot, sources);
  SlotRecord* record = nullptr;
  if (st == SUCCESS) st = slotLookup(slot, record);
  if (st != SUCCESS) return report("getTriggerBinding", st);
  // The result is the union over the selected destinations: if one has source 0x1 and another 0x4,
  // and both lie within kTriggerSourceBits, the caller gets 0x5 and cannot tell which belongs to
  // which. Selecting no destination yields 0.
  uint32_t found = 0;
  for (int k = 0; k < kTriggerDestinations; ++k) {
    if ((destinations & (1u << k)) == 0) continue;
    uint32_t value = 0;
    // A register that cannot be read contributes no source.
    if (pcie_readreg(*record, kTriggerRouting + 4u * static_cast<uint32_t>(k), value) == SUCCESS)
      found |= ~value & kTriggerSourceBits;
  }
  *sources = found;
  return report("getTriggerBinding", SUCCESS);
}

QPStatus setSWTrigger(uint8_t slot) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("setSWTrigger", st);
  QP_PROGRESS("setSWTrigger", "SW Trigger slot(%i)\r\n", slot);
  // The command is written as a whole value with no read first, unlike the control registers,
  // where the other bits have to be kept.
  return report("setSWTrigger", writeBSCMM(slot, kBsCommand, kBsCommandTrigger));
}

QPStatus dbg_setQBSCSWTrigger(uint8_t slot) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("dbg_setQBSCSWTrigger", st);
  QP_PROGRESS("dbg_setQBSCSWTrigger", "QBSC SW Trigger slot(%i)\r\n", slot);
  return report("dbg_setQBSCSWTrigger", writeBSCMM(slot, kBscCommand, kBscCommandTrigger));
}

// ---- Arming, streaming and emulation modes ---------------------------------------------

QPStatus startInfiniteStream(uint8_t slot) {
  QP_PROGRESS("startInfiniteStream", "start data stream slot(%i)\r\n", slot);
  // Only bit 0 changes, so a DDR bypass set earlier through dbg_bypassDDRFifo survives starting
  // and stopping the stream.
  return report("startInfiniteStream", updateBit(slot, kStreamControl, kStreamEnableBit, true));
}

QPStatus stopInfiniteStream(uint8_t slot) {
  QP_PROGRESS("stopInfiniteStream", "stop data stream slot(%i)\r\n", slot);
  return report("stopInfiniteStream", updateBit(slot, kStreamControl, kStreamEnableBit, false));
}

QPStatus dbg_bypassDDRFifo(uint8_t slot, uint8_t bypass) {
  print(kProgress, "slotID(%i) dbg_bypassDDRFifo %i.\r\n", slot, bypass);
  return report("dbg_bypassDDRFifo", updateBit(slot, kStreamControl, kDdrBypassBit, bypass != 0));
}

QPStatus dbg_disablescale(uint8_t slot, uint8_t disable) {
  print(kProgress, "slotID(%i) disable scale %i.\r\n", slot, disable);
  return report("dbg_disablescale", updateBit(slot, kBscControl, kScaleDisableBit, disable != 0));
}

QPStatus dbg_setEmulatorMode(uint8_t slot, uint32_t mode) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("dbg_setEmulatorMode", st);
  QP_PROGRESS("dbg_setEmulatorMode", "Set emulator mode on slot(%i) to mode %i\r\n", slot, mode);
  // Only the low two bits of mode survive the mask, which keeps the neighbouring settings intact:
  // mode 2 gives 0x20000, and mode 5 gives 0x10000, the same as mode 1.
  const uint32_t field = (mode << kEmulatorModeShift) & kEmulatorModeMask;
  return report("dbg_setEmulatorMode", updateRegister(slot, kBscControl, kEmulatorModeMask, field));
}

QPStatus dbg_getEmulatorMode(uint8_t slot, uint32_t* mode) {
  QPStatus st = checkOutput(slot, mode);
  SlotRecord* record = nullptr;
  if (st == SUCCESS) st = slotLookup(slot, record);
  if (st != SUCCESS) return report("dbg_getEmulatorMode", st);
  QP_PROGRESS("dbg_getEmulatorMode", "Get emulator mode on slot(%i)\r\n", slot);
  uint32_t value = 0;
  st = readBSCMM(slot, kBscControl, &value);
  // This reverses the setter's shift: a register value of 0x120000 masks to 0x20000 and yields 2.
  // When the read fails, the caller's variable is not written.
  if (st == SUCCESS) *mode = (value & kEmulatorModeMask) >> kEmulatorModeShift;
  return report("dbg_getEmulatorMode", st);
}

QPStatus dbg_setProbeEmulationMode(uint8_t slot, int8_t port, uint8_t on) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("dbg_setProbeEmulationMode", st);
  // The range test has to come before the shift below, where port 0 would give a negative count of
  // -3.
  if (port < 1 || port > kPortCount) return WRONG_PORT;
  QP_PROGRESS("dbg_setProbeEmulationMode", "Set probe(%i.%i) emulation to %i\r\n", slot, port, on);
  // The emulation bits lie four apart, starting at bit 1: port 1 uses bit 1 and port 2 uses bit 5.
  const uint32_t bit = 1u << (4 * port - 3);
  return report("dbg_setProbeEmulationMode", updateBit(slot, kBscControl, bit, on != 0));
}

QPStatus dbg_getProbeEmulationMode(uint8_t slot, int8_t port, uint8_t* on) {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("dbg_getProbeEmulationMode", st);
  if (port < 1 || port > kPortCount) return WRONG_PORT;
  if (on == nullptr) return report("dbg_getProbeEmulationMode", PARAMETER_INVALID);
  uint32_t value = 0;
  st = readBSCMM(slot, kBscControl, &value);
  // The shift matches the one in dbg_setProbeEmulationMode, and the final mask reduces the result
  // to 0 or 1.
  if (st == SUCCESS) *on = static_cast<uint8_t>((value >> (4 * port - 3)) & 1u);
  return report("dbg_getProbeEmulationMode", st);
}

// ---- Channel statistics -----------------------------------------------------------------

QPStatus probeChannelStatistics_Reset(uint8_t slot, uint8_t port, uint32_t mask) {
  const QPStatus st = forSelectedBands(slot, port, mask, [](BandDescriptor& band) { statistics_reset(band); });
  return report("probeChannelStatistics_Reset", st);
}

QPStatus probeChannelStatistics_Start(uint8_t slot, uint8_t port, uint32_t mask, int32_t targetCount) {
  // The same targetCount is handed to every selected band, unchecked here.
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
  // The member pointer is the only thing that differs between the three read exports, so a change
  // to their checks belongs in readBand.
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
