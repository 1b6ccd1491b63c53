// The console's Recorder section against the real core: the test camera
// records through recorder.so while the console asks it for a summary and the
// newest frame through searches, with the sample search provider answering
// every search beside it; and the console without a recorder.

#include <turbojpeg.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_http_client.h"

namespace admin::test {
namespace {

// Under qemu-arm everything is many times slower: one small stream and long
// time-outs.


json getJson(Console& c, const std::string& path) {
  const HttpResponse r = request(c.port(), "GET", path, "", c.auth(), patience());
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  return json::parse(r.body, nullptr, false);
}

// Stored seconds of `stream` in a /api/recorder answer; -1 when absent.
double storedSeconds(const json& r, int stream) {
  if (!r.is_object() || r.value("recorder", false) != true) return -1;
  for (const json& s : r["streams"]) {
    if (s["stream"] == stream) return s["storedSeconds"].get<double>();
  }
  return -1;
}

void addSearchProvider(Console& c) { c.dir().addPlugin("search_provider"); }

TEST(AdminRecorder, ShowsTheRecordedStreamsAndTheirLatestFrame) {
  Console c;
  c.dir().addPlugin("testcam");
  c.dir().addPlugin("recorder");
  addSearchProvider(c);
  // Memory throttling off: sanitizer builds are large.
  c.dir().writeFile("core.xml",
                    "<?xml?>\n<Nvrx>\n\t<Memory ID=\"-2147483648\" Throttling=\"0\"/>\n</Nvrx>\n");
  const int streams = underEmulator() ? 1 : 2;
  // A small reserve of free space, so that the test does not depend on how full the machine's
  // disk is (the default keeps at least 2 GiB free).
  c.dir().writeFile("plugins.conf", "testcam.streams=" + std::to_string(streams) +
                                         "\ntestcam.fps=" + (underEmulator() ? "5" : "25") +
                                         "\ntestcam.audio=0\ntestcam.alarm_s=0\n"
                                         "recorder.segment_s=2\nrecorder.max_mb=64\nrecorder.reserve_mb=64\n");
  const int64_t startUs = wallClockUs();
  const int timeoutMs = underEmulator() ? 60000 : 10000;
  c.start("console.port=0\nconsole.recorder_timeout_ms=" + std::to_string(timeoutMs) + "\n");

  // The stored time of stream 1 appears and grows.
  json summary;
  ASSERT_TRUE(eventually([&] { return storedSeconds(summary = getJson(c, "/api/recorder"), 1) > 0; },
                         patience()))
      << summary.dump() << "\n" << c.core().console();
  const double first = storedSeconds(summary, 1);
  ASSERT_TRUE(eventually([&] { return storedSeconds(summary = getJson(c, "/api/recorder"), 1) > first; },
                         patience()))
      << summary.dump();
  ASSERT_EQ(summary["streams"].size(), static_cast<size_t>(streams)) << summary.dump();
  int64_t streamBytes = 0;
  for (const json& s : summary["streams"]) {
    EXPECT_GT(s["bytes"].get<int64_t>(), 0) << s.dump();
    EXPECT_GE(s["segments"].get<int64_t>(), 1) << s.dump();
    EXPECT_GE(s["firstMs"].get<int64_t>(), startUs / 1000 - 1) << s.dump();
    EXPECT_GE(s["lastMs"].get<int64_t>(), s["firstMs"].get<int64_t>()) << s.dump();
    // Nothing lost on a quiet run, and the counts are there to say so.
    EXPECT_EQ(s.value("dropped", int64_t{-1}), 0) << s.dump();
    EXPECT_EQ(s.value("notWritten", int64_t{-1}), 0) << s.dump();
    EXPECT_EQ(s.value("restamped", int64_t{-1}), 0) << s.dump();
    // How far back 64 MiB reaches at the stream's rate.
    EXPECT_GT(s.value("heldDays", 0.0), 0.0) << s.dump();
    streamBytes += s["bytes"].get<int64_t>();
  }
  const json& disk = summary["disk"];
  EXPECT_EQ(disk["bytes"].get<int64_t>(), streamBytes) << disk.dump();
  EXPECT_EQ(disk["limitBytes"], 64 << 20);
  EXPECT_GT(disk["indexBytes"].get<int64_t>(), 0);
  EXPECT_TRUE(disk["freeBytes"].is_number()) << disk.dump();
  EXPECT_EQ(disk.value("reserveBytes", int64_t{0}), int64_t{64} << 20) << disk.dump();

  // The newest frame of stream 1: a 320x240 JPEG captured during this run.
  const HttpResponse r =
      request(c.port(), "GET", "/api/recorder/streams/1/latest.jpg", "", c.auth(), patience());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  ASSERT_GT(r.body.size(), 4u);
  EXPECT_EQ(r.body.substr(0, 2), "\xff\xd8");
  EXPECT_EQ(r.body.substr(r.body.size() - 2), "\xff\xd9");
  const int64_t captured = std::stoll(r.header("X-Capture-Us"));
  EXPECT_GE(captured, startUs);
  EXPECT_LE(captured, wallClockUs());
  tjhandle tj = tjInitDecompress();
  ASSERT_NE(tj, nullptr);
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(r.body.data()),
                                static_cast<unsigned long>(r.body.size()), &width, &height,
                                &subsampling, &colourspace),
            0)
      << tjGetErrorStr2(tj);
  tjDestroy(tj);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);

  // A stream without recordings, and paths that name no stream.
  // Pictures need the token.
  struct Case {
    const char* method;
    std::string path;
    int status;
    Headers headers;
  } cases[] = {
      {"GET", "/api/recorder/streams/1/latest.jpg", 401, {}},
      {"GET", "/api/recorder/streams/1/latest.jpg", 401, {{"Authorization", "Bearer " + std::string(64, 'a')}}},
      {"GET", "/api/recorder/streams/9/latest.jpg", 404, c.auth()},
      {"GET", "/api/recorder/streams/0/latest.jpg", 404, c.auth()},
      {"GET", "/api/recorder/streams/01/latest.jpg", 404, c.auth()},
      {"GET", "/api/recorder/streams/1000/latest.jpg", 404, c.auth()},
      {"GET", "/api/recorder/streams/-1/latest.jpg", 404, c.auth()},
      {"GET", "/api/recorder/streams/1%2f/latest.jpg", 404, c.auth()},
      {"GET", "/api/recorder/streams//latest.jpg", 404, c.auth()},
      {"GET", "/api/recorder/streams/1/latest.png", 404, c.auth()},
      {"PUT", "/api/recorder/streams/1/latest.jpg", 405, c.auth()},
      {"POST", "/api/recorder", 405, c.auth()},
  };
  for (const Case& k : cases) {
    const HttpResponse e = request(c.port(), k.method, k.path, "", k.headers, patience());
    EXPECT_EQ(e.status, k.status) << k.path << ": " << e.body;
    EXPECT_EQ(json::parse(e.body, nullptr, false).value("code", 0), k.status) << k.path;
  }
  EXPECT_EQ(c.stop(), 0);
}

TEST(AdminRecorder, WithoutARecorderTheApiSaysSoAndOtherRequestsGoOn) {
  Console c;
  addSearchProvider(c);  // answers every search, with results of another form
  c.start("console.port=0\nconsole.recorder_timeout_ms=3000\n");
  // A summary request waits for the recorder; the console serves meanwhile.
  RawConnection waiting(c.port());
  waiting.send("GET /api/recorder HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + c.token() +
               "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(request(c.port(), "GET", "/api/status", "", c.auth()).status, 200);
  EXPECT_EQ(request(c.port(), "GET", "/api/events", "", c.auth()).status, 200);
  const std::string answer = waiting.readUntil("}", patience());
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  EXPECT_NE(answer.find("{\"recorder\":false}"), std::string::npos) << answer;

  const HttpResponse frame = request(c.port(), "GET", "/api/recorder/streams/1/latest.jpg", "",
                                     c.auth(), patience());
  EXPECT_EQ(frame.status, 504) << frame.body;
  EXPECT_EQ(c.stop(), 0);
}

}  // namespace
}  // namespace admin::test
