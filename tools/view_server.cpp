#include "view_server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>

#include "cmd_summary.h"
#include "quilmarapi.h"
#include "recording_session.h"
#include "view_assets.h"

namespace qptool {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr size_t kReadBlocks = 256;  // electrode data blocks taken per read
constexpr auto kReadPause = std::chrono::milliseconds(5);
constexpr uint32_t kApDecimation = 30;   // AP ticks per trace point: 1 kHz
constexpr uint32_t kLfpDecimation = 10;  // LFP samples per trace point: 250 Hz
constexpr size_t kApRingFrames = 8192;   // about 8 s of trace points
constexpr size_t kLfpRingFrames = 2048;
constexpr auto kFrameInterval = std::chrono::milliseconds(33);  // events of traces: 30 a second
constexpr auto kHealthInterval = std::chrono::milliseconds(500);
constexpr auto kMapInterval = std::chrono::milliseconds(1000);
constexpr size_t kMaxFramesPerEvent = 400;  // older ones are skipped and counted
constexpr int kMaxWindow = 128;             // channels of one trace window
constexpr size_t kMaxBody = 4096;           // request bodies: a file name in JSON
constexpr const char* kBodyTooLarge = "the request body is larger than 4096 bytes";
constexpr size_t kMaxNameLength = 128;
constexpr double kDefaultRecordingSeconds = 60;  // the room a recording of unknown length must have
constexpr auto kRecordingCheck = std::chrono::milliseconds(100);

// Trace points of all channels, oldest overwritten first.
class Ring {
 public:
  explicit Ring(size_t capacity) : capacity_(capacity), ticks_(capacity), values_(capacity * kViewChannels) {}
  void push(uint32_t tick, std::span<const int16_t> values) {
    const size_t at = written_ % capacity_;
    ticks_[at] = tick;
    std::copy(values.begin(), values.end(), values_.begin() + static_cast<std::ptrdiff_t>(at * kViewChannels));
    ++written_;
  }
  uint64_t written() const { return written_; }
  // The frames from `cursor` on, at most `limit` of them (the newest); the
  // frames passed over are added to `skipped`.
  uint64_t oldestReadable(uint64_t cursor, size_t limit, uint64_t& skipped) const {
    const uint64_t oldest = written_ - std::min<uint64_t>(written_, std::min(capacity_, limit));
    if (cursor < oldest) {
      skipped += oldest - cursor;
      return oldest;
    }
    return cursor;
  }
  uint32_t tick(uint64_t frame) const { return ticks_[frame % capacity_]; }
  int16_t value(uint64_t frame, int channel) const {
    return values_[(frame % capacity_) * kViewChannels + static_cast<size_t>(channel)];
  }

 private:
  size_t capacity_;
  uint64_t written_ = 0;
  std::vector<uint32_t> ticks_;
  std::vector<int16_t> values_;
};

// What the reading thread keeps of one probe.
struct ProbeData {
  Ring ap{kApRingFrames};
  Ring lfp{kLfpRingFrames};
  uint64_t lfpSamples = 0;
  // Sums of the AP samples since the map was last made.
  std::vector<double> sum = std::vector<double>(kViewChannels);
  std::vector<double> squares = std::vector<double>(kViewChannels);
  uint64_t count = 0;
  std::vector<double> rms = std::vector<double>(kViewChannels);  // in microvolts, the last map
  uint64_t blocks = 0;
};

struct Health {
  QPDiagStats stream{};
  double packetsPerSecond = 0;
  struct Port {
    uint64_t fill = 0, capacity = 0, dropped = 0, blocks = 0;
    // Electrode data blocks the FIFO overwrote before they were read; absent
    // when the library could not say.
    std::optional<uint64_t> lostBlocks;
  };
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
    {"/api/info", "GET"},   {"/api/health", "GET"},        {"/api/map", "GET"},          {"/api/events", "GET"},
    {"/api/record", "GET"}, {"/api/record/start", "POST"}, {"/api/record/stop", "POST"},
};

bool isLoopback(const std::string& address) {
  return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

}  // namespace

std::string recordingNameProblem(std::string_view name) {
  if (name.empty()) return "takes a file name";
  if (name.size() > kMaxNameLength) return "a file name of at most 128 characters";
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return "a file name without a path: no / or \\";
  if (name.find("..") != std::string_view::npos) return "a file name without ..";
  if (name.front() == '.') return "a file name that does not start with a dot";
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

  httplib::Server http;
  std::thread serving;
  // Watches a running recording, so that its end (reading the files back)
  // never holds the reading thread.
  std::thread watching;
  std::thread reading;
  std::atomic<bool> running{false};
  bool stopped = false;

  // The slot's calls other than data reads never overlap: the reading
  // thread's counters and the recording's start and stop.
  std::mutex slotCalls;

  // What the reading thread made, for the pages.
  mutable std::mutex dataLock;
  std::condition_variable fresh;
  std::vector<ProbeData> data;
  Health health;
  std::string failure;

  // The recording started from the page.
  std::mutex recordingLock;
  std::unique_ptr<RecordingSession> recording;
  std::string recordingName;
  Clock::time_point recordingStarted;
  std::optional<double> recordingSeconds;  // the length asked for
  json lastRecording;  // what the last stopped recording held

  // ---- reading thread ----
  void readLoop();
  void take(size_t index, std::span<const ElectrodeDataBlock> blocks);
  void makeMap();
  void readHealth(double seconds, uint32_t& lastPackets);

  // ---- pages ----
  void routes();
  json info() const;
  json healthJson();
  json mapJson() const;
  json framesJson(int first, int count, std::vector<uint64_t>& apCursor, std::vector<uint64_t>& lfpCursor,
                  uint64_t& skipped) const;
  json recordingJson();
  void events(const httplib::Request& req, httplib::Response& res);
  void startRecording(const std::string& body, httplib::Response& res);
  void stopRecording(httplib::Response& res);
  json finishRecording(StopReason reason);  // with recordingLock held
  void watchRecording();                    // stops it when it is over or a file takes no more
  void watchLoop();                         // the watching thread: watchRecording() every 100 ms
};

void ViewServer::State::take(size_t index, std::span<const ElectrodeDataBlock> blocks) {
  ProbeData& d = data[index];
  for (const ElectrodeDataBlock& block : blocks) {
    for (size_t f = 0; f < std::size(block.apTimestamps); ++f) {
      const std::span<const int16_t> frame(block.apFrames + f * kViewChannels, kViewChannels);
      for (int c = 0; c < kViewChannels; ++c) {
        const double v = frame[static_cast<size_t>(c)];
        d.sum[static_cast<size_t>(c)] += v;
        d.squares[static_cast<size_t>(c)] += v * v;
      }
      ++d.count;
      if (block.apTimestamps[f] % kApDecimation == 0) d.ap.push(block.apTimestamps[f], frame);
    }
    if (d.lfpSamples++ % kLfpDecimation == 0) d.lfp.push(block.apTimestamps[0], block.lfpFrame);
    ++d.blocks;
  }
}

void ViewServer::State::makeMap() {
  for (size_t i = 0; i < data.size(); ++i) {
    ProbeData& d = data[i];
    if (d.count == 0) continue;
    const double n = static_cast<double>(d.count);
    for (size_t c = 0; c < kViewChannels; ++c) {
      const double mean = d.sum[c] / n;
      const double variance = std::max(0.0, d.squares[c] / n - mean * mean);
      d.rms[c] = std::sqrt(variance) * probes[i].apMicrovolts[c];
    }
    std::fill(d.sum.begin(), d.sum.end(), 0.0);
    std::fill(d.squares.begin(), d.squares.end(), 0.0);
    d.count = 0;
  }
}

void ViewServer::State::readHealth(double seconds, uint32_t& lastPackets) {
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
      const uint8_t slot = p.slot;
      Health::Port port;
      // Packets of the port that found its FIFO full: both sub-sources.
      for (uint8_t sub = 0; sub < 2; ++sub) {
        QPSourceStats s{};
        if (dbg_sourcestats_read(slot, static_cast<uint8_t>((p.port - 1) * 2 + sub), &s) == SUCCESS)
          port.dropped += s.pushFailures;
      }
      uint64_t room = 0;
      if (getElectrodeDataFifoState(slot, p.port, &port.fill, &room) == SUCCESS) port.capacity = port.fill + room;
      QPProbeDataLoss loss{};
      if (qp_getProbeDataLoss(slot, p.port, &loss, 0) == SUCCESS) port.lostBlocks = loss.electrodeBlocks;
      h.ports.push_back(port);
    }
  }
  h.packetsPerSecond = seconds > 0 ? static_cast<double>(h.stream.packets - lastPackets) / seconds : 0;
  lastPackets = h.stream.packets;
  const std::lock_guard lock(dataLock);
  for (size_t i = 0; i < h.ports.size(); ++i) h.ports[i].blocks = data[i].blocks;
  health = h;
}

void ViewServer::State::readLoop() {
  std::vector<ElectrodeDataBlock> blocks(kReadBlocks);
  auto lastHealth = Clock::now();
  auto lastMap = lastHealth;
  uint32_t lastPackets = 0;
  readHealth(0, lastPackets);
  while (running) {
    bool full = false;
    for (size_t i = 0; i < probes.size(); ++i) {
      uint64_t actual = 0;
      const QPStatus st = readElectrodeData(probes[i].slot, probes[i].port, blocks.data(), &actual, blocks.size());
      if (st != SUCCESS) {
        const std::lock_guard lock(dataLock);
        failure = std::string("readElectrodeData on port ") + std::to_string(probes[i].port) +
                  " failed: " + qp_GetErrorMessage(st);
        running = false;
        break;
      }
      if (actual == 0) continue;
      full = full || actual == blocks.size();
      const std::lock_guard lock(dataLock);
      take(i, std::span<const ElectrodeDataBlock>(blocks.data(), actual));
    }
    const auto now = Clock::now();
    if (now - lastHealth >= kHealthInterval) {
      readHealth(std::chrono::duration<double>(now - lastHealth).count(), lastPackets);
      lastHealth = now;
    }
    if (now - lastMap >= kMapInterval) {
      const std::lock_guard lock(dataLock);
      makeMap();
      lastMap = now;
    }
    fresh.notify_all();
    if (!full) std::this_thread::sleep_for(kReadPause);
  }
  fresh.notify_all();
}

json ViewServer::State::info() const {
  json list = json::array();
  for (const ViewProbe& p : probes)
    list.push_back({{"slot", p.slot},
                    {"port", p.port},
                    {"serial", p.serial},
                    {"part", p.part},
                    {"apMicrovolts", p.apMicrovolts},
                    {"lfpMicrovolts", p.lfpMicrovolts},
                    {"apGain", p.apGain},
                    {"lfpGain", p.lfpGain},
                    {"electrode", p.electrode}});
  return {{"slot", slots.front()},
          {"slots", slots},
          {"channels", kViewChannels},
          {"apRate", 30000.0 / kApDecimation},
          {"lfpRate", 2500.0 / kLfpDecimation},
          {"maxWindow", kMaxWindow},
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
    ports.push_back({{"slot", probes[i].slot},
                     {"port", probes[i].port},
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
          {"ports", ports},
          {"recording", recordingJson()}};
}

json ViewServer::State::mapJson() const {
  json list = json::array();
  const std::lock_guard lock(dataLock);
  for (size_t i = 0; i < probes.size(); ++i) {
    std::vector<double> rms(kViewChannels);
    for (size_t c = 0; c < kViewChannels; ++c) rms[c] = std::round(data[i].rms[c] * 100) / 100;
    list.push_back({{"slot", probes[i].slot}, {"port", probes[i].port}, {"rms", rms}});
  }
  return {{"probes", list}};
}

json ViewServer::State::framesJson(int first, int count, std::vector<uint64_t>& apCursor,
                                   std::vector<uint64_t>& lfpCursor, uint64_t& skipped) const {
  json list = json::array();
  const std::lock_guard lock(dataLock);
  const auto band = [&](const Ring& ring, uint64_t& cursor) {
    cursor = ring.oldestReadable(cursor, kMaxFramesPerEvent, skipped);
    std::vector<uint32_t> ticks;
    std::vector<int16_t> values;
    for (; cursor < ring.written(); ++cursor) {
      ticks.push_back(ring.tick(cursor));
      for (int c = first; c < first + count; ++c) values.push_back(ring.value(cursor, c));
    }
    return json{{"ticks", ticks}, {"values", values}};
  };
  for (size_t i = 0; i < probes.size(); ++i)
    list.push_back(
        {{"slot", probes[i].slot},
         {"port", probes[i].port},
         {"ap", band(data[i].ap, apCursor[i])},
         {"lfp", band(data[i].lfp, lfpCursor[i])}});
  return {{"first", first}, {"count", count}, {"skipped", skipped}, {"probes", list}};
}

// GET /api/events?first=F&count=N: "frames" about 30 times a second (the
// trace points since the last, for channels F..F+N-1), "health" twice and
// "map" once a second.
void ViewServer::State::events(const httplib::Request& req, httplib::Response& res) {
  int first = 0, count = 32;
  try {
    if (req.has_param("first")) first = std::stoi(req.get_param_value("first"));
    if (req.has_param("count")) count = std::stoi(req.get_param_value("count"));
  } catch (const std::exception&) {
    reply(res, 400, statusError("first and count take numbers"));
    return;
  }
  if (first < 0 || count < 1 || count > kMaxWindow || first + count > kViewChannels) {
    reply(res, 400, statusError("first and count name a window of 1-128 of the channels 0-383"));
    return;
  }
  res.set_header("Cache-Control", "no-store");
  struct Stream {
    std::vector<uint64_t> ap, lfp;
    uint64_t skipped = 0;
    Clock::time_point nextHealth{}, nextMap{};
  };
  auto stream = std::make_shared<Stream>();
  {
    // A new page starts with the newest trace points.
    const std::lock_guard lock(dataLock);
    for (const ProbeData& d : data) {
      stream->ap.push_back(d.ap.written());
      stream->lfp.push_back(d.lfp.written());
    }
  }
  res.set_chunked_content_provider("text/event-stream", [this, stream, first, count](size_t, httplib::DataSink& sink) {
    {
      std::unique_lock lock(dataLock);
      fresh.wait_for(lock, kFrameInterval, [this] { return !running; });
    }
    if (!running) {
      sink.done();
      return true;
    }
    std::string text =
        "event: frames\ndata: " + framesJson(first, count, stream->ap, stream->lfp, stream->skipped).dump() + "\n\n";
    const auto now = Clock::now();
    if (now >= stream->nextHealth) {
      text += "event: health\ndata: " + healthJson().dump() + "\n\n";
      stream->nextHealth = now + kHealthInterval;
    }
    if (now >= stream->nextMap) {
      text += "event: map\ndata: " + mapJson().dump() + "\n\n";
      stream->nextMap = now + kMapInterval;
    }
    // A write that fails means the page went away.
    return sink.write(text.data(), text.size());
  });
}

void ViewServer::State::startRecording(const std::string& body, httplib::Response& res) {
  std::string name;
  std::optional<double> seconds;
  try {
    const json request = json::parse(body);
    name = request.at("file").get<std::string>();
    if (request.contains("seconds") && !request["seconds"].is_null()) seconds = request["seconds"].get<double>();
  } catch (const std::exception&) {
    reply(res, 400, statusError("the body is JSON with the file name: {\"file\": \"NAME\"} (and \"seconds\": S)"));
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
  // A page that takes nothing for a second loses its event stream (the
  // browser opens it again) and holds no server thread, nor the end, longer.
  http.set_write_timeout(1, 0);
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
      bool tooLarge = false;
      const bool whole = read([&](const char* piece, size_t length) {
        tooLarge = body.size() + length > kMaxBody;
        if (!tooLarge) body.append(piece, length);
        return !tooLarge;
      });
      // httplib has set 413 itself for a Content-Length over the limit.
      if (tooLarge || res.status == 413) {
        res.set_header("Connection", "close");  // the rest of the body is never read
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
  return true;
}

void ViewServer::setSharedTrigger(std::vector<bool> shared) { state_->sharedTrigger = std::move(shared); }

void ViewServer::setProbeSetup(std::shared_ptr<const ProbeSetup> setup) { state_->setup = std::move(setup); }

int ViewServer::port() const { return state_->boundPort; }

void ViewServer::start() {
  State& s = *state_;
  s.running = true;
  s.reading = std::thread([&s] { s.readLoop(); });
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
    const std::lock_guard lock(s.dataLock);
    s.running = false;
  }
  s.fresh.notify_all();
  if (s.serving.joinable()) {
    s.http.stop();
    s.serving.join();
  }
  if (s.reading.joinable()) s.reading.join();
  if (s.watching.joinable()) s.watching.join();
  const std::lock_guard lock(s.recordingLock);
  if (s.recording) s.finishRecording(StopReason::ServerStopped);
}

std::string ViewServer::failure() const {
  const std::lock_guard lock(state_->dataLock);
  return state_->failure;
}

}  // namespace qptool
