// GET /metrics through the real core: the text's families, a counter that
// rises between two scrapes, label values escaped, the delivery times the
// core answers with, and who may scrape; with the camera plugin and the
// recorder recording the loopback RTSP test camera, `promtool check metrics`
// accepts the text (skipped, saying so, where promtool is missing).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_http_client.h"
#ifdef DVR_RTSP_TESTCAM
#include "testcam_process.h"
#endif

namespace admin::test {
namespace {

// The samples of a scrape by series ("name{labels}"), and the families its
// TYPE lines declare (name -> type).
struct Scrape {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  std::string text;

  std::optional<double> operator[](const std::string& series) const {
    const auto it = samples.find(series);
    if (it == samples.end()) return std::nullopt;
    return it->second;
  }
};

Scrape parse(const std::string& text) {
  Scrape s;
  s.text = text;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      const std::string rest = line.substr(7);
      s.types[rest.substr(0, rest.find(' '))] = rest.substr(rest.find(' ') + 1);
    } else if (!line.empty() && line[0] != '#') {
      const size_t space = line.rfind(' ');
      s.samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
  }
  return s;
}

HttpResponse scrape(Console& c, const Headers& headers) {
  return request(c.port(), "GET", "/metrics", "", headers, patience());
}

// Every sample belongs to a family declared before it, histograms by their
// suffixes, counters end in _total.
void expectDeclared(const Scrape& s) {
  for (const auto& [series, value] : s.samples) {
    const std::string name = series.substr(0, series.find('{'));
    std::string family = name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string sfx = suffix;
      if (name.size() > sfx.size() && name.compare(name.size() - sfx.size(), sfx.size(), sfx) == 0 &&
          s.types.count(name.substr(0, name.size() - sfx.size())) != 0) {
        family = name.substr(0, name.size() - sfx.size());
      }
    }
    ASSERT_EQ(s.types.count(family), 1u) << series << " has no TYPE line";
    if (s.types.at(family) == "counter") {
      EXPECT_EQ(family.substr(family.size() - 6), "_total") << family;
    }
  }
}

// promtool's verdict on a text, or nothing where it is not installed.
std::optional<std::string> promtoolProblems(const std::string& text) {
  if (system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  char path[] = "/tmp/dvr_metrics_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::string("no temporary file");
  close(fd);
  std::ofstream(path) << text;
  const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  std::string output;
  FILE* p = popen(command.c_str(), "r");
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) output += buf;
  const int status = p != nullptr ? pclose(p) : -1;
  unlink(path);
  return status == 0 ? std::string() : "status " + std::to_string(status) + ": " + output;
}

TEST(AdminMetrics, TheTokensTextRisesBetweenScrapesWithLabelsEscaped) {
  Console c;
  c.dir().addPlugin("camera");
  // Nothing listens on port 1: the camera is listed, never connected.
  c.dir().writeFile("plugins.conf",
                    "camera.3.url=rtsp://127.0.0.1:1/main\n"
                    "camera.3.name=hall \"B\" \\ west\n"
                    "camera.backoff_min_ms=200\n");
  c.start("console.port=0\nconsole.recorder_timeout_ms=" + std::string(underEmulator() ? "20000" : "1500") +
          "\n");

  const HttpResponse refused = scrape(c, {});
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(scrape(c, {{"Authorization", "Bearer " + std::string(64, '0')}}).status, 401);
  EXPECT_EQ(request(c.port(), "POST", "/metrics", "", c.auth()).status, 405);

  const std::string camera = "{stream=\"3\",name=\"hall \\\"B\\\" \\\\ west\"}";
  HttpResponse r;
  Scrape first;
  ASSERT_TRUE(eventually(
      [&] {
        r = scrape(c, c.auth());
        first = parse(r.body);
        return r.status == 200 && first["dvr_camera_connected" + camera].has_value();
      },
      patience()))
      << r.status << "\n" << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  expectDeclared(first);
  EXPECT_EQ(first["dvr_camera_connected" + camera], 0.0);
  EXPECT_EQ(first["dvr_camera_plugin_up"], 1.0);
  EXPECT_EQ(first["dvr_recorder_up"], 0.0) << "no recorder is loaded";
  EXPECT_EQ(first.types["dvr_events_total"], "counter");
  EXPECT_EQ(first.types["dvr_plugin_delivery_seconds"], "histogram");
  EXPECT_EQ(first["dvr_memory_throttling_enabled"], 1.0);
  EXPECT_GT(first["dvr_memory_resident_bytes"].value_or(0), 0.0);

  // Each scrape asks the core for its delivery times, which reach the
  // console as a config record: a count the next scrape shows higher.
  const Scrape second = parse(scrape(c, c.auth()).body);
  const std::string config = "dvr_events_total{type=\"config\"}";
  ASSERT_TRUE(first[config] && second[config]) << second.text;
  EXPECT_GT(*second[config], *first[config]);
  const std::string admin = "{plugin=\"admin\"}";
  const auto count = second["dvr_plugin_delivery_seconds_count" + admin];
  ASSERT_TRUE(count) << second.text;
  EXPECT_GT(*count, *first["dvr_plugin_delivery_seconds_count" + admin]);
  EXPECT_EQ(second["dvr_plugin_delivery_seconds_bucket{plugin=\"admin\",le=\"+Inf\"}"], count);
  EXPECT_LE(second["dvr_plugin_delivery_seconds_bucket{plugin=\"admin\",le=\"0.00001\"}"].value_or(-1), *count);
  EXPECT_GE(second["dvr_core_dispatched_events_total"].value_or(0), *count);
  EXPECT_TRUE(second["dvr_core_queued_events"]) << second.text;
  EXPECT_TRUE(second["dvr_plugin_delivery_seconds_count{plugin=\"camera\"}"]) << second.text;

  if (const auto problems = promtoolProblems(second.text)) {
    EXPECT_EQ(*problems, "") << second.text;
  }
  EXPECT_EQ(c.stop(), 0);
}

TEST(AdminMetrics, ThePublicSettingLetsAnyoneScrapeTheMetricsOnly) {
  Console c;
  c.start("console.port=0\nconsole.metrics_public=1\nconsole.recorder_timeout_ms=300\n");
  const HttpResponse r = scrape(c, {});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(parse(r.body)["dvr_events_total{type=\"log\"}"]) << r.body;
  EXPECT_EQ(request(c.port(), "GET", "/api/status").status, 401);
  EXPECT_EQ(c.stop(), 0);
}

#ifdef DVR_RTSP_TESTCAM
// The real text with a camera recording: its rates and the recorder's
// stream appear, and promtool accepts all of it.
TEST(AdminMetrics, PromtoolAcceptsTheTextWithACameraRecording) {
  if (system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian's prometheus package has it)";
  }
  testcam::TestCamera camera({"--streams", "1", "--codec", "h264", "--fps", "25", "--kbps", "500"});
  ASSERT_TRUE(camera.start()) << camera.output();
  Console c;
  c.dir().addPlugin("camera");
  c.dir().addPlugin("recorder");
  c.dir().writeFile("core.xml", "<?xml?>\n<Nvrx>\n\t<Memory ID=\"-2147483648\" Throttling=\"0\"/>\n</Nvrx>\n");
  c.dir().writeFile("plugins.conf", "camera.1.url=" + camera.url() +
                                        "\ncamera.1.name=yard\nrecorder.segment_s=2\nrecorder.max_mb=64\n"
                                        "recorder.reserve_mb=64\n");
  c.start("console.port=0\nconsole.recorder_timeout_ms=" + std::string(underEmulator() ? "60000" : "10000") +
          "\n");
  Scrape s;
  ASSERT_TRUE(eventually(
      [&] {
        s = parse(scrape(c, c.auth()).body);
        return s["dvr_camera_frames_per_second{stream=\"1\",name=\"yard\"}"].value_or(0) > 0 &&
               s["dvr_recorder_stream_stored_bytes{stream=\"1\"}"].value_or(0) > 0;
      },
      patience()))
      << s.text << "\n" << c.core().console();
  expectDeclared(s);
  EXPECT_EQ(s["dvr_camera_connected{stream=\"1\",name=\"yard\"}"], 1.0);
  EXPECT_GT(s["dvr_camera_bitrate_bytes_per_second{stream=\"1\",name=\"yard\"}"].value_or(0), 0.0);
  EXPECT_GT(s["dvr_recorder_disk_free_bytes"].value_or(0), 0.0);
  EXPECT_TRUE(s["dvr_recorder_stream_frames_not_written_total{stream=\"1\"}"]) << s.text;
  EXPECT_GT(s["dvr_plugin_delivery_seconds_count{plugin=\"recorder\"}"].value_or(0), 0.0) << s.text;
  EXPECT_EQ(promtoolProblems(s.text).value_or("?"), "") << s.text;
  EXPECT_EQ(c.stop(), 0);
}
#endif

}  // namespace
}  // namespace admin::test
