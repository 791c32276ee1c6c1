// Slot registry, slot records, register access and the slot lifecycle of
// one base station.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "fpgamanager.h"
#include "frame/thread_safety.h"
#include "quilmarapi.h"
#include "registers.h"

namespace qp {

struct ProbeRecord;  // the record of an open port, made and used by the stream (stream/proberecord.h)
struct SlotRecord;

// Frees a probe record. The layer that makes the records gives the function
// with each one, so the slot table frees them without knowing what they hold.
struct ProbeRecordFree {
  void (*free)(ProbeRecord*) noexcept = nullptr;
  void operator()(ProbeRecord* probe) const noexcept {
    if (free != nullptr) free(probe);
  }
};
using ProbeEntry = std::unique_ptr<ProbeRecord, ProbeRecordFree>;

inline constexpr int kSlotCount = 10;
inline constexpr int kPortCount = 4;

// Bytes every receive buffer has beyond its capacity, so that a 1040-byte band
// element copied from any packet start inside the received data stays inside
// the buffer.
inline constexpr size_t kBandElementSize = 1040;
inline constexpr size_t kReceiveSpare = kBandElementSize;

// The carry joins a packet that straddles two receive buffers. A packet whose
// announced payload does not fit behind its header in the carry is treated as
// damaged; the storage is one band element long so that a band element copied
// from a completed carry never reads past it.
inline constexpr size_t kCarryCapacity = 1024;
inline constexpr size_t kCarryStorage = kBandElementSize;

// Slot record flag bits. With kFlagHeaderPending, kFlagCarryFromSearch says
// the carried bytes are the start of a magic found by a search at the end of
// a buffer, not the bytes behind a complete packet: the carry may then be no
// header at all, and the bytes the next buffer lends to it are that buffer's
// own start.
enum SlotFlag : uint32_t {
  kFlagHeaderPending = 1u << 0,
  kFlagRecording = 1u << 1,
  kFlagBridged = 1u << 4,  // line 1 and line 9 connected
  kFlagEdge = 1u << 5,     // trigger edge asked for
  kFlagReceiving = 1u << 6,
  kFlagCarryFromSearch = 1u << 7,
};

struct TransferRecord {
  SlotRecord* owner = nullptr;
  std::unique_ptr<uint8_t[]> buffer;  // capacity + kReceiveSpare bytes
  uint64_t requested = 0;             // bytes asked from the stream by the next receive
  uint64_t capacity = 0;              // the receive size
  FpgaHandle transfer = nullptr;
  // A receive of this transfer is queued on the stream and its completion
  // not yet processed; guarded by the slot's `processing`. A transfer is
  // queued only when this is clear.
  bool queued = false;
};

// What the trigger operations recorded for a slot (all 0 when it is opened).
// Lines are kept as the caller passed them (unsigned 32-bit, -1 reads as
// 0xFFFFFFFF).
struct TriggerRecord {
  uint32_t input = 0;
  uint32_t output = 0;
  uint32_t outputInput = 0;  // the input line routed to `output`
};

struct SlotRecord {
  uint32_t slot = 0;
  uint32_t deviceIndex = 0;
  int32_t lastSequence = 0;
  QPDiagStats diag{};
  std::array<QPSourceStats, 256> sources{};
  std::atomic<uint32_t> flags{0};
  TriggerRecord triggers;
  uint32_t imageAddress = 0;
  FpgaHandle device = nullptr;
  FpgaHandle access = nullptr;
  FpgaHandle stream = nullptr;
  // Held by the reception for each buffer, and by whatever frees a probe or
  // changes the recording file, so the two never overlap.
  Mutex processing;
  // The recording file (unbuffered) and what copying into it achieved since
  // it was chosen. `recordingFailing`: the last write failed, and the
  // failure's detail message has been set.
  std::FILE* recording GUARDED_BY(processing) = nullptr;
  QPRecordingStatus recordingStatus GUARDED_BY(processing){};
  bool recordingFailing GUARDED_BY(processing) = false;
  // Ports 1..4 at index 0..3. Written only under `processing`, because the
  // reception thread routes packets through this table.
  std::array<ProbeEntry, kPortCount> probes;
  std::atomic<int32_t> openProbeCount{0};
  std::vector<TransferRecord> transfers;
  // Callbacks of this slot inside pcietransfer_callback. A callback enters
  // only while the slot receives; release clears the receiving flag under
  // `gate` and waits until the count is 0 before it deletes anything, so it
  // does not depend on the platform's deletes waiting for running callbacks.
  Mutex gate;
  std::condition_variable gateEmpty;
  uint32_t callbacksInside GUARDED_BY(gate) = 0;
  alignas(64) std::array<uint8_t, kCarryStorage> carry{};
  size_t carryLength = 0;    // bytes in the carry (the carry end)
  uint64_t carryNeeded = 0;  // bytes still missing to complete the carried header or packet

  SlotRecord();
  ~SlotRecord();
  SlotRecord(const SlotRecord&) = delete;
  SlotRecord& operator=(const SlotRecord&) = delete;

  ProbeRecord* probe(int port) const noexcept {
    return port >= 1 && port <= kPortCount ? probes[static_cast<size_t>(port - 1)].get() : nullptr;
  }
};

// The library-wide registry: the one-time bus scan and the slot table.
struct Registry {
  bool scanned = false;
  uint32_t foundMask = 0;
  std::array<int32_t, kSlotCount> deviceIndex{};
  std::array<bool, kSlotCount> configured{};
  uint32_t bootPrevention = 0;
  std::array<std::unique_ptr<SlotRecord>, kSlotCount> slots;
};
Registry& registry() noexcept;

// Bus scan (once per library lifetime); copies the found mask out if asked.
[[nodiscard]] QPStatus pcie_scan(uint32_t* mask) noexcept;
// The slot lookup: WRONG_SLOT for a slot above 9, runs the scan, NOT_OPEN for
// a slot without record. Reports nothing.
[[nodiscard]] QPStatus slotLookup(int32_t slot, SlotRecord*& out) noexcept;
// Slot record of an open slot, or nullptr (after the scan). No checks beyond that.
SlotRecord* openSlot(int32_t slot) noexcept;
// The slot lookup, then a copy of what `pick` selects in the slot record to
// *out while no buffer is being processed (PARAMETER_INVALID without out).
template <typename T, typename Pick>
[[nodiscard]] QPStatus copySlotState(int32_t slot, T* out, Pick pick) noexcept {
  SlotRecord* record = nullptr;
  QPStatus st = slotLookup(slot, record);
  if (st == SUCCESS && out == nullptr) st = PARAMETER_INVALID;
  if (st == SUCCESS) {
    LockGuard hold(record->processing);
    *out = pick(*record);
  }
  return st;
}
// Slot record of an open slot without running the scan: nullptr before the
// scan, for a slot outside 0-9 and for a slot that is not open.
SlotRecord* scannedSlot(int32_t slot) noexcept;
// The refusal of a missing output, before anything touches a register, a
// flash or the I2C bridge: the slot lookup's failure keeps its code,
// otherwise PARAMETER_INVALID (the probe operations' form is beside the
// probe lookup, stream/proberecord.h).
[[nodiscard]] QPStatus refuseMissingOutput(uint8_t slot) noexcept;
// SUCCESS when the output is there, otherwise the refusal.
[[nodiscard]] inline QPStatus checkOutput(uint8_t slot, const void* out) noexcept {
  return out != nullptr ? SUCCESS : refuseMissingOutput(slot);
}

// Register primitives on an open slot record; they print trace lines and
// detail messages but write no result line.
[[nodiscard]] QPStatus pcie_writereg(SlotRecord& slot, uint32_t address, uint32_t value) noexcept;
[[nodiscard]] QPStatus pcie_readreg(SlotRecord& slot, uint32_t address, uint32_t& value) noexcept;
// One block of consecutive words at one address (the headstage UART FIFO).
[[nodiscard]] QPStatus pcie_writeblock(SlotRecord& slot, uint32_t address, std::span<const uint32_t> words) noexcept;

// Register access by slot number, with the result line of the exported
// accessors ("readBSCMM", "writeBSCMM"): the slot lookup, then the
// primitive. The bus scan with its "scanPXI" lines.
[[nodiscard]] QPStatus bus_scan(uint32_t* mask) noexcept;
[[nodiscard]] QPStatus bus_writereg(uint8_t slot, uint32_t address, uint32_t value) noexcept;
[[nodiscard]] QPStatus bus_readreg(uint8_t slot, uint32_t address, uint32_t* value) noexcept;
// Read-modify-write through those two: bits in `clear` are cleared, bits in
// `set` then set. A failed read writes nothing.
[[nodiscard]] QPStatus bus_updatereg(uint8_t slot, uint32_t address, uint32_t clear, uint32_t set) noexcept;
[[nodiscard]] QPStatus bus_updatebit(uint8_t slot, uint32_t address, uint32_t bit, bool on) noexcept;
// Creates and closes again the device, memory-access object and connection of
// device index 0, ignoring every result (dbg_pcie_reset).
void pcie_devicereset() noexcept;
// The receive callback that pcie_connect gives every transfer. The stream
// reception registers its own when the library is loaded; the bus only
// hands it to the platform.
void pcie_setreceivecallback(TransferCallback callback) noexcept;
// What closes a slot open with another image before pcie_open opens it
// again: the base station registers its close (bs_close) when the library
// is loaded; without one the slot is only freed (pcie_close).
using SlotCloser = QPStatus (*)(uint8_t slot) noexcept;
void pcie_setreopencloser(SlotCloser closer) noexcept;
// Slot lifecycle. pcie_open of a slot open with another image closes it
// first through the registered closer.
[[nodiscard]] QPStatus pcie_open(int32_t slot, uint32_t imageAddress) noexcept;
[[nodiscard]] QPStatus pcie_connect(SlotRecord& slot) noexcept;
[[nodiscard]] QPStatus pcie_release(SlotRecord& slot) noexcept;
[[nodiscard]] QPStatus pcie_reset(int32_t slot) noexcept;
// pcie_close always answers SUCCESS (also for a slot that is not open), so
// that a caller can write `return report(name, pcie_close(slot))`; dropping
// it loses nothing.
QPStatus pcie_close(uint32_t slot) noexcept;
void pcie_free(std::unique_ptr<SlotRecord>& entry) noexcept;
// Whether the slot's platform objects are there (a failed reconnect leaves a
// record without them, which only closing frees).
inline bool pcie_connected(const SlotRecord& slot) noexcept { return slot.device != nullptr; }
// Sets or clears the receiving flag under the callback gate; clearing waits
// until no callback of the slot is inside any more.
void pcie_setreceiving(SlotRecord& slot, bool on) noexcept;
// Enters a callback of the slot (false, without entering, while the slot
// does not receive) and leaves it again.
bool pcie_entercallback(SlotRecord& slot) noexcept;
void pcie_leavecallback(SlotRecord& slot) noexcept;
[[nodiscard]] QPStatus ICAP_boot(SlotRecord& slot, uint32_t imageAddress) noexcept;

// Frees every slot without touching the hardware (library unload).
void pcie_closeall() noexcept;

// ---- Long operations and closes -----------------------------------------------------
// Operations that take seconds on a slot (self-tests, the headstage tester,
// the firmware updates) hold it for their length; the exported closes of the
// slot or of one of its probes on another thread wait until no operation
// holds it, so that nothing an operation uses is freed under it. A long
// operation that starts while such a close runs waits for the close first.
// Slots above 9 are not held (their lookups fail anyway).
class SlotHold {
 public:
  explicit SlotHold(int32_t slot) noexcept;
  ~SlotHold();
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  int32_t slot_;
};

// The exported closes: waits until no long operation holds the slot and
// keeps new ones out while it lives. A close from inside a long operation on
// the same thread (its progress callback) cannot wait for it: refused()
// then tells the close to answer PARAMETER_INVALID without closing.
class SlotClosing {
 public:
  explicit SlotClosing(int32_t slot) noexcept;
  ~SlotClosing();
  SlotClosing(const SlotClosing&) = delete;
  SlotClosing& operator=(const SlotClosing&) = delete;
  bool refused() const noexcept { return refused_; }

 private:
  int32_t slot_;
  bool entered_ = false;
  bool refused_ = false;
};

// Long operations holding the slot now (for tests that wait until one runs).
uint32_t pcie_holds(int32_t slot) noexcept;

}  // namespace qp
