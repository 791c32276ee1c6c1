#include "view_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "cmd_summary.h"
#include "quilmarapi.h"
#include "recording_session.h"
#include "view_assets.h"
#include "view_signal.h"

namespace qptool {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr size_t kReadBlocks = 256;  // electrode data blocks taken per read
constexpr auto kReadPause = std::chrono::milliseconds(5);
constexpr double kApRate = 30000.0;   // AP frames (ticks) a second
constexpr double kLfpRate = 2500.0;   // LFP frames a second
constexpr size_t kEnvelopeBins = 2304;  // bins kept per envelope: more than a page has pixel columns
constexpr int kMaxApBin = 3000;         // 0.1 s
constexpr int kMaxLfpBin = 250;
constexpr size_t kMaxEnvelopes = 8;     // different bin widths at once, per probe and band
constexpr auto kFrameInterval = std::chrono::milliseconds(33);  // events of traces: 30 a second
constexpr auto kSpikesInterval = std::chrono::milliseconds(200);
constexpr auto kHealthInterval = std::chrono::milliseconds(500);
constexpr auto kMapInterval = std::chrono::milliseconds(1000);
constexpr int kRateSeconds = 3;              // crossing rates: over the last 3 maps
constexpr size_t kCrossingRing = 16384;      // recent crossings kept per probe
constexpr size_t kMaxCrossingsPerEvent = 4096;
constexpr double kMaxHistorySeconds = 10;
constexpr int kMaxWindow = 128;     // channels of one trace window
constexpr size_t kMaxBody = 4096;   // request bodies: a file name in JSON
constexpr size_t kDrainedBody = 65536;  // read and dropped past kMaxBody before the refusal
constexpr const char* kBodyTooLarge = "the request body is larger than 4096 bytes";
constexpr size_t kMaxNameLength = 128;
constexpr double kDefaultRecordingSeconds = 60;  // the room a recording of unknown length must have
constexpr auto kRecordingCheck = std::chrono::milliseconds(100);
// An event stream whose output has not moved for this long, or that has
// this much waiting, belongs to a page that went away or cannot keep up.
constexpr auto kStalledStream = std::chrono::seconds(2);
constexpr size_t kStreamBacklog = 256 * 1024;  // no new events while more than this waits
constexpr size_t kMaxStreamBacklog = 8 << 20;
constexpr int kRequestTimeoutSeconds = 5;      // reading a request, writing an answer
constexpr auto kIdleCheck = std::chrono::milliseconds(100);

// Unwraps a 32-bit tick difference.
double tickSeconds(uint32_t from, uint32_t to) { return static_cast<double>(to - from) / kApRate; }

// Crossings of one probe, oldest overwritten first.
struct CrossingRing {
  std::vector<uint32_t> ticks = std::vector<uint32_t>(kCrossingRing);
  std::vector<uint16_t> channels = std::vector<uint16_t>(kCrossingRing);
  uint64_t written = 0;
  void push(uint32_t tick, int channel) {
    ticks[written % kCrossingRing] = tick;
    channels[written % kCrossingRing] = static_cast<uint16_t>(channel);
    ++written;
  }
};

// An envelope with the number of event streams that read it.
struct EnvelopeUse {
  std::unique_ptr<Envelope> envelope;
  int readers = 0;
};
using Envelopes = std::map<int, EnvelopeUse>;  // by bin width

// What the reading thread keeps of one probe.
struct ProbeData {
  // ---- guarded by dataLock ----
  Envelopes ap, lfp;
  CrossingRing crossings;
  std::vector<double> rms = std::vector<double>(kViewChannels);    // microvolts, the last map
  std::vector<double> rate = std::vector<double>(kViewChannels);   // crossings a second
  std::vector<double> noise = std::vector<double>(kViewChannels);  // robust sigma, microvolts
  uint64_t blocks = 0;
  // ---- the reading thread's own ----
  SpikeDetector detector;
  std::vector<uint32_t> pending;  // crossings of the blocks in hand: ticks and channels
  std::vector<uint16_t> pendingChannels;
  std::vector<int64_t> sum = std::vector<int64_t>(kViewChannels);
  std::vector<int64_t> squares = std::vector<int64_t>(kViewChannels);
  uint64_t count = 0;
  std::vector<uint32_t> counts = std::vector<uint32_t>(kViewChannels);  // crossings since the last map
  uint32_t firstTick = 0, lastTick = 0;  // of the AP frames since the last map
  bool anyTick = false;
  struct Second {
    std::vector<uint32_t> counts;
    double seconds;
  };
  std::vector<Second> history;  // the last kRateSeconds maps
};

struct Health {
  QPDiagStats stream{};
  double packetsPerSecond = 0;
  struct Port {
    uint64_t fill = 0, capacity = 0, dropped = 0, blocks = 0;
    uint64_t packets = 0;  // both sub-sources
    double packetsPerSecond = 0;
    // Electrode data blocks the FIFO overwrote before they were read; absent
    // when the library could not say.
    std::optional<uint64_t> lostBlocks;
  };
  // In the order of State::probes, so an index here also names the probe and its ProbeData.
  std::vector<Port> ports;
};

json statusError(const std::string& message) { return json{{"error", message}}; }

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// One route of the page's own: its path and method.
struct Route {
  const char* path;
  const char* method;
};
constexpr Route kApiRoutes[] = {
    {"/api/info", "GET"},          {"/api/health", "GET"},       {"/api/map", "GET"},
    {"/api/events", "GET"},        {"/api/record", "GET"},       {"/api/record/start", "POST"},
    {"/api/record/stop", "POST"},  {"/api/spikes", "POST"},
};

// Compares the text alone and resolves no names; rfind with position 0 is a test for the prefix.
bool isLoopback(const std::string& address) {
  return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

// A default recording name from the local date and time.
std::string defaultRecordingName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  std::strftime(name, sizeof name, "quilmar-%Y%m%d-%H%M%S.bin", &local);
  return name;
}

// Waits until `fd` is ready for `events` or `timeout` passes.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  while (r < 0 && errno == EINTR);
  return r > 0;
}

void addressOf(const sockaddr_storage& a, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

// One connection as httplib reads requests from it and writes answers:
// blocking with a time limit on every wait.
class SocketStream final : public httplib::Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  bool is_readable() const override { return waitFor(fd_, POLLIN, kTimeout); }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, kTimeout); }
  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    ssize_t n;
    do n = ::recv(fd_, ptr, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) addressOf(a, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) addressOf(a, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  static constexpr std::chrono::milliseconds kTimeout{kRequestTimeoutSeconds * 1000};
  int fd_;
};

// An event stream once its request is answered: what it shows and where it
// is in the rings, and the output that waits for its socket.
struct EventStream {
  int fd = -1;
  size_t probe = 0;
  int first = 0, count = 32, apBin = 30, lfpBin = 10;
  uint64_t apCursor = 0, lfpCursor = 0, crossingCursor = 0;
  uint64_t skipped = 0, crossingsSkipped = 0;
  std::string out;
  size_t sent = 0;
  Clock::time_point lastProgress{}, nextSpikes{}, nextHealth{}, nextMap{};
};

// The event stream that the request being handled on this worker thread
// has just opened: the server hands its socket to the writer thread.
thread_local std::shared_ptr<EventStream> tOpenedStream;

// httplib's server, except that a connection whose request opened an event
// stream is handed over instead of being served on (and held by) the worker.
class Http final : public httplib::Server {
 public:
  std::function<void(int fd, std::shared_ptr<EventStream>)> adopt;

  // httplib queues 5 connections for accepting; a page opens several at
  // once (the page, its files, its event streams) and a connection beyond
  // the queue waits a second or more for its handshake to be sent again.
  // Once bound, the queue takes as many as the system allows.
  void widenQueue() {
    if (svr_sock_ != INVALID_SOCKET) (void)::listen(svr_sock_, SOMAXCONN);  // failing, it keeps httplib's 5
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    SocketStream stream(sock);
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      // Keep-alive: wait for the next request, while the server runs.
      bool readable = false;
      for (auto waited = Clock::duration::zero();
           svr_sock_ != INVALID_SOCKET && waited < std::chrono::seconds(keep_alive_timeout_sec_);
           waited += kIdleCheck)
        if ((readable = waitFor(sock, POLLIN, kIdleCheck))) break;
      if (!readable) break;
      bool closed = false;
      ok = process_request(stream, left == 1, closed, [](httplib::Request&) {});
      if (std::shared_ptr<EventStream> opened = std::exchange(tOpenedStream, nullptr)) {
        adopt(sock, std::move(opened));
        return true;
      }
      if (!ok || closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }
};

void appendChunk(std::string& out, const std::string& text) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  out += size;
  out += text;
  out += "\r\n";
}

void appendEvent(std::string& out, const char* name, const json& body) {
  appendChunk(out, std::string("event: ") + name + "\ndata: " + body.dump() + "\n\n");
}

}  // namespace

// Returns the reason as a phrase that startRecording puts after "file: ", or an empty string for a
// good name. The name is joined to the folder as it is, so these tests are what keeps the
// recording inside it. The test for an empty name comes first because front() needs a character.
std::string recordingNameProblem(std::string_view name) {
  if (name.empty()) return "takes a file name";
  if (name.size() > kMaxNameLength) return "a file name of at most 128 characters";
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return "a file name without a path: no / or \\";
  if (name.find("..") != std::string_view::npos) return "a file name without ..";
  if (name.front() == '.') return "a file name that does not start with a dot";
  // The cast keeps bytes of 0x80 and above from turning negative where char is signed, so UTF-8
  // names pass.
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "a file name of printable characters";
  return {};
}

struct ViewServer::State {
  State(std::vector<uint8_t> s, std::vector<ViewProbe> p, std::string f, SyncSetup y, std::vector<bool> t)
      : slots(std::move(s)),
        probes(std::move(p)),
        folder(std::move(f)),
        sync(y),
        sharedTrigger(std::move(t)),
        data(probes.size()) {}

  const std::vector<uint8_t> slots;
  const std::vector<ViewProbe> probes;
  const std::string folder;
  const SyncSetup sync;
  std::vector<bool> sharedTrigger;
  std::shared_ptr<const ProbeSetup> setup;
  std::string address;
  int boundPort = -1;
  const Clock::time_point started = Clock::now();

  Http http;
  std::thread serving;
  std::thread reading;
  std::thread writing;
  // Watches a running recording, so that its end (reading the files back)
  // never holds the reading or the writer thread.
  std::thread watching;
  // Cleared by stop() or by a failed data read; it ends the reading loop and the event streams,
  // while the other routes go on answering until the server is stopped.
  std::atomic<bool> running{false};
  bool stopped = false;

  // The slot's calls other than data reads never overlap: the reading
  // thread's counters and the recording's start and stop.
  std::mutex slotCalls;

  // What the reading thread made, for the pages.
  mutable std::mutex dataLock;
  std::vector<ProbeData> data;
  Health health;
  std::string failure;
  std::atomic<double> spikeFactor{SpikeDetector::kDefaultFactor};

  // Event streams: opened by the workers, fed by the writer thread.
  std::mutex streamsLock;
  std::condition_variable streamsChanged;
  std::vector<std::shared_ptr<EventStream>> openedStreams;  // handed over, not yet taken by the writer
  std::atomic<int> streamCount{0};                          // answered or being fed

  // The recording started from the page.
  std::mutex recordingLock;
  std::unique_ptr<RecordingSession> recording;
  std::string recordingName;
  Clock::time_point recordingStarted;
  std::optional<double> recordingSeconds;  // the length asked for
  json lastRecording;                      // what the last stopped recording held

  // ---- reading thread ----
  void readLoop();
  void take(size_t index, std::span<const ElectrodeDataBlock> blocks);
  void makeMap();
  void readHealth(double seconds, std::vector<uint64_t>& lastPortPackets, uint32_t& lastPackets);

  // ---- writer thread ----
  void writeLoop();
  void feed(EventStream& s, Clock::time_point now, std::optional<std::string>& healthText,
            std::optional<std::string>& mapText);
  void release(EventStream& s);  // with dataLock held
  void closeStream(std::shared_ptr<EventStream>& s);

  // ---- pages ----
  void routes();
  json info() const;
  json healthJson();
  json mapJson() const;
  json framesJson(EventStream& s) const;    // with dataLock held
  json crossingsJson(EventStream& s) const;  // with dataLock held
  json recordingJson();
  void events(const httplib::Request& req, httplib::Response& res);
  void setSpikes(const std::string& body, httplib::Response& res);
  void startRecording(const std::string& body, httplib::Response& res);
  void stopRecording(httplib::Response& res);
  json finishRecording(StopReason reason);  // with recordingLock held
  void watchRecording();                    // stops it when it is over or a file takes no more
  void watchLoop();                         // the watching thread: watchRecording() every 100 ms
};

void ViewServer::State::take(size_t index, std::span<const ElectrodeDataBlock> blocks) {
  ProbeData& d = data[index];
  // The work per sample outside the lock: statistics and crossings.
  d.pending.clear();
  d.pendingChannels.clear();
  for (const ElectrodeDataBlock& block : blocks) {
    addMoments(block.apFrames, std::size(block.apTimestamps), d.sum.data(), d.squares.data());
    for (size_t f = 0; f < std::size(block.apTimestamps); ++f) {
      const std::span<const int16_t> frame(block.apFrames + f * kViewChannels, kViewChannels);
      const uint32_t tick = block.apTimestamps[f];
      d.detector.add(frame, [&](int channel) {
        ++d.counts[static_cast<size_t>(channel)];
        d.pending.push_back(tick);
        d.pendingChannels.push_back(static_cast<uint16_t>(channel));
      });
      if (!d.anyTick) d.firstTick = tick;
      d.anyTick = true;
      d.lastTick = tick;
      ++d.count;
    }
  }
  const std::lock_guard lock(dataLock);
  for (const ElectrodeDataBlock& block : blocks) {
    for (size_t f = 0; f < std::size(block.apTimestamps); ++f) {
      const std::span<const int16_t> frame(block.apFrames + f * kViewChannels, kViewChannels);
      for (auto& [bin, use] : d.ap) use.envelope->add(block.apTimestamps[f], frame);
    }
    for (auto& [bin, use] : d.lfp) use.envelope->add(block.apTimestamps[0], block.lfpFrame);
    ++d.blocks;
  }
  for (size_t i = 0; i < d.pending.size(); ++i) d.crossings.push(d.pending[i], d.pendingChannels[i]);
}

void ViewServer::State::makeMap() {
  const double factor = spikeFactor;
  for (size_t i = 0; i < data.size(); ++i) {
    ProbeData& d = data[i];
    if (d.detector.factor() != factor) d.detector.setFactor(factor);
    if (d.count == 0) continue;
    const double n = static_cast<double>(d.count);
    std::vector<double> rms(kViewChannels), rate(kViewChannels), noise(kViewChannels);
    for (size_t c = 0; c < kViewChannels; ++c) {
      const double mean = static_cast<double>(d.sum[c]) / n;
      rms[c] = std::sqrt(std::max(0.0, static_cast<double>(d.squares[c]) / n - mean * mean)) * probes[i].apMicrovolts[c];
    }
    d.detector.estimate();
    for (size_t c = 0; c < kViewChannels; ++c) noise[c] = d.detector.sigma()[c] * probes[i].apMicrovolts[c];
    // The frames since the last map span from the first tick to one past
    // the last.
    d.history.push_back({d.counts, tickSeconds(d.firstTick, d.lastTick) + 1.0 / kApRate});
    if (d.history.size() > kRateSeconds) d.history.erase(d.history.begin());
    double seconds = 0;
    for (const ProbeData::Second& s : d.history) seconds += s.seconds;
    for (size_t c = 0; c < kViewChannels; ++c) {
      uint64_t total = 0;
      for (const ProbeData::Second& s : d.history) total += s.counts[c];
      rate[c] = seconds > 0 ? static_cast<double>(total) / seconds : 0;
    }
    std::fill(d.sum.begin(), d.sum.end(), 0);
    std::fill(d.squares.begin(), d.squares.end(), 0);
    std::fill(d.counts.begin(), d.counts.end(), 0u);
    d.count = 0;
    d.anyTick = false;
    const std::lock_guard lock(dataLock);
    d.rms = std::move(rms);
    d.rate = std::move(rate);
    d.noise = std::move(noise);
  }
}

void ViewServer::State::readHealth(double seconds, std::vector<uint64_t>& lastPortPackets, uint32_t& lastPackets) {
  Health h;
  {
    const std::lock_guard slotLock(slotCalls);
    for (uint8_t slot : slots) {
      QPDiagStats d{};
      if (dbg_diagstats_read(slot, &d) != SUCCESS) continue;
      h.stream.packets += d.packets;
      h.stream.bytes += d.bytes;
      h.stream.sequenceGaps += d.sequenceGaps;
      h.stream.crcErrors += d.crcErrors;
      h.stream.magicErrors += d.magicErrors;
    }
    for (const ViewProbe& p : probes) {
      Health::Port port;
      // Packets of the port, and those that found its FIFO full: both
      // sub-sources.
      for (uint8_t sub = 0; sub < 2; ++sub) {
        QPSourceStats s{};
        if (dbg_sourcestats_read(p.slot, static_cast<uint8_t>((p.port - 1) * 2 + sub), &s) == SUCCESS) {
          port.dropped += s.pushFailures;
          port.packets += s.packets;
        }
      }
      uint64_t room = 0;
      if (getElectrodeDataFifoState(p.slot, p.port, &port.fill, &room) == SUCCESS) port.capacity = port.fill + room;
      QPProbeDataLoss loss{};
      if (qp_getProbeDataLoss(p.slot, p.port, &loss, 0) == SUCCESS) port.lostBlocks = loss.electrodeBlocks;
      h.ports.push_back(port);
    }
  }
  h.packetsPerSecond = seconds > 0 ? static_cast<double>(h.stream.packets - lastPackets) / seconds : 0;
  lastPackets = h.stream.packets;
  for (size_t i = 0; i < h.ports.size(); ++i) {
    // The counters are 32-bit: differences wrap.
    const auto delta = static_cast<uint32_t>(h.ports[i].packets - lastPortPackets[i]);
    h.ports[i].packetsPerSecond = seconds > 0 ? delta / seconds : 0;
    lastPortPackets[i] = h.ports[i].packets;
  }
  const std::lock_guard lock(dataLock);
  for (size_t i = 0; i < h.ports.size(); ++i) h.ports[i].blocks = data[i].blocks;
  health = h;
}

void ViewServer::State::readLoop() {
  pthread_setname_np(pthread_self(), "view-read");  // by name in top and in bench/view_cost.py
  std::vector<ElectrodeDataBlock> blocks(kReadBlocks);
  auto lastHealth = Clock::now();
  auto lastMap = lastHealth;
  uint32_t lastPackets = 0;
  std::vector<uint64_t> lastPortPackets(probes.size());
  readHealth(0, lastPortPackets, lastPackets);
  while (running) {
    bool full = false;
    for (size_t i = 0; i < probes.size(); ++i) {
      uint64_t actual = 0;
      const QPStatus st = readElectrodeData(probes[i].slot, probes[i].port, blocks.data(), &actual, blocks.size());
      if (st != SUCCESS) {
        const std::lock_guard lock(dataLock);
        failure = "readElectrodeData on slot " + std::to_string(probes[i].slot) + " port " +
                  std::to_string(probes[i].port) +
                  " failed: " + qp_GetErrorMessage(st);
        running = false;
        break;
      }
      if (actual == 0) continue;
      full = full || actual == blocks.size();
      take(i, std::span<const ElectrodeDataBlock>(blocks.data(), actual));
    }
    const auto now = Clock::now();
    if (now - lastHealth >= kHealthInterval) {
      readHealth(std::chrono::duration<double>(now - lastHealth).count(), lastPortPackets, lastPackets);
      lastHealth = now;
    }
    if (now - lastMap >= kMapInterval) {
      makeMap();
      lastMap = now;
    }
    if (!full) std::this_thread::sleep_for(kReadPause);
  }
}

json ViewServer::State::info() const {
  json list = json::array();
  for (size_t i = 0; i < probes.size(); ++i) {
    const ViewProbe& p = probes[i];
    list.push_back({{"index", i},
                    {"slot", p.slot},
                    {"port", p.port},
                    {"serial", p.serial},
                    {"part", p.part},
                    {"apMicrovolts", p.apMicrovolts},
                    {"lfpMicrovolts", p.lfpMicrovolts},
                    {"apGain", p.apGain},
                    {"lfpGain", p.lfpGain},
                    {"electrode", p.electrode},
                    {"rowPitchUm", p.rowPitchUm > 0 ? json(p.rowPitchUm) : json(nullptr)}});
  }
  return {{"slot", slots.front()},
          {"slots", slots},
          {"channels", kViewChannels},
          {"apRate", kApRate},
          {"lfpRate", kLfpRate},
          {"maxWindow", kMaxWindow},
          {"maxBins", kEnvelopeBins},
          {"maxApBin", kMaxApBin},
          {"maxLfpBin", kMaxLfpBin},
          {"maxStreams", kMaxEventStreams},
          {"spikeFactor", spikeFactor.load()},
          {"probes", list}};
}

json ViewServer::State::recordingJson() {
  const std::lock_guard lock(recordingLock);
  json r{{"active", recording != nullptr}, {"last", lastRecording}};
  if (recording) {
    const QPRecordingStatus status = recording->status();
    json files = json::array();
    for (const RecordingSession::Slot& s : recording->slots()) files.push_back({{"slot", s.slot}, {"file", s.out}});
    r["file"] = recordingName;
    r["files"] = files;
    r["bytes"] = recording->bytesWritten();
    r["bytesLost"] = status.bytesLost;
    r["writeFailures"] = status.failures;
    r["seconds"] = std::chrono::duration<double>(Clock::now() - recordingStarted).count();
    r["secondsAsked"] = recordingSeconds ? json(*recordingSeconds) : json(nullptr);
  }
  return r;
}

json ViewServer::State::healthJson() {
  json ports = json::array();
  Health h;
  {
    const std::lock_guard lock(dataLock);
    h = health;
  }
  for (size_t i = 0; i < h.ports.size(); ++i)
    ports.push_back({{"index", i},
                     {"slot", probes[i].slot},
                     {"port", probes[i].port},
                     {"packetsPerSecond", std::round(h.ports[i].packetsPerSecond)},
                     {"fifoFill", h.ports[i].fill},
                     {"fifoCapacity", h.ports[i].capacity},
                     {"blocksRead", h.ports[i].blocks},
                     {"packetsDropped", h.ports[i].dropped},
                     {"dataLoss", h.ports[i].lostBlocks ? json(*h.ports[i].lostBlocks) : json(nullptr)}});
  const QPDiagStats& d = h.stream;
  return {{"seconds", std::chrono::duration<double>(Clock::now() - started).count()},
          {"packets", d.packets},
          {"bytes", d.bytes},
          {"packetsPerSecond", h.packetsPerSecond},
          {"sequenceGaps", d.sequenceGaps},
          {"crcErrors", d.crcErrors},
          {"magicErrors", d.magicErrors},
          {"streams", streamCount.load()},
          {"ports", ports},
          {"recording", recordingJson()}};
}

json ViewServer::State::mapJson() const {
  const auto rounded = [](const std::vector<double>& v, double step) {
    std::vector<double> r(v.size());
    for (size_t c = 0; c < v.size(); ++c) r[c] = std::round(v[c] / step) * step;
    return r;
  };
  json list = json::array();
  const std::lock_guard lock(dataLock);
  for (size_t i = 0; i < probes.size(); ++i)
    list.push_back({{"index", i},
                    {"slot", probes[i].slot},
                    {"port", probes[i].port},
                    {"rms", rounded(data[i].rms, 0.01)},
                    {"noise", rounded(data[i].noise, 0.01)},
                    {"rate", rounded(data[i].rate, 0.01)}});
  return {{"spikeFactor", spikeFactor.load()}, {"rateSeconds", kRateSeconds}, {"probes", list}};
}

json ViewServer::State::framesJson(EventStream& s) const {
  const ProbeData& d = data[s.probe];
  const auto band = [&](const Envelope& e, uint64_t& cursor) {
    cursor = e.oldestReadable(cursor, kEnvelopeBins, s.skipped);
    std::vector<uint32_t> ticks;
    std::vector<int16_t> low, high;
    const bool single = e.bin() == 1;
    for (; cursor < e.written(); ++cursor) {
      ticks.push_back(e.tick(cursor));
      for (int c = s.first; c < s.first + s.count; ++c) {
        low.push_back(e.low(cursor, c));
        if (!single) high.push_back(e.high(cursor, c));
      }
    }
    json b{{"bin", e.bin()}, {"ticks", ticks}};
    if (single) {
      b["values"] = low;
    } else {
      b["low"] = low;
      b["high"] = high;
    }
    return b;
  };
  return {{"probe", s.probe},
          {"slot", probes[s.probe].slot},
          {"port", probes[s.probe].port},
          {"first", s.first},
          {"count", s.count},
          {"skipped", s.skipped},
          {"ap", band(*d.ap.at(s.apBin).envelope, s.apCursor)},
          {"lfp", band(*d.lfp.at(s.lfpBin).envelope, s.lfpCursor)}};
}

json ViewServer::State::crossingsJson(EventStream& s) const {
  const CrossingRing& r = data[s.probe].crossings;
  const uint64_t oldest = r.written - std::min<uint64_t>(r.written, std::min(kCrossingRing, kMaxCrossingsPerEvent));
  if (s.crossingCursor < oldest) {
    s.crossingsSkipped += oldest - s.crossingCursor;
    s.crossingCursor = oldest;
  }
  std::vector<uint32_t> ticks;
  std::vector<uint16_t> channels;
  for (; s.crossingCursor < r.written; ++s.crossingCursor) {
    ticks.push_back(r.ticks[s.crossingCursor % kCrossingRing]);
    channels.push_back(r.channels[s.crossingCursor % kCrossingRing]);
  }
  return {{"probe", s.probe}, {"ticks", ticks}, {"channels", channels}, {"skipped", s.crossingsSkipped}};
}

// GET /api/events?probe=P&first=F&count=N&apBin=B&lfpBin=L&history=S:
// "frames" about 30 times a second (the envelope bins since the last, of
// B AP frames and L LFP frames, for channels F..F+N-1 of probe P, starting
// with up to S seconds of the past), "spikes" 5 times a second (the
// crossings of probe P, with S > 0 first the recent ones), "health" twice
// and "map" once a second.
void ViewServer::State::events(const httplib::Request& req, httplib::Response& res) {
  auto s = std::make_shared<EventStream>();
  double history = 0;
  int probe = 0;
  try {
    const auto number = [&](const char* name, int& value) {
      if (req.has_param(name)) value = std::stoi(req.get_param_value(name));
    };
    number("probe", probe);
    number("first", s->first);
    number("count", s->count);
    number("apBin", s->apBin);
    number("lfpBin", s->lfpBin);
    if (req.has_param("history")) history = std::stod(req.get_param_value("history"));
  } catch (const std::exception&) {
    reply(res, 400, statusError("probe, first, count, apBin, lfpBin and history take numbers"));
    return;
  }
  if (probe < 0 || static_cast<size_t>(probe) >= probes.size()) {
    reply(res, 400, statusError("probe names one of the " + std::to_string(probes.size()) + " probes from 0"));
    return;
  }
  s->probe = static_cast<size_t>(probe);
  if (s->first < 0 || s->count < 1 || s->count > kMaxWindow || s->first + s->count > kViewChannels) {
    reply(res, 400, statusError("first and count name a window of 1-128 of the channels 0-383"));
    return;
  }
  if (s->apBin < 1 || s->apBin > kMaxApBin || s->lfpBin < 1 || s->lfpBin > kMaxLfpBin) {
    reply(res, 400, statusError("apBin takes 1-3000 AP frames, lfpBin 1-250 LFP frames"));
    return;
  }
  if (!(history >= 0 && history <= kMaxHistorySeconds)) {
    reply(res, 400, statusError("history takes 0-10 seconds"));
    return;
  }
  res.set_header("Cache-Control", "no-store");
  if (req.method == "HEAD") {
    res.set_header("Content-Type", "text/event-stream");
    return;
  }
  if (++streamCount > kMaxEventStreams) {
    --streamCount;
    reply(res, 503,
          statusError("too many live pages: " + std::to_string(kMaxEventStreams) +
                      " event streams are open; close a page (or a tab) of this view"));
    return;
  }
  {
    const std::lock_guard lock(dataLock);
    ProbeData& d = data[s->probe];
    if ((!d.ap.contains(s->apBin) && d.ap.size() >= kMaxEnvelopes) ||
        (!d.lfp.contains(s->lfpBin) && d.lfp.size() >= kMaxEnvelopes)) {
      --streamCount;
      reply(res, 503, statusError("too many different time spans shown at once; close a page of this view"));
      return;
    }
    const auto use = [](Envelopes& e, int bin, double rate, double seconds, uint64_t& cursor) {
      EnvelopeUse& u = e[bin];
      if (!u.envelope) u.envelope = std::make_unique<Envelope>(bin, kEnvelopeBins);
      ++u.readers;
      const auto past = static_cast<uint64_t>(std::ceil(seconds * rate / bin));
      cursor = u.envelope->written() - std::min(u.envelope->written(), past);
    };
    use(d.ap, s->apBin, kApRate, history, s->apCursor);
    use(d.lfp, s->lfpBin, kLfpRate, history, s->lfpCursor);
    // With a past, the recent crossings too (up to one event's worth).
    s->crossingCursor = d.crossings.written - (history > 0 ? std::min<uint64_t>(d.crossings.written, kMaxCrossingsPerEvent) : 0);
  }
  // The answer's head goes out now; the socket then goes to the writer
  // thread (Http::process_and_close_socket), which sends every event.
  tOpenedStream = s;
  res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink&) { return false; });
}

void ViewServer::State::release(EventStream& s) {
  const auto drop = [](Envelopes& e, int bin) {
    auto it = e.find(bin);
    if (it != e.end() && --it->second.readers == 0) e.erase(it);
  };
  drop(data[s.probe].ap, s.apBin);
  drop(data[s.probe].lfp, s.lfpBin);
}

void ViewServer::State::feed(EventStream& s, Clock::time_point now, std::optional<std::string>& healthText,
                             std::optional<std::string>& mapText) {
  // A page that cannot take what it gets skips bins (counted) instead of
  // piling them up here.
  if (s.out.size() - s.sent > kStreamBacklog) return;
  if (s.sent > 0) {
    s.out.erase(0, s.sent);
    s.sent = 0;
  }
  {
    const std::lock_guard lock(dataLock);
    appendEvent(s.out, "frames", framesJson(s));
    if (now >= s.nextSpikes) {
      appendEvent(s.out, "spikes", crossingsJson(s));
      s.nextSpikes = now + kSpikesInterval;
    }
  }
  if (now >= s.nextHealth) {
    if (!healthText) healthText = "event: health\ndata: " + healthJson().dump() + "\n\n";
    appendChunk(s.out, *healthText);
    s.nextHealth = now + kHealthInterval;
  }
  if (now >= s.nextMap) {
    if (!mapText) mapText = "event: map\ndata: " + mapJson().dump() + "\n\n";
    appendChunk(s.out, *mapText);
    s.nextMap = now + kMapInterval;
  }
}

// One thread feeds every event stream: every frame interval it adds each
// stream's events to its output and sends what the socket takes without
// waiting; a stream whose page went away, or that takes nothing for
// kStalledStream, is closed.
void ViewServer::State::writeLoop() {
  pthread_setname_np(pthread_self(), "view-write");
  std::vector<std::shared_ptr<EventStream>> streams;
  std::vector<pollfd> polls;
  std::vector<char> scratch(4096);
  auto next = Clock::now();
  const auto close = [this](std::shared_ptr<EventStream>& s) { closeStream(s); };
  while (running) {
    {
      const std::lock_guard lock(streamsLock);
      for (auto& s : openedStreams) streams.push_back(std::move(s));
      openedStreams.clear();
    }
    const auto now = Clock::now();
    if (now >= next) {
      std::optional<std::string> healthText, mapText;
      for (auto& s : streams) feed(*s, now, healthText, mapText);
      next = now + kFrameInterval;
    }
    for (auto& s : streams) {
      while (s->sent < s->out.size()) {
        const ssize_t n = ::send(s->fd, s->out.data() + s->sent, s->out.size() - s->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          s->sent += static_cast<size_t>(n);
          s->lastProgress = now;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        close(s);
        break;
      }
      if (s && s->sent < s->out.size() &&
          (now - s->lastProgress > kStalledStream || s->out.size() - s->sent > kMaxStreamBacklog))
        close(s);
      if (s && s->sent == s->out.size()) s->lastProgress = now;
    }
    std::erase(streams, nullptr);
    // Wait for room on a socket, a page that closes, a new stream or the
    // next frame interval.
    polls.clear();
    for (const auto& s : streams)
      polls.push_back({s->fd, static_cast<short>(POLLIN | (s->sent < s->out.size() ? POLLOUT : 0)), 0});
    // Rounded up: a wait cut to 0 ms would spin until the interval ends.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    const int timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, kFrameInterval.count()));
    if (polls.empty()) {
      std::unique_lock lock(streamsLock);
      streamsChanged.wait_for(lock, std::chrono::milliseconds(timeout),
                              [this] { return !openedStreams.empty() || !running; });
      continue;
    }
    // (A stream handed over meanwhile waits for the next frame interval.)
    if (::poll(polls.data(), polls.size(), timeout) <= 0) continue;
    for (size_t i = 0; i < polls.size(); ++i) {
      if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // A page sends nothing on its event stream: what comes is its end.
      const ssize_t n = ::recv(polls[i].fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) close(streams[i]);
    }
    std::erase(streams, nullptr);
  }
  // The end of each stream, as far as its socket takes it.
  for (auto& s : streams) {
    static constexpr char kEnd[] = "0\r\n\r\n";
    if (s->sent == s->out.size()) ::send(s->fd, kEnd, sizeof kEnd - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(s);
  }
}

void ViewServer::State::closeStream(std::shared_ptr<EventStream>& s) {
  {
    const std::lock_guard lock(dataLock);
    release(*s);
  }
  ::shutdown(s->fd, SHUT_RDWR);
  ::close(s->fd);
  s.reset();
  --streamCount;
}

// POST /api/spikes {"factor": K}: the threshold factor of every probe.
void ViewServer::State::setSpikes(const std::string& body, httplib::Response& res) {
  double factor = 0;
  try {
    factor = json::parse(body).at("factor").get<double>();
  } catch (const std::exception&) {
    reply(res, 400, statusError("the body is JSON with the threshold factor: {\"factor\": 4.5}"));
    return;
  }
  if (!(factor >= 2 && factor <= 20)) {
    reply(res, 400, statusError("factor: a threshold of 2 to 20 times the noise"));
    return;
  }
  spikeFactor = factor;
  reply(res, 200, json{{"spikeFactor", factor}});
}

void ViewServer::State::startRecording(const std::string& body, httplib::Response& res) {
  std::string name;
  std::optional<double> seconds;
  try {
    const json request = json::parse(body);
    if (!request.is_object()) throw std::invalid_argument("not an object");
    // Without a name, one from the date and time.
    name = request.contains("file") && !request["file"].is_null() ? request.at("file").get<std::string>()
                                                                  : defaultRecordingName();
    if (request.contains("seconds") && !request["seconds"].is_null()) seconds = request["seconds"].get<double>();
  } catch (const std::exception&) {
    reply(res, 400,
          statusError("the body is JSON with the file name (none: one from the date and time) and an optional "
                      "time limit: {\"file\": \"NAME\", \"seconds\": S}"));
    return;
  }
  if (const std::string problem = recordingNameProblem(name); !problem.empty()) {
    reply(res, 400, statusError("file: " + problem));
    return;
  }
  if (seconds && !(*seconds > 0 && *seconds <= 1e6)) {
    reply(res, 400, statusError("seconds: a number above 0 and at most 1000000"));
    return;
  }
  const std::lock_guard lock(recordingLock);
  if (recording) {
    reply(res, 409, statusError("a recording into " + recordingName + " is running"));
    return;
  }
  // Whatever has the name (a file, a link or anything else, and each slot's
  // file of a recording of several slots) stays as it is.
  for (uint8_t slot : slots) {
    const std::string file = RecordingSession::slotFileName(name, slot, slots.size() > 1);
    struct stat st {};
    if (::lstat((folder + "/" + file).c_str(), &st) == 0) {
      reply(res, 409, statusError(file + " exists; it is kept"));
      return;
    }
  }
  auto session = std::make_unique<RecordingSession>("view", folder + "/" + name, slots, false);
  if (!session->ok()) {
    reply(res, 409, statusError(session->error()));
    return;
  }
  std::string error;
  const double estimate = RecordingSession::estimate(probes.size(), seconds.value_or(kDefaultRecordingSeconds));
  if (!session->roomFor(estimate, "\"seconds\" or fewer probes", error)) {
    reply(res, 507, statusError(error));
    return;
  }
  std::vector<std::vector<uint8_t>> open;
  for (uint8_t slot : slots) {
    open.emplace_back();
    for (const ViewProbe& p : probes)
      if (p.slot == slot) open.back().push_back(p.port);
  }
  {
    const std::lock_guard slotLock(slotCalls);
    // The page records the running acquisition, started as the view began.
    session->describeStart(sync, sharedTrigger);
    if (!session->start(open, setup.get(), error)) {
      reply(res, 500, statusError("starting the recording failed: " + error));
      return;
    }
  }
  recording = std::move(session);
  recordingName = name;
  recordingSeconds = seconds;
  recordingStarted = Clock::now();
  json files = json::array();
  for (const RecordingSession::Slot& s : recording->slots()) files.push_back(s.out.substr(folder.size() + 1));
  reply(res, 200, json{{"file", name}, {"files", files}});
}

json ViewServer::State::finishRecording(StopReason reason) {
  const double seconds = std::chrono::duration<double>(Clock::now() - recordingStarted).count();
  {
    const std::lock_guard slotLock(slotCalls);
    recording->stopCopying();
  }
  // Reading the files back takes a while: no slot call waits for it.
  const RecordingSession::Outcome outcome = recording->finish(reason, seconds);
  json r = outcome.json;
  r["file"] = recordingName;
  for (auto& f : r["files"]) f["file"] = f["file"].get<std::string>().substr(folder.size() + 1);
  if (!outcome.kept) {
    r["error"] = outcome.problems.empty() ? std::string("the recording was not kept") : outcome.problems.front();
  } else {
    uint64_t packets = 0, damaged = 0;
    for (const RecordingSession::Slot& s : recording->slots()) {
      InspectSummary summary;
      if (inspectRecording(s.out.c_str(), summary) == SUCCESS) {
        packets += summary.packets;
        damaged += summary.damagedBytes;
      }
    }
    r["packets"] = packets;
    r["damagedBytes"] = damaged;
  }
  r["notes"] = outcome.notes;
  recording.reset();
  lastRecording = r;
  return r;
}

void ViewServer::State::watchLoop() {
  while (running) {
    watchRecording();
    std::this_thread::sleep_for(kRecordingCheck);
  }
}

void ViewServer::State::watchRecording() {
  const auto now = Clock::now();
  const std::lock_guard lock(recordingLock);
  if (!recording) return;
  bool healthy;
  {
    const std::lock_guard slotLock(slotCalls);
    healthy = recording->healthy();
  }
  if (!healthy) {
    finishRecording(StopReason::NoRoom);
  } else if (recordingSeconds && std::chrono::duration<double>(now - recordingStarted).count() >= *recordingSeconds) {
    finishRecording(StopReason::Duration);
  }
}

void ViewServer::State::stopRecording(httplib::Response& res) {
  const std::lock_guard lock(recordingLock);
  if (!recording) {
    reply(res, 409, statusError("no recording is running"));
    return;
  }
  reply(res, 200, finishRecording(StopReason::Requested));
}

void ViewServer::State::routes() {
  // The address may be taken again at once after a run (SO_REUSEADDR), but
  // never shared with a second tool that is still serving (httplib's default
  // also sets SO_REUSEPORT, which would split the requests between both).
  http.set_socket_options([](int socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_payload_max_length(kMaxBody);
  http.set_read_timeout(kRequestTimeoutSeconds, 0);
  // One request per connection: a connection kept open for the next would
  // hold a worker while it idles, and enough idle pages would hold them all.
  http.set_keep_alive_max_count(1);
  http.set_write_timeout(kRequestTimeoutSeconds, 0);
  http.adopt = [this](int fd, std::shared_ptr<EventStream> s) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    s->fd = fd;
    s->lastProgress = Clock::now();
    {
      const std::lock_guard lock(streamsLock);
      openedStreams.push_back(std::move(s));
    }
    streamsChanged.notify_one();
  };
  // Requests that are not the page's own are refused before any handler:
  // unknown paths, wrong methods, hosts other than the one served (a page
  // of another site that names this address), posts that are no JSON (the
  // kind a form of another site can send).
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (isLoopback(address)) {
      const std::string host = req.get_header_value("Host");
      // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about ":" + std::string.
      const std::string port = std::string(":").append(std::to_string(boundPort));
      if (host != "127.0.0.1" + port && host != "localhost" + port && host != "[::1]" + port) {
        reply(res, 403, statusError("the page is served as http://127.0.0.1" + port + "/ only"));
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    const char* allowed = nullptr;
    for (const Route& r : kApiRoutes)
      if (req.path == r.path) allowed = r.method;
    if (allowed == nullptr && req.path != "/")
      for (const ViewAsset& a : viewAssets())
        if (req.path == a.path) allowed = "GET";
    if (req.path == "/") allowed = "GET";
    if (allowed == nullptr) {
      reply(res, 404, statusError("no such page: " + req.path));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != allowed && !(req.method == "HEAD" && std::string_view(allowed) == "GET")) {
      res.set_header("Allow", allowed);
      reply(res, 405, statusError(req.path + " takes " + allowed + " only"));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST" && req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      reply(res, 415, statusError("posts take a JSON body (Content-Type: application/json)"));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const auto serveAsset = [](const std::string& path, httplib::Response& res) {
    for (const ViewAsset& a : viewAssets())
      if (path == a.path) {
        res.set_content(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size(), a.type);
        res.set_header("Cache-Control", "no-cache");
        return;
      }
  };
  http.Get("/", [serveAsset](const httplib::Request&, httplib::Response& res) { serveAsset("/index.html", res); });
  for (const ViewAsset& a : viewAssets())
    http.Get(a.path, [serveAsset](const httplib::Request& req, httplib::Response& res) { serveAsset(req.path, res); });
  http.Get("/api/info", [this](const httplib::Request&, httplib::Response& res) { reply(res, 200, info()); });
  http.Get("/api/health", [this](const httplib::Request&, httplib::Response& res) { reply(res, 200, healthJson()); });
  http.Get("/api/map", [this](const httplib::Request&, httplib::Response& res) { reply(res, 200, mapJson()); });
  http.Get("/api/record",
           [this](const httplib::Request&, httplib::Response& res) { reply(res, 200, recordingJson()); });
  http.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
  // Posts read their bodies themselves: httplib refuses a body with a
  // Content-Length over the limit (413) but a chunked one only as a failed
  // read (400), so the pieces are counted here and either is told 413.
  const auto post = [this](const char* path, std::function<void(const std::string&, httplib::Response&)> handle) {
    http.Post(path, [handle = std::move(handle)](const httplib::Request&, httplib::Response& res,
                                                 const httplib::ContentReader& read) {
      std::string body;
      size_t sent = 0;
      // Past the limit the rest is read and dropped, up to a bound: a socket
      // closed on unread bytes is reset, and the reset would take the
      // refusal from a client that is still sending before it reads it.
      const bool whole = read([&](const char* piece, size_t length) {
        sent += length;
        if (sent <= kMaxBody) body.append(piece, length);
        return sent <= kMaxBody + kDrainedBody;
      });
      const bool tooLarge = sent > kMaxBody;
      // httplib has set 413 itself for a Content-Length over the limit.
      if (tooLarge || res.status == 413) {
        res.set_header("Connection", "close");  // a body past the bound is not read to its end
        reply(res, 413, statusError(kBodyTooLarge));
      } else if (!whole) {
        reply(res, 400, statusError("the request body could not be read"));
      } else {
        handle(body, res);
      }
    });
  };
  post("/api/record/start", [this](const std::string& body, httplib::Response& res) { startRecording(body, res); });
  post("/api/record/stop", [this](const std::string&, httplib::Response& res) { stopRecording(res); });
  post("/api/spikes", [this](const std::string& body, httplib::Response& res) { setSpikes(body, res); });
  // The refusals httplib makes itself (a body over the limit, say) also
  // say why in JSON.
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    const int status = res.status;
    reply(res, status, statusError(status == 413 ? kBodyTooLarge : "request refused"));
  });
}

ViewServer::ViewServer(std::vector<uint8_t> slots, std::vector<ViewProbe> probes, std::string folder, SyncSetup sync,
                       std::vector<bool> sharedTrigger)
    : state_(std::make_unique<State>(std::move(slots), std::move(probes), std::move(folder), sync,
                                     std::move(sharedTrigger))) {
  state_->routes();
}


ViewServer::~ViewServer() { stop(); }

bool ViewServer::bind(const std::string& address, int port, std::string& error) {
  State& s = *state_;
  s.address = address;
  s.boundPort = port == 0 ? s.http.bind_to_any_port(address) : (s.http.bind_to_port(address, port) ? port : -1);
  if (s.boundPort < 0) {
    error = "cannot listen on " + address + " port " + std::to_string(port) +
            " (taken, or no address of this machine); --port-number 0 takes any free port";
    return false;
  }
  s.http.widenQueue();
  return true;
}

void ViewServer::setSharedTrigger(std::vector<bool> shared) { state_->sharedTrigger = std::move(shared); }

void ViewServer::setProbeSetup(std::shared_ptr<const ProbeSetup> setup) { state_->setup = std::move(setup); }

int ViewServer::port() const { return state_->boundPort; }

void ViewServer::start() {
  State& s = *state_;
  s.running = true;
  s.reading = std::thread([&s] { s.readLoop(); });
  s.writing = std::thread([&s] { s.writeLoop(); });
  s.watching = std::thread([&s] { s.watchLoop(); });
  s.serving = std::thread([&s] { s.http.listen_after_bind(); });
}

void ViewServer::stop() {
  State& s = *state_;
  if (s.stopped) return;
  s.stopped = true;
  // httplib's stop only ends a server that is listening already.
  for (int i = 0; i < 2000 && s.serving.joinable() && !s.http.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    const std::lock_guard lock(s.streamsLock);
    s.running = false;
  }
  s.streamsChanged.notify_all();
  if (s.serving.joinable()) {
    s.http.stop();
    s.serving.join();
  }
  if (s.writing.joinable()) s.writing.join();
  if (s.reading.joinable()) s.reading.join();
  if (s.watching.joinable()) s.watching.join();
  // Streams the workers handed over while the writer was ending.
  for (auto& opened : s.openedStreams) s.closeStream(opened);
  s.openedStreams.clear();
  const std::lock_guard lock(s.recordingLock);
  if (s.recording) s.finishRecording(StopReason::ServerStopped);
}

// Empty while reading works. It returns a copy made under the lock, so it can be polled while the
// threads run.
std::string ViewServer::failure() const {
  const std::lock_guard lock(state_->dataLock);
  return state_->failure;
}

}  // namespace qptool
