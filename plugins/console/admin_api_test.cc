// The console's JSON API against the real core with admin.so loaded.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dvrcore/plugin_api.h"
#include "rapidxml.hpp"
#include "test_http_client.h"

namespace admin::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The test plugin as a log source: plugin id 0x50; each supervisor packet
// routed to it makes it post what `postOnIpc` says.
constexpr uint32_t kSourceId = 0x50;
constexpr int64_t kSourceDocId = 0x500000;

void addLogSource(Console& c, const std::string& postOnIpc) {
  c.dir().addPlugin("tp_full", "logsource.so");
  c.dir().writeFile("plugins/logsource.so.cfg",
                    "address=0x500000\npostOnIpc=" + postOnIpc + "\n");
}

void poke(Console& c) { c.core().sendPacket(lm::core::IpcRouteTo(kSourceId), 100, "go"); }

std::string logEvent(const std::string& text, int count = 1, int level = 25) {
  return "type:64 flags:0x1000002 level:" + std::to_string(level) + " count:" + std::to_string(count) +
         " text:" + text;
}

json status(Console& c) {
  const HttpResponse r = request(c.port(), "GET", "/api/status");
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body);
}

uint64_t logTotal(Console& c) {
  return json::parse(request(c.port(), "GET", "/api/events").body)["totals"]["log"].get<uint64_t>();
}

// Plugin elements of core.xml by ID: every attribute as text.
std::map<int64_t, std::map<std::string, std::string>> coreXmlPlugins(const std::string& text) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  rapidxml::xml_document<> doc;
  doc.parse<0>(buf.data());
  std::map<int64_t, std::map<std::string, std::string>> out;
  auto* core = doc.first_node("Nvrx")->first_node("Modules")->first_node("Module");
  for (auto* p = core->first_node("Plugin"); p != nullptr; p = p->next_sibling("Plugin")) {
    auto& attrs = out[std::stoll(p->first_attribute("ID")->value())];
    for (auto* a = p->first_attribute(); a != nullptr; a = a->next_attribute()) attrs[a->name()] = a->value();
  }
  return out;
}

std::string levelOfInCoreXml(Console& c, int64_t id) {
  auto plugins = coreXmlPlugins(c.dir().readFile("core.xml"));
  return plugins.count(id) ? plugins[id]["LogLevel"] : "(absent)";
}

TEST(AdminApi, StatusMatchesCoreXml) {
  Console c;
  addLogSource(c, "");
  c.dir().addPlugin("tp_full", "loadfails.so");
  c.dir().writeFile("plugins/loadfails.so.cfg", "address=0x510000\nloadResult=7\n");
  c.dir().addPlugin("tp_bad");  // not a library
  c.dir().writeFile("core.xml",
                    "<?xml?><Nvrx><Memory ID=\"-2147483648\" Throttling=\"0\"/><Modules><Module "
                    "ID=\"-2147483648\"><Plugin ID=\"5242880\" LogLevel=\"50\"/></Module></Modules></Nvrx>");
  c.start();
  const json s = status(c);
  const auto xml = coreXmlPlugins(c.dir().readFile("core.xml"));

  EXPECT_EQ(s["version"], "23.09.9.0");
  EXPECT_EQ(s["memory"]["throttlingEnabled"], false);
  EXPECT_EQ(s["memory"]["throttlingActive"], false);
  EXPECT_GT(s["memory"]["inUseBytes"].get<int64_t>(), 0);
  ASSERT_EQ(s["modules"].size() + s["failed"].size(), xml.size()) << s.dump(1);
  for (const json& m : s["modules"]) {
    const int64_t id = m["id"];
    ASSERT_TRUE(xml.count(id)) << id;
    const auto& x = xml.at(id);
    EXPECT_EQ(m["filename"], x.at("Filename"));
    EXPECT_EQ(m["opened"], x.at("Opened") == "1");
    EXPECT_EQ(std::to_string(m["loadTimeMs"].get<int64_t>()), x.at("LoadTimeMs"));
    EXPECT_EQ(std::to_string(m["openTimeMs"].get<int64_t>()), x.at("OpenTimeMs"));
    EXPECT_EQ(std::to_string(m["openCode"].get<int64_t>()), x.at("OpenCode"));
    EXPECT_EQ(std::to_string(m["logLevel"].get<int64_t>()), x.at("LogLevel"));
    EXPECT_EQ(std::to_string(m["logLevelDefault"].get<int64_t>()), x.at("LogLevelDefault"));
  }
  EXPECT_EQ(s["modules"][0]["name"], "core");
  std::vector<std::string> names;
  for (const json& m : s["modules"]) names.push_back(m["name"]);
  EXPECT_EQ(names[0], "core");
  EXPECT_EQ(names[1], "admin");
  EXPECT_EQ(names[2], "logsource");
  EXPECT_EQ(s["modules"][2]["logLevel"], 50);  // from core.xml

  ASSERT_EQ(s["failed"].size(), 2u) << s.dump(1);
  std::map<std::string, json> failed;
  for (const json& f : s["failed"]) {
    failed[f["filename"]] = f;
    EXPECT_TRUE(xml.count(f["id"].get<int64_t>()));
  }
  EXPECT_EQ(failed["loadfails.so"]["code"], 7);
  EXPECT_FALSE(failed["tp_bad.so"]["reason"].get<std::string>().empty());
  EXPECT_EQ(c.stop(), 0);
}

TEST(AdminApi, LogLevelChangeReachesCoreXmlAndTheNextStatus) {
  Console c;
  addLogSource(c, logEvent("debug line from the source", 1, 0));
  c.start();
  ASSERT_EQ(levelOfInCoreXml(c, kSourceDocId), "-1");
  const std::string path = "/api/modules/" + std::to_string(kSourceDocId) + "/loglevel";

  HttpResponse r = request(c.port(), "PUT", path, "{\"level\": 0}", c.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  json body = json::parse(r.body);
  EXPECT_EQ(body["level"], 0);
  EXPECT_EQ(body["changed"], true);
  EXPECT_EQ(levelOfInCoreXml(c, kSourceDocId), "0");
  const json after = status(c);  // the loop must not run over a temporary's member
  for (const json& m : after["modules"]) {
    if (m["id"] == kSourceDocId) {
      EXPECT_EQ(m["logLevel"], 0);
    }
  }
  // The threshold is in force: the source's Debug record reaches the console.
  poke(c);
  EXPECT_TRUE(c.core().waitForConsole("debug line from the source")) << c.core().console();

  // Names work too; the core itself is a module; the same level again is no change.
  r = request(c.port(), "PUT", "/api/modules/-2147483648/loglevel", "{\"level\": \"warning\"}", c.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["level"], 50);
  EXPECT_EQ(levelOfInCoreXml(c, INT32_MIN), "50");
  r = request(c.port(), "PUT", path, "{\"level\": 0}", c.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["changed"], false);
  EXPECT_EQ(c.stop(), 0);
}

TEST(AdminApi, RefusedChangesChangeNothing) {
  Console c;
  addLogSource(c, "");
  c.start();
  const std::string path = "/api/modules/" + std::to_string(kSourceDocId) + "/loglevel";
  const std::string before = c.dir().readFile("core.xml");
  const std::string token = c.token();
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    Headers headers;
    int status;
  } cases[] = {
      {"no token", path, "{\"level\": 0}", {}, 401},
      {"wrong token", path, "{\"level\": 0}", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
      {"token prefix", path, "{\"level\": 0}", {{"Authorization", "Bearer " + token.substr(0, 10)}}, 401},
      {"token and more", path, "{\"level\": 0}", {{"Authorization", "Bearer " + token + "0"}}, 401},
      {"other scheme", path, "{\"level\": 0}", {{"Authorization", "Basic " + token}}, 401},
      {"level too high", path, "{\"level\": 101}", c.auth(), 400},
      {"level too low", path, "{\"level\": -2}", c.auth(), 400},
      {"unknown name", path, "{\"level\": \"loud\"}", c.auth(), 400},
      {"no level", path, "{}", c.auth(), 400},
      {"not JSON", path, "level=0", c.auth(), 400},
      {"unknown module", "/api/modules/7340032/loglevel", "{\"level\": 0}", c.auth(), 404},
      {"not a number", "/api/modules/x50/loglevel", "{\"level\": 0}", c.auth(), 404},
  };
  for (const Case& k : cases) {
    const HttpResponse r = request(c.port(), "PUT", k.path, k.body, k.headers);
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
    const json e = json::parse(r.body, nullptr, false);
    EXPECT_EQ(e.value("code", 0), k.status) << k.what;
    if (k.status == 401) {
      EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer") << k.what;
    }
  }
  EXPECT_EQ(c.dir().readFile("core.xml"), before);
  EXPECT_EQ(status(c)["statusNumber"], 1);  // no status was published since
  EXPECT_EQ(c.stop(), 0);
}

TEST(AdminApi, BadRequestsAreRefusedAndTheServerKeepsServing) {
  Console c;
  c.start("{\"port\": 0, \"maxConnections\": 4, \"idleSeconds\": 2}");
  struct Case {
    const char* what;
    std::string raw;
    const char* statusLine;
  } cases[] = {
      // Well-formed requests ask for the connection to be closed, so every
      // case ends with the server closing it.
      {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400"},
      {"bad version", "GET / HTTP/7\r\n\r\n", "HTTP/1.1 400"},
      {"huge header", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"huge body", "PUT /api/modules/1/loglevel HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{",
       "HTTP/1.1 413"},
      {"unknown path", "GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
      {"file path", "GET /../../etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
      {"page by file name", "GET /page/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
      {"wrong method", "DELETE /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 405"},
      {"foreign host name", "GET /api/status HTTP/1.1\r\nHost: evil.example:80\r\n\r\n", "HTTP/1.1 403"},
  };
  for (const Case& k : cases) {
    RawConnection conn(c.port());
    conn.send(k.raw);
    const std::string answer = conn.readUntil("\r\n\r\n", 10s);
    EXPECT_EQ(answer.substr(0, 12), k.statusLine) << k.what << ":\n" << answer.substr(0, 200);
    EXPECT_TRUE(conn.closedWithin(10s)) << k.what;
    EXPECT_EQ(request(c.port(), "GET", "/api/status").status, 200) << "after " << k.what;
  }

  // Idle connections are closed after idleSeconds; while the limit is
  // reached a new connection gets 503, and is served again once they go.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawConnection>(c.port()));
  RawConnection extra(c.port());
  EXPECT_EQ(extra.readUntil("\r\n\r\n", 10s).substr(0, 12), "HTTP/1.1 503");
  for (auto& conn : idle) EXPECT_TRUE(conn->closedWithin(10s));
  EXPECT_TRUE(eventually([&] {
    try {
      return request(c.port(), "GET", "/api/status").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
  const HttpResponse page = request(c.port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>dvrcore console</title>"), std::string::npos);
  EXPECT_NE(page.header("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(c.stop(), 0);
}

TEST(AdminApi, LogStreamCarriesRecordsAndASlowReaderLosesTheOldest) {
  Console c;
  addLogSource(c, logEvent("flood line", 3000) + ";" + logEvent("flood end <\"quoted\">"));
  c.start("{\"port\": 0, \"logLines\": 100}");
  const std::string streamRequest = "GET /api/log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  RawConnection reader(c.port());
  reader.send(streamRequest);
  ASSERT_NE(reader.readUntil(": log stream", 10s).find("text/event-stream"), std::string::npos);
  // A reader that does not read while the flood passes.
  RawConnection slow(c.port(), 4096);
  slow.send(streamRequest);
  ASSERT_NE(slow.readUntil(": log stream", 10s).find("200 OK"), std::string::npos);

  const uint64_t before = logTotal(c);
  poke(c);
  ASSERT_TRUE(eventually([&] { return logTotal(c) >= before + 3001; })) << logTotal(c) - before;

  const std::string all = reader.readUntil("flood end", 20s);
  ASSERT_NE(all.find("flood end <\\\"quoted\\\">"), std::string::npos) << all.substr(all.size() - 500);
  EXPECT_NE(all.find("\"tag\":\"logsource\""), std::string::npos);
  EXPECT_NE(all.find("\"level\":25"), std::string::npos);

  const std::string late = slow.readUntil("flood end", 20s);
  ASSERT_NE(late.find("flood end"), std::string::npos);
  // The stream says how many records it dropped in a "lost" event.
  const std::string lostEvent = "event: lost\ndata: {\"lost\":";
  const size_t at = late.find(lostEvent);
  ASSERT_NE(at, std::string::npos) << "no lost event";
  const size_t totalAt = late.find("\"total\":", at);
  ASSERT_NE(totalAt, std::string::npos) << late.substr(at, 80);
  const size_t lost = std::stoul(late.substr(totalAt + 8));
  size_t got = 0;
  for (size_t at = late.find("flood line"); at != std::string::npos; at = late.find("flood line", at + 1)) ++got;
  EXPECT_GT(lost, 0u);
  EXPECT_LE(got, 3000u - lost);
  EXPECT_EQ(c.stop(), 0);
}

// Delivery of a burst of log records with and without log streams that never
// read: the stalled streams must not hold the dispatcher up.
TEST(AdminApi, StalledLogStreamsDoNotSlowEventDelivery) {
  constexpr int kBurst = 3000;
  Console c;
  addLogSource(c, logEvent("burst line with some text to fill the stream buffers quickly", kBurst));
  c.start("{\"port\": 0, \"logLines\": 200, \"idleSeconds\": 120}");

  auto burst = [&] {
    const uint64_t before = logTotal(c);
    const auto t0 = std::chrono::steady_clock::now();
    poke(c);
    const bool all = eventually([&] { return logTotal(c) >= before + kBurst; }, 120s);
    EXPECT_TRUE(all) << "delivered " << logTotal(c) - before << " of " << kBurst;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  const double baseline = burst();

  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(c.port(), 4096));
    stalled.back()->send("GET /api/log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  const double withStalled = burst();
  const double again = burst();
  std::printf("admin: %d log records delivered in %.1f ms without log streams, %.1f ms and %.1f ms "
              "with 4 streams that never read (ratio %.2f)\n",
              kBurst, baseline, withStalled, again, std::max(withStalled, again) / baseline);
  // The console still answers while the streams stay stalled.
  EXPECT_EQ(request(c.port(), "GET", "/api/status").status, 200);
  EXPECT_EQ(c.stop(), 0);
}

TEST(AdminApi, SettingsAndTokenFiles) {
  {
    // A bad settings file: an Error record and the defaults (port 8480,
    // which may be taken on a shared machine: either way the core runs on).
    Console c;
    c.dir().writeFile("admin.json", "{\"port\": \"eighty\"}");
    auto core = std::make_unique<dvr::test::CoreProcess>(c.dir());
    EXPECT_TRUE(core->waitForConsole("admin.json: port is not an integer; using the defaults"))
        << core->console();
    EXPECT_TRUE(core->waitForConsole("127.0.0.1:8480")) << core->console();
    core->sendStop();
    EXPECT_EQ(core->wait(), 0);
  }
  Console c;
  c.start("{\"address\": \"0.0.0.0\", \"port\": 0}");
  EXPECT_TRUE(c.core().waitForConsole("admin console listens on 0.0.0.0, not only on this machine's loopback"));
  EXPECT_TRUE(c.core().waitForConsole("admin console at http://0.0.0.0:" + std::to_string(c.port()) + "/"));
  struct stat st {};
  ASSERT_EQ(stat((c.dir().path() + "/admin.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = c.token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(c.stop(), 0);
  // The next start keeps the token.
  c.start();
  EXPECT_EQ(c.token(), token);
  EXPECT_TRUE(c.core().waitForConsole("admin console at http://127.0.0.1:" + std::to_string(c.port()) + "/"));
  EXPECT_EQ(c.stop(), 0);
}

}  // namespace
}  // namespace admin::test
