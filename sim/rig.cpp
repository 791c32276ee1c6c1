#include "rig.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <stdexcept>
#include <thread>

#include "basestation.h"
#include "connectboard.h"
#include "dma_stream.h"
#include "nor_flash.h"
#include "spi_transports.h"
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

}  // namespace

// ---- Station ------------------------------------------------------------------

Station::Station(const StationConfig& config)
    : config_(config),
      bsFlash_(std::make_unique<NorFlash>()),
      bscFlash_(std::make_unique<NorFlash>()),
      bs_(std::make_unique<BaseStation>(config.geographicAddress, config.bsBootVersion,
                                        config.bsTemperature)),
      cb_(std::make_unique<ConnectBoard>(*bscFlash_, config.bscBootVersion, config.bscTemperature)),
      bsSpi_(std::make_unique<BsSpiMaster>(*bsFlash_)),
      other_(std::make_unique<MemoryDevice>()),
      gen_(std::make_unique<StreamGenerator>(1, config.content)),
      ports_(config.streamingPorts & 0x0F) {
  for (int p = 1; p <= 4; ++p) {
    auto headstage = std::make_unique<Headstage>(config.headstages[static_cast<size_t>(p - 1)]);
    giveIdentity(*headstage, config.geographicAddress, p);
    uart_[static_cast<size_t>(p - 1)] = std::make_unique<UartPort>(p, std::move(headstage));
  }
  connectProbes();
  // Both listeners run inside a register write, under the station lock.
  bs_->setAcquisitionStartListener([this] {
    gen_->restart();
    ++epoch_;
    wakeStream();
  });
  cb_->setSupplyListener([this](bool on) {
    for (auto& u : uart_) u->headstage().setPowered(on);
  });
  // A connect board leaves production with its identity record in flash;
  // the serial number follows the slot so that stations tell apart.
  bscFlash_->load(kBscDataRecordAddress,
                  makeBscDataRecord(1, 2, 20240000u + config.geographicAddress, "QBSC-PXIE-A2"));
}

Station::~Station() = default;

void Station::connectProbes() {
  // Called under the station lock (the generator runs under it too), so the
  // headstage a port holds cannot change while the generator looks at it.
  gen_->setProbeSource([this](int port) -> const ProbeModel* {
    return &uart_[static_cast<size_t>(port - 1)]->headstage().probe();
  });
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

UartPort& Station::uart(int port) {
  if (port < 1 || port > 4) throw std::out_of_range("port must be 1-4");
  return *uart_[static_cast<size_t>(port - 1)];
}

Headstage& Station::headstage(int port) { return uart(port).headstage(); }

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
    // locked and configured and its REC_NRESET line is high; with probe
    // emulation on, the connect board makes the port's packets itself.
    const Headstage& hs = uart_[static_cast<size_t>(p - 1)]->headstage();
    const bool probeRuns = cb_->supplyOn() && hs.linkLocked() && hs.linkConfigured() && cb_->recNReset(p);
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
  for (auto* c : {&ticks_, &packetsGenerated_, &bytesGenerated_, &packetsDropped_, &bytesDropped_,
                  &receivesCompleted_, &bytesDelivered_})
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
    state.active = true;
    state.epoch = epoch_;
    state.t0 = now;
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
  uint64_t done = 0;
  uint64_t generated = 0, generatedBytes = 0, dropped = 0, droppedBytes = 0;
  for (; done < n && out.size() < kMaxStepBytes; ++done) {
    const bool fits = static_cast<int64_t>(out.size()) < room;
    // Queued receives that are full for now get their callbacks first (which
    // queue them again); only with nothing queued at all are packets lost.
    if (!fits && (unpaced || room > 0)) break;
    const uint64_t before = gen_->packetsGenerated();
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
  bool all = true;
  for (int d = 0; d < kDeviceCount; ++d)
    if (Station* s = station(d); s != nullptr) all = s->waitCaughtUp(timeout) && all;
  return all;
}

// ---- Chassis ------------------------------------------------------------------

namespace {

struct Chassis {
  std::mutex mutex;
  bool initialised = false;
  rig::ChassisConfig initial;
  std::array<std::shared_ptr<Station>, kDeviceCount> stations;
};

Chassis& chassis() {
  static rig::Immortal<Chassis> c;
  return c.get();
}

void build(Chassis& c, const rig::ChassisConfig& config) {
  for (size_t i = 0; i < config.size(); ++i)
    c.stations[i] = config[i] ? std::make_shared<Station>(*config[i]) : nullptr;
}

bool readFile(const std::string& path, std::string& text, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

// Under the chassis mutex.
void ensureInitialised(Chassis& c) {
  if (c.initialised) return;
  c.initialised = true;
  c.initial = rig::builtInChassis();
  if (const char* path = std::getenv("QSIM_RIG"); path != nullptr && *path != '\0') {
    std::string text, error;
    rig::ChassisConfig config;
    if (readFile(path, text, &error) && rig::parse(text, config, &error)) {
      c.initial = config;
    } else {
      // An unusable rig must not quietly turn into the default one.
      std::fprintf(stderr, "qsim: QSIM_RIG=%s: %s; the chassis is empty\n", path, error.c_str());
      c.initial = {};
    }
  }
  build(c, c.initial);
}

size_t checkedIndex(int device) {
  if (device < 0 || device >= kDeviceCount) throw std::out_of_range("device index must be 0-9");
  return static_cast<size_t>(device);
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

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

bool parseVersion(std::string_view s, uint32_t& out) {
  if (s.find('.') == std::string_view::npos) return parseNumber(s, out);
  uint32_t part[3];
  for (int i = 0; i < 3; ++i) {
    const auto dot = s.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return false;
    if (!parseNumber(s.substr(0, dot), part[i])) return false;
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  }
  if (part[0] > 255 || part[1] > 255 || part[2] > 65535) return false;
  out = packVersion(part[0], part[1], part[2]);
  return true;
}

bool parsePlug(std::string_view s, PlugKind& out) {
  static constexpr std::pair<std::string_view, PlugKind> kNames[] = {
      {"probe", PlugKind::Probe},   {"nothing", PlugKind::Nothing},
      {"foreign", PlugKind::ForeignChip}, {"nolock", PlugKind::SerializerNoLock},
      {"noack", PlugKind::NoAck},
  };
  for (const auto& [name, kind] : kNames)
    if (s == name) {
      out = kind;
      return true;
    }
  return false;
}

bool parseContent(std::string_view s, Content& out) {
  if (s == "pattern") out = Content::Pattern;
  else if (s == "signal") out = Content::Signal;
  else return false;
  return true;
}

bool parseLine(std::string_view line, rig::ChassisConfig& out, std::string& why) {
  std::vector<std::string_view> tokens;
  while (!(line = trim(line)).empty()) {
    const auto end = line.find_first_of(" \t");
    tokens.push_back(line.substr(0, end));
    line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
  }
  if (tokens.size() < 2) {
    why = "expected <device> <geographic address>";
    return false;
  }
  uint32_t device;
  if (!parseNumber(tokens[0], device) || device >= kDeviceCount) {
    why = "device index must be 0-9";
    return false;
  }
  if (out[device]) {
    why = "device " + std::to_string(device) + " given twice";
    return false;
  }
  StationConfig config;
  if (!parseNumber(tokens[1], config.geographicAddress)) {
    why = "bad geographic address";
    return false;
  }
  size_t positional = 0;
  for (size_t i = 2; i < tokens.size(); ++i) {
    const std::string_view t = tokens[i];
    const auto eq = t.find('=');
    if (eq == std::string_view::npos) {
      uint32_t* field = positional == 0 ? &config.bsBootVersion
                        : positional == 1 ? &config.bscBootVersion
                                          : nullptr;
      if (field == nullptr || !parseVersion(t, *field)) {
        why = "bad version '" + std::string(t) + "'";
        return false;
      }
      ++positional;
      continue;
    }
    const std::string_view key = t.substr(0, eq), value = t.substr(eq + 1);
    bool ok = false;
    if (key == "bs_temp") ok = parseNumber(value, config.bsTemperature);
    else if (key == "bsc_temp") ok = parseNumber(value, config.bscTemperature);
    else if (key == "ports") ok = parseNumber(value, config.streamingPorts) && config.streamingPorts <= 0x0F;
    else if (key == "content") ok = parseContent(value, config.content);
    else if (key.size() == 3 && key.substr(0, 2) == "hs" && key[2] >= '1' && key[2] <= '4')
      ok = parsePlug(value, config.headstages[static_cast<size_t>(key[2] - '1')]);
    if (!ok) {
      why = "bad setting '" + std::string(t) + "'";
      return false;
    }
  }
  out[device] = config;
  return true;
}

}  // namespace

namespace rig {

ChassisConfig builtInChassis() {
  ChassisConfig c;
  StationConfig s;
  s.geographicAddress = 2;
  c[0] = s;
  // Slot 3 has one probe, on port 1; nothing is plugged into the others.
  s.geographicAddress = 3;
  s.headstages = {PlugKind::Probe, PlugKind::Nothing, PlugKind::Nothing, PlugKind::Nothing};
  c[1] = s;
  return c;
}

bool parse(std::string_view text, ChassisConfig& out, std::string* error) {
  ChassisConfig result;
  int lineNumber = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineNumber;
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    if (trim(line).empty()) continue;
    std::string why;
    if (!parseLine(line, result, why)) {
      if (error) *error = "line " + std::to_string(lineNumber) + ": " + why;
      return false;
    }
  }
  out = result;
  return true;
}

std::shared_ptr<Station> stationAt(int device) {
  if (device < 0 || device >= kDeviceCount) return nullptr;
  Chassis& c = chassis();
  std::lock_guard lock(c.mutex);
  ensureInitialised(c);
  return c.stations[static_cast<size_t>(device)];
}

}  // namespace rig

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
  auto fresh = std::make_shared<Station>(config);
  Chassis& c = chassis();
  std::lock_guard lock(c.mutex);
  ensureInitialised(c);
  c.stations[i] = fresh;
  return *fresh;
}

Station* station(int device) { return rig::stationAt(device).get(); }

bool loadRig(std::string_view text, std::string* error) {
  rig::ChassisConfig config;
  if (!rig::parse(text, config, error)) return false;
  Chassis& c = chassis();
  std::lock_guard lock(c.mutex);
  ensureInitialised(c);
  build(c, config);
  return true;
}

bool loadRigFile(const std::string& path, std::string* error) {
  std::string text;
  if (!readFile(path, text, error)) return false;
  return loadRig(text, error);
}

}  // namespace qsim
