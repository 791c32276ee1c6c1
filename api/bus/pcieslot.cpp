// Slot registry with the one-time bus scan, the slot and probe lookups,
// register access, and the slot lifecycle (open, connect, release, reset,
// close, free).
#include "bus/pcieslot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <new>

#include "frame/report.h"
#include "frame/settings.h"
#include "registers.h"

namespace qp {
namespace {

// The registry lives for the whole process and is never destroyed: library
// unload frees the slots explicitly, after which nothing may touch them, and
// a destructor running at exit could race FpgaManager's threads.
template <typename T>
class NoDestructor {
 public:
  // Placement new builds the object in raw bytes, so there is no T member to destroy and its
  // destructor is not run at exit.
  NoDestructor() { new (storage_) T(); }
  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

void deviceText(char (&text)[32], uint32_t deviceIndex) {
  std::snprintf(text, sizeof text, "pcie://device=%u", deviceIndex);
}

// Given from above when the library is loaded (see the setters).
constinit std::atomic<TransferCallback> receiveCallback{nullptr};
constinit std::atomic<SlotCloser> reopenCloser{nullptr};

// Library unload frees every slot without touching the hardware.
[[maybe_unused]] const bool unloadRegistered = (atLibraryUnload(pcie_closeall), true);

}  // namespace

SlotRecord::SlotRecord() = default;
SlotRecord::~SlotRecord() = default;

Registry& registry() noexcept {
  static NoDestructor<Registry> instance;
  return instance.get();
}

QPStatus pcie_scan(uint32_t* mask) noexcept {
  Registry& reg = registry();
  if (!reg.scanned) {
    reg.deviceIndex.fill(-1);
    reg.configured.fill(false);
    for (int32_t d = 0; d < kSlotCount; ++d) {
      char text[32];
      deviceText(text, static_cast<uint32_t>(d));
      print(kProgress, "scan for [%s]\r\n", text);
      int32_t error = 0;
      FpgaHandle device = DeviceApi_CreateObj(text, FPGA_DEVICE_MODE_SCAN, &error);
      if (error != 0) continue;
      FpgaHandle access = nullptr;
      // The scan's objects are only looked through: a close or delete that
      // fails leaves nothing the scan could do about it, and an open that
      // fails shows in the read after it.
      if (MmAccessApi_Create(&access) != 0) {
        (void)DeviceApi_Delete(&device);
        continue;
      }
      if (DeviceApi_CreateMmAccess(device, access, 0) != 0) {
        // A device that cannot bind an access object ends the scan.
        (void)DeviceApi_Close(device, FPGA_CLOSE_FLAG);
        (void)DeviceApi_Delete(&device);
        (void)MmAccessApi_Delete(&access);
        break;
      }
      (void)MmAccessApi_Open(access);
      uint32_t value = 0;
      if (MmAccessApi_Read(access, &value, 4, reg::bs::kGeographicAddress, 0, 1, 0) != 0) {
        (void)DeviceApi_Close(device, FPGA_CLOSE_FLAG);
        (void)DeviceApi_Delete(&device);
        (void)MmAccessApi_Delete(&access);
        continue;
      }
      if (value < static_cast<uint32_t>(kSlotCount)) {
        reg.foundMask |= 1u << value;
        reg.deviceIndex[value] = d;  // a later device reporting the same address wins
        print(kProgress, "board found at GA %u\r\n", value);
      }
      (void)MmAccessApi_Close(access, FPGA_CLOSE_FLAG);
      (void)DeviceApi_Close(device, FPGA_CLOSE_FLAG);
      (void)MmAccessApi_Delete(&access);
      (void)DeviceApi_Delete(&device);
    }
    reg.scanned = true;
  }
  if (mask != nullptr) *mask = reg.foundMask;
  return SUCCESS;
}

QPStatus slotLookup(int32_t slot, SlotRecord*& out) noexcept {
  out = nullptr;
  if (slot < 0 || slot >= kSlotCount) return WRONG_SLOT;
  (void)pcie_scan(nullptr);  // always SUCCESS: a slot it did not find has no record
  out = registry().slots[static_cast<size_t>(slot)].get();
  return out == nullptr ? NOT_OPEN : SUCCESS;
}

SlotRecord* openSlot(int32_t slot) noexcept {
  SlotRecord* record = nullptr;
  (void)slotLookup(slot, record);  // a failed lookup leaves record null
  return record;
}

// Unlike openSlot this does not start a scan: before the first one it returns null, so it can be
// asked without touching the hardware.
SlotRecord* scannedSlot(int32_t slot) noexcept {
  const Registry& reg = registry();
  if (!reg.scanned || slot < 0 || slot >= kSlotCount) return nullptr;
  return reg.slots[static_cast<size_t>(slot)].get();
}

// For a caller that was given no output pointer: a slot error takes precedence, and
// PARAMETER_INVALID comes back only when the slot itself is open.
QPStatus refuseMissingOutput(uint8_t slot) noexcept {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  return st != SUCCESS ? st : PARAMETER_INVALID;
}

namespace {

// A slot whose reconnect failed has no access object: its registers are not
// reached (the platform is never handed a null handle).
bool reachable(const SlotRecord& slot, uint32_t address, const char* direction) noexcept {
  if (slot.access != nullptr) return true;
  detailMessage("slot(%u) %s [%08Xh]-> not connected", slot.slot, direction, address);
  return false;
}

}  // namespace

// Both failures, no access object and a platform error, become PCIE_IO_ERROR; the platform's own
// code goes into the detail message. Nothing is reported here, which leaves naming the failed
// operation to the caller.
QPStatus pcie_writereg(SlotRecord& slot, uint32_t address, uint32_t value) noexcept {
  if (!reachable(slot, address, "W")) return PCIE_IO_ERROR;
  int32_t rc = MmAccessApi_Write(slot.access, &value, 4, address, 0, 1, 0);
  if (rc != 0) {
    detailMessage("slot(%u) W [%08Xh]-> FPGAManager Error Code %i", slot.slot, address, rc);
    return PCIE_IO_ERROR;
  }
  print(kTrace, "slot(%u) W [%08Xh]:=%08Xh\r\n", slot.slot, address, value);
  return SUCCESS;
}

QPStatus pcie_readreg(SlotRecord& slot, uint32_t address, uint32_t& value) noexcept {
  if (!reachable(slot, address, "R")) return PCIE_IO_ERROR;
  int32_t rc = MmAccessApi_Read(slot.access, &value, 4, address, 0, 1, 0);
  if (rc != 0) {
    detailMessage("slot(%u) R [%08Xh]-> FPGAManager Error Code %i", slot.slot, address, rc);
    return PCIE_IO_ERROR;
  }
  print(kTrace, "slot(%u) R [%08Xh]->%08Xh\r\n", slot.slot, address, value);
  return SUCCESS;
}

QPStatus pcie_writeblock(SlotRecord& slot, uint32_t address, std::span<const uint32_t> words) noexcept {
  if (!reachable(slot, address, "W")) return PCIE_IO_ERROR;
  const auto bytes = static_cast<uint32_t>(words.size_bytes());
  int32_t rc = MmAccessApi_Write(slot.access, words.data(), bytes, address, 1, 1, 0);
  if (rc != 0) {
    detailMessage("slot(%u) W [%08Xh]-> FPGAManager Error Code %i", slot.slot, address, rc);
    return PCIE_IO_ERROR;
  }
  print(kTrace, "slot(%u) W [%08Xh]:=%u bytes\r\n", slot.slot, address, bytes);
  return SUCCESS;
}

// ---- Register access by slot number ---------------------------------------------

QPStatus bus_scan(uint32_t* mask) noexcept {
  QP_PROGRESS("scanPXI", "scanPXI\r\n");
  return report("scanPXI", pcie_scan(mask));
}

QPStatus bus_writereg(uint8_t slot, uint32_t address, uint32_t value) noexcept {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st == SUCCESS) st = pcie_writereg(*record, address, value);
  return report("writeBSCMM", st);
}

QPStatus bus_readreg(uint8_t slot, uint32_t address, uint32_t* value) noexcept {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  // Tested after the lookup so that a slot error wins over the missing pointer, and before the
  // dereference below.
  if (st == SUCCESS && value == nullptr) st = PARAMETER_INVALID;
  if (st == SUCCESS) st = pcie_readreg(*record, address, *value);
  return report("readBSCMM", st);
}

QPStatus bus_updatereg(uint8_t slot, uint32_t address, uint32_t clear, uint32_t set) noexcept {
  uint32_t value = 0;
  QPStatus st = bus_readreg(slot, address, &value);
  if (st != SUCCESS) return st;
  // Clearing comes first, so a bit in both masks ends up set: 0x0F with clear 0x03 and set 0x01
  // becomes 0x0D.
  return bus_writereg(slot, address, (value & ~clear) | set);
}

QPStatus bus_updatebit(uint8_t slot, uint32_t address, uint32_t bit, bool on) noexcept {
  // bit is a mask, not a position. It is cleared either way and set again when on is true.
  return bus_updatereg(slot, address, bit, on ? bit : 0);
}

void pcie_devicereset() noexcept {
  char text[32];
  std::snprintf(text, sizeof text, "pcie://device=%i", 0);
  int32_t error = 0;
  FpgaHandle device = DeviceApi_CreateObj(text, FPGA_DEVICE_MODE_SLOT, &error);
  FpgaHandle access = nullptr;
  // Every result is ignored: the reset only goes through the motions.
  (void)MmAccessApi_Create(&access);
  (void)DeviceApi_CreateMmAccess(device, access, 0);
  (void)MmAccessApi_Close(access, FPGA_CLOSE_FLAG);
  (void)MmAccessApi_Delete(&access);
  (void)DeviceApi_Close(device, FPGA_CLOSE_FLAG);
  (void)DeviceApi_Delete(&device);
}

// ---- Slot lifecycle ---------------------------------------------------------

void pcie_setreceivecallback(TransferCallback callback) noexcept { receiveCallback.store(callback); }

void pcie_setreopencloser(SlotCloser closer) noexcept { reopenCloser.store(closer); }

QPStatus pcie_open(int32_t slot, uint32_t imageAddress) noexcept {
  Registry& reg = registry();
  for (;;) {
    if (slot < 0 || slot >= kSlotCount) return WRONG_SLOT;
    (void)pcie_scan(nullptr);  // always SUCCESS: a slot it did not find gives NO_SLOT below
    auto& entry = reg.slots[static_cast<size_t>(slot)];
    if (!entry) break;
    if (!pcie_connected(*entry)) {
      // A failed reconnect left the record without platform objects: it
      // holds nothing worth keeping, so the open starts again.
      pcie_free(entry);
      break;
    }
    if (entry->imageAddress == imageAddress) return ALREADY_OPEN;
    // Asked for another connect-board image: close and open again.
    const SlotCloser closer = reopenCloser.load();
    QPStatus closed = closer != nullptr ? closer(static_cast<uint8_t>(slot)) : pcie_close(static_cast<uint32_t>(slot));
    if (entry) return closed;
  }
  const auto index = static_cast<size_t>(slot);
  if (reg.deviceIndex[index] < 0) return NO_SLOT;

  std::unique_ptr<SlotRecord> record(new (std::nothrow) SlotRecord());
  if (!record) return OUTOFMEMORY;
  int32_t size = 0;
  int32_t count = 0;
  currentBufferParameters(size, count);
  const auto capacity = static_cast<uint64_t>(size);
  try {
    record->transfers.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return OUTOFMEMORY;
  }
  for (TransferRecord& t : record->transfers) {
    t.owner = record.get();
    t.buffer.reset(new (std::nothrow) uint8_t[capacity + kReceiveSpare]);
    if (!t.buffer) return OUTOFMEMORY;  // the record and its buffers are freed on the way out
    std::memset(t.buffer.get() + capacity, 0, kReceiveSpare);
    t.requested = capacity;
    t.capacity = capacity;
  }
  record->slot = static_cast<uint32_t>(slot);
  record->deviceIndex = static_cast<uint32_t>(reg.deviceIndex[index]);
  record->flags = 0;

  QPStatus st = pcie_connect(*record);
  if (st != SUCCESS) {
    pcie_free(record);
    return st;
  }
  record->imageAddress = imageAddress;
  if (!reg.configured[index]) {
    // The connect board's FPGA restarts from the flash image on the first open
    // of each slot after the library was loaded.
    // A reboot that fails (its own result line says so) leaves the image
    // that runs; the boot version checks of the open read that one.
    if (reg.bootPrevention == 0) (void)ICAP_boot(*record, imageAddress);
    reg.configured[index] = true;
  }
  reg.slots[index] = std::move(record);
  return SUCCESS;
}

namespace {

// pcie_connect without the clean-up of a failure.
QPStatus connectObjects(SlotRecord& slot) noexcept {
  char text[32];
  deviceText(text, slot.deviceIndex);
  int32_t error = 0;
  slot.device = DeviceApi_CreateObj(text, FPGA_DEVICE_MODE_SLOT, &error);
  if (error != 0) {
    detailMessage("DeviceApi_CreateObj(%s) failed with error code %i", text, error);
    return NO_SLOT;
  }
  const auto n = static_cast<int>(slot.slot);
  int32_t rc = MmAccessApi_Create(&slot.access);
  if (rc != 0) {
    detailMessage("MmAccessApi_Create on slot %i failed with error code %i", n, rc);
    return NO_SLOT;
  }
  if ((rc = DeviceApi_CreateMmAccess(slot.device, slot.access, 0)) != 0) {
    detailMessage("DeviceApi_CreateMmAccess on slot %i failed with error code %i", n, rc);
    return NO_SLOT;
  }
  if ((rc = StreamApi_Create(&slot.stream)) != 0) {
    detailMessage("StreamApi_Create on slot %i failed with error code %i", n, rc);
    return NO_SLOT;
  }
  if ((rc = DeviceApi_CreateStream(slot.device, slot.stream, 1, 1, 1, 1)) != 0) {
    detailMessage("DeviceApi_CreateStream on slot %i failed with error code %i", n, rc);
    return NO_SLOT;
  }
  if ((rc = DeviceApi_Open(slot.device)) != 0) {
    detailMessage("DeviceApi_Open on slot %i failed with error code %i", n, rc);
    return NO_SLOT;
  }
  if ((rc = MmAccessApi_Open(slot.access)) != 0) {
    detailMessage("MmAccessApi_Open on slot %i failed with error code %i", n, rc);
    return NO_SLOT;
  }
  for (TransferRecord& t : slot.transfers) {
    error = 0;
    t.transfer = TransferApi_CreateObj(&error);
    if (error != 0 || t.transfer == nullptr) {
      detailMessage("TransferApi_CreateObj on slot %i failed with error code %i", n, error);
      return NO_SLOT;
    }
    if ((rc = TransferApi_SetCallback(t.transfer, receiveCallback.load(), &t)) != 0) {
      detailMessage("TransferApi_SetCallback on slot %i failed with error code %i", n, rc);
      return NO_SLOT;
    }
  }
  if ((rc = StreamApi_Open(slot.stream)) != 0) {
    print(kProgress, "StreamApi_Open on slot %i failed with error code %i\r\n", n, rc);
    return NO_SLOT;
  }
  slot.carryLength = 0;
  slot.carryNeeded = 0;
  slot.flags.fetch_and(~kFlagHeaderPending);
  pcie_setreceiving(slot, true);
  // Under the processing lock, so that a receive completing at once finds
  // its transfer marked queued.
  LockGuard hold(slot.processing);
  for (TransferRecord& t : slot.transfers) {
    if (t.queued) continue;  // never twice
    t.queued = true;
    rc = StreamApi_Receive(slot.stream, t.buffer.get(), static_cast<uint32_t>(t.requested), t.transfer);
    if (rc != 0) {
      t.queued = false;
      detailMessage("StreamApi_Receive on slot %i failed with error code %i", n, rc);
      return PCIE_IO_ERROR;
    }
  }
  return SUCCESS;
}

}  // namespace

void pcie_setreceiving(SlotRecord& slot, bool on) noexcept {
  UniqueLock hold(slot.gate);
  if (on) {
    slot.flags.fetch_or(kFlagReceiving);
    return;
  }
  slot.flags.fetch_and(~kFlagReceiving);
  while (slot.callbacksInside != 0) slot.gateEmpty.wait(hold.native());
}

bool pcie_entercallback(SlotRecord& slot) noexcept {
  const LockGuard hold(slot.gate);
  if ((slot.flags.load() & kFlagReceiving) == 0) return false;
  ++slot.callbacksInside;
  return true;
}

void pcie_leavecallback(SlotRecord& slot) noexcept {
  const LockGuard hold(slot.gate);
  if (--slot.callbacksInside == 0) slot.gateEmpty.notify_all();
}

// A connect that fails releases every platform object it made, so that the
// slot is left without any: closing frees it, and a later connect (or open)
// starts again from nothing.
QPStatus pcie_connect(SlotRecord& slot) noexcept {
  const QPStatus st = connectObjects(slot);
  if (st != SUCCESS) (void)pcie_release(slot);  // always SUCCESS; the connect's failure is the answer
  return st;
}

QPStatus pcie_release(SlotRecord& slot) noexcept {
  // No callback of the slot is inside from here on: none touches the
  // objects deleted below, and none queues a receive again.
  pcie_setreceiving(slot, false);
  int32_t rc = 0;
  if (slot.access != nullptr) {
    print(kProgress, "FPGAManager MmAccessApi_Close(hmmaccess)\r\n");
    if ((rc = MmAccessApi_Close(slot.access, FPGA_CLOSE_FLAG)) != 0)
      print(kProgress, "FPGAManager MmAccessApi_Close(hmmaccess) failed with Error Code %i\r\n", rc);
    print(kProgress, "FPGAManager MmAccessApi_Delete(hmmaccess)\r\n");
    if ((rc = MmAccessApi_Delete(&slot.access)) != 0)
      detailMessage("FPGAManager MmAccessApi_Delete(hmmaccess) failed with Error Code %i", rc);
    slot.access = nullptr;
  }
  if (slot.stream != nullptr) {
    print(kProgress, "FPGAManager StreamApi_Close(streamhandle)\r\n");
    if ((rc = StreamApi_Close(slot.stream, FPGA_CLOSE_FLAG)) != 0)
      detailMessage("FPGAManager StreamApi_Close(streamhandle) failed with Error Code %i", rc);
    print(kProgress, "FPGAManager StreamApi_Delete(streamhandle)\r\n");
    if ((rc = StreamApi_Delete(&slot.stream)) != 0)
      detailMessage("FPGAManager StreamApi_Delete(streamhandle) failed with Error Code %i", rc);
    slot.stream = nullptr;
  }
  for (TransferRecord& t : slot.transfers) {
    if (t.transfer == nullptr) continue;
    print(kProgress, "FPGAManager TransferApi_Delete(thandle)\r\n");
    if ((rc = TransferApi_Delete(&t.transfer)) != 0)
      detailMessage("FPGAManager TransferApi_Delete(thandle) failed with Error Code %i", rc);
    t.transfer = nullptr;
  }
  if (slot.device != nullptr) {
    print(kProgress, "DeviceApi_Close()\r\n");
    if ((rc = DeviceApi_Close(slot.device, FPGA_CLOSE_FLAG)) != 0)
      detailMessage("FPGAManager DeviceApi_Close() failed with Error Code %i", rc);
    print(kProgress, "DeviceApi_Delete()\r\n");
    if ((rc = DeviceApi_Delete(&slot.device)) != 0)
      detailMessage("FPGAManager DeviceApi_Delete() failed with Error Code %i", rc);
    slot.device = nullptr;
  }
  // The stream is gone with every receive queued on it.
  LockGuard hold(slot.processing);
  for (TransferRecord& t : slot.transfers) t.queued = false;
  return SUCCESS;
}

void pcie_free(std::unique_ptr<SlotRecord>& entry) noexcept {
  if (!entry) return;
  SlotRecord& slot = *entry;
  // After the release no callback of this slot is inside or enters, so what
  // follows cannot overlap with the reception.
  (void)pcie_release(slot);  // always SUCCESS: each failed platform delete leaves its detail message
  {
    LockGuard hold(slot.processing);
    if (slot.recording != nullptr) {
      std::fclose(slot.recording);
      slot.recording = nullptr;
    }
    for (auto& probe : slot.probes) probe.reset();
  }
  entry.reset();
}

QPStatus pcie_close(uint32_t slot) noexcept {
  Registry& reg = registry();
  // Closing a slot that is not open, out of range or not yet scanned is a silent SUCCESS, and it
  // does not start a scan.
  if (!reg.scanned || slot >= static_cast<uint32_t>(kSlotCount) || !reg.slots[slot]) return SUCCESS;
  print(kProgress, "closing PCIE slot %u\r\n", slot);
  pcie_free(reg.slots[slot]);
  return report("pcie_close", SUCCESS);
}

void pcie_closeall() noexcept {
  // Library unload: nobody is left to answer.
  for (uint32_t s = 0; s < static_cast<uint32_t>(kSlotCount); ++s) (void)pcie_close(s);
}

QPStatus pcie_reset(int32_t slot) noexcept {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st != SUCCESS) return report("pcie_reset", st);
  (void)pcie_release(*record);  // always SUCCESS; the reconnect below answers
  // The sequence check restarts with the new stream. Set while no callback
  // can run: once pcie_connect has queued the receives, the reception owns
  // the field.
  record->lastSequence = -1;
  st = pcie_connect(*record);
  if (st != SUCCESS) return report("pcie_reset", st);
  return SUCCESS;
}

// ---- Long operations and closes -----------------------------------------------------

namespace {

struct SlotHolds {
  Mutex lock;
  std::condition_variable changed;
  std::array<uint32_t, kSlotCount> holds GUARDED_BY(lock){};
  std::array<bool, kSlotCount> closing GUARDED_BY(lock){};
};

SlotHolds& slotHolds() noexcept {
  static NoDestructor<SlotHolds> instance;
  return instance.get();
}

// Slots that long operations of this thread hold (a count per slot).
thread_local std::array<uint32_t, kSlotCount> heldHere{};

bool holdable(int32_t slot) noexcept { return slot >= 0 && slot < kSlotCount; }

}  // namespace

SlotHold::SlotHold(int32_t slot) noexcept : slot_(slot) {
  if (!holdable(slot)) return;
  SlotHolds& h = slotHolds();
  UniqueLock hold(h.lock);
  const auto s = static_cast<size_t>(slot);
  // A long operation inside another one of this thread is held already.
  if (heldHere[s] == 0)
    while (h.closing[s]) h.changed.wait(hold.native());
  ++h.holds[s];
  ++heldHere[s];
}

SlotHold::~SlotHold() {
  if (!holdable(slot_)) return;
  SlotHolds& h = slotHolds();
  const LockGuard hold(h.lock);
  const auto s = static_cast<size_t>(slot_);
  --h.holds[s];
  --heldHere[s];
  h.changed.notify_all();
}

SlotClosing::SlotClosing(int32_t slot) noexcept : slot_(slot) {
  if (!holdable(slot)) return;
  const auto s = static_cast<size_t>(slot);
  if (heldHere[s] != 0) {
    refused_ = true;
    return;
  }
  SlotHolds& h = slotHolds();
  UniqueLock hold(h.lock);
  while (h.holds[s] != 0 || h.closing[s]) h.changed.wait(hold.native());
  h.closing[s] = true;
  entered_ = true;
}

SlotClosing::~SlotClosing() {
  if (!entered_) return;
  SlotHolds& h = slotHolds();
  const LockGuard hold(h.lock);
  h.closing[static_cast<size_t>(slot_)] = false;
  h.changed.notify_all();
}

uint32_t pcie_holds(int32_t slot) noexcept {
  if (!holdable(slot)) return 0;
  SlotHolds& h = slotHolds();
  const LockGuard hold(h.lock);
  return h.holds[static_cast<size_t>(slot)];
}

}  // namespace qp
