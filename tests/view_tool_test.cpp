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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "packet_gen.h"
#include "tool_support.h"

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(60);  // for the tool's start and end

class ViewTool : public ::testing::Test {
 protected:
  void SetUp() override { start(""); }

  // Starts the view; `shell` comes before it on the shell's command line.
  void start(const std::string& shell) {
    qptest::enterTempDir("view_tool");
    const std::string command =
        shell + "exec " + QP_TOOL_PATH + " view --slot 2 --ports 1,3 --port-number 0 > view_out.txt 2>&1";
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
    if (pid_ > 0) stop();
  }

  // SIGTERM, then the exit status (bounded: SIGKILL after kBound).
  int stop() {
    kill(pid_, SIGTERM);
    int status = -1;
    const auto deadline = Clock::now() + kBound;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return status;
  }

  json getJson(const std::string& path) {
    const auto res = client_->Get(path.c_str());
    if (!res || res->status != 200) return json{{"status", res ? res->status : -1}};
    return json::parse(res->body);
  }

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
        if (!candidate["probes"][0]["ap"]["ticks"].empty()) {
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
  // A body sent in chunks, without a length, is held to the same limit.
  const std::string big = "{\"file\":\"" + std::string(5000, 'a') + "\"}";
  for (const char* path : {"/api/record/start", "/api/record/stop"}) {
    httplib::Client chunked("127.0.0.1", port_);
    const auto res = chunked.Post(
        path,
        [&](size_t, httplib::DataSink& sink) {
          sink.write(big.data(), big.size());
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

TEST_F(ViewTool, Events_CarryThePatternsSamplesOfTheChosenWindow) {
  const json frames = firstFrames("first=100&count=16");
  ASSERT_FALSE(frames.is_null());
  EXPECT_EQ(frames["first"], 100);
  EXPECT_EQ(frames["count"], 16);
  ASSERT_EQ(frames["probes"].size(), 2u);
  for (const json& probe : frames["probes"]) {
    const int port = probe["port"];
    const json& ticks = probe["ap"]["ticks"];
    const json& values = probe["ap"]["values"];
    ASSERT_EQ(values.size(), ticks.size() * 16) << port;
    for (size_t t = 0; t < ticks.size(); ++t) {
      const uint32_t tick = ticks[t];
      EXPECT_EQ(tick % 30, 0u);  // one point per millisecond
      if (t > 0) {
        EXPECT_EQ(tick, ticks[t - 1].get<uint32_t>() + 30);
      }
      for (int k = 0; k < 16; ++k)
        ASSERT_EQ(values[t * 16 + static_cast<size_t>(k)].get<int>(), qsim::patternAp(port, 100 + k, tick))
            << "port " << port << " channel " << 100 + k << " tick " << tick;
    }
    for (const json& v : probe["lfp"]["values"]) EXPECT_NE(v.get<int>() % 2, 0) << "LFP samples are odd";
  }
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
  const json after = getJson("/api/health");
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

}  // namespace
