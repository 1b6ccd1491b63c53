// The console page in a real headless browser (chromium driven through
// chromedriver's WebDriver HTTP API) against the real core.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dvrcore/plugin_api.h"
#include "test_http_client.h"
#include "users_file.h"
#ifdef DVR_H264_FIXTURE
#include "recordings_fixture.h"
#endif

namespace admin::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kDriver[] = "/usr/bin/chromedriver";
constexpr char kBrowser[] = "/usr/bin/chromium";
constexpr char kElement[] = "element-6066-11e4-a52e-4f735466cecf";

uint16_t freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::string base64Decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// chromedriver in a process group of its own, and one browser session.
class Browser {
 public:
  Browser() : port_(freePort()), profile_(std::string("/tmp/admin-browser-XXXXXX")) {
    if (mkdtemp(profile_.data()) == nullptr) throw std::runtime_error("mkdtemp");
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const std::string portArg = "--port=" + std::to_string(port_);
      execl(kDriver, kDriver, portArg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid_, pid_);
    try {
      startSession();
    } catch (...) {
      shutdown();
      throw;
    }
  }

  ~Browser() { shutdown(); }

  void startSession() {
    const bool ready = eventually([&] {
      try {
        return json::parse(request(port_, "GET", "/status", "", {}, 2s).body)["value"]["ready"] == true;
      } catch (const std::exception&) {
        return false;
      }
    });
    if (!ready) throw std::runtime_error("chromedriver did not become ready");
    const json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"goog:chromeOptions",
             {{"binary", kBrowser},
              {"args",
               {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--window-size=1280,900",
                "--user-data-dir=" + profile_}}}}}}}}};
    const json r = call("POST", "/session", caps, 60s);
    session_ = r["value"]["sessionId"];
    call("POST", "/session/" + session_ + "/timeouts", {{"script", 10000}, {"pageLoad", 20000}});
  }

  void shutdown() {
    if (!session_.empty()) {
      try {
        call("DELETE", "/session/" + session_, nullptr, 20s);
      } catch (const std::exception&) {
      }
      session_.clear();
    }
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
          kill(-pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
          break;
        }
        pauseBriefly();
      }
      pid_ = -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
  }

  json call(const std::string& method, const std::string& path, const json& body = json::object(),
            std::chrono::milliseconds timeout = 30s) {
    const HttpResponse r = request(port_, method, path, body.is_null() ? "" : body.dump(),
                                   {{"Content-Type", "application/json"}}, timeout);
    json j = json::parse(r.body, nullptr, false);
    if (r.status != 200) throw std::runtime_error(method + " " + path + ": " + r.body.substr(0, 500));
    return j;
  }
  std::string sessionPath(const std::string& rest) { return "/session/" + session_ + rest; }

  void open(const std::string& url) { call("POST", sessionPath("/url"), {{"url", url}}); }
  json script(const std::string& code) {
    return call("POST", sessionPath("/execute/sync"), {{"script", code}, {"args", json::array()}})["value"];
  }
  std::string find(const std::string& css) {
    return call("POST", sessionPath("/element"), {{"using", "css selector"}, {"value", css}})["value"][kElement];
  }
  void click(const std::string& css) { call("POST", sessionPath("/element/" + find(css) + "/click")); }
  void type(const std::string& css, const std::string& text) {
    call("POST", sessionPath("/element/" + find(css) + "/value"), {{"text", text}});
  }
  // Waits until `code` returns true in the page.
  bool until(const std::string& code, std::chrono::milliseconds timeout = 20s) {
    return eventually([&] { return script(code) == true; }, timeout);
  }
  void screenshot(const std::string& path) {
    std::ofstream(path, std::ios::binary) << base64Decode(call("GET", sessionPath("/screenshot"))["value"]);
  }

 private:
  uint16_t port_;
  std::string profile_;
  pid_t pid_ = -1;
  std::string session_;
};

// An admin "ann" and a viewer "vic" in the console's users file.
void addUsers(Console& c) {
  using users::Role;
  const std::vector<users::User> people = {
      {"ann", Role::kAdmin, users::hashPassword("ann's secret", users::kMinIterations)},
      {"vic", Role::kViewer, users::hashPassword("vic's secret", users::kMinIterations)}};
  ASSERT_EQ(users::writeUsersFile(c.dir().path() + "/users.json", people), "");
}

// Logs in through the page's form and waits for the console to show.
void logIn(Browser& b, const std::string& user, const std::string& password) {
  ASSERT_TRUE(b.until("return !document.querySelector('#login').hidden"))
      << b.script("return document.body.innerText");
  b.type("#login-user", user);
  b.type("#login-password", password);
  b.click("#login-submit");
  ASSERT_TRUE(b.until("return !document.querySelector('#console').hidden && "
                      "document.querySelector('#who-name').textContent === '" + user + "'"))
      << b.script("return document.body.innerText");
}

// Shows a view of the page ("#admin", "#live", "#cam=1") and waits for it.
void showView(Browser& b, const std::string& hash) {
  b.script("location.hash = '" + hash + "'");
  ASSERT_TRUE(b.until("return document.querySelector('main > .view:not([hidden])') !== null && "
                      "document.querySelector('#nav a.current') !== null && "
                      "location.hash === '" + hash + "'"))
      << b.script("return document.body.innerText");
}

// The LogLevel attribute of the log source's Plugin element in core.xml.
std::string levelInCoreXml(Console& c) {
  const std::string xml = c.dir().readFile("core.xml");
  const size_t at = xml.find("Filename=\"logsource.so\"");
  const size_t end = xml.find("/>", at);
  const size_t level = xml.find("LogLevel=\"", at);
  if (at == std::string::npos || level > end) return "(absent)";
  return xml.substr(level + 10, xml.find('"', level + 10) - level - 10);
}

TEST(AdminBrowser, PageShowsModulesChangesALevelAndTailsTheLog) {
  ASSERT_EQ(access(kDriver, X_OK), 0) << kDriver << " missing: run scripts/setup.sh";
  ASSERT_EQ(access(kBrowser, X_OK), 0) << kBrowser << " missing: run scripts/setup.sh";
  Console c;
  c.dir().addPlugin("tp_full", "logsource.so");
  c.dir().writeFile("plugins/logsource.so.cfg",
                    "address=0x500000\npostOnIpc=type:64 flags:0x1000002 level:50 text:tail marker <b>not bold</b>\n");
  addUsers(c);
  c.start();
  Browser b;
  b.open("http://127.0.0.1:" + std::to_string(c.port()) + "/");

  // The login form comes first; a wrong password is refused there.
  ASSERT_TRUE(b.until("return !document.querySelector('#login').hidden && document.querySelector('#console').hidden"))
      << b.script("return document.body.innerText");
  b.type("#login-user", "vic");
  b.type("#login-password", "a guess");
  b.click("#login-submit");
  ASSERT_TRUE(b.until("return document.querySelector('#login-message').textContent.includes('wrong user name or password')"))
      << b.script("return document.body.innerText");

  // A viewer sees the modules but not the log, the log levels or the cameras.
  b.script("document.querySelector('#login-user').value = ''");
  logIn(b, "vic", "vic's secret");
  showView(b, "#admin");
  ASSERT_TRUE(b.until("return document.querySelectorAll('#modules tbody tr').length >= 3"))
      << b.script("return document.body.innerText");
  EXPECT_EQ(b.script("return [...document.querySelectorAll('#modules tbody tr')].slice(0, 3)"
                     ".map(r => r.children[1].textContent).join(',')"),
            "core,admin,logsource");
  EXPECT_EQ(b.script("return document.querySelector('#version').textContent"), "23.09.9.0");
  EXPECT_EQ(b.script("return document.querySelector('#who-role').textContent"), "viewer");
  EXPECT_EQ(b.script("return [document.querySelector('#log-section').offsetParent === null,"
                     " document.querySelectorAll('select.level').length,"
                     " document.querySelector('#cameras').offsetParent === null,"
                     " document.querySelector('#recordings').offsetParent !== null].join(',')"),
            "true,0,true,true");
  b.click("#logout");
  ASSERT_TRUE(b.until("return !document.querySelector('#login').hidden && document.querySelector('#console').hidden"));

  logIn(b, "ann", "ann's secret");
  showView(b, "#admin");
  const std::string option = "#modules tr[data-id=\"5242880\"] select.level option[value=\"0\"]";
  ASSERT_TRUE(b.until("return document.querySelector('" + option + "') !== null"))
      << b.script("return document.body.innerText");
  b.click(option);
  ASSERT_TRUE(b.until("return document.querySelector('#message').textContent.includes('is now 0')"))
      << b.script("return document.querySelector('#message').textContent");
  // core.xml is stored just after the new document is posted.
  EXPECT_TRUE(eventually([&] { return levelInCoreXml(c) == "0"; })) << c.dir().readFile("core.xml");
  ASSERT_TRUE(b.until("return document.querySelector('#modules tr[data-id=\"5242880\"]').dataset.level === '0'"));

  // A record posted by a plugin appears in the live tail, as text, in the
  // console's warning colour.
  c.core().sendPacket(lm::core::IpcRouteTo(0x50), 100, "go");
  ASSERT_TRUE(b.until("return document.querySelector('#log').textContent.includes('tail marker <b>not bold</b>')"))
      << b.script("return document.querySelector('#log').textContent");
  EXPECT_EQ(b.script("const l = [...document.querySelectorAll('#log .line')].find(x => x.textContent.includes('tail marker'));"
                     "return [l.className, getComputedStyle(l).color, l.querySelector('.tag').textContent,"
                     " l.querySelectorAll('b').length].join('|')"),
            "line lv-warn|rgb(255, 255, 95)|logsource|0");

  const char* out = std::getenv("DVR_BINARY_DIR");
  const std::string shot = std::string(out != nullptr ? out : ".") + "/admin_console.png";
  b.screenshot(shot);
  std::printf("admin: screenshot of the console page in %s\n", shot.c_str());
  EXPECT_EQ(c.stop(), 0);
}

TEST(AdminBrowser, RecorderSectionShowsStreamsAndTheLatestFrame) {
  ASSERT_EQ(access(kDriver, X_OK), 0) << kDriver << " missing: run scripts/setup.sh";
  Console c;
  c.dir().addPlugin("testcam");
  c.dir().addPlugin("recorder");
  c.dir().writeFile("plugins.conf", "testcam.streams=2\ntestcam.audio=0\nrecorder.segment_s=2\nrecorder.reserve_mb=64\n");
  addUsers(c);
  c.start();
  Browser b;
  b.open("http://127.0.0.1:" + std::to_string(c.port()) + "/");
  // Pictures are a viewer's to see.
  logIn(b, "vic", "vic's secret");
  showView(b, "#admin");
  // The section appears with a row per stream, and the frame of the first
  // stream loads as a picture.
  ASSERT_TRUE(b.until("return !document.querySelector('#recorder').hidden && "
                      "document.querySelectorAll('#streams tbody tr[data-stream]').length === 2 && "
                      "document.querySelector('#frame').naturalWidth === 320"))
      << b.script("return document.querySelector('#recorder').innerText");
  // The recorded time, how far back the stream reaches, and the frames lost
  // per stream: dropped, not written, restamped.
  EXPECT_EQ(b.script("return [...document.querySelector('#streams thead tr').cells].slice(3)"
                     ".map((c) => c.textContent).join(',')"),
            "Recorded,Size,Holds,Segments,Dropped,Not written,Restamped");
  EXPECT_EQ(b.script("return [...document.querySelector('#streams tbody tr[data-stream]').cells]"
                     ".slice(7).map((c) => c.textContent).join(',')"),
            "0,0,0");
  EXPECT_TRUE(b.until("return / (days|hours)$/.test(document.querySelector("
                      "'#streams tbody tr[data-stream]').cells[5].textContent)"))
      << b.script("return document.querySelector('#streams tbody tr[data-stream]').innerText");
  const char* out = std::getenv("DVR_BINARY_DIR");
  const std::string shot = std::string(out != nullptr ? out : ".") + "/admin_recorder.png";
  b.screenshot(shot);
  std::printf("admin: screenshot of the Recorder section in %s\n", shot.c_str());
  EXPECT_EQ(c.stop(), 0);
}

#ifdef DVR_H264_FIXTURE
TEST(AdminBrowser, RecordingsSectionPlaysAnExportedRangeAndSeeksInIt) {
  ASSERT_EQ(access(kDriver, X_OK), 0) << kDriver << " missing: run scripts/setup.sh";
  Console c;
  addUsers(c);
  // Two runs of 4.4 s, 6.6 s apart, five minutes ago (320x240 H.264 at
  // 10 frames a second), in the recorder's default store.
  const int64_t second = 1'000'000;
  const int64_t t0 =
      (std::chrono::duration_cast<std::chrono::microseconds>(
           std::chrono::system_clock::now().time_since_epoch()).count() - 300 * second) / second * second;
  const std::vector<AccessUnit> units = readAnnexB(DVR_H264_FIXTURE);
  writeRecording(c.dir().path() + "/recordings", 1, t0, 100'000, units);
  writeRecording(c.dir().path() + "/recordings", 1, t0 + 11 * second, 100'000, units, 1000);
  c.start();
  Browser b;
  b.open("http://127.0.0.1:" + std::to_string(c.port()) + "/");
  // This browser plays H.264 in MP4 (Debian's chromium does).
  ASSERT_EQ(b.script("return document.createElement('video').canPlayType('video/mp4; codecs=\"avc1.42E01E\"')"),
            "probably");
  logIn(b, "vic", "vic's secret");
  showView(b, "#admin");
  b.script("const w = document.querySelector('#rec-window'); w.value = '600'; w.dispatchEvent(new Event('change'));");
  ASSERT_TRUE(b.until("return document.querySelectorAll('#timeline .run').length === 2"))
      << b.script("return document.querySelector('#recordings').innerText");
  EXPECT_EQ(b.script("return document.querySelector('#timeline .run').dataset.from"), std::to_string(t0));
  // A click just before the first run plays from its start.
  b.script("const r = document.querySelector('#timeline .run').getBoundingClientRect();"
           "document.querySelector('#timeline').dispatchEvent(new MouseEvent('click',"
           " {bubbles: true, clientX: r.left - 1, clientY: r.top + 5}));");
  const std::string video = "const v = document.querySelector('#player');";
  ASSERT_TRUE(b.until(video + "return v.readyState >= 2 && v.currentTime > 0.3", 60s))
      << b.script(video + "return [v.readyState, v.currentTime, v.error && v.error.message, "
                  "document.querySelector('#player-info').textContent].join('|')");
  EXPECT_EQ(b.script(video + "return v.videoWidth + 'x' + v.videoHeight"), "320x240");
  EXPECT_EQ(b.script("return document.querySelector('#rec-selection').textContent.startsWith('selected')"), true);
  // The file holds both runs with the pause between them.
  EXPECT_GT(b.script(video + "return v.duration").get<double>(), 10.0);
  // Seek into the second run: playing goes on from there.
  b.script(video + "v.currentTime = 12;");
  ASSERT_TRUE(b.until(video + "return !v.seeking && v.currentTime > 12.4", 30s))
      << b.script(video + "return [v.currentTime, v.seeking, v.paused, v.error && v.error.message].join('|')");
  EXPECT_EQ(b.script(video + "return v.videoWidth"), 320);
  EXPECT_TRUE(b.until("return !document.querySelector('#timeline .head').hidden"));
  const char* out = std::getenv("DVR_BINARY_DIR");
  const std::string shot = std::string(out != nullptr ? out : ".") + "/admin_recordings.png";
  b.screenshot(shot);
  std::printf("admin: screenshot of the Recordings section in %s\n", shot.c_str());
  EXPECT_EQ(c.stop(), 0);
}
#endif

#ifdef DVR_CAMERA_PLUGIN
TEST(AdminBrowser, CamerasSectionListsACameraThatCannotConnect) {
  ASSERT_EQ(access(kDriver, X_OK), 0) << kDriver << " missing: run scripts/setup.sh";
  Console c;
  c.dir().addPlugin("camera");
  c.dir().writeFile("plugins.conf",
                    "camera.3.url=rtsp://viewer:s3cret@127.0.0.1:1/main\ncamera.3.name=front door\n");
  addUsers(c);
  c.start();
  Browser b;
  b.open("http://127.0.0.1:" + std::to_string(c.port()) + "/");
  // The camera list is an admin's; the row shows once the first connection failed.
  logIn(b, "ann", "ann's secret");
  showView(b, "#admin");
  ASSERT_TRUE(b.until("const r = document.querySelector('#camera-list tbody tr[data-stream=\"3\"]');"
                      "return !document.querySelector('#cameras').hidden && r !== null && "
                      "r.children[8].textContent.includes('Connection refused')"))
      << b.script("return document.querySelector('#cameras').innerText");
  EXPECT_EQ(b.script("return [...document.querySelectorAll('#camera-list tbody tr[data-stream=\"3\"] td')]"
                     ".slice(0, 8).map(td => td.textContent).join('|')"),
            "3|front door|waiting|–|–|0.0|0|0");
  EXPECT_EQ(b.script("return document.querySelector('#cameras-state').textContent"), "0 of 1 connected");
  EXPECT_EQ(b.script("return document.body.innerText.includes('s3cret')"), false);
  EXPECT_EQ(b.script("return document.body.innerText.includes('rtsp://viewer:***@127.0.0.1:1/main')"), true);
  const char* out = std::getenv("DVR_BINARY_DIR");
  const std::string shot = std::string(out != nullptr ? out : ".") + "/admin_cameras.png";
  b.screenshot(shot);
  std::printf("admin: screenshot of the Cameras section in %s\n", shot.c_str());
  EXPECT_EQ(c.stop(), 0);
}
#endif

}  // namespace
}  // namespace admin::test
