// The camera plugin's parts that need no server: settings and masking,
// backoff, codec parameter parsing and frame times.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_unit.h"
#include "camera_config.h"
#include "camera_probe.h"
#include "camera_state.h"
#include "codec_params.h"
#include "frame_writer.h"
#include "host_resolver.h"
#include "media_clock.h"
#include "memory_budget.h"
#include "plugin_settings.h"

namespace dvr::cam {
namespace {

using dvr::plugins::Settings;

TEST(CameraSettings, KeepsGoodCamerasAndNamesEachBadLine) {
  const Settings s = Settings::FromText(
      "camera.1.url=rtsp://admin:s3cret@10.0.0.5:554/main\n"
      "camera.1.transport=udp\n"
      "camera.1.name=Front door\n"
      "camera.2.url=http://admin:hunter2@cam/\n"       // line 4: not rtsp
      "camera.3.url=rtsp://cam3/x\n"
      "camera.3.transport=carrier-pigeon\n"            // line 6
      "camera.0.url=rtsp://cam0/\n"                    // line 7: stream 0
      "camera.1000.url=rtsp://cam/\n"                  // line 8: too big
      "camera.4.url=rtsp://cam4/\n"
      "camera.4.stall_timeout_ms=100\n"                // line 10: too small
      "camera.5.colour=blue\n"                         // line 11: unknown key, no url
      "camera.6.url=rtsps://u:p@cam6/live\n"
      "camera.6.connect_timeout_ms=2500\n"
      "camera.7.url=rtsp://cam7/\n");
  const CameraSettings c = ReadCameraSettings(s);
  ASSERT_EQ(c.cameras.size(), 3u);
  EXPECT_EQ(c.cameras[0].stream, 1u);
  EXPECT_TRUE(c.cameras[0].udp);
  EXPECT_EQ(c.cameras[0].name, "Front door");
  EXPECT_EQ(c.cameras[0].url, "rtsp://admin:s3cret@10.0.0.5:554/main");
  EXPECT_EQ(c.cameras[1].stream, 6u);
  EXPECT_EQ(c.cameras[1].connectTimeoutMs, 2500);
  EXPECT_FALSE(c.cameras[1].udp);
  EXPECT_EQ(c.cameras[2].name, "camera 7");
  std::string all;
  for (const std::string& e : c.errors) all += e + "\n";
  for (const char* line : {"line 4:", "line 6:", "line 7:", "line 8:", "line 10:", "line 11:"}) {
    EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
  }
  EXPECT_NE(all.find("camera 3 is not started"), std::string::npos) << all;
  EXPECT_NE(all.find("camera 5 is not started"), std::string::npos) << all;
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
  EXPECT_NE(all.find("http://admin:***@cam/"), std::string::npos) << all;

  // The cameras not started are listed, each with what is wrong with it.
  const struct {
    uint32_t stream;
    const char* url;
    const char* error;
  } rejected[] = {{2, "http://admin:***@cam/", "line 4: camera.2.url=http://admin:***@cam/ is not"},
                  {3, "rtsp://cam3/x", "line 6: camera.3.transport=carrier-pigeon"},
                  {4, "rtsp://cam4/", "line 10: camera.4.stall_timeout_ms=100"},
                  {5, "", "line 11: camera.5.colour=blue"}};
  ASSERT_EQ(c.rejected.size(), std::size(rejected));
  for (size_t i = 0; i < std::size(rejected); ++i) {
    EXPECT_EQ(c.rejected[i].stream, rejected[i].stream);
    EXPECT_EQ(c.rejected[i].name, "camera " + std::to_string(rejected[i].stream));
    EXPECT_EQ(c.rejected[i].url, rejected[i].url);
    EXPECT_NE(c.rejected[i].error.find(rejected[i].error), std::string::npos) << c.rejected[i].error;
  }
}

TEST(CameraSettings, LiveSubStreamUrlHasTheUrlsRulesAndMasking) {
  const CameraSettings c = ReadCameraSettings(Settings::FromText(
      "camera.1.url=rtsp://u:main@h/main\n"
      "camera.1.live_url=rtsp://u:subpw@h/sub\n"
      "camera.2.url=rtsp://h/main\n"
      "camera.2.live_url=http://u:hunter2@h/sub\n"     // line 4: not rtsp
      "camera.3.live_url=rtsp://h/sub\n"                // line 5: no url
      "camera.4.url=rtsp://h/main\n"
      "camera.4.live_url=rtsp://u:pa ss@h/sub\n"        // line 7: white space
      "camera.5.url=rtsp://h/main\n"));
  ASSERT_EQ(c.cameras.size(), 2u);
  EXPECT_EQ(c.cameras[0].liveUrl, "rtsp://u:subpw@h/sub");
  EXPECT_EQ(c.cameras[0].url, "rtsp://u:main@h/main");
  EXPECT_FALSE(c.cameras[0].subStream);
  EXPECT_EQ(c.cameras[1].stream, 5u);
  EXPECT_EQ(c.cameras[1].liveUrl, "");
  std::string all;
  for (const std::string& e : c.errors) all += e + "\n";
  for (const char* text : {"line 4: camera.2.live_url=http://u:***@h/sub is not an rtsp:// URL",
                           "camera 3 has no camera.3.url",
                           "line 7: camera.4.live_url=rtsp://u:***@h/sub is not a usable URL"}) {
    EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
  }
  for (const char* secret : {"hunter2", "pa ss", "subpw"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
  }
  ASSERT_EQ(c.rejected.size(), 3u);
}

TEST(CameraSettings, MasksEveryPasswordAndNothingElse) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"rtsp://u:pw@h:554/p?x=1", "rtsp://u:***@h:554/p?x=1"},
      {"rtsp://u@h/p", "rtsp://u@h/p"},
      {"rtsp://u:p@ss@h/", "rtsp://u:***@h/"},
      {"a rtsp://a:b@h1/ and rtsps://c:d@h2 end", "a rtsp://a:***@h1/ and rtsps://c:***@h2 end"},
      {"no url here", "no url here"},
      {"rtsp://", "rtsp://"},
      // Passwords as users type them: the last '@' ends them, nothing else.
      {"rtsp://admin:S3cr\"et@127.0.0.1:554/x", "rtsp://admin:***@127.0.0.1:554/x"},
      {"rtsp://admin:a/b@h/x", "rtsp://admin:***@h/x"},
      {"rtsp://admin:a?b@h/x", "rtsp://admin:***@h/x"},
      {"rtsp://admin:a#b@h/x", "rtsp://admin:***@h/x"},
      {"rtsp://admin:/?#\"@h", "rtsp://admin:***@h"},
      {"rtsp://admin:p:w@h/x", "rtsp://admin:***@h/x"},
      {"rtsp://admin:S3cr%22et%2F%40x@h/x", "rtsp://admin:***@h/x"},
      {"rtsp://ad%3Amin:%3A%40@h/x", "rtsp://ad%3Amin:***@h/x"},
      {"rtsp://:pw@h/x", "rtsp://:***@h/x"},
      {"cannot open rtsp://admin:a/b\"c@h/x: Connection refused",
       "cannot open rtsp://admin:***@h/x: Connection refused"},
      // A '@' in the path is taken for the end of a password: more is
      // masked, never less.
      {"rtsp://h/p:q@r", "rtsp://h/p:***@r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskCredentials(c.in), c.out) << c.in;
    EXPECT_EQ(MaskCredentials(c.out), c.out) << "masked twice: " << c.out;
  }
  // A setting's value is one URL, even with white space in the password.
  EXPECT_EQ(MaskUrl("rtsp://admin:pa ss@h/x"), "rtsp://admin:***@h/x");
  EXPECT_EQ(MaskUrl("rtps://admin:S3cr\"et@h/x"), "rtps://admin:***@h/x");
  const CameraSettings bad = ReadCameraSettings(Settings::FromText(
      "camera.1.url=rtps://admin:S3cr\"et@h/x\ncamera.2.url=rtsp://admin:pa ss#1@h/x\n"));
  std::string all;
  for (const std::string& e : bad.errors) all += e + "\n";
  for (const char* secret : {"S3cr", "ss#1"}) EXPECT_EQ(all.find(secret), std::string::npos) << all;
  EXPECT_NE(all.find("rtps://admin:***@h/x"), std::string::npos) << all;
}

TEST(CameraState, ReplacesIllFormedUtf8SoTheListAlwaysParses) {
  // One U+FFFD per maximal ill-formed subpart; valid text is kept as it is.
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"Entr\xC3\xA9" "e \xE2\x82\xAC \xF0\x9F\x93\xB7", "Entr\xC3\xA9" "e \xE2\x82\xAC \xF0\x9F\x93\xB7"},
      {"a\x80z", "a" + r + "z"},                          // stray continuation byte
      {"Entr\xE9" "e", "Entr" + r + "e"},                 // Latin-1, as an old editor saves it
      {"cut \xE2\x82", "cut " + r},                      // cut short at the end
      {"\xE2\x82x", r + "x"},                            // cut short mid-text
      {"\xC0\x80", r + r},                               // overlong NUL
      {"\xE0\x80\x80", r + r + r},                      // overlong, 3 bytes
      {"\xED\xA0\x80", r + r + r},                      // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},             // above U+10FFFF
      {"\xF5\xFF", r + r},
      {std::string("nul\0x", 5), std::string("nul\0x", 5)},
  };
  for (const auto& c : cases) EXPECT_EQ(ToValidUtf8(c.in), c.out) << c.in;

  // The list parses with a strict parser (as the console's), texts intact.
  CameraState a, b;
  a.stream = 1;
  a.name = "Entr\xE9" "e \"nord\"\\\n\x01";
  a.url = "rtsp://u:***@h\xFF/x";
  a.error = "cannot open \xC3";
  a.lastError = "stalled";
  a.lastErrorUs = 1'797'000'000'000'000;
  b.stream = 2;
  b.name = "Garage \xE2\x82\xAC";
  auto sub = std::make_shared<CameraState>();
  sub->url = "rtsp://u:***@h/sub\xFF";
  sub->state = "waiting";
  sub->error = "cannot open \"x\"";
  sub->width = 160;
  a.sub = sub;
  const std::string text = StateJson({a, b});
  nlohmann::json j;
  ASSERT_NO_THROW(j = nlohmann::json::parse(text)) << text;
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["name"], "Entr" + r + "e \"nord\"\\\n\x01");
  EXPECT_EQ(j[0]["url"], "rtsp://u:***@h" + r + "/x");
  EXPECT_EQ(j[0]["error"], "cannot open " + r);
  EXPECT_EQ(j[0]["last_error"], "stalled");
  EXPECT_EQ(j[0]["last_error_us"], 1'797'000'000'000'000);
  EXPECT_EQ(j[1]["name"], "Garage \xE2\x82\xAC");
  EXPECT_EQ(j[1]["stream"], 2);
  EXPECT_EQ(j[1]["connected"], false);
  // The live sub-stream's own connection, or null.
  EXPECT_EQ(j[0]["sub"]["url"], "rtsp://u:***@h/sub" + r);
  EXPECT_EQ(j[0]["sub"]["state"], "waiting");
  EXPECT_EQ(j[0]["sub"]["connected"], false);
  EXPECT_EQ(j[0]["sub"]["error"], "cannot open \"x\"");
  EXPECT_EQ(j[0]["sub"]["width"], 160);
  EXPECT_TRUE(j[1]["sub"].is_null());

  // And the name is made valid where it is read, for the log lines too.
  const CameraSettings s = ReadCameraSettings(
      Settings::FromText("camera.1.url=rtsp://cam/\ncamera.1.name=Entr\xE9" "e\n"));
  ASSERT_EQ(s.cameras.size(), 1u);
  EXPECT_EQ(s.cameras[0].name, "Entr" + r + "e");
}

TEST(HostResolver, SplitsUrlsAndPutsTheAddressInPlaceOfTheName) {
  const struct {
    const char* url;
    const char* host;
    const char* withAddress;  // with 192.0.2.7, or 2001:db8::7 for IPv6 hosts
  } cases[] = {
      {"rtsp://cam.local/main", "cam.local", "rtsp://192.0.2.7/main"},
      {"rtsp://u:p@ss@cam:8554/a?b=c@d", "cam", "rtsp://u:p@ss@192.0.2.7:8554/a?b=c@d"},
      {"rtsps://[2001:db8::1]:322/x", "2001:db8::1", "rtsps://[2001:db8::7]:322/x"},
      {"rtsp://cam", "cam", "rtsp://192.0.2.7"},
  };
  for (const auto& c : cases) {
    UrlParts u;
    ASSERT_TRUE(SplitUrl(c.url, u)) << c.url;
    EXPECT_EQ(u.host, c.host);
    const bool v6 = std::string(c.host).find(':') != std::string::npos;
    EXPECT_EQ(UrlWithHost(u, v6 ? "2001:db8::7" : "192.0.2.7"), c.withAddress);
  }
  UrlParts u;
  for (const char* bad : {"rtsp:///x", "no-scheme", "rtsp://u@/x", "rtsp://[::1/x"}) {
    EXPECT_FALSE(SplitUrl(bad, u)) << bad;
  }
  EXPECT_TRUE(IsNumericHost("10.0.0.5"));
  EXPECT_TRUE(IsNumericHost("fe80::1"));
  EXPECT_FALSE(IsNumericHost("cam.local"));
  EXPECT_FALSE(IsNumericHost("10.0.0"));
}

// Lookups that end when the test says so, as a DNS server that does not
// answer, or answers late.
class HeldLookups : public LookupStarter {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::string> addresses;
  };
  class Held : public Lookup {
   public:
    explicit Held(std::shared_ptr<State> s) : s_(std::move(s)) {}
    bool Wait(int64_t maxUs) override {
      std::unique_lock<std::mutex> hold(s_->mu);
      return s_->cv.wait_for(hold, std::chrono::microseconds(maxUs), [&] { return s_->done; });
    }
    std::vector<std::string> Addresses(std::string& error) override {
      std::lock_guard<std::mutex> hold(s_->mu);
      if (s_->addresses.empty()) error = "Name or service not known";
      return s_->addresses;
    }

   private:
    std::shared_ptr<State> s_;
  };
  std::unique_ptr<Lookup> Start(const std::string&, std::string&) override {
    ++started;
    return std::make_unique<Held>(state);
  }
  void answer(std::vector<std::string> addresses) {
    {
      std::lock_guard<std::mutex> hold(state->mu);
      state->done = true;
      state->addresses = std::move(addresses);
    }
    state->cv.notify_all();
  }
  std::shared_ptr<State> state = std::make_shared<State>();
  int started = 0;
};

TEST(HostResolver, GivesUpAtTheDeadlineOrStopAndKeepsOneLookupInFlight) {
  auto lookups = std::make_shared<HeldLookups>();
  HostResolver resolver(lookups);
  std::atomic<bool> stopping{false};
  std::vector<std::string> addresses;
  std::string error;
  // A name that does not resolve in time: the deadline holds.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(resolver.Resolve("cam.example", MonotonicUs() + 300'000, stopping, addresses, error),
            HostResolver::Result::kTimedOut);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_NE(error.find("cam.example"), std::string::npos) << error;
  // Stop cuts the wait at once, whatever the deadline.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stopping = true;
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(resolver.Resolve("cam.example", MonotonicUs() + 60'000'000, stopping, addresses,
                             error),
            HostResolver::Result::kStopped);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  stopping = false;
  // The late answer is taken by the next attempt; no second lookup was started.
  lookups->answer({"192.0.2.7", "2001:db8::7"});
  EXPECT_EQ(resolver.Resolve("cam.example", MonotonicUs() + 300'000, stopping, addresses, error),
            HostResolver::Result::kResolved);
  EXPECT_EQ(addresses, (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));
  EXPECT_EQ(lookups->started, 1);
  // A numeric host needs no lookup.
  EXPECT_EQ(resolver.Resolve("10.1.2.3", MonotonicUs(), stopping, addresses, error),
            HostResolver::Result::kResolved);
  EXPECT_EQ(addresses, std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(lookups->started, 1);
  // A name that does not exist fails with the resolver's reason.
  auto failing = std::make_shared<HeldLookups>();
  failing->answer({});
  HostResolver other(failing);
  EXPECT_EQ(other.Resolve("nowhere.example", MonotonicUs() + 300'000, stopping, addresses, error),
            HostResolver::Result::kFailed);
  EXPECT_EQ(error, "cannot resolve nowhere.example: Name or service not known");
}

TEST(HostResolver, ResolvesThroughTheSystemResolver) {
  // localhost comes from the hosts file: no DNS server is asked.
  HostResolver resolver;
  std::atomic<bool> stopping{false};
  std::vector<std::string> addresses;
  std::string error;
  ASSERT_EQ(resolver.Resolve("localhost", MonotonicUs() + 10'000'000, stopping, addresses, error),
            HostResolver::Result::kResolved)
      << error;
  ASSERT_FALSE(addresses.empty());
  for (const std::string& a : addresses) {
    EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
  }
}

TEST(Backoff, StaysAtTheMinimumForTheFirstRetriesThenDoublesToTheMaximum) {
  const int expected[] = {1000, 1000, 1000, 1000, 1000, 1000, 1000,  1000,
                          2000, 4000, 8000, 16000, 30000, 30000};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(BackoffMs(i + 1, 1000, 30000), expected[i]) << i + 1;
  EXPECT_EQ(BackoffMs(1000000, 1000, 30000), 30000);
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST(RetrySchedule, TriesAtOnceOnlyWhenACameraThatStoppedAnsweringAnswersAgain) {
  // Gone for long (refused), then back: tried at the first answer, and the
  // backoff starts again.
  RetrySchedule gone(1000, 30000);
  int wait = 0;
  for (int i = 0; i < 20; ++i) wait = gone.Failed(false, true);
  EXPECT_EQ(wait, 30000);
  EXPECT_FALSE(gone.Probed(false));
  EXPECT_TRUE(gone.Probed(true));
  EXPECT_EQ(gone.Failed(false, false), 1000) << "a camera that came back starts a new backoff";

  // Silent at the last try (no answer, stalled) counts as unanswered: the
  // first answer is taken, once.
  RetrySchedule stalled(1000, 30000);
  stalled.Failed(false, true);
  EXPECT_TRUE(stalled.Probed(true));
  stalled.Failed(false, false);  // it answered with an error this time
  EXPECT_FALSE(stalled.Probed(true));

  // Answering with an error (wrong password, unknown path, bad data) keeps
  // the backoff, until the camera stops answering and answers again.
  RetrySchedule refuses(1000, 30000);
  for (int i = 0; i < 12; ++i) wait = refuses.Failed(false, false);
  EXPECT_EQ(wait, 16000);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(refuses.Probed(true));
  EXPECT_FALSE(refuses.Probed(false));
  EXPECT_TRUE(refuses.Probed(true));

  // A camera that answers probes but never sends a frame is tried early a
  // few times only; frames make it eligible again.
  RetrySchedule mute(1000, 30000);
  int quick = 0;
  for (int i = 0; i < 10; ++i) {
    mute.Failed(false, true);
    quick += mute.Probed(true) ? 1 : 0;
  }
  EXPECT_EQ(quick, RetrySchedule::kMaxQuickTries);
  EXPECT_FALSE(mute.Probed(false));
  EXPECT_TRUE(mute.Probed(true)) << "an unanswered probe still counts";
  mute.Failed(true, true);
  EXPECT_TRUE(mute.Probed(true));
}

// A loopback listener: answers every connection with a line, or (silent)
// takes connections in the kernel's queue and never reads them.
class ProbeServer {
 public:
  explicit ProbeServer(bool answer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!answer) return;
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        char request[512];
        const ssize_t n = recv(c, request, sizeof request, 0);
        if (n > 0) {
          send(c, "RTSP/1.0 200 OK\r\n\r\n", 19, MSG_NOSIGNAL);
        }
        close(c);
      }
    });
  }
  ~ProbeServer() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(CameraProbe, AnswersOnlyWhenTheCameraRepliesBeforeTheDeadline) {
  UrlParts url;
  ASSERT_TRUE(SplitUrl("rtsp://admin:S3cret@cam.local/main?x=1", url));
  ProbeTarget t;
  ASSERT_TRUE(ProbeTargetFor(url, "127.0.0.1", t));
  EXPECT_EQ(t.port, 554);
  EXPECT_EQ(t.request, "OPTIONS rtsp://127.0.0.1/main?x=1 RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  ASSERT_TRUE(SplitUrl("rtsps://cam:7322/x", url));
  ASSERT_TRUE(ProbeTargetFor(url, "::1", t));
  EXPECT_EQ(t.port, 7322);
  EXPECT_EQ(t.request, "") << "a TLS port: the connection is the answer";
  ASSERT_TRUE(SplitUrl("rtsp://cam:99999/x", url));
  EXPECT_FALSE(ProbeTargetFor(url, "127.0.0.1", t));

  std::atomic<bool> stopping{false};
  auto probe = [&](uint16_t port, int64_t withinUs) {
    ProbeTarget target;
    target.address = "127.0.0.1";
    target.port = port;
    target.request = "OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    return AnswersProbe(target, MonotonicUs() + withinUs, stopping);
  };
  uint16_t closedPort = 0;
  {
    ProbeServer answering(true);
    EXPECT_TRUE(probe(answering.port(), 10'000'000));
    closedPort = answering.port();
  }
  // Nothing listens: refused at once.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe(closedPort, 10'000'000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // Listening but its server does not run (stopped, hung): the kernel takes
  // the connection, nobody replies.
  ProbeServer silent(false);
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe(silent.port(), 300'000));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(5));
  // Stop cuts the wait.
  stopping = true;
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe(silent.port(), 60'000'000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// Fresh pages, written once: what a reply's body costs as it comes in.
class FreshPages {
 public:
  explicit FreshPages(size_t bytes) : bytes_(bytes) {
    p_ = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p_, MAP_FAILED);
    memset(p_, 'x', bytes);
  }
  ~FreshPages() { munmap(p_, bytes_); }

 private:
  size_t bytes_;
  void* p_;
};

TEST(MemoryBudget, EndsACallWhoseThreadTakesMoreThanTheBudget) {
  constexpr int64_t kGrace = MemoryBudget::kGraceUs;
  MemoryBudget b(4 << 20);
  // Counted from the start (a connection's set-up).
  b.Begin(0, true);
  {
    FreshPages small(256 << 10);  // a set-up takes about as much
    EXPECT_FALSE(b.Exceeded(kGrace));
    FreshPages large(8 << 20);
    EXPECT_TRUE(b.Exceeded(kGrace + 1));
    EXPECT_GE(b.taken(), 8 << 20);  // the 8 MiB (and the 256 KiB) touched
  }
  // Counted from its first look after the grace time (a read).
  b.Begin(0, false);
  EXPECT_FALSE(b.Exceeded(kGrace));
  {
    FreshPages large(8 << 20);
    EXPECT_TRUE(b.Exceeded(kGrace + 1));
  }
  // Another thread's memory (another camera) does not count.
  b.Begin(0, true);
  std::thread other([] { FreshPages large(16 << 20); });
  other.join();
  EXPECT_FALSE(b.Exceeded(kGrace)) << b.taken();
}

TEST(CodecParams, FindsKeyFramesAndParameterSetsInAccessUnits) {
  const std::string sps = Bytes({0x67, 0x42, 0x00, 0x1e}), pps = Bytes({0x68, 0xce, 0x38});
  const std::string idr = Bytes({0x65, 0x88, 0x84}), slice = Bytes({0x41, 0x9a});
  const std::string start4 = Bytes({0, 0, 0, 1}), start3 = Bytes({0, 0, 1});
  const std::string au = start4 + sps + start3 + pps + start4 + idr + Bytes({0, 0});
  const auto units = SplitAnnexB(au);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[2], idr);  // trailing zeros are no part of a unit
  // Bytes before the first start code are a unit of their own: written out
  // again with start codes, the parameter sets split back into the same units.
  const std::string leading = sps + Bytes({0}) + start3 + pps;
  const auto lead = SplitAnnexB(leading);
  ASSERT_EQ(lead.size(), 2u);
  EXPECT_EQ(lead[0], sps);
  EXPECT_EQ(ParameterSets(rec::kCodecH264, sps + start3 + pps), start4 + sps + start4 + pps);
  EXPECT_TRUE(IsKeyFrame(rec::kCodecH264, au));
  EXPECT_FALSE(IsKeyFrame(rec::kCodecH264, start4 + slice));
  EXPECT_EQ(ParameterSets(rec::kCodecH264, au), start4 + sps + start4 + pps);
  EXPECT_EQ(ParameterSets(rec::kCodecH264, start4 + slice), "");
  // The first slice decides; 01 bytes inside units are no start codes.
  const std::string sei = Bytes({0x06, 0x05, 0x01, 0x00, 0x01, 0x80});
  const std::string busy = Bytes({0x41, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x02, 0x01});
  EXPECT_TRUE(IsKeyFrame(rec::kCodecH264, start3 + sei + start3 + idr + start3 + idr));
  EXPECT_FALSE(IsKeyFrame(rec::kCodecH264, start4 + sei + start4 + busy));
  EXPECT_EQ(FirstSliceType(rec::kCodecH264, start4 + sps + start4 + pps + start3 + busy), 1);
  EXPECT_EQ(FirstSliceType(rec::kCodecH264, start4 + sps + start4 + pps + start3 + sei), -1);
  EXPECT_EQ(SplitAnnexB(start3 + sei + start4 + busy),
            (std::vector<std::string_view>{sei, busy}));
  // H.265: VPS (32), SPS (33), PPS (34), IDR_W_RADL (19); a trailing slice (1) is no key.
  const std::string vps = Bytes({0x40, 0x01, 0x0c}), hsps = Bytes({0x42, 0x01, 0x01});
  const std::string hpps = Bytes({0x44, 0x01, 0xc1}), hidr = Bytes({0x26, 0x01, 0xaf});
  const std::string hau = start4 + vps + start4 + hsps + start4 + hpps + start4 + hidr;
  EXPECT_TRUE(IsKeyFrame(rec::kCodecH265, hau));
  EXPECT_FALSE(IsKeyFrame(rec::kCodecH265, start4 + Bytes({0x02, 0x01, 0xd0})));
  EXPECT_EQ(ParameterSets(rec::kCodecH265, hau), start4 + vps + start4 + hsps + start4 + hpps);
  // Bad input: nothing, zeros only, lone start codes.
  for (const std::string& bad : {std::string(), std::string(7, '\0'), start4, start3 + start4}) {
    EXPECT_FALSE(IsKeyFrame(rec::kCodecH264, bad)) << bad.size();
    EXPECT_EQ(ParameterSets(rec::kCodecH264, bad), "") << bad.size();
  }
}

TEST(FrameWriter, WritesTheBytesOfMakeMediaFrameIntoOneReusedBuffer) {
  std::string noise(100'003, '\0');
  uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
  // Frames of different sizes through one writer: big, small, bigger.
  FrameWriter writer;
  const struct {
    rec::Codec codec;
    uint8_t flags;
    std::string params;
    size_t size;
  } cases[] = {{rec::kCodecH264, rec::kKeyFrame | rec::kFirstOfConnection, "\0\0\0\1gB", 50'000},
               {rec::kCodecAac, rec::kKeyFrame, "", 300},
               {rec::kCodecH265, rec::kHasParams, "", 100'003}};  // the flag follows the params
  uint32_t sequence = 7;
  for (const auto& c : cases) {
    rec::MediaHeader m;
    m.codec = c.codec;
    m.flags = c.flags;
    m.rate = c.codec == rec::kCodecAac ? 16000 : 0;
    m.channels = c.codec == rec::kCodecAac ? 1 : 0;
    m.ptsUs = 40'000 * sequence;
    const std::string_view data(noise.data(), c.size);
    const std::string want = rec::MakeMediaFrame(12, sequence, 1'765'800'000'000'000, m, c.params, data);
    EXPECT_EQ(writer.Write(12, sequence, 1'765'800'000'000'000, m, c.params, data), want)
        << rec::CodecName(c.codec);
    ++sequence;
  }
}

TEST(CodecParams, ReadsExtradataInBothFormsAndRejectsCutRecords) {
  const std::string sps = Bytes({0x67, 0x42, 0x00, 0x1e}), pps = Bytes({0x68, 0xce});
  const std::string start4 = Bytes({0, 0, 0, 1});
  const std::string annexB = start4 + sps + start4 + pps;
  EXPECT_EQ(ParameterSetsFromExtradata(rec::kCodecH264, annexB), annexB);
  const std::string avcc = Bytes({1, 0x42, 0, 0x1e, 0xff, 0xe1, 0, 4}) + sps + Bytes({1, 0, 2}) + pps;
  EXPECT_EQ(ParameterSetsFromExtradata(rec::kCodecH264, avcc), annexB);
  for (size_t cut = 0; cut < avcc.size(); ++cut) {
    std::string why;
    EXPECT_EQ(ParameterSetsFromExtradata(rec::kCodecH264, avcc.substr(0, cut), &why), "") << cut;
    EXPECT_FALSE(why.empty()) << cut;
  }
  std::string hvcc(22, '\0');
  hvcc[0] = 1;
  hvcc += Bytes({1, 0x20, 0, 1, 0, 3, 0x40, 0x01, 0x0c});
  EXPECT_EQ(ParameterSetsFromExtradata(rec::kCodecH265, hvcc), start4 + Bytes({0x40, 0x01, 0x0c}));
  EXPECT_EQ(ParameterSetsFromExtradata(rec::kCodecH265, hvcc.substr(0, hvcc.size() - 1)), "");
}

TEST(MediaClock, ReportsARealWallClockStepOnceAndIsNotMovedByIt) {
  MediaClock clock(2);
  const int64_t wall0 = 1'765'800'000'000'000, mono0 = 5'000'000;
  auto at = [&](int64_t mono, int64_t step = 0) {
    return ClockReading{mono, wall0 - mono0 + mono + step};
  };
  // Video at 40 ms, audio starting 10 ms later; a unit is stamped when the
  // next one arrives, its arrival read before.
  EXPECT_EQ(clock.CaptureUs(0, 900'000, mono0, at(mono0 + 41'000)), wall0);
  EXPECT_EQ(clock.CaptureUs(1, 50'000, mono0 + 10'000, at(mono0 + 10'000)), wall0 + 10'000);
  EXPECT_EQ(clock.CaptureUs(0, 940'000, mono0 + 41'000, at(mono0 + 1'900'000)), wall0 + 40'000);
  EXPECT_EQ(clock.TakeStep(), 0);
  // The wall clock steps back an hour: reported once, times go on.
  const int64_t back = -3'600'000'000;
  EXPECT_EQ(clock.CaptureUs(0, 980'000, mono0 + 80'000, at(mono0 + 81'000, back)), wall0 + 80'000);
  EXPECT_EQ(clock.TakeStep(), back);
  EXPECT_EQ(clock.CaptureUs(0, 1'020'000, mono0 + 120'000, at(mono0 + 121'000, back)),
            wall0 + 120'000);
  EXPECT_EQ(clock.TakeStep(), 0);
  EXPECT_EQ(clock.RelativePtsUs(0, 940'000), 40'000);
}

TEST(MediaClock, KeepsTheSourcesSpacingAndReanchorsOnlyWhenTheSourceClockSteps) {
  // One stream: frames (presentation time, arrival), both µs from the
  // first, each stamped when the next one arrives, and the stamps wanted
  // (µs from the first frame's arrival).
  struct Frame {
    int64_t pts, arrival;
  };
  const struct {
    const char* what;
    std::vector<Frame> frames;
    std::vector<int64_t> want;
    uint64_t rebases;
  } cases[] = {
      {"held up 2.5 s on a busy machine, then read together: no step, no gap",
       {{0, 0}, {40'000, 40'000}, {80'000, 80'000}, {120'000, 2'620'000}, {160'000, 2'620'010},
        {200'000, 2'620'020}, {240'000, 2'640'000}},
       {0, 40'000, 80'000, 120'000, 160'000, 200'000, 240'000}, 0},
      {"held up 1.4 s twice (another viewer joining)",
       {{0, 0}, {40'000, 1'440'000}, {80'000, 1'440'005}, {120'000, 1'440'010},
        {160'000, 2'900'000}, {200'000, 2'900'003}},
       {0, 40'000, 80'000, 120'000, 160'000, 200'000}, 0},
      {"what the camera held, sent together at the start",
       {{0, 0}, {40'000, 3}, {80'000, 6}, {120'000, 9}, {160'000, 20'000}, {200'000, 60'000}},
       {0, 40'000, 80'000, 120'000, 160'000, 200'000}, 0},
      {"the source clock restarts 10 s back",
       {{0, 0}, {40'000, 40'000}, {-9'920'000, 80'000}, {-9'880'000, 120'000}},
       {0, 40'000, 80'000, 120'000}, 1},
      {"the source clock jumps 10 s ahead: no 10 s gap",
       {{0, 0}, {40'000, 40'000}, {10'080'000, 50'000}, {10'120'000, 90'000}},
       {0, 40'000, 80'000, 120'000}, 1},
      {"the source clock lags the arrivals by more than any delay",
       {{0, 0}, {40'000, 40'000}, {80'000, 12'000'000}, {120'000, 12'040'000}},
       {0, 40'000, 12'000'000, 12'040'000}, 1},
      {"pictures sent ahead of the ones shown before them",
       {{0, 0}, {120'000, 40'000}, {40'000, 80'000}, {80'000, 120'000}, {240'000, 160'000}},
       {0, 120'000, 120'001, 120'002, 240'002}, 0},
  };
  const int64_t wall0 = 1'765'800'000'000'000, mono0 = 5'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MediaClock clock(1);
    ASSERT_EQ(c.frames.size(), c.want.size());
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const int64_t arrival = mono0 + c.frames[i].arrival;
      const int64_t now =
          i + 1 < c.frames.size() ? mono0 + c.frames[i + 1].arrival + 100 : arrival + 100;
      const int64_t t = clock.CaptureUs(0, c.frames[i].pts, arrival,
                                        ClockReading{now, wall0 - mono0 + now});
      EXPECT_EQ(t - wall0, c.want[i]) << "frame " << i;
      EXPECT_EQ(clock.TakeStep(), 0) << "frame " << i;
    }
    EXPECT_EQ(clock.Rebases(), c.rebases);
  }
}

TEST(AccessUnitSplitter, DelimitsPicturesByTheCodecsRulesNotThePacketTimes) {
  const std::string s4 = Bytes({0, 0, 0, 1}), s3 = Bytes({0, 0, 1});
  // H.264: AUD (9), SPS (7), PPS (8), SEI (6); slices with first_mb_in_slice
  // 0 (first bit 1) and 5 (ue(v) 00110).
  const std::string aud = Bytes({0x09, 0xf0}), sps = Bytes({0x67, 0x42, 0x00, 0x1e});
  const std::string pps = Bytes({0x68, 0xce, 0x38}), sei = Bytes({0x06, 0x05, 0x01, 0x80});
  const std::string idr0 = Bytes({0x65, 0x88, 0x84, 0x21}), p0 = Bytes({0x41, 0x9a, 0x02});
  const std::string idr5 = Bytes({0x65, 0x30, 0x84, 0x21});
  const std::string p5 = Bytes({0x41, 0x30, 0x9a, 0x07}), fuRest = Bytes({0x12, 0x34, 0x00, 0x56});
  // H.265: AUD (35), prefix SEI (39), suffix SEI (40), TRAIL_R (1) with
  // first_slice_segment_in_pic_flag 1 and 0.
  const std::string haud = Bytes({0x46, 0x01, 0x50}), hsei = Bytes({0x4e, 0x01, 0x05});
  const std::string hsuffix = Bytes({0x50, 0x01, 0x84}), hfirst = Bytes({0x02, 0x01, 0xd0, 0x11});
  const std::string hnext = Bytes({0x02, 0x01, 0x20, 0x11});
  struct Packet {
    std::string bytes;
    int64_t pts;
  };
  struct Unit {
    std::string bytes;
    int64_t pts;
    bool operator==(const Unit& o) const { return bytes == o.bytes && pts == o.pts; }
  };
  const struct {
    const char* what;
    rec::Codec codec;
    std::vector<Packet> packets;
    std::vector<Unit> want;
  } cases[] = {
      {"[AUD, slice, slice] whose slices came a tick apart is one picture", rec::kCodecH264,
       {{s4 + aud, 9000}, {s4 + p0, 9000}, {s4 + p5, 9001}, {s4 + aud, 12600}, {s4 + p0, 12600},
        {s4 + aud, 16200}},
       {{s4 + aud + s4 + p0 + s4 + p5, 9000}, {s4 + aud + s4 + p0, 12600}}},
      {"parameter sets sent apart go with the picture; a first slice starts the next",
       rec::kCodecH264,
       {{s4 + sps, 100}, {s4 + pps, 100}, {s4 + idr0, 3700}, {s4 + p5, 3700}, {s4 + p0, 3700},
        {s4 + aud, 7300}},
       {{s4 + sps + s4 + pps + s4 + idr0 + s4 + p5, 3700}, {s4 + p0, 3700}}},
      {"parameter sets repeated before every slice of a key frame stay in it", rec::kCodecH264,
       {{s4 + p0, 0}, {s4 + sps, 3600}, {s4 + pps, 3600}, {s4 + idr0, 3600}, {s4 + sps, 3600},
        {s4 + pps, 3600}, {s4 + sei + s4 + idr5, 3600}, {s4 + sei, 7200}, {s4 + p0, 7200},
        {s4 + aud, 10800}},
       {{s4 + p0, 0},
        {s4 + sps + s4 + pps + s4 + idr0 + s4 + sps + s4 + pps + s4 + sei + s4 + idr5, 3600},
        {s4 + sei + s4 + p0, 7200}}},
      {"one packet holding the end of a picture and the start of the next", rec::kCodecH264,
       {{s4 + p0, 0}, {s3 + p5 + s3 + sei + s3 + p0, 3600}, {s4 + aud, 7200}},
       {{s4 + p0 + s3 + p5, 0}, {s3 + sei + s3 + p0, 3600}}},
      {"fragments of a slice, the first packets of a connection midway through one",
       rec::kCodecH264,
       {{fuRest, 0}, {fuRest, 0}, {s4 + idr0, 3600}, {fuRest, 3600}, {fuRest, 3601},
        {s4 + p0, 7200}, {s4 + aud, 10800}},
       {{s4 + idr0 + fuRest + fuRest, 3600}, {s4 + p0, 7200}}},
      {"H.265: AUD and prefix SEI start a picture, a suffix SEI and segments do not",
       rec::kCodecH265,
       {{s4 + haud, 0}, {s4 + hfirst, 0}, {s4 + hnext, 1}, {s4 + hsuffix, 1}, {s4 + hsei, 3600},
        {s4 + hfirst, 3600}, {s4 + hfirst, 3600}, {s4 + haud, 7200}},
       {{s4 + haud + s4 + hfirst + s4 + hnext + s4 + hsuffix, 0}, {s4 + hsei + s4 + hfirst, 3600},
        {s4 + hfirst, 3600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AccessUnitSplitter splitter(c.codec);
    std::vector<Unit> got;
    int64_t mono = 1000;
    for (const Packet& p : c.packets) {
      splitter.Push(p.bytes, p.pts, ++mono, [&](const AccessUnitSplitter::Unit& u) {
        got.push_back({std::string(u.data), u.pts});
      });
    }
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == c.want[i]) << "unit " << i;
  }
  // Bad input: nothing, zeros, lone start codes, headers cut short (read no
  // further than they go: for H.265 none of these is a slice).
  for (rec::Codec codec : {rec::kCodecH264, rec::kCodecH265}) {
    AccessUnitSplitter splitter(codec);
    size_t units = 0;
    for (const std::string& bad : {std::string(), std::string(7, '\0'), s4, s3 + s4, s3 + "\x41",
                                   s4 + "\x02", s4 + "\x09"}) {
      splitter.Push(bad, 0, 0, [&](const AccessUnitSplitter::Unit&) { ++units; });
    }
    EXPECT_EQ(units, codec == rec::kCodecH264 ? 1u : 0u) << rec::CodecName(codec);
  }
}

}  // namespace
}  // namespace dvr::cam
