// The console's camera list against the real core and the real camera
// plugin: a camera that cannot be reached (nothing listens on port 1 of the
// loopback interface) still has a state and an error, which the console
// passes on with the password masked, as does a camera whose URL is refused, while the sample search provider
// answers every search with results of another form; and the console
// without a camera plugin.

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_http_client.h"

namespace admin::test {
namespace {

HttpResponse getCameras(Console& c) { return request(c.port(), "GET", "/api/cameras", "", c.auth(), patience()); }

TEST(AdminCameras, ListsTheCamerasOfTheCameraPluginWithoutPasswords) {
  Console c;
  c.dir().addPlugin("camera");
  c.dir().addPlugin("search_provider");
  c.dir().writeFile("plugins.conf",
                    "camera.3.url=rtsp://viewer:s3\"c@ret@127.0.0.1:1/main\n"
                    "camera.3.name=front door\n"
                    "camera.4.url=rtps://admin:S3/cr#et@127.0.0.1/x\n"  // refused
                    "camera.backoff_min_ms=200\n");
  const int timeoutMs = underEmulator() ? 60000 : 10000;
  c.start("console.port=0\nconsole.recorder_timeout_ms=" + std::to_string(timeoutMs) + "\n");

  // Read without the token, like the recorder summary: the first failed
  // connection shows as the camera's error.
  HttpResponse r;
  json list;
  ASSERT_TRUE(eventually(
      [&] {
        r = getCameras(c);
        list = json::parse(r.body, nullptr, false);
        return r.status == 200 && list.is_array() && list.size() == 2 &&
               !list[0].value("error", std::string()).empty();
      },
      patience()))
      << r.status << " " << r.body << "\n" << c.core().console();
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const json& cam = list[0];
  EXPECT_EQ(cam["stream"], 3);
  EXPECT_EQ(cam["name"], "front door");
  EXPECT_EQ(cam["url"], "rtsp://viewer:***@127.0.0.1:1/main");
  EXPECT_NE(cam["state"], "connected");
  EXPECT_EQ(cam["connected"], false);
  EXPECT_NE(cam["error"].get<std::string>().find("rtsp://viewer:***@127.0.0.1:1/main"), std::string::npos);
  for (const char* key : {"codec", "width", "height", "fps", "kbps", "reconnects", "frames", "dropped"}) {
    EXPECT_TRUE(cam.contains(key)) << key << " missing: " << cam.dump();
  }
  for (const char* secret : {"s3\"c", "s3\\\"c", "c@ret", "cr#et"}) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
    EXPECT_EQ(c.dir().readFile("dvrcore.log").find(secret), std::string::npos) << secret;
  }
  // The camera whose URL was refused when the settings were read is
  // listed, with what is wrong.
  const json& refused = list[1];
  EXPECT_EQ(refused["stream"], 4);
  EXPECT_EQ(refused["url"], "rtps://admin:***@127.0.0.1/x");
  EXPECT_EQ(refused["state"], "not started");
  EXPECT_NE(refused["error"].get<std::string>().find("is not an rtsp:// URL"), std::string::npos)
      << refused.dump();

  const HttpResponse post = request(c.port(), "POST", "/api/cameras", "", c.auth());
  EXPECT_EQ(post.status, 405) << post.body;
  EXPECT_EQ(post.header("Allow"), "GET");
  EXPECT_EQ(c.stop(), 0);
}

TEST(AdminCameras, WithoutACameraPluginTheListIsEmptyAfterTheTimeOut) {
  Console c;
  c.dir().addPlugin("search_provider");  // answers, but not with a camera list
  c.start("console.port=0\nconsole.recorder_timeout_ms=500\n");
  const auto begin = std::chrono::steady_clock::now();
  const HttpResponse r = getCameras(c);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 450ms);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "[]\n");
  EXPECT_EQ(c.stop(), 0);
}

}  // namespace
}  // namespace admin::test
