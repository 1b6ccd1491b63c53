// The camera view's timeline and playback in a real headless browser against
// the real core: a store of 20 minutes of real H.264 with a pause in it,
// written before the core starts, played back through the page's
// MediaSource from a bookmark, a click, across the pause, to the end, and
// at four times the speed.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "browser_session.h"
#include "recordings_fixture.h"

namespace admin::test {
namespace {

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kFrameUs = 100'000;       // 10 frames a second
constexpr int64_t kKeyIntervalUs = 1'500'000;  // the clip: 15 frames, one key frame

int64_t wallClockNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

// "2026-12-15T03:12:00Z" of a time in whole seconds.
std::string isoText(int64_t us) {
  const time_t t = static_cast<time_t>(us / kSecond);
  struct tm tm;
  gmtime_r(&t, &tm);
  char out[32];
  strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

// In the page: the capture time of each frame the camera view's video
// presents (its media time mapped through the player's epoch), the first
// one after window.mark() kept apart, the longest wall time between two
// frames since then (a stall), the sizes of the pictures, and the wall time
// at which a capture time was first reached.
constexpr char kWatchFrames[] = R"(
  const v = document.querySelector('#cam-video');
  window.frame = null; window.firstFrame = null; window.goal = null; window.goalWall = null; window.sizes = [];
  window.longest = 0; window.lastWall = null;
  window.mark = () => { window.firstFrame = null; window.longest = 0; window.lastWall = null; };
  const each = (now, md) => {
    if (window.lastWall !== null) window.longest = Math.max(window.longest, now - window.lastWall);
    window.lastWall = now;
    const at = DvrTimeline.state().epoch + md.mediaTime * 1e6;
    window.frame = at;
    const size = md.width + 'x' + md.height;
    if (window.sizes[window.sizes.length - 1] !== size) window.sizes.push(size);
    if (window.firstFrame === null) window.firstFrame = at;
    if (window.goal !== null && window.goalWall === null && at >= window.goal) window.goalWall = performance.now();
    v.requestVideoFrameCallback(each);
  };
  v.requestVideoFrameCallback(each);
)";

// Stream 1: 10 minutes recorded, a pause of 2 minutes, 10 minutes more,
// ending 5 minutes ago; alarms in the first part (two instants and a motion
// episode of 30 s from 9 minutes on). Stream 2: one run of a
// minute whose camera reconnected at another size half-way.
class Timeline : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kDriver, X_OK), 0) << kDriver << " missing: run scripts/setup.sh";
    const std::vector<AccessUnit> units = readAnnexB(DVR_H264_SMALL_FIXTURE);
    ASSERT_EQ(units.size(), 15u);
    ASSERT_TRUE(units[0].key);
    aFrom_ = (wallClockNowUs() - 27 * kMinute) / kSecond * kSecond;
    aTo_ = aFrom_ + 10 * kMinute;  // the first frame not in it
    bFrom_ = aTo_ + 2 * kMinute;
    bTo_ = bFrom_ + 10 * kMinute;
    const std::string root = console_.dir().path() + "/recordings";
    writeLongRecording(root, 1, aFrom_, aTo_, kFrameUs, units);
    writeLongRecording(root, 1, bFrom_, bTo_, kFrameUs, units, 100000);
    cFrom_ = aFrom_ - 5 * kMinute;
    writeLongRecording(root, 2, cFrom_, cFrom_ + 30 * kSecond, kFrameUs, readAnnexB(DVR_H264_FIXTURE));
    writeLongRecording(root, 2, cFrom_ + 30 * kSecond, cFrom_ + kMinute, kFrameUs, units, 1000);
    const std::string start = " Start=\"" + std::to_string(aFrom_ + 9 * kMinute) + "\"";
    writeAlarms(root, 1, {{aFrom_ + 2 * kMinute, "<Alarm Type=\"Motion\"/>"}, {aFrom_ + 7 * kMinute, "<Alarm Type=\"Input\"/>"},
                          {aFrom_ + 9 * kMinute, "<Alarm Stream=\"1\" Type=\"motion\" State=\"on\"" + start + " Score=\"0.3\"/>"},
                          {aFrom_ + 9 * kMinute + 30 * kSecond,
                           "<Alarm Stream=\"1\" Type=\"motion\" State=\"off\"" + start + " End=\"" +
                               std::to_string(aFrom_ + 9 * kMinute + 30 * kSecond) + "\" Score=\"0.8\" Zone=\"door\"/>"}});
    addUsers(console_);
    console_.start();
    browser_ = std::make_unique<Browser>();
  }
  void TearDown() override {
    browser_.reset();
    EXPECT_EQ(console_.stop(), 0) << console_.core().stderrText().substr(0, 20000);
  }

  std::string url(const std::string& hash) { return "http://127.0.0.1:" + std::to_string(console_.port()) + "/" + hash; }
  double num(const std::string& code) { return browser_->script(code).get<double>(); }
  std::string why() {
    return browser_->script("const v = document.querySelector('#cam-video'); return JSON.stringify([DvrTimeline.state(),"
                            " v.currentTime, [...Array(v.buffered.length).keys()].map((i) => [v.buffered.start(i), v.buffered.end(i)]),"
                            " v.readyState, v.paused, v.error && v.error.message,"
                            " document.querySelector('#cam-info').textContent, location.hash])").get<std::string>();
  }

  // Waits for the first frame presented since the last mark and returns
  // its capture time.
  int64_t firstFrameSinceMark() {
    EXPECT_TRUE(browser_->until("return window.firstFrame !== null", 30s)) << why();
    return static_cast<int64_t>(num("return window.firstFrame"));
  }

  // Clicks the timeline at (the pixel nearest to) capture time `at`, `y`
  // pixels from its top (the bar; the alarms above it); returns the instant
  // that pixel stands for.
  int64_t clickTimeline(int64_t at, int y = 30) {
    const json r = browser_->script(
        "const s = DvrTimeline.state(), c = document.querySelector('#cam-timeline'), b = c.getBoundingClientRect();"
        "const x = Math.round(b.left + (" + std::to_string(at) + " - s.viewFrom) / s.span * b.width);"
        "if (x < b.left || x > b.right) return null;"
        "window.mark();"
        "for (const type of ['pointerdown', 'pointerup'])"
        "  c.dispatchEvent(new PointerEvent(type, {bubbles: true, clientX: x, clientY: b.top + " + std::to_string(y) + ", pointerId: 1, isPrimary: true}));"
        "return s.viewFrom + (x - b.left) / b.width * s.span;");
    EXPECT_FALSE(r.is_null()) << "the instant is not on the timeline: " << why();
    return r.is_null() ? 0 : static_cast<int64_t>(r.get<double>());
  }

  // The wall time (ms) the view's video takes from now to advance `mediaUs`.
  double wallMsToAdvance(int64_t mediaUs) {
    const double start = num("window.goalWall = null; window.goal = window.frame + " + std::to_string(mediaUs) +
                             "; return performance.now()");
    EXPECT_TRUE(browser_->until("return window.goalWall !== null", 60s)) << why();
    return num("return window.goalWall") - start;
  }

  Console console_;
  std::unique_ptr<Browser> browser_;
  int64_t aFrom_ = 0, aTo_ = 0, bFrom_ = 0, bTo_ = 0, cFrom_ = 0;
};

TEST_F(Timeline, BookmarkAndClickPlayFromTheirInstantAcrossThePauseToTheEnd) {
  Browser& b = *browser_;
  // A bookmark opens the camera playing back from its moment (after the login).
  const int64_t bookmark = (aFrom_ + 3 * kMinute + 500'000) / kSecond * kSecond;
  b.open(url("#cam=1&t=" + isoText(bookmark)));
  ASSERT_EQ(b.script("return MediaSource.isTypeSupported('video/mp4; codecs=\"avc1.42C00B\"')"), true);
  logIn(b, "vic", "vic's secret");
  b.script(kWatchFrames);
  int64_t first = firstFrameSinceMark();
  EXPECT_LE(std::llabs(first - bookmark), kKeyIntervalUs) << "bookmark " << bookmark << ", first frame " << first;
  EXPECT_EQ(b.script("return document.querySelector('#view-camera').hidden"), false);
  // The hash follows the playhead without adding to the history.
  const double entries = num("return history.length");
  ASSERT_TRUE(b.until("return location.hash.startsWith('#cam=1&t=') && location.hash !== '#cam=1&t=" +
                      isoText(bookmark) + "'", 20s)) << why();
  EXPECT_EQ(num("return history.length"), entries);

  // The alarms are on the timeline; the next one plays from just before it.
  ASSERT_TRUE(b.until("return DvrTimeline.state().at > " + std::to_string(bookmark)));
  b.script("window.mark(); document.querySelector('#cam-next-alarm').click()");
  first = firstFrameSinceMark();
  const int64_t alarm = aFrom_ + 7 * kMinute;
  EXPECT_GE(first, alarm - 3 * kSecond - kKeyIntervalUs) << why();
  EXPECT_LE(first, alarm) << why();
  EXPECT_TRUE(b.until("return document.querySelector('#cam-alarm').textContent.includes('Input')")) << why();

  // The motion episode is a red span above the bar and in the list below;
  // a click on the span plays from its start.
  const int64_t episode = aFrom_ + 9 * kMinute, middle = episode + 15 * kSecond;
  EXPECT_TRUE(b.until("const s = DvrTimeline.state(), c = document.querySelector('#cam-timeline'), r = window.devicePixelRatio || 1;"
                      "const x = (" + std::to_string(middle) + " - s.viewFrom) / s.span * c.clientWidth;"
                      "const d = c.getContext('2d').getImageData(Math.round(x * r), Math.round(11 * r), 1, 1).data;"
                      "return d[0] > 180 && d[1] < 90 && d[2] < 90")) << why();
  EXPECT_TRUE(b.until("return [...document.querySelectorAll('#cam-alarm-list li')].some((li) =>"
                      " li.textContent.includes('motion') && li.textContent.includes('30 s') && li.textContent.includes('door'))"))
      << b.script("return document.querySelector('#cam-alarm-list').textContent");
  clickTimeline(middle, 10);  // on the bar it would play from 15 s later
  first = firstFrameSinceMark();
  EXPECT_LE(std::llabs(first - episode), kKeyIntervalUs) << "episode " << episode << ", first frame " << first;
  EXPECT_TRUE(b.until("return document.querySelector('#cam-alarm').textContent.includes('motion')")) << why();

  // A click on the timeline plays from within a key frame interval of it.
  const int64_t clicked = clickTimeline(aFrom_ + 8 * kMinute + 700'000);
  first = firstFrameSinceMark();
  EXPECT_LE(std::llabs(first - clicked), kKeyIntervalUs) << "clicked " << clicked << ", first frame " << first;

  // At ×8 from 20 s before the pause: over it, on into the second part.
  clickTimeline(aTo_ - 20 * kSecond);
  firstFrameSinceMark();
  b.click("#cam-rates button[data-rate=\"8\"]");
  ASSERT_TRUE(b.until("return window.frame > " + std::to_string(bFrom_ + 10 * kSecond), 30s)) << why();
  EXPECT_GE(num("return DvrTimeline.state().passed"), 1) << why();
  std::printf("timeline: longest time between two frames over the pause at x8: %.0f ms\n", num("return window.longest"));
  EXPECT_LT(num("return window.longest"), 1500) << "a stall at the pause: " << why();
  EXPECT_EQ(b.script("return document.querySelector('#cam-video').muted"), true);

  // From 40 s before the end, still at ×8: the end is reached (the last
  // frame shown) in about 5 s, with no stall on the way (no second without
  // a new frame).
  const auto start = std::chrono::steady_clock::now();
  clickTimeline(bTo_ - 40 * kSecond);
  firstFrameSinceMark();
  ASSERT_TRUE(b.until("return DvrTimeline.state().ended && window.frame >= " + std::to_string(bTo_ - 2 * kFrameUs), 40s))
      << why();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("timeline: 40 s of recording at x8 played to its end in %.1f s (40/8 = 5.0 s)\n", seconds);
  EXPECT_LT(seconds, 20.0);
  std::printf("timeline: longest time between two frames to the end at x8: %.0f ms\n", num("return window.longest"));
  EXPECT_LT(num("return window.longest"), 1000) << why();
  EXPECT_TRUE(b.until("return document.querySelector('#cam-info').textContent.startsWith('end of the recording')"))
      << why();

  // Stepping by runs: the start of the run playing, the one before, the next.
  struct Step {
    const char* button;
    int64_t to;
  } steps[] = {{"#cam-prev-run", bFrom_}, {"#cam-prev-run", aFrom_}, {"#cam-next-run", bFrom_}};
  for (const Step& s : steps) {
    b.script(std::string("window.mark(); document.querySelector('") + s.button + "').click()");
    first = firstFrameSinceMark();
    EXPECT_LE(std::llabs(first - s.to), kKeyIntervalUs) << s.button << " to " << s.to << ": " << why();
    ASSERT_TRUE(b.until("return DvrTimeline.state().at > " + std::to_string(s.to + kSecond))) << why();
  }

  // A range picked with shift-drag: its link serves the MP4 (to download).
  b.script(
      "const s = DvrTimeline.state(), c = document.querySelector('#cam-timeline'), r = c.getBoundingClientRect();"
      "const x = (at) => r.left + (at - s.viewFrom) / s.span * r.width;"
      "const e = (type, at) => c.dispatchEvent(new PointerEvent(type, {bubbles: true, clientX: x(at),"
      "  clientY: r.top + 30, pointerId: 2, isPrimary: true, shiftKey: true}));"
      "e('pointerdown', " + std::to_string(aFrom_ + kMinute) + "); e('pointermove', " +
      std::to_string(aFrom_ + 2 * kMinute) + "); e('pointerup', " + std::to_string(aFrom_ + 2 * kMinute) + ");");
  EXPECT_EQ(b.script("return document.querySelector('#cam-download').disabled"), false);
  EXPECT_TRUE(b.script("return document.querySelector('#cam-selection').textContent").get<std::string>().find("selected") == 0);
  b.click("#cam-link");
  ASSERT_TRUE(b.until("return !document.querySelector('#cam-link-url').hidden")) << why();
  b.script("window.got = null; fetch(document.querySelector('#cam-link-url').value + '&download=1', {credentials: 'omit'})"
           ".then((r) => { window.got = [r.status, r.headers.get('Content-Type'),"
           " r.headers.get('Content-Disposition').split(';')[0]].join('|'); })");
  ASSERT_TRUE(b.until("return window.got !== null", 30s));
  EXPECT_EQ(b.script("return window.got"), "200|video/mp4|attachment");

  const char* out = std::getenv("DVR_BINARY_DIR");
  const std::string shot = std::string(out != nullptr ? out : ".") + "/admin_timeline.png";
  b.screenshot(shot);
  std::printf("timeline: screenshot of the camera view in %s\n", shot.c_str());

  // Back goes to where the page was before the camera view.
  b.script("location.hash = '#admin'");
  ASSERT_TRUE(b.until("return !document.querySelector('#view-admin').hidden && document.querySelector('#view-camera').hidden"));
  b.script("history.back()");
  ASSERT_TRUE(b.until("return !document.querySelector('#view-camera').hidden && location.hash.startsWith('#cam=1&t=')"))
      << why();
}

TEST_F(Timeline, ACameraReconnectedAtAnotherSizePlaysOnAfterTheChange) {
  Browser& b = *browser_;
  b.open(url("#cam=2&t=" + isoText(cFrom_ + 20 * kSecond)));
  logIn(b, "vic", "vic's secret");
  b.script(kWatchFrames);
  firstFrameSinceMark();
  b.click("#cam-rates button[data-rate=\"4\"]");
  ASSERT_TRUE(b.until("return window.frame > " + std::to_string(cFrom_ + 40 * kSecond), 30s)) << why();
  EXPECT_EQ(b.script("return window.sizes.join(',')"), "320x240,160x120") << why();
  EXPECT_EQ(b.script("return document.querySelector('#cam-info').classList.contains('error')"), false) << why();
  // Live leaves the playback: the address names the camera alone.
  b.click("#cam-live-button");
  ASSERT_TRUE(b.until("return location.hash === '#cam=2' && document.querySelector('#cam-video').hidden && "
                      "DvrTimeline.state().mode === 'live'")) << why();
}

TEST_F(Timeline, FourTimesTheSpeedCoversFourTimesTheRecording) {
  Browser& b = *browser_;
  b.open(url("#cam=1&t=" + isoText(bFrom_ + 2 * kMinute)));
  logIn(b, "vic", "vic's secret");
  b.script(kWatchFrames);
  firstFrameSinceMark();
  // Playing steadily first (the windows ahead fetched), then measured.
  ASSERT_TRUE(b.until("return window.frame > " + std::to_string(bFrom_ + 2 * kMinute + 2 * kSecond), 30s)) << why();
  const double normalMs = wallMsToAdvance(3 * kSecond);
  b.click("#cam-rates button[data-rate=\"4\"]");
  ASSERT_TRUE(b.until("return document.querySelector('#cam-video').playbackRate === 4")) << why();
  const double fastMs = wallMsToAdvance(12 * kSecond);
  const double ratio = (12.0 / fastMs) / (3.0 / normalMs);
  std::printf("timeline: 3 s of recording at x1 in %.0f ms, 12 s at x4 in %.0f ms: %.2f times as fast\n", normalMs,
              fastMs, ratio);
  EXPECT_GT(ratio, 3.0);
  EXPECT_LT(ratio, 5.0);
}

}  // namespace
}  // namespace admin::test
