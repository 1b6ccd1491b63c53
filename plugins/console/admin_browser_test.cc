// The console page in a real headless browser (chromium driven through
// chromedriver's WebDriver HTTP API) against the real core.

#include <string>

#include <gtest/gtest.h>

#include "browser_session.h"
#include "dvrcore/plugin_api.h"

namespace admin::test {
namespace {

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
                     " document.querySelector('#cameras').offsetParent === null].join(',')"),
            "true,0,true");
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


#ifdef DVR_CAMERA_PLUGIN
TEST(AdminBrowser, CamerasSectionListsACameraThatCannotConnect) {
  ASSERT_EQ(access(kDriver, X_OK), 0) << kDriver << " missing: run scripts/setup.sh";
  Console c;
  c.dir().addPlugin("camera");
  c.dir().writeFile("plugins.conf",
                    "camera.3.url=rtsp://viewer:s3cret@127.0.0.1:1/main\ncamera.3.name=front door\n"
                    "camera.3.live_url=rtsp://viewer:s3cret@127.0.0.1:1/sub\n");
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
            "3|front door|waiting|–|– (live –)|0.0|0|0");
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
