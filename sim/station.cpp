// A station of the simulated chassis: its address space dispatched by
// region to the device classes, the probes' wiring and test-module
// plugging, and the stream engine's pacing of generated packets.
#include "rig.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr size_t kMaxStepBytes = 1u << 20;

constexpr uint32_t kPortWindowFirst = 0x70000000;  // port 1: 28 << 26
constexpr uint32_t kPortWindowEnd = 0x80000000;    // after port 4: 32 << 26

// Identity records of the headstage on `port` of the station at geographic
// address `ga`: serial numbers and part numbers differ from port to port and
// from station to station (the numbers carry ga and port), so that a probe
// can be told apart from the others by its EEPROMs.
void giveIdentity(Headstage& hs, uint32_t ga, int port) {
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

void applyTesterFaults(TestModule& module, uint32_t faults) {
  if ((faults & tester_fault::kGroundedRail) != 0) module.setRail(TesterRail::VddA1V2, 0);
  if ((faults & tester_fault::kLowRail) != 0) module.setRail(TesterRail::VddD1V8, 850);
  if ((faults & tester_fault::kPsbStuck) != 0) module.setPsbStuck(3, false);
  if ((faults & tester_fault::kPsbShort) != 0) module.setPsbShort(2, 3);
  if ((faults & tester_fault::kEcho200) != 0) module.setEchoFault(200);
  if ((faults & tester_fault::kHang) != 0) module.setNeverFinishes(true);
  if ((faults & tester_fault::kNoPsbClock) != 0) module.setPsbClockDead(true);
}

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
      uart_[i] = std::make_unique<UartPort>(p);
      applyTesterFaults(plugTester(p), config.testerFaults[i]);
      continue;
    }
    auto headstage = std::make_unique<Headstage>(config.headstages[i]);
    giveIdentity(*headstage, config.geographicAddress, p);
    uart_[i] = std::make_unique<UartPort>(p, std::move(headstage));
  }
  cb_->setPsbSource([this](int port) -> std::optional<uint32_t> {
    const TestModule* module = testModule(port);
    if (module == nullptr) return std::nullopt;
    return module->psbStatusWord();
  });
  applyFlashFaults(*bsFlash_, config.bsFlashFaults);
  applyFlashFaults(*bscFlash_, config.bscFlashFaults);
  connectProbes();
  for (int p = 1; p <= 4; ++p)
    cb_->setHeartbeat(p, config.heartbeatHalfPeriodReads == 0
                             ? ConnectBoard::Heartbeat{ConnectBoard::HeartbeatMode::StuckLow, 1}
                             : ConnectBoard::Heartbeat{ConnectBoard::HeartbeatMode::Toggling,
                                                       config.heartbeatHalfPeriodReads});
  // Both listeners run inside a register write, under the station lock.
  bs_->setAcquisitionStartListener([this] {
    gen_->restart();
    ++epoch_;
    acquisitionStart_ = bs_->acquisitionStart();
    wakeStream();
  });
  bs_->setDeafTriggerInput(config.deafTriggerInput);
  cb_->setSupplyListener([this](bool on) {
    for (auto& u : uart_) u->headstage().setPowered(on);
  });
  // A connect board leaves production with its identity record in flash;
  // the serial number follows the slot so that stations tell apart.
  bscFlash_->load(kBscDataRecordAddress, makeBscDataRecord(1, 2, 20240000u + config.geographicAddress, "QBSC-PXIE-A2"));
}

Station::~Station() {
  if (backplane_) bs_->attachBackplane(nullptr, -1);
}

void Station::attachBackplane(std::shared_ptr<Backplane> backplane, int device) {
  std::lock_guard lock(mutex_);
  backplane_ = std::move(backplane);
  bs_->attachBackplane(backplane_.get(), device);
}

void Station::connectProbes() {
  // The generator asks under the station lock, under which a port's
  // headstage is also replaced, so the probe named stays valid while it is
  // looked at.
  gen_->setProbeSource(
      [this](int port) -> const ProbeModel* { return &uart_[static_cast<size_t>(port - 1)]->headstage().probe(); });
}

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
  while (i < words.size()) {
    const uint32_t at = address + static_cast<uint32_t>(4 * i);
    Device& device = deviceAt(at);
    size_t j = i + 1;
    while (j < words.size() && &deviceAt(address + static_cast<uint32_t>(4 * j)) == &device) ++j;
    device.writeBlock(at, words.subspan(i, j - i));
    i = j;
  }
}

UartPort& Station::uart(int port) { return const_cast<UartPort&>(std::as_const(*this).portAt(port)); }

Headstage& Station::headstage(int port) { return uart(port).headstage(); }

TestModule& Station::plugTester(int port) {
  std::lock_guard lock(mutex_);
  auto tester = std::make_unique<TesterHeadstage>();
  giveIdentity(*tester, config_.geographicAddress, port);
  TestModule& module = tester->module();
  module.setRecNResetSource([this, port] { return cb_->recNReset(port); });
  uart(port).plug(std::move(tester));
  return module;
}

TestModule* Station::testModule(int port) {
  std::lock_guard lock(mutex_);
  auto* tester = dynamic_cast<TesterHeadstage*>(&uart(port).headstage());
  return tester != nullptr ? &tester->module() : nullptr;
}

const UartPort& Station::portAt(int port) const {
  if (port < 1 || port > 4) throw std::out_of_range("port must be 1-4");
  return *uart_[static_cast<size_t>(port - 1)];
}

ProbeConfiguration Station::probeConfiguration(int p) const {
  std::lock_guard lock(mutex_);
  return portAt(p).headstage().probe().configuration();
}

std::vector<uint8_t> Station::probeChainImage(int p, int chain) const {
  std::lock_guard lock(mutex_);
  const std::span<const uint8_t> image = portAt(p).headstage().probe().chainImage(chain);
  return {image.begin(), image.end()};
}

uint32_t Station::portMemoryWord(int p, uint32_t offset) const {
  std::lock_guard lock(mutex_);
  return portAt(p).memoryWord(offset);
}

std::vector<ProbeAccess> Station::probeAccesses(int p) const {
  std::lock_guard lock(mutex_);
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

Content Station::streamContent() const {
  std::lock_guard lock(mutex_);
  return gen_->content();
}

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

void Station::updatePsb(uint32_t ports) {
  bool testMode = false;
  // Data mode 0 as the library sets it: both data-mode bits set.
  if (cb_->dataModeBits() == 3)
    for (int p = 1; p <= 4; ++p)
      if ((ports & (1u << (p - 1))) != 0 && uart(p).headstage().probe().storedRegister(0x00) == 0x50) testMode = true;
  if (testMode == psbActive_) return;
  psbActive_ = testMode;
  if (testMode) {
    std::array<uint16_t, kAdcChannelCount> values{};
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = static_cast<uint16_t>((i % 2 == 0 ? 0x155 : 0x2AA) ^ psbFlips_[i]);
    gen_->setAdcOverride(values);
    if (adcInterval_ == 0) gen_->setAdcInterval(kPsbAdcInterval);
  } else {
    gen_->clearAdcOverride();
    gen_->setAdcInterval(adcInterval_);
  }
}

void Station::setAdcInterval(uint32_t ticks) {
  std::lock_guard lock(mutex_);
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
  ports_ = mask & 0x0F;
  wakeStream();
}

uint32_t Station::streamingPorts() const {
  std::lock_guard lock(mutex_);
  return ports_;
}

uint32_t Station::activePorts() const {
  std::lock_guard lock(mutex_);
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

bool Station::waitReceives(uint64_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (receivesCompleted_.load() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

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

bool Station::attachStream(DmaStream* stream) {
  std::lock_guard lock(mutex_);
  if (stream_ != nullptr) return false;
  stream_ = stream;
  return true;
}

void Station::detachStream(DmaStream* stream) {
  std::lock_guard lock(mutex_);
  if (stream_ == stream) stream_ = nullptr;
}

void Station::noteCompleted(uint32_t bytes) {
  receivesCompleted_.fetch_add(1);
  bytesDelivered_.fetch_add(bytes);
}

void Station::wakeStream() {
  if (stream_ != nullptr) stream_->wake();
}

Station::ProduceResult Station::produce(PaceState& state, int64_t room, std::vector<uint8_t>& out,
                                        std::vector<uint8_t>& scratch) {
  std::lock_guard lock(mutex_);
  ProduceResult result;
  result.pacing = pacing_;
  result.streaming = bs_->streamEnabled() && bs_->acquiring() && (!budget_ || *budget_ > 0);
  if (!result.streaming) {
    state.active = false;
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
    state.ticks = 0;
  }
  uint64_t n = kMaxTicksPerStep;
  uint64_t due = 0;
  if (!unpaced) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - state.t0).count();
    due = static_cast<uint64_t>(us) * kTickRateHz / 1000000;
    n = due > state.ticks ? std::min(due - state.ticks, kMaxTicksPerStep) : 0;
  }
  if (budget_) n = std::min(n, *budget_);

  gen_->setFormat(bs_->headerFormat());
  updatePsb(ports);
  // The sync level of each tick, from the generators the packet sync
  // generator follows; tick n of the acquisition is at its start + n / 30 kHz.
  const BaseStation::SyncView sync = bs_->syncView();
  const auto tickTime = [this](uint32_t tick) {
    return acquisitionStart_ + std::chrono::duration_cast<SimClock::duration>(
                                   std::chrono::nanoseconds(int64_t{tick} * 100000 / 3));
  };
  uint64_t done = 0;
  uint64_t generated = 0, generatedBytes = 0, dropped = 0, droppedBytes = 0;
  for (; done < n && out.size() < kMaxStepBytes; ++done) {
    const bool fits = static_cast<int64_t>(out.size()) < room;
    // Queued receives that are full for now get their callbacks first (which
    // queue them again); only with nothing queued at all are packets lost.
    if (!fits && (unpaced || room > 0)) break;
    const uint64_t before = gen_->packetsGenerated();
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
    generated += gen_->packetsGenerated() - before;
    generatedBytes += bytes;
  }
  state.ticks += done;
  if (unpaced || state.ticks >= due || (budget_ && *budget_ == done)) caughtUp_.fetch_add(1);
  if (budget_) *budget_ -= done;
  ticks_.fetch_add(done);
  packetsGenerated_.fetch_add(generated);
  bytesGenerated_.fetch_add(generatedBytes);
  packetsDropped_.fetch_add(dropped);
  bytesDropped_.fetch_add(droppedBytes);
  return result;
}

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
  for (int d = 0; d < kDeviceCount; ++d)
    if (Station* s = station(d); s != nullptr) all = s->waitCaughtUp(timeout) && all;
  thawTime();
  return all;
}

}  // namespace qsim
