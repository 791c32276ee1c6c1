// The base station module: open and close, arming, the data and emulation
// modes, the REC_NRESET lines, the trigger input and output routing and the
// boot version checks. Each function carries out the whole sequence of the
// exported operation of the same purpose and reports under that operation's
// name, so that the log reads the same whether an application or another
// sequence (a probe open, a slot reopened with another image) runs it.
#include "basestation/basestation.h"

#include <chrono>
#include <optional>
#include <thread>

#include "basestation/bscontrol.h"
#include "basestation/sync.h"
#include "bus/pcieslot.h"
#include "frame/clock.h"
#include "frame/report.h"
#include "registers.h"
#include "stream/streamcontrol.h"

namespace qp {
namespace {

constexpr uint32_t kFixedOffset = 512;
constexpr auto kArmSettling = std::chrono::milliseconds(100);

struct BootVersion {
  uint8_t major;
  uint8_t minor;
  uint16_t build;
  constexpr uint32_t packed() const { return (uint32_t{major} << 24) | (uint32_t{minor} << 16) | build; }
};
constexpr BootVersion kMinBsBootVersion{1, 0, 99};
constexpr BootVersion kMinBscBootVersion{1, 0, 130};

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

// One boot version check of openBS: prints the version found and refuses one
// older than the minimum with VERSION_MISMATCH, closing the slot again. Both
// checks use the base station's wording in the mismatch message.
QPStatus checkBootVersion(uint8_t slot, bool connectBoard, const BootVersion& minimum) {
  BootVersion found{};
  QPStatus st = bs_bootversion(connectBoard, slot, &found.major, &found.minor, &found.build);
  if (st != SUCCESS) return st;
  if (connectBoard)
    QP_PROGRESS("openBS", "BSC boot firmware version: %i.%i.%i\r\n", found.major, found.minor, found.build);
  else
    QP_PROGRESS("openBS", "BS boot firmware version: %i.%i.%i\r\n", found.major, found.minor, found.build);
  if (found.packed() >= minimum.packed()) return SUCCESS;
  detailMessage("Base station boot firmware version mismatch: %i.%i.%i, expected >= %i.%i.%i", found.major, found.minor,
                found.build, minimum.major, minimum.minor, minimum.build);
  (void)pcie_close(slot);  // frees the record; the mismatch is the answer
  return VERSION_MISMATCH;
}

}  // namespace

QPStatus bs_bootversion(bool connectBoard, uint8_t slot, uint8_t* major, uint8_t* minor, uint16_t* build) noexcept {
  const char* name = connectBoard ? "getBSCBootVersion" : "getBSBootVersion";
  const uint32_t address = connectBoard ? reg::bsc::kBootVersion : reg::bs::kBootVersion;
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

QPStatus bs_open(uint8_t slot) noexcept {
  QP_PROGRESS("openBS", "slotID=%i\r\n", slot);
  QPStatus st = pcie_open(slot, reg::flashmap::kNormalImage);
  if (st != SUCCESS) return report("openBS", st);

  st = checkBootVersion(slot, false, kMinBsBootVersion);
  if (st != SUCCESS) return report("openBS", st);
  st = checkBootVersion(slot, true, kMinBscBootVersion);
  if (st != SUCCESS) return report("openBS", st);

  QP_PROGRESS("openBS", "set correct DAC to boost headstage voltage slot(%i)\r\n", slot);
  st = bus_writereg(slot, reg::bsc::kSupplyDac, reg::bsc::kSupplyDacBoost);
  if (st != SUCCESS) return report("openBS", st);
  QP_PROGRESS("openBS", "enable headstage supply on slot(%i)\r\n", slot);
  st = enableHSsupply(slot, true);
  if (st != SUCCESS) return report("openBS", st);
  QP_PROGRESS("openBS", "Set packet header format to %i bit packet\r\n", 10);
  st = bus_writereg(slot, reg::bs::kHeaderFormat, reg::bs::kPacked10Bit);
  if (st != SUCCESS) return report("openBS", st);
  for (uint32_t port = 1; port <= static_cast<uint32_t>(kPortCount); ++port) {
    QP_PROGRESS("openBS", "Set fixed offset of port %i to %i\r\n", port, kFixedOffset);
    st = bus_writereg(slot, reg::bsc::fixedOffset(static_cast<int>(port)), kFixedOffset);
    if (st != SUCCESS) return report("openBS", st);
  }
  // From here on failures leave a working base station behind: they are
  // reported by the steps themselves (each its own result line) and do not
  // fail the open.
  QP_PROGRESS("openBS", "enable software trigger input\r\n");
  (void)bs_settriggerinput(slot, 0);
  QP_PROGRESS("openBS", "disable output trigger\r\n");
  (void)bs_settriggeroutput(slot, 0, 0);
  QP_PROGRESS("openBS", "bind local sync generator\r\n");
  (void)sync_configureslot(slot);
  QP_PROGRESS("openBS", "bind shared sync line to packet sync generator\r\n");
  (void)bus_writereg(slot, reg::bs::kRoutePacketSync, reg::bs::kPacketSyncFromLine9);
  // A base station whose stream cannot be armed cannot work: what was opened
  // is closed again and the failure answered.
  st = bs_arm(slot);
  if (st != SUCCESS) {
    (void)bs_close(slot);    // best effort: the arm's failure is the answer
    (void)pcie_close(slot);  // also when the supply could not be switched off
    return report("openBS", st);
  }
  return report("openBS", SUCCESS);
}

QPStatus bs_close(uint8_t slot) noexcept {
  const SlotRecord* record = scannedSlot(slot);
  if (record == nullptr) return report("closeBS", NOT_OPEN);
  // A slot whose reconnect failed has no way to the hardware left: it is
  // only freed.
  if (!pcie_connected(*record)) return report("closeBS", pcie_close(slot));
  // Each step below runs whatever the one before it answered (each reports
  // its own result line): closing takes down as much as it can. Only the
  // supply decides whether the slot stays open.
  QP_PROGRESS("closeBS", "restore armed state\r\n");
  (void)bus_writereg(slot, reg::bsc::kCommand, reg::bsc::kCommandArm);
  QP_PROGRESS("closeBS", "stop stream\r\n");
  (void)stream_stop(slot);
  QP_PROGRESS("closeBS", "disable emulation mode on slot(%i)\r\n", slot);
  for (int8_t port = 1; port <= kPortCount; ++port) (void)bs_setprobeemulation(slot, port, 0);
  (void)bs_setemulatormode(slot, 0);
  QP_PROGRESS("closeBS", "disable hardware trigger input\r\n");
  (void)bs_settriggerinput(slot, 0);
  QP_PROGRESS("closeBS", "disable output trigger\r\n");
  (void)bs_settriggeroutput(slot, 0, 0);
  QP_PROGRESS("closeBS", "disable sync generation\r\n");
  (void)bus_writereg(slot, reg::bs::kRouteSharedSync, reg::bs::kNoSource);
  QP_PROGRESS("closeBS", "disable headstage supply on slot(%i)\r\n", slot);
  // A supply that cannot be switched off keeps the slot open, so that a
  // later closeBS runs every step again.
  QPStatus st = enableHSsupply(slot, false);
  if (st != SUCCESS) return report("closeBS", st);
  return report("closeBS", pcie_close(slot));
}

QPStatus bs_arm(uint8_t slot) noexcept {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("arm", st);
  QP_PROGRESS("arm", "Arm slot(%i)\r\n", slot);
  st = bus_writereg(slot, reg::bsc::kCommand, reg::bsc::kCommandArm);
  if (st != SUCCESS) return report("arm", st);
  // The base station's arm command; its status is not examined: the connect
  // board's arm above went through the same access, and the stream restart
  // below answers for the base station.
  (void)pcie_writereg(*record, reg::bs::kCommand, reg::bs::kCommandArm);
  clock::sleepFor(kArmSettling);
  st = stream_stop(slot);
  if (st != SUCCESS) return report("arm", st);
  // New stream objects drop a partly received packet and restart the
  // sequence check.
  st = pcie_reset(slot);
  if (st != SUCCESS) return report("arm", st);
  st = stream_start(slot);
  if (st != SUCCESS) return report("arm", st);
  return report("arm", SUCCESS);
}

QPStatus bs_setdatamode(uint8_t slot, uint8_t mode) noexcept {
  print(kProgress, "slotID(%i) set datamode to %i.\r\n", slot, mode);
  uint32_t control = 0;
  QPStatus st = bus_readreg(slot, reg::bsc::kControl, &control);
  if (st != SUCCESS) return report("setDataMode", st);
  // Mode 0 sets both bits (bit 20 doubles as the scale disable), any other
  // mode is mode 1 and clears them.
  control = mode != 0 ? control & ~reg::bsc::kDataMode.mask() : control | reg::bsc::kDataMode.mask();
  return report("setDataMode", bus_writereg(slot, reg::bsc::kControl, control));
}

QPStatus bs_setrecnreset(uint8_t slot, int8_t port, uint8_t enable) noexcept {
  if (port < 1 || port > kPortCount) {
    // Another port would name another bit of the shared control register
    // (bit 24 is the headstage supply): refused before the register is read.
    SlotRecord* record = nullptr;
    QPStatus st = slotLookup(slot, record);
    return report("setREC_NRESET", st != SUCCESS ? st : WRONG_PORT);
  }
  const uint32_t bit = reg::bsc::recNreset(port).mask();
  return report("setREC_NRESET", bus_updatebit(slot, reg::bsc::kControl, bit, enable != 0));
}

QPStatus bs_settriggerinput(uint8_t slot, uint32_t line) noexcept {
  QP_PROGRESS("setTriggerInput", "setTriggerInput(%i, %2X)\r\n", slot, line);
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("setTriggerInput", st);
  const std::optional<uint32_t> mask = triggerLineMask(static_cast<int32_t>(line));
  if (!mask) return report("setTriggerInput", WRONG_TRIGGERLINE);
  // The software trigger stays routed to the trigger input whatever the line.
  st = bus_writereg(slot, reg::bs::kRouteTriggerInput, ~(kSoftwareTriggerMask | *mask));
  // Only a line that reached the register is recorded, so getTriggerInput
  // always tells the routing in force.
  if (st == SUCCESS) record->triggers.input = line;
  return report("setTriggerInput", st);
}

QPStatus bs_settriggeroutput(uint8_t slot, uint32_t outputLine, uint32_t inputLine) noexcept {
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
  TriggerRecord& recorded = record->triggers;
  recorded.output = outputLine;
  recorded.outputInput = inputLine;
  // An output line outside 1-8 leaves every output without a source; line 9's
  // output belongs to the sync scheme and is never written here.
  for (const OutputRegister& r : kOutputRegisters) {
    st = bus_writereg(slot, r.address, r.line == output ? ~*mask : reg::bs::kNoSource);
    if (st != SUCCESS) return report("setTriggerOutput", st);
  }
  sync_checkbridge(*record);
  return report("setTriggerOutput", SUCCESS);
}

QPStatus bs_setemulatormode(uint8_t slot, uint32_t mode) noexcept {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("dbg_setEmulatorMode", st);
  QP_PROGRESS("dbg_setEmulatorMode", "Set emulator mode on slot(%i) to mode %i\r\n", slot, mode);
  const uint32_t field = reg::bsc::kEmulatorMode.place(mode);
  return report("dbg_setEmulatorMode", bus_updatereg(slot, reg::bsc::kControl, reg::bsc::kEmulatorMode.mask(), field));
}

QPStatus bs_setprobeemulation(uint8_t slot, int8_t port, uint8_t on) noexcept {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("dbg_setProbeEmulationMode", st);
  if (port < 1 || port > kPortCount) return WRONG_PORT;
  QP_PROGRESS("dbg_setProbeEmulationMode", "Set probe(%i.%i) emulation to %i\r\n", slot, port, on);
  const uint32_t bit = reg::bsc::probeEmulation(port).mask();
  return report("dbg_setProbeEmulationMode", bus_updatebit(slot, reg::bsc::kControl, bit, on != 0));
}
QPStatus bs_getdatamode(uint8_t slot, uint8_t& mode) noexcept {
  uint32_t control = 0;
  QPStatus st = bus_readreg(slot, reg::bsc::kControl, &control);
  if (st == SUCCESS) mode = reg::bsc::kDataModeRead.get(control) != 0 ? 0 : 1;
  return report("getDataMode", st);
}

QPStatus bs_swtrigger(uint8_t slot) noexcept {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("setSWTrigger", st);
  QP_PROGRESS("setSWTrigger", "SW Trigger slot(%i)\r\n", slot);
  return report("setSWTrigger", bus_writereg(slot, reg::bs::kCommand, reg::bs::kCommandTrigger));
}

namespace {

// A slot open with another connect-board image is closed as a base station
// (supply off, stream released) before the bus opens it again.
[[maybe_unused]] const bool reopenRegistered = (pcie_setreopencloser(bs_close), true);

}  // namespace

}  // namespace qp
