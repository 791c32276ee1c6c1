/*
 * Assembles simulated base stations into a chassis and runs their register traffic and packet
 * streams. A register access takes the station lock, is routed by address to one device, and may
 * fire listeners that restart the generator or switch headstage power. Under the same lock,
 * produce works out step by step how many ticks are due and fills a buffer with packets. The
 * second half turns a text description into station configurations, builds the stations round one
 * shared backplane and hands them out from a chassis that is set up on first use and guarded by
 * its own mutex.
 */
#include "rig.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "basestation.h"
#include "connectboard.h"
#include "dma_stream.h"
#include "nor_flash.h"
#include "qsim_control.h"
#include "spi_transports.h"
#include "test_module.h"
#include "uart_port.h"

namespace qsim {

namespace {

// A generation step makes at most this many ticks or bytes, so that the
// station lock is never held long: register accesses of the library wait
// for it.
constexpr uint64_t kMaxTicksPerStep = 3000;  // 100 ms of real time
// produce tests this before each tick, so a step can end above it by the packets of its last tick.
constexpr size_t kMaxStepBytes = 1u << 20;

// Each port owns 64 MiB, so address >> 26 gives 28 to 31: 0x74000000 >> 26 is 29, which is index
// 1, port 2.
constexpr uint32_t kPortWindowFirst = 0x70000000;  // port 1: 28 << 26
constexpr uint32_t kPortWindowEnd = 0x80000000;    // after port 4: 32 << 26

// Identity records of the headstage on `port` of the station at geographic
// address `ga`: serial numbers and part numbers differ from port to port and
// from station to station (the numbers carry ga and port), so that a probe
// can be told apart from the others by its EEPROMs.
void giveIdentity(Headstage& hs, uint32_t ga, int port) {
  // Station 2, port 3 gives place 203 and tag "23", hence probe serial number 19000000203. Ports
  // stay below 100, so two stations cannot share a place.
  const uint64_t place = 100ull * ga + static_cast<uint64_t>(port);
  const std::string tag = std::to_string(ga) + std::to_string(port);
  hs.setProbeSerialNumber(19000000000ull + place);
  hs.setFlexVersion(3, 1);
  hs.setFlexPartNumber("QFX-384-" + tag);
  hs.setProbePartNumber("QPR-960-384-S" + std::to_string(ga) + "P" + std::to_string(port));
  hs.setHsVersion(1, 2);
  hs.setHsSerialNumber(23000000000ull + place);
  hs.setHsPartNumber("QHS-4-" + tag);
}

// Each bit sets one fault independently of the others. A clear bit leaves the module as it is, so
// this expects a module that was just made.
void applyTesterFaults(TestModule& module, uint32_t faults) {
  if ((faults & tester_fault::kGroundedRail) != 0) module.setRail(TesterRail::VddA1V2, 0);
  if ((faults & tester_fault::kLowRail) != 0) module.setRail(TesterRail::VddD1V8, 850);
  if ((faults & tester_fault::kPsbStuck) != 0) module.setPsbStuck(3, false);
  if ((faults & tester_fault::kPsbShort) != 0) module.setPsbShort(2, 3);
  if ((faults & tester_fault::kEcho200) != 0) module.setEchoFault(200);
  if ((faults & tester_fault::kHang) != 0) module.setNeverFinishes(true);
  if ((faults & tester_fault::kNoPsbClock) != 0) module.setPsbClockDead(true);
}

// Two of the faults are switched on or off to match their bits; the deaf page is only ever
// switched on here, with its fixed address.
void applyFlashFaults(NorFlash& flash, uint32_t faults) {
  flash.setZeroBlockSizeFault((faults & flash_fault::kZeroBlockSize) != 0);
  if ((faults & flash_fault::kDeafPage) != 0) flash.setDeafPageFault(flash_fault::kDeafPageAddress);
  flash.setBusyHangsFault((faults & flash_fault::kBusyHangs) != 0);
}

}  // namespace

// ---- Station ------------------------------------------------------------------

Station::Station(const StationConfig& config)
    : config_(config),
      bsFlash_(std::make_unique<NorFlash>()),
      bscFlash_(std::make_unique<NorFlash>()),
      bs_(std::make_unique<BaseStation>(config.geographicAddress, config.bsBootVersion, config.bsTemperature)),
      cb_(std::make_unique<ConnectBoard>(*bscFlash_, config.bscBootVersion, config.bscTemperature)),
      bsSpi_(std::make_unique<BsSpiMaster>(*bsFlash_)),
      other_(std::make_unique<MemoryDevice>()),
      gen_(std::make_unique<StreamGenerator>(1, config.content)),
      ports_(config.streamingPorts & 0x0F) {
  for (int p = 1; p <= 4; ++p) {
    const auto i = static_cast<size_t>(p - 1);
    if (config.headstages[i] == PlugKind::Tester) {
      // The port has to exist before plugTester runs, because that plugs the tester into it and
      // also wires the module to the connect board's REC_NRESET line. Faults go in last, on the
      // finished module.
      uart_[i] = std::make_unique<UartPort>(p);
      applyTesterFaults(plugTester(p), config.testerFaults[i]);
      continue;
    }
    auto headstage = std::make_unique<Headstage>(config.headstages[i]);
    giveIdentity(*headstage, config.geographicAddress, p);
    uart_[i] = std::make_unique<UartPort>(p, std::move(headstage));
  }
  // The module is looked up again at every request, so a tester plugged in later is found too. A
  // port without one yields nullopt instead of a status word.
  cb_->setPsbSource([this](int port) -> std::optional<uint32_t> {
    const TestModule* module = testModule(port);
    if (module == nullptr) return std::nullopt;
    return module->psbStatusWord();
  });
  applyFlashFaults(*bsFlash_, config.bsFlashFaults);
  applyFlashFaults(*bscFlash_, config.bscFlashFaults);
  connectProbes();
  // A half-period of 0 reads selects the stuck-low mode, so the toggling mode is not given a
  // period of zero.
  for (int p = 1; p <= 4; ++p)
    cb_->setHeartbeat(p, config.heartbeatHalfPeriodReads == 0
                             ? ConnectBoard::Heartbeat{ConnectBoard::HeartbeatMode::StuckLow, 1}
                             : ConnectBoard::Heartbeat{ConnectBoard::HeartbeatMode::Toggling,
                                                       config.heartbeatHalfPeriodReads});
  // Both listeners run inside a register write, under the station lock.
  bs_->setAcquisitionStartListener([this] {
    // The changed epoch tells produce that its pacing state belongs to an earlier acquisition, and
    // acquisitionStart_ becomes the time of tick 0. The wake comes last, when a stream that looks
    // again can find all of this in place.
    gen_->restart();
    ++epoch_;
    acquisitionStart_ = bs_->acquisitionStart();
    wakeStream();
  });
  bs_->setDeafTriggerInput(config.deafTriggerInput);
  cb_->setSupplyListener([this](bool on) {
    // The loop visits whatever headstages are plugged in when the supply changes, not those
    // present at construction.
    for (auto& u : uart_) u->headstage().setPowered(on);
  });
  // A connect board leaves production with its identity record in flash;
  // the serial number follows the slot so that stations tell apart.
  bscFlash_->load(kBscDataRecordAddress, makeBscDataRecord(1, 2, 20240000u + config.geographicAddress, "QBSC-PXIE-A2"));
}

// Other stations may go on using the shared backplane, so this base station is taken off it while
// both objects still exist.
Station::~Station() {
  if (backplane_) bs_->attachBackplane(nullptr, -1);
}

// The base station gets a raw pointer; the shared_ptr kept here is what keeps the backplane alive
// behind it.
void Station::attachBackplane(std::shared_ptr<Backplane> backplane, int device) {
  std::lock_guard lock(mutex_);
  backplane_ = std::move(backplane);
  bs_->attachBackplane(backplane_.get(), device);
}

// The source belongs to one generator object, so this must be called again whenever gen_ is
// replaced, as setStreamSeed does.
void Station::connectProbes() {
  // The generator asks under the station lock, under which a port's
  // headstage is also replaced, so the probe named stays valid while it is
  // looked at.
  gen_->setProbeSource(
      [this](int port) -> const ProbeModel* { return &uart_[static_cast<size_t>(port - 1)]->headstage().probe(); });
}

// Regions are tested in turn: 64 KiB each for the base station and connect board, 64 MiB per port,
// 256 bytes for the SPI master. An address outside all of them lands in other_, so every address
// has a device.
Device& Station::deviceAt(uint32_t address) {
  if ((address & 0xFFFF0000u) == BaseStation::kBase) return *bs_;
  if ((address & 0xFFFF0000u) == ConnectBoard::kBase) return *cb_;
  if (address >= kPortWindowFirst && address < kPortWindowEnd) return *uart_[(address >> 26) - 28];
  if ((address & 0xFFFFFF00u) == BsSpiMaster::kBase) return *bsSpi_;
  return *other_;
}

uint32_t Station::read(uint32_t address) {
  std::lock_guard lock(mutex_);
  return deviceAt(address).read(address);
}

void Station::write(uint32_t address, uint32_t value) {
  std::lock_guard lock(mutex_);
  deviceAt(address).write(address, value);
}

void Station::writeBlock(uint32_t address, std::span<const uint32_t> words) {
  std::lock_guard lock(mutex_);
  // Each device gets the part of the block inside its own region in one
  // piece (a UART packet must reach its FIFO whole).
  size_t i = 0;
  // Finds the longest run of words that one device owns and passes it on whole. Four words at
  // 0x73FFFFF8 split in two: the first two go to port 1, the others start at 0x74000000 and go to
  // port 2. An empty block writes nothing.
  while (i < words.size()) {
    const uint32_t at = address + static_cast<uint32_t>(4 * i);
    Device& device = deviceAt(at);
    size_t j = i + 1;
    while (j < words.size() && &deviceAt(address + static_cast<uint32_t>(4 * j)) == &device) ++j;
    device.writeBlock(at, words.subspan(i, j - i));
    i = j;
  }
}

// Casting const away is sound because this Station is itself non-const here; it lets both access
// paths share portAt's range check. No lock is taken, so whoever needs a steady headstage must
// hold it.
UartPort& Station::uart(int port) { return const_cast<UartPort&>(std::as_const(*this).portAt(port)); }

Headstage& Station::headstage(int port) { return uart(port).headstage(); }

// Replaces whatever is in the port with a test module. The returned reference stays good while
// that tester remains plugged in; moving the unique_ptr into the port does not move the module
// itself.
TestModule& Station::plugTester(int port) {
  std::lock_guard lock(mutex_);
  auto tester = std::make_unique<TesterHeadstage>();
  giveIdentity(*tester, config_.geographicAddress, port);
  TestModule& module = tester->module();
  module.setRecNResetSource([this, port] { return cb_->recNReset(port); });
  uart(port).plug(std::move(tester));
  return module;
}

// Null means that the port holds some other kind of headstage. A port outside 1-4 throws instead,
// through portAt.
TestModule* Station::testModule(int port) {
  std::lock_guard lock(mutex_);
  auto* tester = dynamic_cast<TesterHeadstage*>(&uart(port).headstage());
  return tester != nullptr ? &tester->module() : nullptr;
}

// The one range check for port numbers; the accessors that take a port rely on it before they
// index uart_.
const UartPort& Station::portAt(int port) const {
  if (port < 1 || port > 4) throw std::out_of_range("port must be 1-4");
  return *uart_[static_cast<size_t>(port - 1)];
}

// Returned by value, so the caller holds a steady copy while register writes go on changing the
// probe.
ProbeConfiguration Station::probeConfiguration(int p) const {
  std::lock_guard lock(mutex_);
  return portAt(p).headstage().probe().configuration();
}

std::vector<uint8_t> Station::probeChainImage(int p, int chain) const {
  std::lock_guard lock(mutex_);
  // The span looks into the probe's live image, so the bytes are copied out before the lock is
  // released.
  const std::span<const uint8_t> image = portAt(p).headstage().probe().chainImage(chain);
  return {image.begin(), image.end()};
}

uint32_t Station::portMemoryWord(int p, uint32_t offset) const {
  std::lock_guard lock(mutex_);
  return portAt(p).memoryWord(offset);
}

std::vector<ProbeAccess> Station::probeAccesses(int p) const {
  std::lock_guard lock(mutex_);
  // This is a reference to the growing record; the copy on the return line is made while the lock
  // still keeps new accesses out.
  const std::deque<ProbeAccess>& record = portAt(p).headstage().probe().accesses();
  return {record.begin(), record.end()};
}

void Station::clearProbeAccesses(int p) {
  std::lock_guard lock(mutex_);
  uart(p).headstage().probe().clearAccesses();
}

void Station::setShiftCheckFault(int p, int chain) {
  std::lock_guard lock(mutex_);
  uart(p).headstage().probe().setShiftCheckFault(chain);
}

void Station::setProbeSignal(int p, const ProbeSignal& signal) {
  std::lock_guard lock(mutex_);
  uart(p).headstage().probe().setSignal(signal);
}

ProbeSignal Station::probeSignal(int p) const {
  std::lock_guard lock(mutex_);
  return portAt(p).headstage().probe().signal();
}

QbscSpiBridge& Station::bscSpiBridge() { return cb_->spiBridge(); }

void Station::setStreamContent(Content content) {
  std::lock_guard lock(mutex_);
  gen_->setContent(content);
}

// Swaps in a new generator, since the seed is given at construction. Content and ADC interval are
// carried over, the probe source is connected again, and clearing psbActive_ makes the next step
// reinstall the test pattern if it is wanted. Stream faults added earlier are not carried over.
void Station::setStreamSeed(uint64_t seed) {
  std::lock_guard lock(mutex_);
  auto fresh = std::make_unique<StreamGenerator>(seed, gen_->content());
  fresh->setAdcInterval(adcInterval_);
  gen_ = std::move(fresh);
  psbActive_ = false;
  connectProbes();
}

void Station::setPsbFlips(const std::array<uint16_t, kAdcChannelCount>& flips) {
  std::lock_guard lock(mutex_);
  psbFlips_ = flips;
  psbActive_ = false;  // the next step builds the pattern again
}

// Switches the generator into or out of the fixed test pattern. One active port whose probe holds
// 0x50 in OP_MODE is enough, provided both data-mode bits are set.
void Station::updatePsb(uint32_t ports) {
  bool testMode = false;
  // Data mode 0 as the library sets it: both data-mode bits set.
  if (cb_->dataModeBits() == 3)
    for (int p = 1; p <= 4; ++p)
      if ((ports & (1u << (p - 1))) != 0 && uart(p).headstage().probe().storedRegister(0x00) == 0x50) testMode = true;
  // Only a change of mode goes further, so the override is not rebuilt at every step.
  if (testMode == psbActive_) return;
  psbActive_ = testMode;
  if (testMode) {
    std::array<uint16_t, kAdcChannelCount> values{};
    // Neighbouring channels get complementary patterns, 0101010101 and 1010101010, and the flips
    // invert chosen bits. A flip of 0x001 on channel 0 turns 0x155 into 0x154.
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = static_cast<uint16_t>((i % 2 == 0 ? 0x155 : 0x2AA) ^ psbFlips_[i]);
    gen_->setAdcOverride(values);
    // An interval chosen through setAdcInterval wins over the test mode's own; 0 stands for no
    // choice.
    if (adcInterval_ == 0) gen_->setAdcInterval(kPsbAdcInterval);
  } else {
    gen_->clearAdcOverride();
    // Puts back the interval the caller asked for, which may be 0.
    gen_->setAdcInterval(adcInterval_);
  }
}

void Station::setAdcInterval(uint32_t ticks) {
  std::lock_guard lock(mutex_);
  // The value is remembered as well as applied, because updatePsb restores it after the test mode
  // and setStreamSeed hands it to the next generator.
  adcInterval_ = ticks;
  gen_->setAdcInterval(ticks);
}

void Station::addStreamFault(const StreamFault& fault) {
  std::lock_guard lock(mutex_);
  gen_->addFault(fault);
}

void Station::clearStreamFaults() {
  std::lock_guard lock(mutex_);
  gen_->clearFaults();
}

uint64_t Station::streamFaultsApplied() const {
  std::lock_guard lock(mutex_);
  return gen_->faultsApplied();
}

void Station::setStreamingPorts(uint32_t mask) {
  std::lock_guard lock(mutex_);
  // Bits above port 4 are dropped; the wake lets an attached stream notice a port that has just
  // been enabled.
  ports_ = mask & 0x0F;
  wakeStream();
}

uint32_t Station::streamingPorts() const {
  std::lock_guard lock(mutex_);
  return ports_;
}

// Computes the mask afresh from the hardware state on each call. produce calls this while it
// already holds the lock, so mutex_ must be a kind that the same thread can take again.
uint32_t Station::activePorts() const {
  std::lock_guard lock(mutex_);
  // Forced ports are in the mask from the start, and the loop can only add bits: a running probe
  // on port 3 adds 0x4.
  uint32_t mask = ports_;
  for (int p = 1; p <= 4; ++p) {
    // A probe sends samples while its headstage is powered, the link is
    // locked and configured and its REC_NRESET line is high (a test module
    // in its place sends none); with probe emulation on, the connect board
    // makes the port's packets itself.
    const Headstage& hs = uart_[static_cast<size_t>(p - 1)]->headstage();
    const bool probeRuns = hs.kind() != PlugKind::Tester && cb_->supplyOn() && hs.linkLocked() &&
                           hs.linkConfigured() && cb_->recNReset(p);
    if (probeRuns || cb_->probeEmulation(p)) mask |= 1u << (p - 1);
  }
  return mask;
}

void Station::setPacing(Pacing pacing) {
  std::lock_guard lock(mutex_);
  pacing_ = pacing;
  wakeStream();
}

Pacing Station::pacing() const {
  std::lock_guard lock(mutex_);
  return pacing_;
}

// No value means unlimited. produce counts the budget down, and at 0 the station stops streaming
// until a new budget is set.
void Station::setTickBudget(std::optional<uint64_t> ticks) {
  std::lock_guard lock(mutex_);
  budget_ = ticks;
  wakeStream();
}

std::optional<uint64_t> Station::tickBudget() const {
  std::lock_guard lock(mutex_);
  return budget_;
}

bool Station::streamOpen() const {
  std::lock_guard lock(mutex_);
  return stream_ != nullptr;
}

// Needs a budget: without one, or while ticks remain in it, this runs to the timeout and returns
// false. Each poll releases the lock before it sleeps, so that produce can spend the remaining
// ticks.
bool Station::waitStreamIdle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (budget_ && *budget_ == 0 && (stream_ == nullptr || stream_->quiescent())) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Reads an atomic counter and takes no lock. The count runs from the last clearStreamStats, not
// from this call.
bool Station::waitReceives(uint64_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (receivesCompleted_.load() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Each counter is loaded by itself without the station lock, so while a stream runs the values can
// come from slightly different moments.
StreamStats Station::streamStats() const {
  StreamStats s;
  s.ticks = ticks_.load();
  s.packetsGenerated = packetsGenerated_.load();
  s.bytesGenerated = bytesGenerated_.load();
  s.packetsDropped = packetsDropped_.load();
  s.bytesDropped = bytesDropped_.load();
  s.receivesCompleted = receivesCompleted_.load();
  s.bytesDelivered = bytesDelivered_.load();
  return s;
}

void Station::clearStreamStats() {
  for (auto* c : {&ticks_, &packetsGenerated_, &bytesGenerated_, &packetsDropped_, &bytesDropped_, &receivesCompleted_,
                  &bytesDelivered_})
    c->store(0);
}

// A station serves one stream at a time; false means the place is taken. The pointer is not owned,
// so the stream has to detach before it is destroyed.
bool Station::attachStream(DmaStream* stream) {
  std::lock_guard lock(mutex_);
  if (stream_ != nullptr) return false;
  stream_ = stream;
  return true;
}

void Station::detachStream(DmaStream* stream) {
  std::lock_guard lock(mutex_);
  // A stream that is not the attached one changes nothing, so a refused stream can detach without
  // removing the holder.
  if (stream_ == stream) stream_ = nullptr;
}

// Atomic additions are enough here, so a completion does not have to wait for the station lock.
void Station::noteCompleted(uint32_t bytes) {
  receivesCompleted_.fetch_add(1);
  bytesDelivered_.fetch_add(bytes);
}

// Takes no lock itself; its callers hold it, which keeps stream_ from being detached between the
// test and the call.
void Station::wakeStream() {
  if (stream_ != nullptr) stream_->wake();
}

// Makes one step of the stream: decide whether it runs, find the ticks due, generate them and book
// the counts. Packets are appended to `out`, `room` is how many bytes the receivers can still
// take, and `scratch` catches packets that are lost. `state` belongs to the caller and carries the
// pacing from step to step. Everything happens under the station lock, so no register write falls
// in the middle of a step.
Station::ProduceResult Station::produce(PaceState& state, int64_t room, std::vector<uint8_t>& out,
                                        std::vector<uint8_t>& scratch) {
  std::lock_guard lock(mutex_);
  ProduceResult result;
  result.pacing = pacing_;
  // A budget used up counts as not streaming, the same as a disabled stream or a stopped
  // acquisition.
  result.streaming = bs_->streamEnabled() && bs_->acquiring() && (!budget_ || *budget_ > 0);
  if (!result.streaming) {
    // Going inactive makes the next running step take a new starting time, so the pause is not
    // made up for with a burst of ticks.
    state.active = false;
    // With nothing due the stream counts as having kept pace; otherwise waitCaughtUp would run
    // into its timeout on an idle station.
    caughtUp_.fetch_add(1);
    return result;
  }
  const bool unpaced = pacing_ == Pacing::Unpaced;
  const uint32_t ports = activePorts();
  // Unpaced, the sample clock only runs while someone takes the packets.
  if (unpaced && (ports == 0 || room <= 0)) {
    caughtUp_.fetch_add(1);
    return result;
  }

  const auto now = SimClock::now();
  if (!state.active || state.epoch != epoch_) {
    // A new acquisition counts its ticks from its trigger (which may have
    // come from another station a moment ago); a paused one from now on.
    state.t0 = state.epoch != epoch_ && acquisitionStart_ <= now ? acquisitionStart_ : now;
    state.active = true;
    state.epoch = epoch_;
    // Counts ticks since t0, not since the acquisition began, so that it can be compared with
    // `due` after a pause as well.
    state.ticks = 0;
  }
  uint64_t n = kMaxTicksPerStep;
  uint64_t due = 0;
  if (!unpaced) {
    // 50 ms after t0, 50000 us * 30000 / 1000000 = 1500 ticks are due; with 1200 already made,
    // this step makes 300. After a long delay a step stops at 3000 and the rest stays due for the
    // next ones.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - state.t0).count();
    due = static_cast<uint64_t>(us) * kTickRateHz / 1000000;
    n = due > state.ticks ? std::min(due - state.ticks, kMaxTicksPerStep) : 0;
  }
  if (budget_) n = std::min(n, *budget_);

  // Header format and test pattern are settled once, before the first tick, and hold for the whole
  // step.
  gen_->setFormat(bs_->headerFormat());
  updatePsb(ports);
  // The sync level of each tick, from the generators the packet sync
  // generator follows; tick n of the acquisition is at its start + n / 30 kHz.
  const BaseStation::SyncView sync = bs_->syncView();
  const auto tickTime = [this](uint32_t tick) {
    // Multiplying before dividing keeps the error under a nanosecond at any tick instead of
    // letting it grow: tick 3 is 100000 ns, tick 30000 exactly one second. The 64-bit type is
    // needed because the product soon exceeds 32 bits.
    return acquisitionStart_ + std::chrono::duration_cast<SimClock::duration>(
                                   std::chrono::nanoseconds(int64_t{tick} * 100000 / 3));
  };
  uint64_t done = 0;
  uint64_t generated = 0, generatedBytes = 0, dropped = 0, droppedBytes = 0;
  for (; done < n && out.size() < kMaxStepBytes; ++done) {
    // Compares what is already in `out` before the tick, so the tick that crosses `room` is still
    // delivered whole.
    const bool fits = static_cast<int64_t>(out.size()) < room;
    // Queued receives that are full for now get their callbacks first (which
    // queue them again); only with nothing queued at all are packets lost.
    if (!fits && (unpaced || room > 0)) break;
    // generateTick returns bytes alone, so the packets of this tick are the difference of the
    // generator's counter.
    const uint64_t before = gen_->packetsGenerated();
    // The flag must be set before the tick is generated, as it goes into that tick's packets. With
    // no sync generator to follow, the level counts as low.
    gen_->setStatusFlags(sync.count > 0 && sync.level(tickTime(gen_->tick())) ? kStatusSync : 0);
    size_t bytes;
    if (fits) {
      bytes = gen_->generateTick(ports, out);
    } else {
      // A full FIFO loses whole packets; the sequence numbers they used up
      // show the receiver the gap.
      scratch.clear();
      bytes = gen_->generateTick(ports, scratch);
      dropped += gen_->packetsGenerated() - before;
      droppedBytes += bytes;
    }
    // Lost packets are counted as generated too, so generated minus dropped is what went into
    // `out`.
    generated += gen_->packetsGenerated() - before;
    generatedBytes += bytes;
  }
  // Ticks whose packets were lost count as well; the sample clock ran on during them.
  state.ticks += done;
  // Must come before the budget is reduced: the last test asks whether this step used up all that
  // was left, and after the subtraction it would compare with the wrong number.
  if (unpaced || state.ticks >= due || (budget_ && *budget_ == done)) caughtUp_.fetch_add(1);
  if (budget_) *budget_ -= done;
  ticks_.fetch_add(done);
  packetsGenerated_.fetch_add(generated);
  bytesGenerated_.fetch_add(generatedBytes);
  packetsDropped_.fetch_add(dropped);
  bytesDropped_.fetch_add(droppedBytes);
  return result;
}

// Without an attached stream this returns true at once, since no steps would come to wait for. The
// deadline uses the steady clock, so it still expires while rig time is frozen.
bool Station::waitCaughtUp(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const uint64_t start = caughtUp_.load();
  // Two steps that kept pace: the second began after this call.
  while (streamOpen() && caughtUp_.load() < start + 2) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool waitStreamsCaughtUp(std::chrono::milliseconds timeout) {
  // Rig time stands still meanwhile, so that a stream that is behind can
  // catch up however slow the machine.
  freezeTime();
  bool all = true;
  // The wait stands before `&& all`, so later stations are waited for even after one has failed.
  // Each station gets the full timeout in turn, and the total can be several times that long.
  for (int d = 0; d < kDeviceCount; ++d)
    if (Station* s = station(d); s != nullptr) all = s->waitCaughtUp(timeout) && all;
  thawTime();
  return all;
}

// ---- Chassis ------------------------------------------------------------------

namespace {

// The mutex guards all the other members. `initial` is the rig that resetRig returns to, and
// stations are shared so that a caller who holds one keeps it alive after it is replaced.
struct Chassis {
  std::mutex mutex;
  bool initialised = false;
  rig::ChassisConfig initial;
  std::array<std::shared_ptr<Station>, kDeviceCount> stations;
  std::shared_ptr<Backplane> backplane = std::make_shared<Backplane>();  // the lines the stations share
};

Chassis& chassis() {
  static rig::Immortal<Chassis> c;
  return c.get();
}

// Needs the chassis mutex. The backplane is replaced along with the stations, so that an old
// station still held elsewhere cannot trigger the new ones. Slots without a configuration stay
// null.
void build(Chassis& c, const rig::ChassisConfig& config) {
  c.stations = {};
  c.backplane = std::make_shared<Backplane>();
  for (size_t i = 0; i < config.size(); ++i) {
    if (!config[i]) continue;
    c.stations[i] = std::make_shared<Station>(*config[i]);
    c.stations[i]->attachBackplane(c.backplane, static_cast<int>(i));
  }
}

// Under the chassis mutex.
void ensureInitialised(Chassis& c) {
  if (c.initialised) return;
  // Set before the work, so the environment variable is looked at once; changing it later has no
  // effect on this process.
  c.initialised = true;
  c.initial = rig::builtInChassis();
  if (const char* path = std::getenv("QSIM_RIG"); path != nullptr && *path != '\0') {
    std::string text, error;
    rig::ChassisConfig config;
    // Parsing is tried only if the file was read, so `error` holds the message of the step that
    // failed.
    if (rig::readDescriptionFile(path, text, &error) && rig::parse(text, config, &error)) {
      c.initial = config;
    } else {
      // An unusable rig must not quietly turn into the default one.
      std::fprintf(stderr, "qsim: QSIM_RIG=%s: %s; the chassis is empty\n", path, error.c_str());
      c.initial = {};
    }
  }
  build(c, c.initial);
}

// For the functions that change the chassis, where a bad index is a caller's error. Lookups
// through stationAt answer null instead.
size_t checkedIndex(int device) {
  if (device < 0 || device >= kDeviceCount) throw std::out_of_range("device index must be 0-9");
  return static_cast<size_t>(device);
}

// The carriage return is stripped too, so files with Windows line ends parse the same. The result
// is a view into the argument, and a blank string gives an empty one.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Accepts "31" and "0x1F" alike. The whole string must be used up, so "12x", a sign, a bare "0x"
// and a value beyond 32 bits all fail. `out` can still be changed by a failure: "12x" leaves 12 in
// it.
bool parseNumber(std::string_view s, uint32_t& out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

// A number within [0, limit]; otherwise `why` names the field and the range.
bool parseBounded(std::string_view text, const std::string& field, uint32_t limit, uint32_t& out, std::string& why) {
  // The limit is tested after the number is stored, so on false `out` may hold a value out of
  // range and must not be used.
  if (parseNumber(text, out) && out <= limit) return true;
  why = field + " '" + std::string(text) + "' is not a number 0-" + std::to_string(limit);
  return false;
}

// major.minor.build, or one 32-bit number with the three packed.
bool parseVersion(std::string_view s, const std::string& field, uint32_t& out, std::string& why) {
  // The message is written first, so that every false return below already has it; on success
  // callers ignore it.
  why = field + " '" + std::string(s) +
        "' is neither major.minor.build (major and minor 0-255, build 0-65535) nor a 32-bit number";
  if (s.find('.') == std::string_view::npos) return parseNumber(s, out);
  static constexpr std::array<uint32_t, 3> kLimits{255, 255, 65535};
  std::array<uint32_t, 3> part{};
  for (size_t i = 0; i < part.size(); ++i) {
    const auto dot = s.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return false;
    if (!parseNumber(s.substr(0, dot), part[i]) || part[i] > kLimits[i]) return false;
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  }
  // `out` is written once all three parts have passed, so a bad dotted version leaves it alone.
  out = packVersion(part[0], part[1], part[2]);
  return true;
}

bool parsePlug(std::string_view s, PlugKind& out) {
  static constexpr std::pair<std::string_view, PlugKind> kNames[] = {
      {"probe", PlugKind::Probe},         {"nothing", PlugKind::Nothing},
      {"foreign", PlugKind::ForeignChip}, {"nolock", PlugKind::SerializerNoLock},
      {"noack", PlugKind::NoAck},  {"tester", PlugKind::Tester},
  };
  for (const auto& [name, kind] : kNames)
    if (s == name) {
      out = kind;
      return true;
    }
  return false;
}

// A comma-separated list of fault names into their bits; an unknown name
// is named in `why` with the names `key` takes.
template <size_t N>
bool parseFaults(std::string_view key, std::string_view s, const std::pair<std::string_view, uint32_t> (&names)[N],
                 uint32_t& out, std::string& why) {
  out = 0;
  // The body runs at least once, so an empty value is looked up as an empty name and refused.
  // "hang,lowrail" sets two bits; a single comma at the very end is accepted, because nothing is
  // left to read after it.
  do {
    const auto comma = s.find(',');
    const std::string_view name = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    const auto known = std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return n.first == name; });
    if (known == std::end(names)) {
      why = std::string(key) + " '" + std::string(name) + "' is none of";
      for (size_t i = 0; i < N; ++i) why += (i == 0 ? " " : ", ") + std::string(names[i].first);
      return false;
    }
    out |= known->second;
  } while (!s.empty());
  return true;
}

// These names are also listed in the error message and described in kDescriptionHelp, so a new
// fault needs an entry there as well.
constexpr std::pair<std::string_view, uint32_t> kTesterFaultNames[] = {
    {"grounded", tester_fault::kGroundedRail}, {"lowrail", tester_fault::kLowRail},
    {"psbstuck", tester_fault::kPsbStuck},     {"psbshort", tester_fault::kPsbShort},
    {"echo200", tester_fault::kEcho200},       {"hang", tester_fault::kHang},
    {"nopclk", tester_fault::kNoPsbClock},
};
constexpr std::pair<std::string_view, uint32_t> kFlashFaultNames[] = {
    {"blocksize0", flash_fault::kZeroBlockSize},
    {"deafpage", flash_fault::kDeafPage},
    {"busyhangs", flash_fault::kBusyHangs},
};

bool parseContent(std::string_view s, Content& out) {
  if (s == "pattern")
    out = Content::Pattern;
  else if (s == "signal")
    out = Content::Signal;
  else
    return false;
  return true;
}

// One key=value setting of a station line.
bool parseSetting(std::string_view key, std::string_view value, StationConfig& config, std::string& why) {
  // The value goes straight into the configuration's field. With UINT32_MAX as the limit, the one
  // way to fail is text that is not a 32-bit number.
  if (key == "bs_temp") return parseBounded(value, "bs_temp", UINT32_MAX, config.bsTemperature, why);
  if (key == "bsc_temp") return parseBounded(value, "bsc_temp", UINT32_MAX, config.bscTemperature, why);
  if (key == "ports") return parseBounded(value, "ports (a mask of ports 1-4)", 0x0F, config.streamingPorts, why);
  if (key == "heartbeat")
    return parseBounded(value, "heartbeat (reads per half-period, 0 stuck)", UINT32_MAX, config.heartbeatHalfPeriodReads,
                        why);
  if (key == "content") {
    if (parseContent(value, config.content)) return true;
    why = "content '" + std::string(value) + "' is neither pattern nor signal";
    return false;
  }
  // The digit is part of the test, so "hs3" sets index 2, while "hs5" goes on to the unknown-key
  // message.
  if (key.size() == 3 && key.substr(0, 2) == "hs" && key[2] >= '1' && key[2] <= '4') {
    if (parsePlug(value, config.headstages[static_cast<size_t>(key[2] - '1')])) return true;
    why = std::string(key) + " '" + std::string(value) + "' is none of probe, nothing, foreign, nolock, noack, tester";
    return false;
  }
  if (key.size() == 6 && key.substr(0, 5) == "fault" && key[5] >= '1' && key[5] <= '4')
    return parseFaults(key, value, kTesterFaultNames, config.testerFaults[static_cast<size_t>(key[5] - '1')], why);
  if (key == "bsflash") return parseFaults(key, value, kFlashFaultNames, config.bsFlashFaults, why);
  if (key == "bscflash") return parseFaults(key, value, kFlashFaultNames, config.bscFlashFaults, why);
  if (key == "trigger") {
    if (value == "deaf" || value == "normal") {
      config.deafTriggerInput = value == "deaf";
      return true;
    }
    why = "trigger '" + std::string(value) + "' is neither normal nor deaf";
    return false;
  }
  why = "unknown key '" + std::string(key) +
        "' (keys: hs1-hs4, ports, content, heartbeat, bs_temp, bsc_temp, fault1-fault4, bsflash, bscflash, trigger)";
  return false;
}

// Device indexes and slots already given, with their lines.
struct Seen {
  // Line numbers start at 1, so 0 marks an index that has not been given yet.
  std::array<int, kDeviceCount> deviceLine{};
  std::array<int, kDeviceCount> slotLine{};
};

// Works on a local configuration and stores it, together with the line numbers, after the whole
// line has passed. A refused line therefore leaves `out` and `seen` untouched.
bool parseLine(std::string_view line, int lineNumber, rig::ChassisConfig& out, Seen& seen, std::string& why) {
  std::vector<std::string_view> tokens;
  // Each round trims the front, then cuts one token at the next blank, so runs of spaces and tabs
  // produce no empty tokens.
  while (!(line = trim(line)).empty()) {
    const auto end = line.find_first_of(" \t");
    tokens.push_back(line.substr(0, end));
    line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
  }
  if (tokens.size() < 2) {
    why = "expected <device> <slot> [<bs boot version> [<bsc boot version>]] [key=value ...]";
    return false;
  }
  uint32_t device = 0;
  StationConfig config;
  // Both numbers are bounded before they are used as indexes into the arrays of `seen` below.
  if (!parseBounded(tokens[0], "device index", kDeviceCount - 1, device, why) ||
      !parseBounded(tokens[1], "slot", kDeviceCount - 1, config.geographicAddress, why))
    return false;
  if (const int earlier = seen.deviceLine[device]; earlier != 0) {
    why = "device index " + std::to_string(device) + " is already given on line " + std::to_string(earlier);
    return false;
  }
  if (const int earlier = seen.slotLine[config.geographicAddress]; earlier != 0) {
    why = "slot " + std::to_string(config.geographicAddress) + " is already given on line " + std::to_string(earlier);
    return false;
  }
  static constexpr std::array<const char*, 2> kVersionFields{"bs boot version", "bsc boot version"};
  size_t positional = 0;
  std::vector<std::string_view> keys;
  for (size_t i = 2; i < tokens.size(); ++i) {
    const std::string_view t = tokens[i];
    const auto eq = t.find('=');
    if (eq == std::string_view::npos) {
      // A bare word counts as a version until the first key appears or both versions are filled;
      // after that it is an error. "0 2 1.2.0 hs1=tester" passes, "0 2 hs1=tester 1.2.0" does not.
      if (!keys.empty() || positional == kVersionFields.size()) {
        why = "unexpected '" + std::string(t) +
              "': at most two versions (base station, connect board), before the key=value settings";
        return false;
      }
      uint32_t* field = positional == 0 ? &config.bsBootVersion : &config.bscBootVersion;
      if (!parseVersion(t, kVersionFields[positional], *field, why)) return false;
      ++positional;
      continue;
    }
    // The split is at the first '=', so any further one belongs to the value.
    const std::string_view key = t.substr(0, eq);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
      why = "key '" + std::string(key) + "' given twice";
      return false;
    }
    keys.push_back(key);
    if (!parseSetting(key, t.substr(eq + 1), config, why)) return false;
  }
  out[device] = config;
  seen.deviceLine[device] = lineNumber;
  seen.slotLine[config.geographicAddress] = lineNumber;
  return true;
}

}  // namespace

namespace rig {

// The text users see for the format that the parser above accepts. Keys, kinds, defaults and
// limits are written out by hand, so a change in the parser has to be made here too.
const char* const kDescriptionHelp = R"(Simulated rig description: the file named by the environment variable QSIM_RIG

Without QSIM_RIG (or with it empty) the chassis is the built-in one: device 0
in slot 2 with a probe on every port, device 1 in slot 3 with a probe on port
1 and nothing on ports 2-4. A description that cannot be used leaves the
chassis empty and says why on the error stream.

One base station per line; '#' starts a comment that runs to the end of the
line; empty lines are ignored. Device indexes not listed are empty.

  <device> <slot> [<bs boot version> [<bsc boot version>]] [key=value ...]

  <device>             FpgaManager device index 0-9 ("pcie://device=<n>"),
                       at most once in a file
  <slot>               the chassis slot 0-9 that the station reports (its
                       geographic address), at most once in a file
  <bs boot version>    base station boot firmware version, default 1.2.0
  <bsc boot version>   connect-board boot firmware version, default 1.2.0
                       A version is major.minor.build (major and minor 0-255,
                       build 0-65535) or one 32-bit number with major in bits
                       31-24, minor in 23-16, build in 15-0 (0x01020000 is
                       1.2.0). The library refuses base stations older than
                       1.0.99 and connect boards older than 1.0.130.

Keys, each at most once a line:
  hs1=... hs4=<kind>   what is plugged into port 1-4, default probe:
                         probe    a headstage with a probe; everything answers
                         nothing  no headstage; nothing answers
                         foreign  like probe, but the deserializer reports a
                                  foreign chip identity (0x0B)
                         nolock   the deserializer answers, the link never
                                  locks, nothing behind it answers
                         noack    every device refuses its I2C transfers
                         tester   a headstage with a headstage test module
                                  (I2C 0xCA) in place of the probe; it sends
                                  no samples
  ports=<mask>         ports that stream whatever their hardware state, 0-15:
                       bit 0 port 1 ... bit 3 port 4. Default 0: a port
                       streams only while its probe runs (supply on, link
                       locked and configured, REC_NRESET high) or while probe
                       emulation is on for it.
  content=<kind>       what the stream carries, default pattern:
                         pattern  samples that encode port, channel and tick
                                  (a reader can predict every sample)
                         signal   what the probe delivers: each channel the
                                  signal of its electrode site at its gain
  heartbeat=<reads>    every port's heartbeat bit (0x4000016C + 4p, bit 15)
                       changes level every <reads> reads, default 5 (10 Hz at
                       the self-test's 10 ms); 0 leaves it stuck low.
  bs_temp=<raw>        the base station's temperature register, 0-4294967295;
                       the sensor code is in bits 31-4 and the library shows
                       code * 503.975 / 4096 - 273.15 degrees C. Default
                       40000 (34.5 C).
  bsc_temp=<raw>       the connect board's, the same way. Default 39680 (32.0 C).
  fault1=... fault4=<list>
                       faults of the test module in port 1-4 (where hs<n> is
                       tester), comma-separated, default none:
                         grounded  VDDA 1.2V reads 0 mV
                         lowrail   VDDD 1.8V reads 850 mV
                         psbstuck  PSB data line 3 stuck low
                         psbshort  PSB data lines 2 and 3 shorted together
                         echo200   the test register echoes 200 as 201
                         hang      measurements never finish
                         nopclk    the deserializer never locks on the PSB
                                   clock
  bsflash=<list>       faults of the base station's flash, comma-separated,
  bscflash=<list>      and of the connect board's, default none:
                         blocksize0  the CFI table gives the last erase
                                     region a block size of 0
                         deafpage    a program of the page at 0x400000 is
                                     accepted but leaves it unchanged
                         busyhangs   the busy bit never clears after an
                                     erase or program starts
  trigger=<kind>       the acquisition's trigger input, default normal:
                         normal   it hears what the host routes to it
                         deaf     it hears none of the backplane lines 2-9
                                  (a station whose trigger is routed
                                  wrongly: a shared trigger does not start it)

The chassis: the stations share the backplane trigger lines 2-9. A software
trigger routed to a line's output starts every station whose trigger input
takes that line, all at the same sample tick; the sync master's generator
drives line 9, and each station's packet sync generator follows the line
routed to it. The level it follows is status bit 0 (0x01) of every packet
of the stream, at the packet's tick.

Numbers are decimal, or hexadecimal with 0x.

Example:
  # device 0 in slot 2 with defaults; device 1 in slot 3, older firmware,
  # one probe, a headstage whose link does not lock on port 4
  0 2
  1 3 1.0.99 1.0.130 hs2=nothing hs3=nothing hs4=nolock bs_temp=0x9C40
)";

bool readDescriptionFile(const std::string& path, std::string& text, std::string* error) {
  // A directory opens as a stream that reads nothing, a pipe one that may
  // never end: only regular files are read.
  std::error_code ec;
  // This overload reports through `ec` and does not throw. It follows symbolic links, so a link to
  // a regular file is accepted.
  const auto status = std::filesystem::status(path, ec);
  std::string why;
  if (ec)
    why = "cannot read " + path + ": " + ec.message();
  else if (status.type() == std::filesystem::file_type::directory)
    why = path + " is a directory, not a rig description file";
  else if (status.type() != std::filesystem::file_type::regular)
    why = path + " is not a regular file";
  std::ifstream in;
  // A non-empty `why` doubles as the failure flag: the file is opened only when the checks above
  // found nothing to object to.
  if (why.empty()) {
    in.open(path);
    if (!in) why = "cannot read " + path + ": " + std::strerror(errno);
  }
  if (!why.empty()) {
    if (error) *error = why;
    return false;
  }
  std::ostringstream s;
  // An empty file gives an empty text, which parse accepts as a chassis without stations.
  s << in.rdbuf();
  text = s.str();
  return true;
}

ChassisConfig builtInChassis() {
  ChassisConfig c;
  StationConfig s;
  s.geographicAddress = 2;
  // Assignment copies the settings, so changing `s` for the second station does not reach the
  // first.
  c[0] = s;
  // Slot 3 has one probe, on port 1; nothing is plugged into the others.
  s.geographicAddress = 3;
  s.headstages = {PlugKind::Probe, PlugKind::Nothing, PlugKind::Nothing, PlugKind::Nothing};
  c[1] = s;
  return c;
}

// Builds into a local result and hands it over at the end, so one bad line leaves the caller's
// configuration as it was. `error` may be null.
bool parse(std::string_view text, ChassisConfig& out, std::string* error) {
  ChassisConfig result;
  Seen seen;
  int lineNumber = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Blank lines and comments are counted too, so the number in an error message matches the line
    // in the file.
    ++lineNumber;
    // Comments are cut before the line is split, so a '#' inside a value also ends the line there.
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    if (trim(line).empty()) continue;
    std::string why;
    if (!parseLine(line, lineNumber, result, seen, why)) {
      if (error) *error = "line " + std::to_string(lineNumber) + ": " + why;
      return false;
    }
  }
  out = result;
  return true;
}

// Null stands for both an index out of range and an empty slot. The returned pointer shares
// ownership, so the station outlives its removal from the chassis for as long as the caller keeps
// it.
std::shared_ptr<Station> stationAt(int device) {
  if (device < 0 || device >= kDeviceCount) return nullptr;
  Chassis& c = chassis();
  std::lock_guard lock(c.mutex);
  ensureInitialised(c);
  return c.stations[static_cast<size_t>(device)];
}

}  // namespace rig

// Goes back to the rig the process started with, not to one given to loadRig. All stations are new
// objects, so plain pointers and references to the old ones must not be used afterwards.
void resetRig() {
  Chassis& c = chassis();
  std::lock_guard lock(c.mutex);
  ensureInitialised(c);
  build(c, c.initial);
}

void setEmpty(int device) {
  const size_t i = checkedIndex(device);
  Chassis& c = chassis();
  std::lock_guard lock(c.mutex);
  ensureInitialised(c);
  c.stations[i] = nullptr;
}

Station& setStation(int device, const StationConfig& config) {
  const size_t i = checkedIndex(device);
  // Built before the chassis mutex is taken, so a constructor that throws leaves the chassis
  // unchanged and others do not wait for the construction.
  auto fresh = std::make_shared<Station>(config);
  Chassis& c = chassis();
  std::lock_guard lock(c.mutex);
  ensureInitialised(c);
  c.stations[i] = fresh;
  fresh->attachBackplane(c.backplane, static_cast<int>(i));
  return *fresh;
}

// The shared pointer ends with this call, so the result is good only while the chassis, or someone
// else, still holds that station.
Station* station(int device) { return rig::stationAt(device).get(); }

bool loadRig(std::string_view text, std::string* error) {
  rig::ChassisConfig config;
  if (!rig::parse(text, config, error)) return false;
  Chassis& c = chassis();
  std::lock_guard lock(c.mutex);
  // The first-use setup has to happen before the build; left for later, it would replace the
  // stations loaded here at the next lookup.
  ensureInitialised(c);
  build(c, config);
  return true;
}

// A read failure and a parse failure both arrive in `error`, and either one leaves the chassis as
// it is.
bool loadRigFile(const std::string& path, std::string* error) {
  std::string text;
  if (!rig::readDescriptionFile(path, text, error)) return false;
  return loadRig(text, error);
}

}  // namespace qsim

// ---- Plain C controls -------------------------------------------------------------

extern "C" {

// The text has static lifetime; the caller must not free it.
QSIM_API const char* qsim_rigDescriptionHelp(void) { return qsim::rig::kDescriptionHelp; }

// Checks a description without building it or touching the chassis. Returns 0 for a usable file
// and 1 otherwise, with the reason cut to `size` bytes including the terminating zero; on success
// `error` is not written.
QSIM_API int qsim_checkRigFile(const char* path, char* error, size_t size) {
  std::string text, why;
  qsim::rig::ChassisConfig config;
  const bool ok =
      path != nullptr && qsim::rig::readDescriptionFile(path, text, &why) && qsim::rig::parse(text, config, &why);
  if (path == nullptr) why = "no file given";
  if (!ok && error != nullptr && size > 0) std::snprintf(error, size, "%s", why.c_str());
  return ok ? 0 : 1;
}

}  // extern "C"
