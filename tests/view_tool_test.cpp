// quilmar view on the default rig, queried with a plain HTTP client: the
// page and its refusals, recording names, a recording made from the page,
// the event stream's pattern values, health that advances while a client
// never reads, and a clean end on SIGTERM.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "packet_gen.h"
#include "probe_signal.h"
#include "tool_support.h"

// Starts the tool as a child process, learns its HTTP port from the output it writes to a file,
// and then tests it over the loopback address. The fixture holds the child's process id, the port
// and one client, which the helpers for JSON requests and the event stream share. Each test gets a
// tool of its own, started in SetUp and ended through stop(), either by the test or by TearDown.
// Recordings use relative names, since the tool and the test work in the same temporary folder.
extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(60);  // for the tool's start and end

class ViewTool : public ::testing::Test {
 protected:
  // The rig description the tool runs on (empty: the built-in one) and its
  // ports.
  virtual std::string rig() const { return {}; }
  virtual std::string ports() const { return "1,3"; }
  // Shell commands before the tool starts.
  virtual std::string shellPrefix() const { return {}; }

  // The HTTP client writes bodies that the server may refuse and close on
  // before it has read them all: such a write is an error to the client, not
  // a SIGPIPE that ends the test program.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override { start(shellPrefix()); }

  // Starts the view; `shell` comes before it on the shell's command line.
  void start(const std::string& shell) {
    qptest::enterTempDir("view_tool");
    std::string environment;
    if (!rig().empty()) {
      std::ofstream("view.rig") << rig();
      environment = "QSIM_RIG=view.rig ";
    }
    const std::string command = shell + "exec env " + environment + QP_TOOL_PATH + " view --slot 2 --ports " + ports() +
                                " --port-number 0 > view_out.txt 2>&1";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    const std::regex address(R"(at http://127\.0\.0\.1:(\d+)/)");
    std::smatch m;
    const auto deadline = Clock::now() + kBound;
    std::string out;
    while (!std::regex_search(out = qptest::readWholeFile("view_out.txt"), m, address) && Clock::now() < deadline &&
           waitpid(pid_, nullptr, WNOHANG) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::regex_search(out, m, address)) << out;
    port_ = std::stoi(m[1]);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(10, 0);
  }

  void TearDown() override {
    // Skipped when a test has already called stop(), which leaves pid_ at -1. The guard matters:
    // kill with -1 would signal every process the user may signal.
    if (pid_ > 0) stop();
  }

  // SIGTERM, then the exit status (bounded: SIGKILL after kBound).
  int stop() {
    kill(pid_, SIGTERM);
    int status = -1;
    const auto deadline = Clock::now() + kBound;
    // WNOHANG gives 0 while the tool still runs, which allows the loop to watch the deadline.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        // SIGKILL cannot be ignored, so a blocking wait is fine here. The status then tells of a
        // signal, and WIFEXITED is false for it, so a forced end does not pass for a clean one.
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return status;
  }

  // A missing or refused answer becomes an object with only "status" (-1 without any reply), so
  // that a failed check can print what happened.
  json getJson(const std::string& path) {
    const auto res = client_->Get(path.c_str());
    if (!res || res->status != 200) return json{{"status", res ? res->status : -1}};
    return json::parse(res->body);
  }

  // Returns the HTTP status, or -1 without a reply. Parsing runs with exceptions off: a body that
  // is not JSON gives a discarded value, in which contains() finds nothing.
  int post(const std::string& path, const std::string& body, json* answer = nullptr,
           const std::string& type = "application/json") {
    const auto res = client_->Post(path.c_str(), body, type.c_str());
    if (!res) return -1;
    if (answer != nullptr) *answer = json::parse(res->body, nullptr, false);
    return res->status;
  }

  // The first "frames" event of /api/events?query that carries AP points.
  json firstFrames(const std::string& query) {
    std::string text;
    json frames;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    client_->Get(("/api/events?" + query).c_str(), [&](const char* data, size_t length) {
      text.append(data, length);
      for (size_t end; (end = text.find("\n\n")) != std::string::npos; text.erase(0, end + 2)) {
        const std::string event = text.substr(0, end);
        const std::string head = "event: frames\ndata: ";
        if (event.rfind(head, 0) != 0) continue;
        json candidate = json::parse(event.substr(head.size()));
        if (!candidate["ap"]["ticks"].empty()) {
          frames = candidate;
          return false;
        }
      }
      return Clock::now() < deadline;
    });
    return frames;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ViewTool, ServesThePage_AndRefusesRequestsThatAreNotItsOwn) {
  const auto page = client_->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(qptest::contains(page->body, "<script src=\"/view.js\"></script>"));
  for (const char* file : {"/view.js", "/view.css", "/index.html"}) {
    const auto res = client_->Get(file);
    ASSERT_TRUE(res) << file;
    EXPECT_EQ(res->status, 200) << file;
    EXPECT_FALSE(res->body.empty()) << file;
  }
  const json info = getJson("/api/info");
  ASSERT_EQ(info["probes"].size(), 2u) << info;
  EXPECT_EQ(info["probes"][1]["port"], 3);
  EXPECT_EQ(info["probes"][0]["serial"], 19000000201u);
  // init's configuration: bank 0 on every channel but the reference, AP
  // gain 1000, LFP gain 50 (0.732421875 uV per count at a gain of 2000).
  EXPECT_EQ(info["probes"][0]["electrode"][10], 10);
  EXPECT_EQ(info["probes"][0]["electrode"][383], 383);
  EXPECT_EQ(info["probes"][0]["electrode"][191], -1);
  EXPECT_EQ(info["probes"][0]["rowPitchUm"], 20.0);  // the built-in geometry of the simulated probes
  EXPECT_EQ(info["probes"][0]["apGain"][0], 1000);
  EXPECT_EQ(info["probes"][0]["lfpGain"][0], 50);
  EXPECT_DOUBLE_EQ(info["probes"][0]["apMicrovolts"][0].get<double>(), 0.732421875 * 2);
  EXPECT_DOUBLE_EQ(info["probes"][0]["lfpMicrovolts"][0].get<double>(), 0.732421875 * 40);

  struct Refusal {
    const char* method;
    const char* path;
    std::string body;
    const char* type;
    const char* host;  // nullptr: the served one
    int status;
  };
  const Refusal refusals[] = {
      {"GET", "/nope", "", "", nullptr, 404},
      {"GET", "/api/../view.js.bak", "", "", nullptr, 404},
      {"DELETE", "/api/info", "", "", nullptr, 405},
      {"GET", "/api/record/start", "", "", nullptr, 405},
      {"POST", "/", "{}", "application/json", nullptr, 405},
      {"PUT", "/api/record/start", "{}", "application/json", nullptr, 405},
      {"POST", "/api/record/start", "file=a.bin", "application/x-www-form-urlencoded", nullptr, 415},
      {"POST", "/api/record/start", "{\"file\":\"" + std::string(5000, 'a') + "\"}", "application/json", nullptr, 413},
      {"POST", "/api/record/start", "not json", "application/json", nullptr, 400},
      {"POST", "/api/record/stop", "{}", "application/json", nullptr, 409},  // nothing is recording
      {"GET", "/api/events?count=500", "", "", nullptr, 400},
      {"GET", "/api/events?first=380&count=8", "", "", nullptr, 400},
      {"GET", "/api/events?first=x", "", "", nullptr, 400},
      {"GET", "/api/info", "", "", "attacker.example", 403},
      {"POST", "/api/spikes", R"({"factor": 1})", "application/json", nullptr, 400},
      {"POST", "/api/spikes", R"({"factor": "high"})", "application/json", nullptr, 400},
      {"GET", "/api/events?apBin=0", "", "", nullptr, 400},
      {"GET", "/api/events?lfpBin=251", "", "", nullptr, 400},
      {"GET", "/api/events?probe=2", "", "", nullptr, 400},
      {"GET", "/api/events?history=11", "", "", nullptr, 400},
  };
  for (const Refusal& r : refusals) {
    httplib::Request req;
    req.method = r.method;
    req.path = r.path;
    req.body = r.body;
    if (*r.type != '\0') req.set_header("Content-Type", r.type);
    if (r.host != nullptr) req.set_header("Host", r.host);
    const auto res = client_->send(req);
    ASSERT_TRUE(res) << r.method << " " << r.path;
    EXPECT_EQ(res->status, r.status) << r.method << " " << r.path << ": " << res->body;
    if (r.status == 405) {
      EXPECT_FALSE(res->get_header_value("Allow").empty()) << r.path;
    }
  }
  // The threshold factor is the page's to set, for every probe.
  EXPECT_EQ(getJson("/api/map")["spikeFactor"], 4.5);
  EXPECT_EQ(post("/api/spikes", R"({"factor": 6})"), 200);
  EXPECT_EQ(getJson("/api/map")["spikeFactor"], 6.0);
  EXPECT_EQ(getJson("/api/info")["spikeFactor"], 6.0);
  // A body sent in chunks, without a length, is held to the same limit; the
  // refusal reaches a client that is still sending when the limit is passed.
  const std::string big = "{\"file\":\"" + std::string(10000, 'a') + "\"}";
  for (const char* path : {"/api/record/start", "/api/record/stop"}) {
    httplib::Client chunked("127.0.0.1", port_);
    const auto res = chunked.Post(
        path,
        [&](size_t, httplib::DataSink& sink) {
          sink.write(big.data(), big.size() / 2);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          sink.write(big.data() + big.size() / 2, big.size() - big.size() / 2);
          sink.done();
          return true;
        },
        "application/json");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 413) << path << ": " << res->body;
  }
}

TEST_F(ViewTool, APortInUse_IsNotShared) {
  // Slot 3: slot 2 is the first view's (SlotHeldByTheView_RefusesASecondProgram).
  const qptest::ToolRun second = qptest::runTool("view --slot 3 --ports 1 --port-number " + std::to_string(port_));
  EXPECT_EQ(second.exitCode, 1) << second.output;
  EXPECT_TRUE(qptest::contains(second.output, "quilmar view: cannot listen on 127.0.0.1 port " +
                                                  std::to_string(port_) + " (taken"))
      << second.output;
  EXPECT_EQ(getJson("/api/info")["slot"], 2);  // the first one still serves
}

// Names of a bad form get 400, while well-formed names already present in the folder get 409, be
// it a file, a link or a directory. No refusal may create or change a file, which the checks after
// the loop confirm.
TEST_F(ViewTool, RecordingNames_OnlyPlainNamesInTheStartFolder) {
  const std::filesystem::path folder = std::filesystem::current_path();
  std::filesystem::create_directory("sub");
  qptest::readWholeFile("view_out.txt");
  {
    std::FILE* f = std::fopen("taken.bin", "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("keep me", f);
    std::fclose(f);
  }
  // The link's target is expected not to exist. A check that followed the link would find the name
  // free, and opening it for writing would create a file outside the folder.
  std::filesystem::create_symlink("/tmp/view_tool_elsewhere.bin", "link.bin");
  struct Case {
    std::string name;
    int status;
  };
  const Case cases[] = {
      {"../escape.bin", 400}, {"sub/a.bin", 400}, {"/tmp/abs.bin", 400},        {"..", 400},        {"a\\b.bin", 400},
      {".hidden", 400},       {"", 400},          {std::string(129, 'x'), 400}, {"tab\there", 400}, {"taken.bin", 409},
      {"link.bin", 409},      {"sub", 409},
  };
  for (const Case& c : cases) {
    json answer;
    EXPECT_EQ(post("/api/record/start", json{{"file", c.name}}.dump(), &answer), c.status) << c.name;
    EXPECT_TRUE(answer.contains("error")) << c.name << ": " << answer;
  }
  EXPECT_EQ(qptest::readWholeFile("taken.bin"), "keep me");
  EXPECT_FALSE(std::filesystem::exists("/tmp/view_tool_elsewhere.bin"));
  EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "escape.bin"));
  EXPECT_FALSE(std::filesystem::exists("sub/a.bin"));
  EXPECT_EQ(getJson("/api/record")["active"], false);
}

TEST_F(ViewTool, RecordingFromThePage_IsWhole) {
  json answer;
  ASSERT_EQ(post("/api/record/start", R"({"file": "from page.bin"})", &answer), 200) << answer;
  EXPECT_EQ(post("/api/record/start", R"({"file": "second.bin"})"), 409);  // one at a time
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const json running = getJson("/api/record");
  EXPECT_EQ(running["active"], true) << running;
  EXPECT_EQ(running["file"], "from page.bin");
  EXPECT_GT(running["bytes"].get<uint64_t>(), 0u);
  EXPECT_GT(running["seconds"].get<double>(), 0.3);
  ASSERT_EQ(post("/api/record/stop", "{}", &answer), 200) << answer;
  EXPECT_GT(answer["packets"].get<uint64_t>(), 1000u) << answer;
  EXPECT_EQ(answer["damagedBytes"], 0) << answer;
  EXPECT_EQ(answer["bytes"].get<uint64_t>(), std::filesystem::file_size("from page.bin"));

  const qptest::ToolRun inspect = qptest::runTool("inspect 'from page.bin'");
  EXPECT_EQ(inspect.exitCode, 0) << inspect.output;
  EXPECT_TRUE(qptest::contains(inspect.output, "timestamp gaps: AP 0 (0 packets missing), LFP 0 (0 packets missing)"))
      << inspect.output;
  EXPECT_TRUE(qptest::contains(inspect.output, "damaged or skipped bytes: 0 in 0 places")) << inspect.output;
  EXPECT_FALSE(qptest::contains(inspect.output, "port 2")) << inspect.output;
  EXPECT_EQ(getJson("/api/record")["last"]["file"], "from page.bin");
  EXPECT_EQ(answer["stopReason"], "stopped from the page");
  EXPECT_EQ(answer["bytesLost"], 0);
  // The same sidecar as record's, with each probe.
  const json sidecar = json::parse(qptest::readWholeFile("from page.bin.json"), nullptr, false);
  ASSERT_TRUE(sidecar.is_object());
  EXPECT_EQ(sidecar["probes"].size(), 2u) << sidecar;
}

// One program per base station: while the view holds slot 2, record and a
// second view are refused with the holder named, and touch nothing; slot 3
// is free to use.
TEST_F(ViewTool, SlotHeldByTheView_RefusesASecondProgram) {
  const std::string holder = "slot 2 is in use by quilmar view, process " + std::to_string(pid_);
  for (const std::string command : {"record --slot 2 --ports 1 --seconds 0.2 --out taken.bin",
                                    "record --slots 2,3 --seconds 0.2 --out taken.bin", "view --slot 2 --port-number 0"}) {
    const qptest::ToolRun run = qptest::runTool(command);
    EXPECT_EQ(run.exitCode, 1) << command << "\n" << run.output;
    EXPECT_TRUE(qptest::contains(run.output, holder)) << command << "\n" << run.output;
  }
  EXPECT_FALSE(std::filesystem::exists("taken.bin"));
  EXPECT_FALSE(std::filesystem::exists("taken.slot3.bin"));
  EXPECT_EQ(getJson("/api/record")["active"], false);
  const qptest::ToolRun other = qptest::runTool("record --slot 3 --ports 1 --seconds 0.2 --out free.bin");
  EXPECT_EQ(other.exitCode, 0) << other.output;
  // A holder that dies, however it dies, lets go of the slot.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  const qptest::ToolRun after = qptest::runTool("record --slot 2 --ports 1 --seconds 0.2 --out after.bin");
  EXPECT_EQ(after.exitCode, 0) << after.output;
}

// A file that can take no more (a file size limit of 64 KiB stands in for
// a full disk): the page's recording stops by itself with the reason, shows
// the bytes lost and fails whole; what was written is kept. And a recording
// the folder has no room for is refused before it starts.
class ViewToolFullDisk : public ViewTool {
 protected:
  void SetUp() override { start("ulimit -f 128; "); }
};

TEST_F(ViewToolFullDisk, PageRecording_StopsWithTheReasonAndShowsTheLoss) {
  json answer;
  EXPECT_EQ(post("/api/record/start", R"({"file": "huge.bin", "seconds": 1000000})", &answer), 507) << answer;
  EXPECT_TRUE(qptest::contains(answer.value("error", ""), "not enough room in ")) << answer;
  EXPECT_FALSE(std::filesystem::exists("huge.bin"));

  ASSERT_EQ(post("/api/record/start", R"({"file": "full.bin"})", &answer), 200) << answer;
  json r;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while ((r = getJson("/api/record"))["active"] == true && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(r["active"], false) << r;
  const json& last = r["last"];
  EXPECT_EQ(last["file"], "full.bin") << r;
  EXPECT_EQ(last["stopReason"], "no room") << r;
  EXPECT_GT(last["bytesLost"].get<uint64_t>(), 0u) << r;
  EXPECT_EQ(last["whole"], false) << r;
  EXPECT_TRUE(qptest::contains(last["problems"].dump(), "no room left for the recording")) << r;
  EXPECT_TRUE(qptest::contains(last["problems"].dump(), "File too large")) << r;
  EXPECT_EQ(std::filesystem::file_size("full.bin"), 65536u);
  std::ifstream in("full.bin.json");
  const json sidecar = json::parse(in, nullptr, false);
  ASSERT_TRUE(sidecar.is_object());
  EXPECT_EQ(sidecar["stop_reason"], "no room");
  EXPECT_GT(sidecar["bytes_lost"].get<uint64_t>(), 0u);
  EXPECT_EQ(sidecar["probes"].size(), 2u);
  EXPECT_EQ(post("/api/record/stop", "{}"), 409);  // nothing runs any more
}

// A recording without a name takes one from the date and time; one with a
// time limit stops by itself and says why.
TEST_F(ViewTool, RecordingFromThePage_DefaultNameAndTimeLimit) {
  json answer;
  ASSERT_EQ(post("/api/record/start", R"({"seconds": 0.5})", &answer), 200) << answer;
  const std::string name = answer["file"];
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(quilmar-\d{8}-\d{6}\.bin)"))) << name;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  json r;
  while ((r = getJson("/api/record"))["active"] == true && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(r["active"], false) << r;
  EXPECT_EQ(r["last"]["file"], name);
  EXPECT_EQ(r["last"]["stopReason"], "duration");
  EXPECT_GE(r["last"]["seconds"].get<double>(), 0.5);
  EXPECT_LT(r["last"]["seconds"].get<double>(), 5.0);
  EXPECT_GT(std::filesystem::file_size(name), 0u);
  for (const char* bad : {R"({"seconds": -1})", R"({"seconds": "long"})", R"([1])"})
    EXPECT_EQ(post("/api/record/start", bad), 400) << bad;
}

// Every bin holds the smallest and largest of all the samples it covers,
// for bins of one frame (the samples themselves) and of many.
TEST_F(ViewTool, Events_CarryTheEnvelopeOfEverySampleOfTheChosenWindow) {
  struct Case {
    int apBin, lfpBin;
  };
  for (const Case c : {Case{1, 1}, Case{30, 10}, Case{7, 3}}) {
    const json frames = firstFrames("probe=1&first=100&count=16&apBin=" + std::to_string(c.apBin) +
                                    "&lfpBin=" + std::to_string(c.lfpBin));
    ASSERT_FALSE(frames.is_null()) << c.apBin;
    EXPECT_EQ(frames["first"], 100);
    EXPECT_EQ(frames["count"], 16);
    EXPECT_EQ(frames["port"], 3);
    const json& ap = frames["ap"];
    EXPECT_EQ(ap["bin"], c.apBin);
    const json& ticks = ap["ticks"];
    const std::string lowKey = c.apBin == 1 ? "values" : "low", highKey = c.apBin == 1 ? "values" : "high";
    ASSERT_EQ(ap[lowKey].size(), ticks.size() * 16);
    ASSERT_EQ(ap[highKey].size(), ticks.size() * 16);
    for (size_t t = 0; t < ticks.size(); ++t) {
      const uint32_t tick = ticks[t];
      if (t > 0) {
        EXPECT_EQ(tick, ticks[t - 1].get<uint32_t>() + static_cast<uint32_t>(c.apBin)) << "no frame left out";
      }
      for (int k = 0; k < 16; ++k) {
        int low = 1 << 20, high = -(1 << 20);
        for (int n = 0; n < c.apBin; ++n) {
          const int v = qsim::patternAp(3, 100 + k, tick + static_cast<uint32_t>(n));
          low = std::min(low, v);
          high = std::max(high, v);
        }
        const size_t at = t * 16 + static_cast<size_t>(k);
        ASSERT_EQ(ap[lowKey][at].get<int>(), low) << "bin " << c.apBin << " channel " << 100 + k << " tick " << tick;
        ASSERT_EQ(ap[highKey][at].get<int>(), high) << "bin " << c.apBin << " channel " << 100 + k << " tick " << tick;
      }
    }
    const json& lfp = frames["lfp"];
    EXPECT_EQ(lfp["bin"], c.lfpBin);
    for (const char* key : {"values", "low", "high"})
      for (const json& v : lfp.value(key, json::array())) EXPECT_NE(v.get<int>() % 2, 0) << "LFP samples are odd";
    const json& lfpTicks = lfp["ticks"];
    for (size_t t = 1; t < lfpTicks.size(); ++t)
      EXPECT_EQ(lfpTicks[t].get<uint32_t>() - lfpTicks[t - 1].get<uint32_t>(), 12u * static_cast<uint32_t>(c.lfpBin));
  }
}

// Fifty pages hold no worker: a recording's stop and the info are answered
// at once beside them, and a stream beyond the limit is refused with a
// reason.
TEST_F(ViewTool, FiftyOpenPages_StallNoRequest_AndTheLimitIsSaid) {
  constexpr int kPages = 50;
  const auto open = [&](int index) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
    const std::string request = "GET /api/events?probe=" + std::to_string(index % 2) +
                                "&count=32&apBin=" + std::to_string(10 + index % 4) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port_) + "\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
    return fd;
  };
  // The pages read all the time, as browsers do, each from the moment it
  // opens (a page that is not read for a while is dropped as stalled): one
  // thread takes what comes on any of them and keeps the start of each (its
  // answer's head and first events).
  // The first fifty, then the rest up to the limit.
  const int limit = getJson("/api/info")["maxStreams"];
  ASSERT_GT(limit, kPages);
  std::vector<int> pages(static_cast<size_t>(limit), -1);
  std::atomic<int> opened{0};  // pages[0, opened) are set
  std::mutex seenLock;
  std::vector<std::string> seen(pages.size());
  std::vector<bool> closed(pages.size());
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    std::vector<pollfd> polls;
    char buffer[65536];
    while (reading) {
      // (poll passes over the pages that could not be opened, fd -1.)
      while (polls.size() < static_cast<size_t>(opened.load())) polls.push_back({pages[polls.size()], POLLIN, 0});
      if (poll(polls.data(), polls.size(), 20) <= 0) continue;
      for (size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].revents == 0 || polls[i].fd < 0) continue;
        const ssize_t n = recv(polls[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        const std::lock_guard lock(seenLock);
        if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
          closed[i] = true;
          polls[i].fd = -1;
        } else if (n > 0 && seen[i].size() < 65536) {
          seen[i].append(buffer, static_cast<size_t>(n));
        }
      }
    }
  });
  for (int i = 0; i < kPages; ++i) {
    pages[static_cast<size_t>(i)] = open(i);
    opened = i + 1;
  }
  EXPECT_EQ(std::count(pages.begin(), pages.begin() + kPages, -1), 0);
  const auto allSeen = [&] {
    const std::lock_guard lock(seenLock);
    return std::all_of(seen.begin(), seen.begin() + kPages,
                       [](const std::string& t) { return qptest::contains(t, "event: frames"); });
  };
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!allSeen() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    const std::lock_guard lock(seenLock);
    for (int i = 0; i < kPages; ++i) {
      EXPECT_EQ(seen[static_cast<size_t>(i)].rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << seen[static_cast<size_t>(i)];
      EXPECT_TRUE(qptest::contains(seen[static_cast<size_t>(i)], "event: frames")) << "page " << i;
      EXPECT_FALSE(closed[static_cast<size_t>(i)]) << "page " << i;
    }
  }
  EXPECT_EQ(getJson("/api/health")["streams"], kPages);
  // Pages that asked something and keep their connections open, as
  // browsers do, hold no worker either.
  std::vector<int> idle;
  for (int i = 0; i < 30; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) continue;
    const std::string request = "GET /api/record HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nConnection: keep-alive\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 30u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The answers' times, from request to answer. A loaded machine may delay
  // one answer now and then: the best of three stays within 100 ms, none
  // takes a second.
  const auto timed = [&](const std::function<int()>& request, int& status) {
    const auto begin = Clock::now();
    status = request();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  };
  auto bestStop = std::chrono::milliseconds::max(), bestInfo = bestStop, worst = std::chrono::milliseconds(0);
  for (int attempt = 0; attempt < 3; ++attempt) {
    int status = 0;
    const auto startTime = timed(
        [&] { return post("/api/record/start", json{{"file", "fifty" + std::to_string(attempt) + ".bin"}}.dump()); },
        status);
    EXPECT_EQ(status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto stopTime = timed([&] { return post("/api/record/stop", "{}"); }, status);
    EXPECT_EQ(status, 200);
    const auto infoTime = timed([&] { return client_->Get("/api/info")->status; }, status);
    EXPECT_EQ(status, 200);
    bestStop = std::min(bestStop, stopTime);
    bestInfo = std::min(bestInfo, infoTime);
    worst = std::max({worst, startTime, stopTime, infoTime});
  }
  EXPECT_LT(bestStop.count(), 100) << "stopping a recording beside 50 pages";
  EXPECT_LT(bestInfo.count(), 100) << "the info beside 50 pages";
  EXPECT_LT(worst.count(), 1000) << "the slowest answer (a start reads the probes' identities)";
  // Beyond the limit: refused, with the reason.
  for (int i = kPages; i < limit; ++i) {
    pages[static_cast<size_t>(i)] = open(i);
    opened = i + 1;
  }
  EXPECT_EQ(std::count(pages.begin(), pages.end(), -1), 0);
  const auto filled = Clock::now() + std::chrono::seconds(10);
  while (getJson("/api/health")["streams"] != limit && Clock::now() < filled)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // (Read to a bound: were it not refused, the stream would never end.)
  httplib::Client late("127.0.0.1", port_);
  late.set_read_timeout(5, 0);
  std::string refusal;
  const auto lateDeadline = Clock::now() + std::chrono::seconds(10);
  const auto refused = late.Get("/api/events", [&](const char* data, size_t length) {
    refusal.append(data, length);
    return refusal.size() < 65536 && Clock::now() < lateDeadline;
  });
  {
    // The pages read on to the end: none was dropped beside the timed requests.
    const std::lock_guard lock(seenLock);
    EXPECT_EQ(std::count(closed.begin(), closed.end(), true), 0);
  }
  reading = false;
  reader.join();
  ASSERT_TRUE(refused) << refusal.substr(0, 1000);
  EXPECT_EQ(refused->status, 503) << refusal;
  EXPECT_TRUE(qptest::contains(refusal, "too many live pages")) << refusal;
  for (int fd : pages) close(fd);
  for (int fd : idle) close(fd);
  // Closed pages are forgotten.
  const auto forgotten = Clock::now() + std::chrono::seconds(30);
  while (getJson("/api/health")["streams"] != 0 && Clock::now() < forgotten)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(getJson("/api/health")["streams"], 0);
}

TEST_F(ViewTool, AClientThatNeverReads_BlocksNothing_AndSigtermEndsCleanly) {
  // A page that opens the event stream and then never reads it.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request =
      "GET /api/events?first=0&count=128 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  ASSERT_EQ(send(silent, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));

  ASSERT_EQ(post("/api/record/start", R"({"file": "kept.bin"})"), 200);
  const json before = getJson("/api/health");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // health is read twice a second
  // The reading thread goes on taking the probes' data beside the silent
  // page: every port's count passes 1000 blocks (later on a loaded machine,
  // with nothing lost on the way).
  const auto readOn = [](const json& health) {
    if (!health.contains("ports") || health["ports"].empty()) return false;
    for (const json& p : health["ports"])
      if (p["blocksRead"].get<uint64_t>() <= 1000u) return false;
    return true;
  };
  json after = getJson("/api/health");
  for (const auto deadline = Clock::now() + std::chrono::seconds(10); !readOn(after) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = getJson("/api/health");
  }
  ASSERT_TRUE(after.contains("packets")) << after;
  EXPECT_GT(after["packets"].get<uint64_t>(), before["packets"].get<uint64_t>() + 10000) << after;
  EXPECT_GT(after["packetsPerSecond"].get<double>(), 30000.0) << after;
  EXPECT_EQ(after["sequenceGaps"], 0);
  EXPECT_EQ(after["crcErrors"], 0);
  EXPECT_EQ(after["magicErrors"], 0);
  for (const json& p : after["ports"]) {
    EXPECT_EQ(p["packetsDropped"], 0) << p;
    EXPECT_EQ(p["dataLoss"], 0) << p;  // the reading thread keeps up: nothing overwritten
    EXPECT_GT(p["blocksRead"].get<uint64_t>(), 1000u) << p;
  }

  const int status = stop();
  close(silent);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string out = qptest::readWholeFile("view_out.txt");
  EXPECT_TRUE(qptest::contains(out, "live view stopped")) << out;
  // The running recording was kept under its name, whole.
  const qptest::ToolRun inspect = qptest::runTool("inspect kept.bin");
  EXPECT_EQ(inspect.exitCode, 0) << inspect.output;
  EXPECT_TRUE(qptest::contains(inspect.output, "damaged or skipped bytes: 0 in 0 places")) << inspect.output;
}

// A geometry file that cannot be used stops the view before the hardware is
// touched, and says why.
TEST(ViewCommand, AnUnreadableGeometryFile_IsRefusedFirst) {
  qptest::enterTempDir("view_geometry");
  std::ofstream("bad.json") << "[{\"part_number\": \"QPR\", \"row_pitch_um\": -1}]";
  for (const char* file : {"missing.json", "bad.json"}) {
    const qptest::ToolRun run = qptest::runTool(std::string("view --slot 2 --port-number 0 --geometry ") + file);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_TRUE(qptest::contains(run.output, "quilmar view: ")) << run.output;
    EXPECT_TRUE(qptest::contains(run.output, file)) << run.output;
    EXPECT_FALSE(qptest::contains(run.output, "port 1: probe")) << run.output;  // no probe was opened
  }
}

// On a rig whose probes deliver their signal: the sites the simulator
// gives a unit show its rate of threshold crossings, the sites far from
// every unit show next to none.
class ViewOnSignal : public ViewTool {
 protected:
  std::string rig() const override { return "0 2 content=signal\n"; }
  std::string ports() const override { return "1"; }
};

TEST_F(ViewOnSignal, CrossingRates_FollowTheSimulatedUnits) {
  // The probe's signal tables take a while; then three maps make a rate.
  json map;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  int maps = 0;
  while (Clock::now() < deadline && maps < 5) {
    const json m = getJson("/api/map");
    if (m.contains("probes") && m["probes"][0]["noise"][0].get<double>() > 0 && m != map) ++maps;
    map = m;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_GE(maps, 5) << map;
  const json& rate = map["probes"][0]["rate"];
  const json info = getJson("/api/info");
  const json& electrode = info["probes"][0]["electrode"];

  const qsim::ProbeSignalSource source(1);  // the built-in station's seed
  std::vector<int> unitOf(960, -1);
  for (size_t u = 0; u < source.units().size(); ++u) unitOf[static_cast<size_t>(source.units()[u].column)] = static_cast<int>(u);
  const auto unitsNear = [&](int e, int reach) {
    int n = 0;
    for (int d = -reach; d <= reach; ++d)
      if (e + d >= 0 && e + d < 960 && unitOf[static_cast<size_t>(e + d)] >= 0) ++n;
    return n;
  };
  int spiking = 0, quiet = 0, quietBusy = 0;
  std::vector<double> quietRates;
  for (int c = 0; c < 384; ++c) {
    const int e = electrode[static_cast<size_t>(c)];
    if (e < 0) continue;
    const double measured = rate[static_cast<size_t>(c)];
    const int u = unitOf[static_cast<size_t>(e)];
    if (u >= 0 && unitsNear(e, 2) == 1) {
      const double generated = source.units()[static_cast<size_t>(u)].spikes * 30000.0 / qsim::ProbeSignalSource::kApTicks;
      EXPECT_NEAR(measured, generated, 0.2 * generated) << "channel " << c << " (a unit of " << generated << " Hz)";
      ++spiking;
    } else if (unitsNear(e, 1) == 0) {
      ++quiet;
      quietRates.push_back(measured);
      if (measured > 0.5) ++quietBusy;
    }
  }
  EXPECT_GE(spiking, 10);
  EXPECT_GE(quiet, 200);
  std::nth_element(quietRates.begin(), quietRates.begin() + quiet / 2, quietRates.end());
  EXPECT_LT(quietRates[static_cast<size_t>(quiet / 2)], 0.1);
  // The tables repeat every 4096 ticks, noise included: on about 2 % of the
  // channels a noise peak beyond 4.5 sigma comes back 7.3 times a second.
  EXPECT_LE(quietBusy, quiet / 20) << quietBusy << " of " << quiet << " quiet channels cross";
}

}  // namespace
