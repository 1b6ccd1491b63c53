// The MQTT bridge's settings, documents and commands, without a broker.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge_messages.h"
#include "frame.h"
#include "plugin_settings.h"

namespace dvr::mqtt {
namespace {

using json = nlohmann::json;

TEST(BrokerUrl, AcceptsHostAndPortOnly) {
  struct Case {
    const char* url;
    bool ok;
    bool tls = false;
    const char* host = "";
    int port = 0;
  } cases[] = {
      {"mqtt://127.0.0.1:1884", true, false, "127.0.0.1", 1884},
      {"mqtt://broker.lan", true, false, "broker.lan", 1883},
      {"mqtts://broker.lan/", true, true, "broker.lan", 8883},
      {"mqtt://[::1]:2000", true, false, "::1", 2000},
      {"mqtt://user:secret@host:1883", false},  // credentials have settings of their own
      {"mqtt://host:0", false},
      {"mqtt://host:65536", false},
      {"mqtt://host:", false},
      {"mqtt://:1883", false},
      {"mqtt://[::1", false},
      {"tcp://host:1883", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string why;
    const auto b = ParseBrokerUrl(c.url, &why);
    ASSERT_EQ(b.has_value(), c.ok) << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(b->tls, c.tls);
    EXPECT_EQ(b->host, c.host);
    EXPECT_EQ(b->port, c.port);
  }
}

TEST(BridgeSettings, DefaultsAndRefusals) {
  // No URL: off, whatever else is set.
  BridgeSettings off = ReadBridgeSettings(plugins::Settings::FromText("mqtt.user=u\n"), "id");
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.error, "");

  BridgeSettings s = ReadBridgeSettings(
      plugins::Settings::FromText("mqtt.url=mqtt://h:1\nmqtt.user=u\nmqtt.password=p\n"
                                  "mqtt.console_url=http://nvr:8480/\nmqtt.queue=0\n"),
      "ab/c+d");
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.prefix, "dvrcore/ab_c_d");  // the machine id as one topic level
  EXPECT_EQ(s.consoleUrl, "http://nvr:8480");
  EXPECT_EQ(s.queue, 1000u);
  ASSERT_EQ(s.problems.size(), 1u);
  EXPECT_NE(s.problems[0].find("mqtt.queue=0"), std::string::npos);

  // A wildcard in the prefix would subscribe to others' commands.
  EXPECT_EQ(
      ReadBridgeSettings(plugins::Settings::FromText("mqtt.url=mqtt://h\nmqtt.prefix=a/#\n"), "m")
          .prefix,
      "dvrcore/m");

  const BridgeSettings typo = ReadBridgeSettings(
      plugins::Settings::FromText("mqtt.url=mqtt://h\nmqtt.user=u\nmqtt.password secret\n"), "m");
  ASSERT_EQ(typo.problems.size(), 1u);
  EXPECT_EQ(typo.problems[0].find("secret"), std::string::npos) << typo.problems[0];

  for (const char* text :
       {"mqtt.url=http://h\n", "mqtt.url=mqtt://h\nmqtt.password=p\n",
        "mqtt.url=mqtt://h\nmqtt.user=u\nmqtt.password_file=/nonexistent/pw\n"}) {
    SCOPED_TRACE(text);
    const BridgeSettings bad = ReadBridgeSettings(plugins::Settings::FromText(text), "m");
    EXPECT_FALSE(bad.enabled);
    EXPECT_NE(bad.error, "");
    EXPECT_EQ(bad.error.find("=p"), std::string::npos) << "a password is never shown";
  }
}

std::string AlarmFrame(const std::string& xml, uint32_t stream = 2, int64_t at = 1765800005000000) {
  return rec::MakeFrame(rec::kAlarm, stream, 7, at, xml.data(), xml.size());
}

TEST(AlarmEvents, PairsOnOffAndInstants) {
  struct Case {
    const char* xml;
    const char* state;
    json start, end;
  } cases[] = {
      // The test camera's: no Start, an instant at its capture time.
      {R"(<Alarm Stream="2" Type="motion" State="on"/>)", "instant", 1765800005000000,
       1765800005000000},
      {R"(<Alarm Stream="2" Type="motion" State="on" Start="1765800000000000" Score="0.42" Zone="door"/>)",
       "on", 1765800000000000, nullptr},
      {R"(<Alarm Stream="2" Type="motion" State="off" Start="1765800000000000" End="1765800012000000" Score="0.87" Zone="door"/>)",
       "off", 1765800000000000, 1765800012000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    const std::string frame = AlarmFrame(c.xml);
    const auto a = ParseAlarm(frame.data(), frame.size());
    ASSERT_TRUE(a);
    const json j = json::parse(AlarmJson(*a, 0x31, "http://nvr:8480"));
    EXPECT_EQ(j["stream"], 2);
    EXPECT_EQ(j["kind"], "motion");
    EXPECT_EQ(j["state"], c.state);
    EXPECT_EQ(j["start"], c.start);
    EXPECT_EQ(j["end"], c.end);
    EXPECT_EQ(j["seq"], 7);
    EXPECT_EQ(j["source"], 0x31);
    EXPECT_EQ(j["link"], "http://nvr:8480/#cam=2&t=" + IsoUtc(c.start.get<int64_t>()));
  }
  EXPECT_EQ(IsoUtc(1765800000999999), "2025-12-15T12:00:00Z");

  // Not an alarm frame, not XML, no Alarm element, a video frame: nothing.
  const std::string video = rec::MakeFrame(rec::kVideo, 1, 0, 1, "jpeg", 4);
  for (const std::string& bad : {AlarmFrame("<Alarm"), AlarmFrame("text"), AlarmFrame("<Other/>"),
                                 std::string("<Alarm/>"), video}) {
    EXPECT_FALSE(ParseAlarm(bad.data(), bad.size())) << bad;
  }
}

TEST(CoreDocuments, StatusCamerasAndSummary) {
  const char* status =
      R"(<?xml?><Nvrx><Memory ID="-2147483648" Throttling="0"/><Modules><Module ID="-2147483648" Name="Core" Version="23.09.9.0">)"
      R"(<Plugin ID="-2147483648" Filename="dvrcore" Opened="1" LogLevel="-1"/>)"
      R"(<Plugin ID="3276800" Filename="recorder.so" Opened="1" LogLevel="25"/>)"
      R"(<Plugin ID="1" Filename="broken.so" Opened="0"/></Module></Modules></Nvrx>)";
  const auto s = ParseCoreStatus(status);
  ASSERT_TRUE(s);
  const json core = json::parse(CoreJson(*s));
  EXPECT_EQ(core["version"], "23.09.9.0");
  EXPECT_EQ(core["throttling"], false);
  ASSERT_EQ(core["modules"].size(), 2u);
  EXPECT_EQ(core["modules"][1]["name"], "recorder.so");
  EXPECT_EQ(core["failed"], json::array({"broken.so"}));
  // A delta someone posted is not the status.
  EXPECT_FALSE(ParseCoreStatus(DeltaDocument(3276800, 0)));

  const auto cams = CameraStates(
      R"([{"stream":1,"name":"front","url":"rtsp://u:secret@10.0.0.2/main","state":"connected"}])");
  ASSERT_TRUE(cams);
  EXPECT_EQ(cams->at(1).find("secret"), std::string::npos);
  EXPECT_NE(cams->at(1).find("rtsp://u:***@10.0.0.2/main"), std::string::npos);
  for (const char* bad : {"[1]", R"([{"name":"x"}])", R"([{"stream":0}])", "{}", "summary x=1"}) {
    EXPECT_FALSE(CameraStates(bad)) << bad;
  }

  const auto stream =
      SummaryLine("summary stream=1 first=1765800000000000 last=1765800095000000 bytes=10");
  const auto store =
      SummaryLine("summary streams=1 bytes=10485760 index_bytes=1048576 limit=1 free=5");
  ASSERT_TRUE(stream && store);
  EXPECT_FALSE(SummaryLine("summary stream=x"));
  EXPECT_FALSE(SummaryLine("cameras"));
  const json rec = json::parse(RecorderJson(*store, {*stream}));
  EXPECT_EQ(rec["bytes"], 11534336);
  EXPECT_DOUBLE_EQ(rec["disk_mb"].get<double>(), 11.0);
  EXPECT_EQ(rec["oldest"], 1765800000000000);
  EXPECT_EQ(rec["free"], 5);
}

TEST(Commands, LogLevelAndMarkOrAnError) {
  CoreStatus status;
  status.modules = {{-2147483648LL, "dvrcore", true, -1}, {3276800, "recorder.so", true, 25}};
  std::string error;
  Command c = ParseCommand(R"({"cmd":"log_level","module":"recorder","level":0,"id":"a1"})",
                           &status, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(c.moduleId, 3276800);
  EXPECT_EQ(c.level, 0);
  EXPECT_EQ(json::parse(ReplyJson(c, true, "done"))["id"], "a1");
  c = ParseCommand(R"({"cmd":"log_level","module":3276800,"level":50})", &status, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(c.moduleId, 3276800);
  c = ParseCommand(R"({"cmd":"mark","stream":3,"note":"a \"b\" <c>"})", &status, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(c.stream, 3u);
  const std::string mark = MarkAlarmXml(c.stream, c.note);
  const std::string frame = AlarmFrame(mark, 3);
  const auto parsed = ParseAlarm(frame.data(), frame.size());
  ASSERT_TRUE(parsed) << mark;  // the note cannot break the document
  EXPECT_EQ(parsed->kind, "mark");

  for (const char* bad :
       {"", "not json", "[]", R"({"cmd":1})", R"({"cmd":"reboot"})",
        R"({"cmd":"log_level","module":"nosuch","level":0})",
        R"({"cmd":"log_level","module":"recorder","level":101})",
        R"({"cmd":"log_level","module":"recorder"})",
        R"({"cmd":"log_level","module":[],"level":0})", R"({"cmd":"mark","stream":0})",
        R"({"cmd":"mark","stream":-1})", R"({"cmd":"mark","stream":"1"})",
        R"({"cmd":"mark","stream":1,"note":5})"}) {
    SCOPED_TRACE(bad);
    c = ParseCommand(bad, &status, error);
    EXPECT_NE(error, "");
    const json reply = json::parse(ReplyJson(c, false, error));
    EXPECT_EQ(reply["ok"], false);
  }
  ParseCommand(R"({"cmd":"log_level","module":"recorder","level":0})", nullptr, error);
  EXPECT_NE(error, "") << "no status yet: no module to name";
}

TEST(Discovery, CameraAndRecorderDocuments) {
  const auto cam = CameraDiscovery("homeassistant", "dvrcore/m1", 2, "front");
  ASSERT_EQ(cam.size(), 2u);
  EXPECT_EQ(cam[0].topic, "homeassistant/binary_sensor/dvrcore_m1/camera_2_motion/config");
  const json motion = json::parse(cam[0].payload);
  EXPECT_EQ(motion["state_topic"], "dvrcore/m1/camera/2/motion");
  EXPECT_EQ(motion["availability_topic"], "dvrcore/m1/availability");
  EXPECT_EQ(motion["device_class"], "motion");
  const auto rec = RecorderDiscovery("homeassistant", "dvrcore/m1");
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(json::parse(rec[1].payload)["state_topic"], "dvrcore/m1/recorder");
}

}  // namespace
}  // namespace dvr::mqtt
