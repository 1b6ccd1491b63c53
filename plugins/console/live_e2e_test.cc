// Live view through the real core: camera.so reading the loopback RTSP
// test camera (H.264 and AAC), admin.so serving GET /api/live/{n} as a
// WebSocket, and a WebSocket client of the test's own (every wait with a
// time-out).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "test_http_client.h"
#include "testcam_process.h"
#include "users_file.h"

namespace admin::test {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

using testcam::TestCamera;

// A time-out of this machine, longer under an emulator.
std::chrono::milliseconds within(std::chrono::milliseconds d) { return underEmulator() ? d * 5 : d; }

struct Message {
  bool text = false;
  std::string bytes;
  json parsed() const { return json::parse(bytes, nullptr, false); }
  std::string box() const { return bytes.size() >= 8 ? bytes.substr(4, 4) : ""; }
};

// A WebSocket client of the live call; each step runs the test's own
// io_context for at most its time-out.
class LiveClient {
 public:
  // Connects and asks for the upgrade: the HTTP status (101: upgraded).
  int open(uint16_t port, const std::string& target, const Headers& headers) {
    ws_.emplace(io_);
    ws_->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_->read_message_max(64 << 20);
    websocket::response_type res;
    beast::error_code result = net::error::would_block;
    ws_->async_handshake(res, "127.0.0.1:" + std::to_string(port), target,
                         [&](beast::error_code ec) { result = ec; });
    if (!run(10s)) return -1;
    body_ = res.body();
    return static_cast<int>(res.result_int());
  }
  const std::string& refusal() const { return body_; }

  // The next message, or nothing when the connection ended or `timeout` passed.
  std::optional<Message> next(std::chrono::milliseconds timeout = 10s) {
    beast::flat_buffer buffer;
    beast::error_code result = net::error::would_block;
    ws_->async_read(buffer, [&](beast::error_code ec, size_t) { result = ec; });
    if (!run(timeout) || result) {
      error_ = result;
      return std::nullopt;
    }
    return Message{ws_->got_text(), beast::buffers_to_string(buffer.data())};
  }
  // The next message that is a JSON text of `type`, skipping others.
  std::optional<json> nextOfType(const std::string& type, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      const auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (!m) return std::nullopt;
      if (m->text && m->parsed().value("type", "") == type) return m->parsed();
    }
    return std::nullopt;
  }
  void send(const std::string& bytes, bool text) {
    ws_->text(text);
    beast::error_code result = net::error::would_block;
    ws_->async_write(net::buffer(bytes), [&](beast::error_code ec, size_t) { result = ec; });
    run(10s);
  }
  // The close code the server sent (after next() failed with `closed`).
  int closeCode() const { return ws_->reason().code; }
  beast::error_code error() const { return error_; }

 private:
  bool run(std::chrono::milliseconds timeout) {
    io_.restart();
    io_.run_for(timeout);
    if (!io_.stopped()) {
      // Timed out: the operation is cancelled and its handler drained.
      beast::error_code ignored;
      ws_->next_layer().cancel(ignored);
      io_.restart();
      io_.run_for(1s);
      return false;
    }
    return true;
  }

  net::io_context io_;
  std::optional<websocket::stream<tcp::socket, false>> ws_;
  std::string body_;
  beast::error_code error_;
};

// Resident memory of a process, in bytes (VmRSS).
size_t ResidentBytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

class LiveE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The camera's port first; it runs once the console is up, so that the
    // console sees the start of its connection (the AAC configuration
    // comes with it only).
    camera_ = new TestCamera({"--streams", "1", "--codec", "h264", "--audio", "aac", "--fps", "25", "--kbps", "2000"});
    ASSERT_TRUE(camera_->start());
    camera_->stop();
    console_ = new Console();
    console_->dir().addPlugin("camera");
    // The recorder stores the same stream beside the viewers.
    console_->dir().addPlugin("recorder");
    console_->dir().writeFile("plugins.conf", "camera.1.url=" + camera_->url() +
                                                  "\ncamera.1.stall_timeout_ms=3000\ncamera.backoff_min_ms=100\n"
                                                  "recorder.reserve_mb=64\n");
    console_->start();
    ASSERT_TRUE(camera_->start());
    // The camera delivers once the live call knows its stream and a viewer
    // gets an init.
    ASSERT_TRUE(eventually(
        [] {
          LiveClient c;
          return c.open(console_->port(), "/api/live/1", console_->auth()) == 101 &&
                 c.nextOfType("init", within(5s)).has_value();
        },
        within(30s)))
        << console_->core().console();
  }
  static void TearDownTestSuite() {
    // A clean stop: no crash or sanitizer report in the core on the way.
    if (console_ != nullptr) {
      EXPECT_EQ(console_->stop(), 0) << console_->core().console();
    }
    delete console_;
    delete camera_;
    console_ = nullptr;
    camera_ = nullptr;
  }
  static Headers withOrigin(const std::string& origin) {
    Headers h = console_->auth();
    h.emplace_back("Origin", origin);
    return h;
  }
  std::string self() const { return "http://127.0.0.1:" + std::to_string(console_->port()); }

  // Opens stream 1 and reads its init and init segment.
  static void openLive(LiveClient& c, json& init) {
    ASSERT_EQ(c.open(console_->port(), "/api/live/1", console_->auth()), 101) << c.refusal();
    const auto first = c.nextOfType("init", within(5s));
    ASSERT_TRUE(first.has_value());
    init = *first;
    const auto segment = c.next(within(5s));
    ASSERT_TRUE(segment.has_value());
    ASSERT_FALSE(segment->text);
    EXPECT_EQ(segment->box(), "ftyp");
  }

  static TestCamera* camera_;
  static Console* console_;
};
TestCamera* LiveE2E::camera_ = nullptr;
Console* LiveE2E::console_ = nullptr;

TEST_F(LiveE2E, RefusalsAreHttpAnswersBeforeTheUpgrade) {
  const std::string me = self();
  const struct {
    const char* what;
    std::string target;
    Headers headers;
    int status;
  } cases[] = {
      {"nobody logged in", "/api/live/1", {}, 401},
      {"a wrong token", "/api/live/1", {{"Authorization", "Bearer 00"}}, 401},
      {"another site's page", "/api/live/1", withOrigin("http://evil.example"), 403},
      {"a cookie without an Origin", "/api/live/1", {{"Cookie", "dvrsession=x"}}, 401},
      {"a stream without a camera", "/api/live/7", console_->auth(), 404},
      {"no stream number", "/api/live/0", console_->auth(), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LiveClient client;
    EXPECT_EQ(client.open(console_->port(), c.target, c.headers), c.status) << client.refusal();
    EXPECT_NE(client.refusal().find("\"code\":" + std::to_string(c.status)), std::string::npos) << client.refusal();
  }
  LiveClient own;
  EXPECT_EQ(own.open(console_->port(), "/api/live/1", withOrigin(me)), 101) << own.refusal();
  // Not an upgrade: a plain GET is told so.
  EXPECT_EQ(request(console_->port(), "GET", "/api/live/1", "", console_->auth()).status, 400);
}

TEST_F(LiveE2E, ViewerGetsInitThenKeyFrameAndFramesAtCaptureTimes) {
  const int64_t before = wallClockUs();
  LiveClient c;
  json init;
  const auto start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(openLive(c, init));
  EXPECT_EQ(init["codec"], "h264");
  EXPECT_EQ(init["width"], 320);
  EXPECT_EQ(init["height"], 240);
  EXPECT_EQ(init["audio"], true);
  EXPECT_EQ(init["stream"], 1);
  const std::string mime = init["mime"];
  EXPECT_EQ(mime.rfind("video/mp4; codecs=\"avc1.", 0), 0u) << mime;
  EXPECT_NE(mime.find(",mp4a.40.2\""), std::string::npos) << mime;
  // The newest key frame is at most a key frame interval old.
  EXPECT_LE(init["epochUs"].get<int64_t>(), before + 1'000'000);
  EXPECT_GT(init["epochUs"].get<int64_t>(), before - 30'000'000);
  size_t segments = 0;
  while (segments < 50) {
    const auto m = c.next(within(5s));
    ASSERT_TRUE(m.has_value()) << "after " << segments << " segments: " << c.error().message();
    if (m->text) continue;
    EXPECT_EQ(m->box(), "moof");
    ++segments;
  }
  // 50 segments of 25 pictures and about 16 AAC packets a second, with the
  // newest key frame's group at once.
  EXPECT_LT(Clock::now() - start, within(10s));
}

TEST_F(LiveE2E, JunkFromTheClientClosesTheSocket) {
  const struct {
    const char* what;
    std::string message;
    bool text;
    int code;
  } cases[] = {
      {"a binary message", "\x01\x02", false, 1008},
      {"a text over 1 KiB", std::string(2000, 'x'), true, 1009},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    LiveClient c;
    ASSERT_EQ(c.open(console_->port(), "/api/live/1", console_->auth()), 101);
    c.send(k.message, k.text);
    const auto end = Clock::now() + within(10s);
    while (Clock::now() < end && c.next(within(5s))) {
    }
    EXPECT_EQ(c.closeCode(), k.code) << c.error().message();
  }
}

// The recorder's view of stream 1 (GET /api/recorder): how far behind the
// wall clock its newest stored frame is, and the frames it did not store.
struct Recorded {
  bool known = false;
  int64_t lagMs = 0;
  int64_t dropped = 0, notWritten = 0;
};
Recorded RecordedStream1(uint16_t port, const Headers& auth) {
  Recorded r;
  const HttpResponse res = request(port, "GET", "/api/recorder", "", auth);
  const json j = json::parse(res.body, nullptr, false);
  if (res.status != 200 || !j.is_object() || !j.value("recorder", false)) return r;
  for (const json& s : j["streams"]) {
    if (s.value("stream", 0) != 1) continue;
    r.known = true;
    r.lagMs = wallClockUs() / 1000 - s.value("lastMs", int64_t{0});
    r.dropped = s.value("dropped", int64_t{-1});
    r.notWritten = s.value("notWritten", int64_t{-1});
  }
  return r;
}

// A viewer that reads nothing holds no more than its bound, does not slow
// another viewer nor the recorder, and is cut off.
TEST_F(LiveE2E, ViewerThatReadsNothingIsBoundedAndCutOff) {
  Recorded recorded;
  ASSERT_TRUE(eventually(
      [&] {
        recorded = RecordedStream1(console_->port(), console_->auth());
        return recorded.known;
      },
      within(20s)))
      << "the recorder stores nothing of stream 1\n" << console_->core().console();
  LiveClient watcher;
  json init;
  ASSERT_NO_FATAL_FAILURE(openLive(watcher, init));
  const size_t rssBefore = ResidentBytes(console_->core().pid());
  RawConnection stuck(console_->port(), 4096);
  stuck.send("GET /api/live/1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(console_->port()) +
             "\r\nAuthorization: Bearer " + console_->token() +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  // The other viewer keeps getting fresh segments meanwhile.
  // So does the recorder: its newest stored frame stays a moment old,
  // with nothing dropped or left unwritten.
  const auto start = Clock::now();
  auto nextLook = start;
  size_t segments = 0;
  size_t rssMost = rssBefore;
  int64_t lagMostMs = 0;
  while (Clock::now() - start < 14s) {
    const auto m = watcher.next(within(5s));
    ASSERT_TRUE(m.has_value()) << "the reading viewer was held up";
    segments += m->text ? 0 : 1;
    rssMost = std::max(rssMost, ResidentBytes(console_->core().pid()));
    if (Clock::now() >= nextLook) {
      nextLook += 1s;
      recorded = RecordedStream1(console_->port(), console_->auth());
      ASSERT_TRUE(recorded.known);
      lagMostMs = std::max(lagMostMs, recorded.lagMs);
    }
  }
  EXPECT_GT(segments, 300u);  // 25 pictures and 16 AAC packets a second
  std::printf("live: with a viewer that reads nothing, the newest stored frame was at most %lld ms old\n",
              static_cast<long long>(lagMostMs));
  // A recorder held up by the stuck viewer would fall behind by seconds.
#if defined(__SANITIZE_THREAD__)
  constexpr auto kLagBound = 3000ms;  // the thread sanitizer slows the writer several times over
#else
  constexpr auto kLagBound = 1000ms;
#endif
  EXPECT_LT(lagMostMs, within(kLagBound).count());
  EXPECT_EQ(recorded.dropped, 0);
  EXPECT_EQ(recorded.notWritten, 0);
  // The viewer's queue bound (8 MiB) and the frames kept, with room for the
  // allocator.
  EXPECT_LT(rssMost, rssBefore + (48u << 20)) << rssBefore << " -> " << rssMost;
  // It acknowledged nothing after its first bytes (a receive window of
  // 4 KiB) and was cut off 10 s later: what it reads now ends.
  EXPECT_TRUE(stuck.closedWithin(within(5s)));
  EXPECT_LT(stuck.received().size(), 2u << 20);
}

// The camera stops delivering (paused), then its connection is made again
// (a restarted camera): stalled, live again, a new init and frames.
TEST_F(LiveE2E, CameraStallsAndComesBackWithNewInit) {
  LiveClient c;
  json init;
  ASSERT_NO_FATAL_FAILURE(openLive(c, init));
  camera_->signal(SIGSTOP);
  const auto stalled = c.nextOfType("state", within(10s));
  camera_->signal(SIGCONT);
  ASSERT_TRUE(stalled.has_value());
  EXPECT_EQ((*stalled)["state"], "stalled") << stalled->dump();
  camera_->stop();
  ASSERT_TRUE(camera_->start());
  std::optional<json> live, again;
  const auto end = Clock::now() + within(30s);
  while (Clock::now() < end && !again) {
    const auto m = c.next(within(10s));
    ASSERT_TRUE(m.has_value()) << console_->core().console();
    if (!m->text) continue;
    const json j = m->parsed();
    if (j["type"] == "state" && j["state"] == "live") live = j;
    if (j["type"] == "init") again = j;
  }
  ASSERT_TRUE(live.has_value());
  ASSERT_TRUE(again.has_value());
  EXPECT_GT((*again)["epochUs"].get<int64_t>(), init["epochUs"].get<int64_t>());
  const auto segment = c.next(within(5s));
  ASSERT_TRUE(segment.has_value());
  EXPECT_EQ(segment->box(), "ftyp");
  const auto frame = c.next(within(5s));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->box(), "moof");
}

// A camera with a live sub-stream (a second test camera at a quarter of the
// size): ?sub=1 plays it and says so, without it the main stream plays; a
// camera without one plays its main stream either way. When the sub-stream's
// camera goes away its viewers get "gone" (the main stream's do not), and
// "live" with a new init when it is back. A viewer's GET /api/live names
// the cameras without a URL.
TEST(LiveSubStream, PlaysOnAskingSaysGoneWhenItDropsAndViewersGetNamesWithoutUrls) {
  TestCamera big({"--streams", "1", "--codec", "h264", "--audio", "aac", "--fps", "25"});
  TestCamera small({"--streams", "1", "--codec", "h264", "--audio", "none", "--fps", "25", "--width", "160",
                    "--height", "120", "--kbps", "100"});
  ASSERT_TRUE(big.start()) << big.output();
  ASSERT_TRUE(small.start()) << small.output();
  Console c;
  c.dir().addPlugin("camera");
  c.dir().writeFile("plugins.conf", "camera.1.url=" + big.url() + "\ncamera.1.name=gate\ncamera.1.live_url=" +
                                        small.url(1, "viewer:subpw@") + "\ncamera.2.url=" + big.url() +
                                        "\ncamera.backoff_min_ms=100\n");
  ASSERT_EQ(users::writeUsersFile(c.dir().path() + "/users.json",
                                  {{"vic", users::Role::kViewer, users::hashPassword("vic's pw", users::kMinIterations)}}),
            "");
  c.start();

  const struct {
    const char* target;
    bool sub;
    int stream, width, height;
  } cases[] = {
      {"/api/live/1?sub=1", true, 1, 160, 120},
      {"/api/live/1", false, 1, 320, 240},
      {"/api/live/2?sub=1", false, 2, 320, 240},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    json init;
    // Until the camera plugin's streams have delivered.
    ASSERT_TRUE(eventually(
        [&] {
          LiveClient client;
          if (client.open(c.port(), k.target, c.auth()) != 101) return false;
          const auto i = client.nextOfType("init", within(5s));
          if (!i) return false;
          init = *i;
          return init["sub"] == k.sub;
        },
        within(30s)))
        << init.dump() << "\n" << c.core().console();
    EXPECT_EQ(init["stream"], k.stream);
    EXPECT_EQ(init["width"], k.width);
    EXPECT_EQ(init["height"], k.height);
  }

  // A viewer's list: names, sizes, the sub-stream; no URL, no password.
  const HttpResponse in = request(c.port(), "POST", "/api/session", json{{"user", "vic"}, {"password", "vic's pw"}}.dump(),
                                  {{"Origin", "http://127.0.0.1:" + std::to_string(c.port())}}, patience());
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string cookie = in.header("Set-Cookie").substr(0, in.header("Set-Cookie").find(';'));
  const Headers viewer = {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(c.port())}};
  EXPECT_EQ(request(c.port(), "GET", "/api/cameras", "", viewer).status, 403);
  json list;
  ASSERT_TRUE(eventually(
      [&] {
        const HttpResponse r = request(c.port(), "GET", "/api/live", "", viewer);
        list = json::parse(r.body, nullptr, false);
        return r.status == 200 && list.is_array() && list.size() == 2 && list[0]["subWidth"] == 160;
      },
      within(20s)))
      << list.dump();
  const std::string text = list.dump();
  for (const char* secret : {"rtsp", "subpw", "127.0.0.1", "url"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_EQ(list[0]["name"], "gate");
  EXPECT_EQ(list[0]["sub"], true);
  EXPECT_EQ(list[0]["width"], 320);
  EXPECT_EQ(list[0]["connected"], true);
  EXPECT_EQ(list[1]["name"], "camera 2");
  EXPECT_EQ(list[1]["sub"], false);

  // The sub-stream's camera goes away: gone on its tile, the main stream plays on.
  LiveClient sub, main;
  json subInit, mainInit;
  ASSERT_EQ(sub.open(c.port(), "/api/live/1?sub=1", c.auth()), 101);
  ASSERT_TRUE(sub.nextOfType("init", within(5s)));
  ASSERT_EQ(main.open(c.port(), "/api/live/1", c.auth()), 101);
  ASSERT_TRUE(main.nextOfType("init", within(5s)));
  small.stop();
  std::optional<json> gone;
  const auto until = Clock::now() + within(15s);
  while (!gone && Clock::now() < until) {
    const auto m = sub.nextOfType("state", within(15s));
    ASSERT_TRUE(m.has_value()) << c.core().console();
    if ((*m)["state"] == "gone") gone = m;
  }
  ASSERT_TRUE(gone.has_value()) << c.core().console();
  const std::string why = (*gone)["text"];
  EXPECT_NE(why.find("offline"), std::string::npos) << why;
  EXPECT_EQ(why.find("subpw"), std::string::npos) << why;
  size_t segments = 0;
  while (segments < 25) {
    const auto m = main.next(within(5s));
    ASSERT_TRUE(m.has_value()) << "the main stream stopped with its sub-stream";
    if (m->text) {
      EXPECT_NE(m->parsed()["state"], "gone") << m->bytes;
      continue;
    }
    ++segments;
  }

  // Back: live and a new init of the sub-stream's size.
  ASSERT_TRUE(small.start()) << small.output();
  std::optional<json> live, again;
  const auto back = Clock::now() + within(30s);
  while (Clock::now() < back && !again) {
    const auto m = sub.next(within(10s));
    ASSERT_TRUE(m.has_value()) << c.core().console();
    if (!m->text) continue;
    const json j = m->parsed();
    if (j["type"] == "state" && j["state"] == "live") live = j;
    if (j["type"] == "init") again = j;
  }
  ASSERT_TRUE(live.has_value());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["sub"], true);
  EXPECT_EQ((*again)["width"], 160);
  EXPECT_EQ(c.stop(), 0) << c.core().console();
}

// CPU seconds (user and system) process `pid` used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The cost of live view: the core's CPU while the camera's stream is
// watched by 1 and by 8 viewers, less its CPU with none, against ffmpeg
// copying the same RTSP stream into fragmented MP4 (a frame a fragment)
// for the same time, all in one run. Not a test:
//   admin_live_e2e_test --gtest_also_run_disabled_tests --gtest_filter='*CpuPerWatchedStream*'
TEST_F(LiveE2E, DISABLED_CpuPerWatchedStreamAgainstFfmpegCopy) {
  constexpr auto kSpan = 20s;
  const pid_t core = console_->core().pid();
  const auto measure = [&](int viewers) {
    std::atomic<bool> stop{false};
    std::atomic<size_t> segments{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < viewers; ++i) {
      readers.emplace_back([&] {
        LiveClient c;
        if (c.open(console_->port(), "/api/live/1", console_->auth()) != 101) return;
        if (c.nextOfType("init", 10s)) ++ready;
        while (!stop) {
          const auto m = c.next(2s);
          if (!m) return;
          segments += m->text ? 0 : 1;
        }
      });
    }
    // Measured once every viewer has its init.
    EXPECT_TRUE(eventually([&] { return ready == viewers; }, 20s));
    const double before = CpuSeconds(core);
    const size_t from = segments;
    std::this_thread::sleep_for(kSpan);  // the span measured
    const double used = CpuSeconds(core) - before;
    const size_t got = segments - from;
    stop = true;
    for (auto& t : readers) t.join();
    printf("core with %d viewer(s): %.2f s CPU in %lld s, %zu segments sent\n", viewers, used,
           static_cast<long long>(kSpan.count()), got);
    return used;
  };
  const double idle = measure(0);
  const double one = measure(1) - idle;
  const double eight = measure(8) - idle;
#ifdef DVR_FFMPEG
  const pid_t ff = fork();
  if (ff == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(camera_->port()) + "/stream1";
    const std::string seconds = std::to_string(kSpan.count() + 2);
    execl(DVR_FFMPEG, "ffmpeg", "-nostdin", "-rtsp_transport", "tcp", "-i", url.c_str(), "-t", seconds.c_str(),
          "-c", "copy", "-f", "mp4", "-movflags", "frag_every_frame+empty_moov", "-y", "/dev/null", nullptr);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  ASSERT_EQ(wait4(ff, &status, 0, &usage), ff);
  const double ffmpeg = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                        usage.ru_stime.tv_usec / 1e6;
  printf("ffmpeg -c copy -f mp4 -movflags frag_every_frame+empty_moov of the same stream: %.2f s CPU in %lld s\n",
         ffmpeg, static_cast<long long>(kSpan.count() + 2));
  printf("live view, 1 viewer: %.2f s, %.2f times ffmpeg's; 8 viewers: %.2f s, %.2f times ffmpeg's\n", one,
         one / ffmpeg, eight, eight / ffmpeg);
#else
  printf("live view, 1 viewer: %.2f s, 8 viewers: %.2f s; no ffmpeg on this machine: no peer measured\n", one,
         eight);
#endif
}

}  // namespace
}  // namespace admin::test
