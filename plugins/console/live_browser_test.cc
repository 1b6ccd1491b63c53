// The live grid in a real headless browser against the real core, camera.so
// and the loopback RTSP test camera: tiles that play, how far behind the
// camera's clock the picture is, the live sub-stream on the tiles and the
// main stream in the camera's view, a camera that goes offline and comes back, and
// sixteen tiles on one page, which a page out of sight lets go of.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_browser.h"
#include "test_http_client.h"
#include "users_file.h"
#include "testcam_process.h"

namespace admin::test {
namespace {

using Clock = std::chrono::steady_clock;

using testcam::TestCamera;

// The core with camera.so, the recorder and the console; an admin "ann" and
// a viewer "vic".
void prepare(Console& c, const std::string& cameras) {
  c.dir().addPlugin("camera");
  c.dir().addPlugin("recorder");
  c.dir().writeFile("core.xml",
                    "<?xml?>\n<Nvrx>\n\t<Memory ID=\"-2147483648\" Throttling=\"0\"/>\n</Nvrx>\n");
  c.dir().writeFile("plugins.conf", "recorder.segment_s=1\nrecorder.reserve_mb=64\nrecorder.batch_ms=50\n" + cameras);
  using users::Role;
  const std::vector<users::User> people = {
      {"ann", Role::kAdmin, users::hashPassword("ann's secret", users::kMinIterations)},
      {"vic", Role::kViewer, users::hashPassword("vic's secret", users::kMinIterations)}};
  ASSERT_EQ(users::writeUsersFile(c.dir().path() + "/users.json", people), "");
}

void logIn(Browser& b, uint16_t port, const std::string& user, const std::string& password) {
  b.open("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(b.until("return !document.querySelector('#login').hidden"))
      << b.script("return document.body.innerText");
  b.type("#login-user", user);
  b.type("#login-password", password);
  b.click("#login-submit");
  ASSERT_TRUE(b.until("return document.querySelector('#who-name').textContent === '" + user + "'"))
      << b.script("return document.body.innerText");
}

std::string tile(int n) { return "document.querySelector('#live-grid .live-tile[data-stream=\"" + std::to_string(n) + "\"]')"; }

// The tile's video plays: its time moves on by a second (counted afresh
// where it starts over, as after a new init).
bool plays(Browser& b, int n, std::chrono::milliseconds timeout) {
  const std::string v = tile(n) + ".querySelector('video')";
  const auto end = Clock::now() + timeout;
  double from = -1, last = -1;
  while (Clock::now() < end) {
    const json now = b.script("const t = " + tile(n) + "; return t !== null && t.dataset.state === 'live' && " + v +
                              ".readyState >= 2 ? " + v + ".currentTime : null");
    if (now.is_number()) {
      const double t = now.get<double>();
      if (from < 0 || t < last) from = t;
      last = t;
      if (t > from + 1.0) return true;
    }
    pauseBriefly();
  }
  return false;
}

std::string describe(Browser& b, int n) {
  const std::string v = tile(n) + ".querySelector('video')";
  return b.script("const t = " + tile(n) + "; if (t === null) return 'no tile " + std::to_string(n) +
                  "; grid: ' + document.querySelector('#view-live').innerText;"
                  "const v = t.querySelector('video');"
                  "return [t.dataset.state, t.title, v.readyState, v.currentTime, v.error && v.error.message,"
                  " JSON.stringify(DvrLiveGrid.tile(" + std::to_string(n) + "))].join(' | ')")
      .dump();
}

#if defined(DVR_RTSP_TESTCAM)
TEST(LiveBrowser, TilePlaysNearTheCameraClockAndComesBackAfterTheCameraRestarts) {
  ASSERT_EQ(access(kDriver, X_OK), 0) << kDriver << " missing: run scripts/setup.sh";
  TestCamera cam({"--streams", "1", "--audio", "aac", "--fps", "25"});
  ASSERT_TRUE(cam.start()) << cam.output();
  TestCamera hevc({"--streams", "1", "--codec", "h265", "--audio", "none", "--fps", "5"});
  ASSERT_TRUE(hevc.start()) << hevc.output();
  // Camera 1's live sub-stream, at a quarter of its size.
  TestCamera small({"--streams", "1", "--audio", "none", "--fps", "25", "--width", "160", "--height", "120",
                    "--kbps", "100"});
  ASSERT_TRUE(small.start()) << small.output();
  Console c;
  prepare(c, "camera.1.url=" + cam.url(1) + "\ncamera.1.name=gate\ncamera.1.live_url=" + small.url(1) +
                 "\ncamera.2.url=" + hevc.url(1) + "\ncamera.2.name=yard\ncamera.backoff_min_ms=200\n");
  c.start();
  Browser b;
  logIn(b, c.port(), "ann", "ann's secret");

  // The page opens on the grid; the tile is named and plays the sub-stream.
  ASSERT_TRUE(plays(b, 1, 60s)) << describe(b, 1) << "\n" << c.core().console();
  const std::string size = "const v = " + tile(1) + ".querySelector('video'); return v.videoWidth + 'x' + v.videoHeight";
  EXPECT_TRUE(b.until(size + " === '160x120'", 20s)) << b.script(size);
  EXPECT_EQ(b.script("return " + tile(1) + ".querySelector('.live-name').textContent"), "gate");
  EXPECT_TRUE(b.until("return !" + tile(1) + ".querySelector('.live-rec').hidden")) << describe(b, 1);

  // H.265: where this browser cannot play it, the tile keeps the still and
  // says why, its socket closed.
  const bool hevcPlays = b.script("return MediaSource.isTypeSupported('video/mp4; codecs=\"hvc1.1.6.L93.B0\"')") == true;
  std::printf("live: this browser plays H.265 live: %s\n", hevcPlays ? "yes" : "no");
  if (hevcPlays) {
    EXPECT_TRUE(plays(b, 2, 60s)) << describe(b, 2);
  } else {
    ASSERT_TRUE(b.until("return " + tile(2) + " !== null && " + tile(2) + ".dataset.state === 'unsupported'", 60s))
        << describe(b, 2);
    EXPECT_EQ(b.script("return " + tile(2) + ".querySelector('.live-state').textContent"),
              "still: this browser cannot play H.265 live");
    EXPECT_EQ(b.script("return DvrLiveGrid.tile(2).playing"), false);
    EXPECT_TRUE(b.until("return " + tile(2) + ".querySelector('video').poster.startsWith('blob:')", 30s))
        << describe(b, 2);
  }

  // 30 s of frames: how long after its capture each was on screen. A
  // machine busy with other work can hold the browser back for a moment:
  // one more window of 30 s is measured then, and the figure is that one's.
  json stats;
  for (int window = 1; window <= 2; ++window) {
    const auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
      ASSERT_EQ(b.script("return " + tile(1) + ".dataset.state"), "live") << describe(b, 1);
      pauseBriefly();
    }
    stats = b.script("return DvrLiveGrid.tile(1).stats");
    std::printf("live: latency over 30 s (window %d): p50 %s ms, p95 %s ms, %s frames shown, %s skipped\n",
                window, stats["latencyP50Ms"].dump().c_str(), stats["latencyP95Ms"].dump().c_str(),
                stats["frames"].dump().c_str(), stats["skips"].dump().c_str());
    ASSERT_TRUE(stats["latencyP95Ms"].is_number()) << stats.dump();
    if (stats["latencyP95Ms"].get<int>() <= 500) break;
  }
  EXPECT_LE(stats["latencyP95Ms"].get<int>(), 500);
  EXPECT_GT(stats["latencyP50Ms"].get<int>(), 0);
  EXPECT_GE(stats["frames"].get<int>(), 25 * 30 / 2);

  // The camera goes away: the tile says it is offline and keeps its last
  // picture, dimmed; it comes back by itself.
  cam.stop();
  small.stop();
  ASSERT_TRUE(b.until("return " + tile(1) + ".dataset.state === 'gone'", 30s)) << describe(b, 1);
  EXPECT_EQ(b.script("return " + tile(1) + ".querySelector('.live-state').textContent"), "offline");
  EXPECT_EQ(b.script("const v = " + tile(1) + ".querySelector('video'); return v.readyState >= 2 && v.videoWidth"), 160);
  EXPECT_NE(b.script("return getComputedStyle(" + tile(1) + ".querySelector('video')).filter"), "none");
  ASSERT_TRUE(cam.start()) << cam.output();
  ASSERT_TRUE(small.start()) << small.output();
  ASSERT_TRUE(plays(b, 1, 90s)) << describe(b, 1) << "\n" << c.core().console();
  EXPECT_EQ(b.script("return " + tile(1) + ".querySelector('video').videoWidth"), 160);
  EXPECT_EQ(b.script("return getComputedStyle(" + tile(1) + ".querySelector('video')).filter"), "none");

  // The camera's own view plays the main stream, full size.
  b.script(tile(1) + ".click()");
  const std::string full = "const v = document.querySelector('#cam-live'); return (v.readyState >= 2 ? v.videoWidth + 'x' + v.videoHeight : '')";
  EXPECT_TRUE(b.until(full + " === '320x240'", 60s)) << b.script(full) << "\n" << c.core().console();
  EXPECT_EQ(c.stop(), 0);
}

TEST(LiveBrowser, SixteenTilesPlayAndTilesOrPagesOutOfSightCloseTheirSockets) {
  ASSERT_EQ(access(kDriver, X_OK), 0) << kDriver << " missing: run scripts/setup.sh";
  TestCamera cam({"--streams", "4", "--audio", "none", "--fps", "10", "--kbps", "200"});
  ASSERT_TRUE(cam.start()) << cam.output();
  std::string cameras;
  for (int n = 1; n <= 16; ++n) {
    cameras += "camera." + std::to_string(n) + ".url=" + cam.url((n - 1) % 4 + 1) + "\n";
  }
  Console c;
  prepare(c, cameras);
  c.start("console.port=0\nconsole.max_live_viewers=16\n");
  Browser b;
  b.resize(1600, 1100);
  // A viewer's grid: the streams the recorder holds.
  logIn(b, c.port(), "vic", "vic's secret");
  ASSERT_TRUE(b.until("return document.querySelectorAll('#live-grid .live-tile').length === 16", 60s))
      << b.script("return document.querySelector('#view-live').innerText") << "\n"
      << request(c.port(), "GET", "/api/recorder", "", c.auth()).body << "\n" << c.core().console();
  for (int n = 1; n <= 16; ++n) {
    ASSERT_TRUE(plays(b, n, 60s)) << describe(b, n) << "\n" << c.core().console();
  }
  EXPECT_EQ(b.script("return getComputedStyle(document.querySelector('#live-grid')).gridTemplateColumns.split(' ').length"), 4);
  b.screenshot(screenshotPath("live_grid.png"));
  std::printf("live: screenshot of the live grid in %s\n", screenshotPath("live_grid.png").c_str());
  // The latency box: each tile's figures.
  b.click("#live-debug");
  ASSERT_TRUE(b.until("return " + tile(16) + ".querySelector('.live-stats').textContent.includes('p95')"))
      << describe(b, 16);
  b.click("#live-debug");

  // A phone's screen: one column; the tiles below the fold close their
  // sockets, the first still plays.
  b.resize(420, 900);
  EXPECT_TRUE(b.until("return getComputedStyle(document.querySelector('#live-grid')).gridTemplateColumns.split(' ').length === 1"));
  ASSERT_TRUE(b.until("return !DvrLiveGrid.tile(16).playing && " + tile(16) + ".dataset.state === 'idle'"))
      << describe(b, 16);
  ASSERT_TRUE(plays(b, 1, 20s)) << describe(b, 1);
  b.screenshot(screenshotPath("live_phone.png"));
  std::printf("live: screenshot of the grid on a phone's screen in %s\n", screenshotPath("live_phone.png").c_str());
  // Scrolled down to it, it plays again.
  b.script(tile(16) + ".scrollIntoView()");
  ASSERT_TRUE(plays(b, 16, 30s)) << describe(b, 16);
  EXPECT_EQ(b.script("return DvrLiveGrid.tile(1).playing"), false);

  // The console lets 16 live sockets be open at once: a second tab's grid
  // plays all 16 only when the first, now in the background, let go of its.
  b.resize(1600, 1100);
  ASSERT_TRUE(plays(b, 1, 30s)) << describe(b, 1);
  b.newTab();
  b.open("http://127.0.0.1:" + std::to_string(c.port()) + "/");
  ASSERT_TRUE(b.until("return document.querySelectorAll('#live-grid .live-tile').length === 16", 30s))
      << b.script("return document.body.innerText");
  for (int n = 1; n <= 16; ++n) {
    ASSERT_TRUE(plays(b, n, 60s)) << describe(b, n);
  }
  // A click on a tile opens the camera's view.
  b.script(tile(16) + ".click()");
  EXPECT_TRUE(b.until("return location.hash === '#cam=16'"));
  EXPECT_EQ(c.stop(), 0);
}
#endif

}  // namespace
}  // namespace admin::test
