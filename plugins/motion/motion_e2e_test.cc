// motion.so in the running core, beside camera.so and the recorder, with the
// loopback RTSP test camera playing a labelled clip (an object crossing from
// 4 s to 9 s): the episode's two alarms reach the store and are found by a
// search for alarms; the score history answers the tuning query, and the
// recorder sends nothing a reader would take for that answer.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../tests/e2e/core_harness.h"
#include "frame.h"
#include "search_query.h"
#include "store.h"
#include "testcam_process.h"

namespace dvr::test {
namespace {

using namespace std::chrono_literals;
using namespace dvr::rec;

// The value of attribute `name` in `xml`.
std::string Attribute(const std::string& xml, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const size_t at = xml.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return xml.substr(from, xml.find('"', from) - from);
}

TEST(MotionE2E, AnEpisodeIsStoredAsTwoAlarmsAndItsScoresAnswerTheTuningQuery) {
  testcam::TestCamera camera({"--streams", "1", "--clip", DVR_MOTION_CLIPS "/h264_small.ts"});
  ASSERT_TRUE(camera.start()) << camera.output();
  RuntimeDir dir;
  for (const char* p : {"camera", "recorder", "motion", "motion_scores_probe"}) dir.addPlugin(p);
  dir.writeFile("core.xml",
                "<?xml?>\n<Nvrx>\n\t<Memory ID=\"-2147483648\" Throttling=\"0\"/>\n</Nvrx>\n");
  dir.writeFile("plugins.conf",
                "recorder.segment_s=1\nrecorder.reserve_mb=64\nrecorder.batch_ms=50\n"
                "camera.1.url=" + camera.url() + "\n"
                "motion.1.enabled=1\nmotion.1.cooldown_s=2\n");
  CoreProcess core(dir);
  ASSERT_TRUE(core.waitForConsole("State=\"off\"", patience())) << core.console();
  ASSERT_TRUE(core.waitForConsole("motion scores answer: {\"stream\":1,\"enabled\":true,"
                                  "\"threshold\":0.100,\"sensitivity\":50,\"samples\":[[",
                                  patience()))
      << core.console();
  core.sendStop();
  ASSERT_EQ(core.wait(patience()), 0) << core.console();
  const std::string console = core.console();
  EXPECT_EQ(console.find("motion scores other answer"), std::string::npos) << console;

  std::string error;
  auto reader = StoreReader::Open(dir.path() + "/recordings", error);
  ASSERT_TRUE(reader) << error;
  SearchQuery query;
  std::string why;
  ASSERT_TRUE(ParseSearchQuery("stream=1 kinds=alarm", kAlarm, query, why)) << why;
  std::vector<std::string> alarms;
  std::vector<int64_t> times;
  ASSERT_TRUE(reader->Query(query, [&](const IndexedRecord& r) {
    std::string body;
    if (reader->Read(r, body) && body.size() > kFrameHeaderSize) {
      alarms.push_back(body.substr(kFrameHeaderSize));
      times.push_back(r.captureUs);
    }
    return true;
  }, error)) << error;
  query.kinds = kVideo;
  int64_t firstVideoUs = 0;
  reader->Query(query, [&](const IndexedRecord& r) {
    firstVideoUs = r.captureUs;
    return false;
  }, error);

  std::string all;
  for (const std::string& a : alarms) all += a + "\n";
  ASSERT_GE(alarms.size(), 2u) << all << console;
  const std::string& on = alarms[0];
  const std::string& off = alarms[1];
  EXPECT_EQ(Attribute(on, "Type"), "motion") << all;
  EXPECT_EQ(Attribute(on, "State"), "on") << all;
  EXPECT_EQ(Attribute(off, "State"), "off") << all;
  EXPECT_EQ(Attribute(on, "Start"), Attribute(off, "Start")) << all;
  EXPECT_EQ(Attribute(off, "Zone"), "all") << all;
  EXPECT_GE(std::stod(Attribute(off, "Score")), 0.1) << all;
  const int64_t start = std::stoll(Attribute(on, "Start"));
  const int64_t end = std::stoll(Attribute(off, "End"));
  EXPECT_EQ(times[0], start) << all;
  EXPECT_EQ(times[1], end) << all;
  EXPECT_LT(start, end) << all;
  // The object enters 4 s after the clip's first frame.
  EXPECT_NEAR((start - firstVideoUs) / 1e6, 4.0, 1.5) << all;
  // Every end closes a start: never one alarm per frame.
  for (size_t i = 0; i < alarms.size(); ++i) {
    EXPECT_EQ(Attribute(alarms[i], "State"), i % 2 == 0 ? "on" : "off") << all;
  }
}

}  // namespace
}  // namespace dvr::test
