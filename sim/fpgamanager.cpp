// The simulated FpgaManager: the C functions of the platform interface over
// the simulated chassis, with the fault injection and call record of the
// control interface.
//
// Handles are the addresses of objects kept in one registry; every call
// looks its handles up there first, so a null, deleted or foreign handle (or
// a handle of another kind) is answered with kInvalidHandle and never
// dereferenced. Lookups hand out shared references, so an object deleted by
// one thread stays valid for a call already using it on another.
//
// Locks: the registry lock guards the registry and the objects' small state
// (open, bound) and is never held while a station is accessed, a stream is
// stopped or a callback runs; the fault and record locks are leaves.
// The registry is never destroyed (see Immortal); only the stream threads
// are ended at exit.

#include "fpgamanager.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dma_stream.h"
#include "rig.h"
#include "simrig.h"

// Gives the C functions unmangled names and default visibility, so a program can still find them
// by name when the rest of the library is built with hidden symbols.
#define FPGA_EXPORT extern "C" __attribute__((visibility("default")))

namespace qsim {
namespace {

using namespace fpga_error;

// Largest register access in bytes, which is 1024 words. checkAccessArguments() refuses more,
// which also keeps 4 * words in addressFault() far from overflow.
constexpr uint32_t kMaxAccessBytes = 4096;
constexpr uint32_t kBadReadValue = 0xDEADBEEF;

// Set when the process exits (see StreamReaper); from then on no stream
// opens or takes receives. A plain atomic is trivially destructible and stays
// readable to the end.
std::atomic<bool> gStreamsStopped{false};

// ---- Objects --------------------------------------------------------------------

enum class Kind { Device, MmAccess, Stream, Transfer };

// Base of everything a handle can stand for. The kind is fixed at construction, and lookupLocked()
// compares it before casting down, so each derived type has to pass its own kind.
struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
};

struct DeviceObject : Object {
  DeviceObject(int i, std::shared_ptr<Station> s) : Object(Kind::Device), index(i), station(std::move(s)) {}
  const int index;
  // Shared, so a register access that has copied this pointer can finish even if the device object
  // is deleted meanwhile.
  const std::shared_ptr<Station> station;
  bool open = false;
};

struct MmAccessObject : Object {
  MmAccessObject() : Object(Kind::MmAccess) {}
  // Weak, so being bound does not keep a deleted device alive: lock() then fails and boundDevice()
  // answers kNotBound.
  std::weak_ptr<DeviceObject> device;
  // Set once and not cleared when the device is deleted, so a second bind is answered with kBusy
  // even then.
  bool bound = false;
  bool open = false;
};

struct StreamObject : Object {
  StreamObject() : Object(Kind::Stream) {}
  std::weak_ptr<DeviceObject> device;
  bool bound = false;
  // Doubles as the open flag: there is no separate one, and a null engine means closed. Read and
  // written under the registry lock.
  std::shared_ptr<DmaStream> engine;  // while open
};

struct TransferObject : Object {
  TransferObject() : Object(Kind::Transfer), transfer(std::make_shared<Transfer>()) {}
  // Held apart from the handle object because queued receives keep their own reference to it,
  // which may outlive the handle.
  const std::shared_ptr<Transfer> transfer;
};

// Declared without a general definition: a new object type needs its own specialization before
// lookupLocked() can be used with it.
template <class T>
constexpr Kind kindOf();
template <>
constexpr Kind kindOf<DeviceObject>() {
  return Kind::Device;
}
template <>
constexpr Kind kindOf<MmAccessObject>() {
  return Kind::MmAccess;
}
template <>
constexpr Kind kindOf<StreamObject>() {
  return Kind::Stream;
}
template <>
constexpr Kind kindOf<TransferObject>() {
  return Kind::Transfer;
}

// ---- Faults ---------------------------------------------------------------------

struct CallFault {
  // Calls still to come up to and including the failing one: 1 fails the next call, 3 lets two
  // pass first.
  uint32_t remaining;
  int32_t code;
};

// Unlike a CallFault this is not used up when it hits; it stays until clearFaults(). A device of
// -1 matches every device.
struct AddressFault {
  uint32_t address;
  int32_t code;
  Access access;
  int device;
};

struct State {
  std::mutex registryMutex;
  // Keyed by object address. The shared pointer keeps the object alive while it is listed, so no
  // second object can get the same handle in that time.
  std::unordered_map<const void*, std::shared_ptr<Object>> objects;

  std::mutex faultMutex;
  // Lets calls skip the fault lock while nothing is set. It is changed only with faultMutex held,
  // together with the lists it sums up.
  std::atomic<bool> anyFault{false};
  std::unordered_map<std::string, std::vector<CallFault>> callFaults;
  std::vector<AddressFault> addressFaults;

  std::mutex recordMutex;
  std::atomic<bool> recording{true};
  std::deque<CallRecord> record;
};

// Stream threads must not outlive the process's static objects: at exit
// every open stream is stopped (joined) here; later closes find it stopped.
struct StreamReaper {
  ~StreamReaper();
};

State& state() {
  static rig::Immortal<State> s;
  static StreamReaper reaper;  // made after s, so it runs first at exit
  return s.get();
}

StreamReaper::~StreamReaper() {
  // Raised before the engines are collected, so opens and receives that begin from here on are
  // answered with kShutDown.
  gStreamsStopped = true;
  State& s = state();
  std::vector<std::shared_ptr<DmaStream>> engines;
  {
    std::lock_guard lock(s.registryMutex);
    for (auto& [handle, object] : s.objects)
      if (object->kind == Kind::Stream)
        if (auto& e = static_cast<StreamObject&>(*object).engine) engines.push_back(e);
  }
  // Stopped after the registry lock is released: stop() waits for the stream thread, and a
  // callback running there may itself need the registry, which would deadlock.
  for (auto& e : engines) e->stop();
}

// The caller holds registryMutex. A handle is only compared as a key here; the kind check is what
// makes the downcast valid. The returned reference keeps the object alive after the lock is gone,
// even if another thread withdraws it.
template <class T>
std::shared_ptr<T> lookupLocked(State& s, const void* handle) {
  if (handle == nullptr) return nullptr;
  auto it = s.objects.find(handle);
  if (it == s.objects.end() || it->second->kind != kindOf<T>()) return nullptr;
  return std::static_pointer_cast<T>(it->second);
}

template <class T>
std::shared_ptr<T> lookup(const void* handle) {
  State& s = state();
  std::lock_guard lock(s.registryMutex);
  return lookupLocked<T>(s, handle);
}

template <class T>
FpgaHandle enroll(std::shared_ptr<T> object) {
  State& s = state();
  // Taken before the move below, which leaves `object` empty.
  FpgaHandle handle = object.get();
  std::lock_guard lock(s.registryMutex);
  s.objects.emplace(handle, std::move(object));
  return handle;
}

// Removes the object behind *handle from the registry and empties the handle.
template <class T>
std::shared_ptr<T> withdraw(FpgaHandle* handle) {
  State& s = state();
  std::lock_guard lock(s.registryMutex);
  auto object = lookupLocked<T>(s, *handle);
  // An unknown handle or one of another kind leaves both the registry and the caller's variable as
  // they were, and null goes back. On success the returned reference is kept past the lock, so the
  // object is not destroyed while the registry is locked.
  if (object) {
    s.objects.erase(*handle);
    *handle = nullptr;
  }
  return object;
}

// Counts one call of `function` against all its pending faults and returns the code of the one
// that is due, or 0. With faults set for nth 1 and nth 3, the first call fails with the first
// code, the second passes and the third fails with the second code. Each C function calls this at
// most once, or the counts would run ahead of the calls.
int32_t takeCallFault(const char* function) {
  State& s = state();
  if (!s.anyFault.load(std::memory_order_relaxed)) return 0;
  std::lock_guard lock(s.faultMutex);
  auto it = s.callFaults.find(function);
  if (it == s.callFaults.end()) return 0;
  int32_t code = 0;
  auto& pending = it->second;
  // The decrement stands first in the condition so that every fault counts this call, even after
  // one has fired. If two fall due on the same call, the one set earlier gives the code and both
  // are removed below.
  for (auto& f : pending)
    if (--f.remaining == 0 && code == 0) code = f.code;
  std::erase_if(pending, [](const CallFault& f) { return f.remaining == 0; });
  if (pending.empty()) s.callFaults.erase(it);
  return code;
}

// Returns the code of the first fault set that matches device, direction and address range, or 0.
// Callers check their arguments first, so `words` is between 1 and 1024.
int32_t addressFault(int device, uint32_t address, uint32_t words, bool consecutive, Access access) {
  State& s = state();
  if (!s.anyFault.load(std::memory_order_relaxed)) return 0;
  std::lock_guard lock(s.faultMutex);
  for (const auto& f : s.addressFaults) {
    if (f.device != -1 && f.device != device) continue;
    if (f.access != Access::Both && f.access != access) continue;
    // Without increment every word goes to the same register, so only its 4 bytes count, however
    // many words there are.
    const uint32_t span = consecutive ? 4 * words : 4;
    // Unsigned subtraction tests both ends at once. For 4 words at 0x100 the span is 16: a fault
    // at 0x10C gives 12 and hits, 0x110 gives 16 and misses, and 0xFC wraps to 0xFFFFFFFC and
    // misses too.
    if (f.address - address < span) return f.code;
  }
  return 0;
}

// One FpgaManager call as it goes into the record.
struct Call {
  explicit Call(const char* f) : function(f) {}
  // Appends the call with whatever fields are filled in by then and hands the result back, so that
  // `return call.done(x)` records and returns in one step. Each way out of a C function passes
  // through here exactly once. Several do so with the registry lock held, so nothing may take that
  // lock while holding recordMutex.
  int32_t done(int32_t result) {
    State& s = state();
    if (s.recording.load(std::memory_order_relaxed)) {
      std::lock_guard lock(s.recordMutex);
      s.record.push_back({function, device, address, value, count, result});
      // Drops the oldest entry, so the record holds the latest kCallRecordLimit calls.
      if (s.record.size() > kCallRecordLimit) s.record.pop_front();
    }
    return result;
  }
  const char* function;
  // Stays -1 in the record when the call fails before a device is known.
  int device = -1;
  uint32_t address = 0;
  uint32_t value = 0;
  uint32_t count = 0;
};

// "pcie://device=%i" with an index 0-9; -1 for anything else.
int parseDeviceText(const char* text) {
  static constexpr char kPrefix[] = "pcie://device=";
  if (text == nullptr) return -1;
  // sizeof counts the terminating zero, hence the - 1: the prefix compared is 14 characters long.
  if (std::strncmp(text, kPrefix, sizeof kPrefix - 1) != 0) return -1;
  const char* digits = text + sizeof kPrefix - 1;
  if (digits[0] < '0' || digits[0] > '9' || digits[1] != '\0') return -1;
  return digits[0] - '0';
}

void fillBadRead(void* dst, uint32_t count) {
  if (dst == nullptr) return;
  // A count above the limit is itself a reason for a read to fail, so it can arrive here; only the
  // first 4096 bytes are then overwritten.
  count = std::min(count, kMaxAccessBytes);
  auto* bytes = static_cast<uint8_t*>(dst);
  // Written bytewise, low byte first, so `dst` needs no alignment: the pattern in memory is EF BE
  // AD DE, repeated.
  for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(kBadReadValue >> (8 * (i % 4)));
}

// The device object behind an access object or stream, or an error.
int32_t boundDevice(const std::weak_ptr<DeviceObject>& link, bool bound, std::shared_ptr<DeviceObject>& out) {
  // Never bound and bound to a device since deleted are the same error to the caller. `out` is set
  // only on success.
  if (!bound) return kNotBound;
  out = link.lock();
  if (!out) return kNotBound;
  return 0;
}

int32_t closeStream(const std::shared_ptr<StreamObject>& stream) {
  std::shared_ptr<DmaStream> engine;
  {
    std::lock_guard lock(state().registryMutex);
    // Moving the engine out under the lock marks the stream closed at once and lets only one of
    // several closers get it; the others find null and return 0, as does closing a stream that is
    // not open.
    engine = std::move(stream->engine);
  }
  // Outside the lock because stop() waits for a running callback, which may be in a call that
  // needs the registry.
  if (engine) engine->stop();
  return 0;
}

}  // namespace

// ---- Control interface: faults and record ------------------------------------

void failCall(std::string_view function, uint32_t nth, int32_t code) {
  // Counting starts at 1. An nth of 0 has to be refused because takeCallFault() decrements before
  // it compares, and the counter would wrap to 4294967295. A code of 0 would mean success.
  if (nth == 0 || code == 0) return;
  State& s = state();
  std::lock_guard lock(s.faultMutex);
  // Appends rather than replaces, so several faults can wait on one function, each with its own
  // countdown starting now.
  s.callFaults[std::string(function)].push_back({nth, code});
  s.anyFault = true;
}

void failAddress(uint32_t address, int32_t code, Access access, int device) {
  if (code == 0) return;
  State& s = state();
  std::lock_guard lock(s.faultMutex);
  s.addressFaults.push_back({address, code, access, device});
  s.anyFault = true;
}

// Also drops the countdowns that have not fired yet. The flag goes down under the same lock that
// failCall() and failAddress() hold when raising it, so it cannot end up false with a fault
// listed.
void clearFaults() {
  State& s = state();
  std::lock_guard lock(s.faultMutex);
  s.callFaults.clear();
  s.addressFaults.clear();
  s.anyFault = false;
}

// Counts handles created and not yet deleted, of all four kinds. An object that was deleted but is
// still in use by another call is not included.
size_t liveObjects() {
  State& s = state();
  std::lock_guard lock(s.registryMutex);
  return s.objects.size();
}

void setCallRecording(bool on) { state().recording = on; }
bool callRecording() { return state().recording; }

// Returns a copy, oldest call first, so the caller can go through it while other threads keep
// adding calls.
std::vector<CallRecord> callRecord() {
  State& s = state();
  std::lock_guard lock(s.recordMutex);
  return {s.record.begin(), s.record.end()};
}

void clearCallRecord() {
  State& s = state();
  std::lock_guard lock(s.recordMutex);
  s.record.clear();
}

}  // namespace qsim

// ---- The C functions ------------------------------------------------------------

using namespace qsim;
using namespace qsim::fpga_error;

// Reports through *error, which may be null, and returns the handle or null. Only modes 1 and 2
// are accepted, and an index without a station gives kNoDevice just like unreadable text.
FPGA_EXPORT FpgaHandle DeviceApi_CreateObj(const char* device, uint8_t mode, int32_t* error) {
  Call call("DeviceApi_CreateObj");
  call.value = mode;
  auto fail = [&](int32_t code) -> FpgaHandle {
    if (error) *error = code;
    call.done(code);
    return nullptr;
  };
  const int index = parseDeviceText(device);
  // Set before the fault check so that an injected failure is recorded with the device it was
  // meant for.
  call.device = index;
  if (int32_t f = takeCallFault(call.function)) return fail(f);
  if (index < 0) return fail(kNoDevice);
  if (mode != 1 && mode != 2) return fail(kBadArgument);
  auto station = rig::stationAt(index);
  if (!station) return fail(kNoDevice);
  FpgaHandle handle = enroll(std::make_shared<DeviceObject>(index, std::move(station)));
  if (error) *error = 0;
  call.done(0);
  return handle;
}

// Both lookups, the bound check and the binding happen under one hold of the registry lock, so of
// two threads binding the same object one gets kBusy. Bad handles are reported before bad flags,
// and those before kBusy.
FPGA_EXPORT int32_t DeviceApi_CreateMmAccess(FpgaHandle device, FpgaHandle mmaccess, int32_t flags) {
  Call call("DeviceApi_CreateMmAccess");
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  State& s = state();
  std::lock_guard lock(s.registryMutex);
  auto d = lookupLocked<DeviceObject>(s, device);
  auto m = lookupLocked<MmAccessObject>(s, mmaccess);
  if (d) call.device = d->index;
  if (!d || !m) return call.done(kInvalidHandle);
  if (flags != 0) return call.done(kBadArgument);
  if (m->bound) return call.done(kBusy);
  m->device = d;
  m->bound = true;
  return call.done(0);
}

// Same scheme as DeviceApi_CreateMmAccess(), for a stream. The four trailing arguments are
// accepted only as 1.
FPGA_EXPORT int32_t DeviceApi_CreateStream(FpgaHandle device, FpgaHandle stream, int32_t a, int32_t b, int32_t c,
                                           int32_t d) {
  Call call("DeviceApi_CreateStream");
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  State& s = state();
  std::lock_guard lock(s.registryMutex);
  auto dev = lookupLocked<DeviceObject>(s, device);
  auto st = lookupLocked<StreamObject>(s, stream);
  if (dev) call.device = dev->index;
  if (!dev || !st) return call.done(kInvalidHandle);
  if (a != 1 || b != 1 || c != 1 || d != 1) return call.done(kBadArgument);
  if (st->bound) return call.done(kBusy);
  st->device = dev;
  st->bound = true;
  return call.done(0);
}

FPGA_EXPORT int32_t DeviceApi_Open(FpgaHandle device) {
  Call call("DeviceApi_Open");
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  State& s = state();
  std::lock_guard lock(s.registryMutex);
  auto d = lookupLocked<DeviceObject>(s, device);
  if (!d) return call.done(kInvalidHandle);
  call.device = d->index;
  d->open = true;
  return call.done(0);
}

FPGA_EXPORT int32_t DeviceApi_Close(FpgaHandle device, int32_t flag) {
  Call call("DeviceApi_Close");
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  State& s = state();
  std::lock_guard lock(s.registryMutex);
  auto d = lookupLocked<DeviceObject>(s, device);
  if (!d) return call.done(kInvalidHandle);
  call.device = d->index;
  if (flag != 1) return call.done(kBadArgument);
  d->open = false;
  return call.done(0);
}

FPGA_EXPORT int32_t DeviceApi_Delete(FpgaHandle* device) {
  Call call("DeviceApi_Delete");
  if (device == nullptr) return call.done(kBadArgument);
  // Looked up ahead of the fault check just for the record. An injected fault then returns with
  // the device still registered and the caller's handle unchanged, so the delete can be tried
  // again.
  if (auto d = lookup<DeviceObject>(*device)) call.device = d->index;
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  // Access objects and streams bound to it lose their device; their next
  // access fails with kNotBound.
  auto d = withdraw<DeviceObject>(device);
  if (!d) return call.done(kInvalidHandle);
  return call.done(0);
}

FPGA_EXPORT int32_t MmAccessApi_Create(FpgaHandle* mmaccess) {
  Call call("MmAccessApi_Create");
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  if (mmaccess == nullptr) return call.done(kBadArgument);
  *mmaccess = enroll(std::make_shared<MmAccessObject>());
  return call.done(0);
}

namespace {

// Device index of a bound access object, for the record.
int deviceOf(const std::shared_ptr<MmAccessObject>& m) {
  if (!m) return -1;
  auto d = m->device.lock();
  return d ? d->index : -1;
}

// Opening needs an earlier bind, closing does not, and repeating either one succeeds. Only the
// bound flag is looked at: with the device deleted, opening still returns 0 and the next access
// gives kNotBound.
int32_t setMmOpen(Call& call, FpgaHandle mmaccess, bool open) {
  State& s = state();
  std::lock_guard lock(s.registryMutex);
  auto m = lookupLocked<MmAccessObject>(s, mmaccess);
  if (!m) return call.done(kInvalidHandle);
  call.device = deviceOf(m);
  if (open && !m->bound) return call.done(kNotBound);
  m->open = open;
  return call.done(0);
}

// The station behind an open access object, or an error.
int32_t accessStation(FpgaHandle mmaccess, std::shared_ptr<Station>& station, int& index) {
  // The station is handed out as a shared reference and used after this lock is released, so the
  // station's lock is never taken under the registry lock.
  State& s = state();
  std::lock_guard lock(s.registryMutex);
  auto m = lookupLocked<MmAccessObject>(s, mmaccess);
  if (!m) return kInvalidHandle;
  std::shared_ptr<DeviceObject> d;
  if (int32_t rc = boundDevice(m->device, m->bound, d)) return rc;
  // Filled in before the open check, so an access refused with kNotOpen is still recorded with its
  // device.
  index = d->index;
  if (!m->open) return kNotOpen;
  station = d->station;
  return 0;
}

int32_t checkAccessArguments(const void* buffer, uint32_t count, int32_t increment, int32_t a, int32_t b) {
  // Leaves counts of 4 to 4096 in steps of 4, so callers can divide by 4 and use the first word
  // without further checks.
  if (buffer == nullptr || count == 0 || count % 4 != 0 || count > kMaxAccessBytes) return kBadArgument;
  if (increment != 0 && increment != 1) return kBadArgument;
  if (a != 1 || b != 0) return kBadArgument;
  return 0;
}

}  // namespace

FPGA_EXPORT int32_t MmAccessApi_Open(FpgaHandle mmaccess) {
  Call call("MmAccessApi_Open");
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  return setMmOpen(call, mmaccess, true);
}

FPGA_EXPORT int32_t MmAccessApi_Close(FpgaHandle mmaccess, int32_t flag) {
  Call call("MmAccessApi_Close");
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  if (flag != 1) return call.done(kBadArgument);
  return setMmOpen(call, mmaccess, false);
}

FPGA_EXPORT int32_t MmAccessApi_Delete(FpgaHandle* mmaccess) {
  Call call("MmAccessApi_Delete");
  if (mmaccess == nullptr) return call.done(kBadArgument);
  call.device = deviceOf(lookup<MmAccessObject>(*mmaccess));
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  if (!withdraw<MmAccessObject>(mmaccess)) return call.done(kInvalidHandle);
  return call.done(0);
}

FPGA_EXPORT int32_t MmAccessApi_Read(FpgaHandle mmaccess, void* dst, uint32_t count, uint32_t address,
                                     int32_t increment, int32_t a, int32_t b) {
  Call call("MmAccessApi_Read");
  call.address = address;
  call.count = count;
  // Every failing way out of the read goes through here. A count that is not a multiple of 4
  // leaves the buffer untouched.
  auto fail = [&](int32_t code) {
    // The library must not rely on what a failed read leaves behind.
    if (dst != nullptr && count % 4 == 0) fillBadRead(dst, count);
    call.value = kBadReadValue;
    return call.done(code);
  };
  std::shared_ptr<Station> station;
  // Run first so the record has the device, but its error is held back until after the call fault
  // and the argument check: a bad count on a closed object gives kBadArgument, not kNotOpen.
  const int32_t rc = accessStation(mmaccess, station, call.device);
  if (int32_t f = takeCallFault(call.function)) return fail(f);
  if (int32_t e = checkAccessArguments(dst, count, increment, a, b)) return fail(e);
  if (rc != 0) return fail(rc);
  const uint32_t words = count / 4;
  if (int32_t f = addressFault(call.device, address, words, increment == 1, Access::Read)) return fail(f);
  // Collected here first, so the caller's buffer is written only after the station's lock is
  // released, and by memcpy, which needs no alignment.
  std::vector<uint32_t> values(words);
  {
    // Held for the whole block, so nothing else that takes this lock can come between two words.
    auto lock = station->lock();
    // Three words from 0x20 read 0x20, 0x24 and 0x28 with increment 1, and 0x20 three times with
    // increment 0.
    for (uint32_t i = 0; i < words; ++i) values[i] = station->read(increment ? address + 4 * i : address);
  }
  std::memcpy(dst, values.data(), count);
  call.value = values[0];
  return call.done(0);
}

FPGA_EXPORT int32_t MmAccessApi_Write(FpgaHandle mmaccess, const void* src, uint32_t count, uint32_t address,
                                      int32_t increment, int32_t a, int32_t b) {
  Call call("MmAccessApi_Write");
  call.address = address;
  call.count = count;
  // Records the first word even if the call is refused further down, hence the checks of its own
  // here.
  if (src != nullptr && count >= 4) std::memcpy(&call.value, src, 4);
  std::shared_ptr<Station> station;
  const int32_t rc = accessStation(mmaccess, station, call.device);
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  if (int32_t e = checkAccessArguments(src, count, increment, a, b)) return call.done(e);
  if (rc != 0) return call.done(rc);
  const uint32_t words = count / 4;
  // Checked for the whole range before anything is written: a fault on the third word also keeps
  // the first two from the station.
  if (int32_t f = addressFault(call.device, address, words, increment == 1, Access::Write)) return call.done(f);
  std::vector<uint32_t> values(words);
  std::memcpy(values.data(), src, count);
  if (increment == 1) {
    station->writeBlock(address, values);
  } else {
    // Increment 0: every word goes to the one register, as into a FIFO.
    auto lock = station->lock();
    for (uint32_t v : values) station->write(address, v);
  }
  return call.done(0);
}

FPGA_EXPORT int32_t StreamApi_Create(FpgaHandle* stream) {
  Call call("StreamApi_Create");
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  if (stream == nullptr) return call.done(kBadArgument);
  *stream = enroll(std::make_shared<StreamObject>());
  return call.done(0);
}

namespace {
int deviceOf(const std::shared_ptr<StreamObject>& st) {
  if (!st) return -1;
  auto d = st->device.lock();
  return d ? d->index : -1;
}
}  // namespace

FPGA_EXPORT int32_t StreamApi_Open(FpgaHandle stream) {
  Call call("StreamApi_Open");
  // Comes before the fault check, so calls made during shutdown do not use up a countdown.
  if (gStreamsStopped) return call.done(kShutDown);
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  State& s = state();
  std::shared_ptr<StreamObject> st;
  std::shared_ptr<Station> station;
  {
    std::lock_guard lock(s.registryMutex);
    st = lookupLocked<StreamObject>(s, stream);
    if (!st) return call.done(kInvalidHandle);
    std::shared_ptr<DeviceObject> d;
    if (int32_t rc = boundDevice(st->device, st->bound, d)) return call.done(rc);
    call.device = d->index;
    if (st->engine) return call.done(0);  // open already
    station = d->station;
  }
  // The thread is started without the registry lock: starting it takes the
  // station's lock, and nothing may wait for the registry under that one.
  auto engine = std::make_shared<DmaStream>(std::move(station));
  // An error here, such as kBusy while the station streams to another open stream, leaves the
  // stream closed because the engine is not stored yet.
  if (int32_t rc = engine->start()) return call.done(rc);
  {
    std::lock_guard lock(s.registryMutex);
    // Checked again because the registry was unlocked while the thread started, and another open
    // may have stored its engine since. The engine already stored stays.
    if (!st->engine) {
      st->engine = std::move(engine);
      return call.done(0);
    }
  }
  engine->stop();  // another thread opened it meanwhile
  return call.done(0);
}

FPGA_EXPORT int32_t StreamApi_Close(FpgaHandle stream, int32_t flag) {
  Call call("StreamApi_Close");
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  auto st = lookup<StreamObject>(stream);
  if (!st) return call.done(kInvalidHandle);
  call.device = deviceOf(st);
  if (flag != 1) return call.done(kBadArgument);
  return call.done(closeStream(st));
}

FPGA_EXPORT int32_t StreamApi_Delete(FpgaHandle* stream) {
  Call call("StreamApi_Delete");
  if (stream == nullptr) return call.done(kBadArgument);
  call.device = deviceOf(lookup<StreamObject>(*stream));
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  // Withdrawn before closing, so no new call can find the stream while its thread is being
  // stopped.
  auto st = withdraw<StreamObject>(stream);
  if (!st) return call.done(kInvalidHandle);
  // Deleting an open stream closes it first.
  closeStream(st);
  return call.done(0);
}

FPGA_EXPORT int32_t StreamApi_Receive(FpgaHandle stream, void* buffer, uint32_t count, FpgaHandle transfer) {
  Call call("StreamApi_Receive");
  call.count = count;
  if (gStreamsStopped) return call.done(kShutDown);
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  std::shared_ptr<DmaStream> engine;
  std::shared_ptr<Transfer> t;
  {
    State& s = state();
    std::lock_guard lock(s.registryMutex);
    auto st = lookupLocked<StreamObject>(s, stream);
    auto tr = lookupLocked<TransferObject>(s, transfer);
    call.device = deviceOf(st);
    if (!st || !tr) return call.done(kInvalidHandle);
    if (buffer == nullptr || count == 0) return call.done(kBadArgument);
    if (!st->engine) return call.done(kNotOpen);
    // These copies keep the engine and the transfer valid once the registry is unlocked. If the
    // stream is closed in between, receive() itself answers kNotOpen.
    engine = st->engine;
    t = tr->transfer;
  }
  return call.done(engine->receive(buffer, count, t));
}

FPGA_EXPORT FpgaHandle TransferApi_CreateObj(int32_t* error) {
  Call call("TransferApi_CreateObj");
  const int32_t rc = takeCallFault(call.function);
  if (rc != 0) {
    if (error) *error = rc;
    call.done(rc);
    return nullptr;
  }
  FpgaHandle handle = enroll(std::make_shared<TransferObject>());
  if (error) *error = 0;
  call.done(0);
  return handle;
}

FPGA_EXPORT int32_t TransferApi_SetCallback(FpgaHandle transfer, TransferCallback callback, void* context) {
  Call call("TransferApi_SetCallback");
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  auto tr = lookup<TransferObject>(transfer);
  if (!tr) return call.done(kInvalidHandle);
  // Callback and context change together under the transfer's mutex, so whoever reads them under
  // it never gets one old and one new value.
  std::lock_guard lock(tr->transfer->mutex);
  tr->transfer->callback = callback;
  tr->transfer->context = context;
  return call.done(0);
}

FPGA_EXPORT int32_t TransferApi_GetStatus(FpgaHandle transfer, int32_t* status) {
  Call call("TransferApi_GetStatus");
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  auto tr = lookup<TransferObject>(transfer);
  if (!tr) return call.done(kInvalidHandle);
  if (status == nullptr) return call.done(kBadArgument);
  *status = tr->transfer->status.load();
  call.value = static_cast<uint32_t>(*status);
  return call.done(0);
}

FPGA_EXPORT int32_t TransferApi_Delete(FpgaHandle* transfer) {
  Call call("TransferApi_Delete");
  if (transfer == nullptr) return call.done(kBadArgument);
  if (int32_t f = takeCallFault(call.function)) return call.done(f);
  auto tr = withdraw<TransferObject>(transfer);
  if (!tr) return call.done(kInvalidHandle);
  // A receive still queued is taken back; a callback of it that is running
  // on the stream thread is waited for, so none runs after this returns.
  std::shared_ptr<DmaStream> engine;
  {
    // Held only to copy the pointer. It must be free again before cancel(), which works under the
    // stream's mutex: that one comes before a transfer's mutex in the lock order, and a running
    // callback may need this one.
    std::lock_guard lock(tr->transfer->mutex);
    engine = tr->transfer->stream.lock();
  }
  // Null when the transfer was never queued or its stream is gone; there is nothing to take back
  // then. `tr` keeps the transfer alive until cancel() returns.
  if (engine) engine->cancel(*tr->transfer);
  return call.done(0);
}
