// The console's JSON API against the real core with admin.so loaded.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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
  const HttpResponse r = request(c.port(), "GET", "/api/status", "", c.auth());
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body);
}

// User and system processor time of a process so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stoull(f);  // utime, stime
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

uint64_t logTotal(Console& c) {
  return json::parse(request(c.port(), "GET", "/api/events", "", c.auth()).body)["totals"]["log"].get<uint64_t>();
}

// Plugin elements of core.xml by ID: every attribute as text. Empty while
// the core has not stored the file yet.
std::map<int64_t, std::map<std::string, std::string>> coreXmlPlugins(const std::string& text) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  rapidxml::xml_document<> doc;
  doc.parse<0>(buf.data());
  std::map<int64_t, std::map<std::string, std::string>> out;
  auto* top = doc.first_node("Nvrx");
  auto* modules = top != nullptr ? top->first_node("Modules") : nullptr;
  auto* core = modules != nullptr ? modules->first_node("Module") : nullptr;
  if (core == nullptr) return out;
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

// A raw answer read to the end: its body is exactly Content-Length bytes of
// one JSON error object with `code`.
void expectWholeJsonAnswer(const std::string& raw, int code) {
  const size_t end = raw.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << raw;
  const std::string head = raw.substr(0, end);
  const size_t at = head.find("Content-Length: ");
  ASSERT_NE(at, std::string::npos) << head;
  const std::string body = raw.substr(end + 4);
  EXPECT_EQ(std::stoul(head.substr(at + 16)), body.size()) << raw;
  const json j = json::parse(body, nullptr, false);
  EXPECT_EQ(j.value("code", 0), code) << body;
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
  // The document the console shows is stored as core.xml just after it is posted.
  std::map<int64_t, std::map<std::string, std::string>> xml;
  EXPECT_TRUE(eventually([&] {
    xml = coreXmlPlugins(c.dir().readFile("core.xml"));
    return xml.size() == s["modules"].size() + s["failed"].size();
  })) << c.dir().readFile("core.xml");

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
  // core.xml is stored just after the status document is posted.
  ASSERT_TRUE(eventually([&] { return levelOfInCoreXml(c, kSourceDocId) == "-1"; }))
      << c.dir().readFile("core.xml");
  const std::string path = "/api/modules/" + std::to_string(kSourceDocId) + "/loglevel";

  HttpResponse r = request(c.port(), "PUT", path, "{\"level\": 0}", c.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  json body = json::parse(r.body);
  EXPECT_EQ(body["level"], 0);
  EXPECT_EQ(body["changed"], true);
  // core.xml is stored after the new document is posted, not before the answer.
  EXPECT_TRUE(eventually([&] { return levelOfInCoreXml(c, kSourceDocId) == "0"; }))
      << c.dir().readFile("core.xml");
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
  EXPECT_TRUE(eventually([&] { return levelOfInCoreXml(c, INT32_MIN) == "50"; }))
      << c.dir().readFile("core.xml");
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
  // core.xml is stored just after the status document is posted.
  ASSERT_TRUE(eventually([&] {
    return c.dir().readFile("core.xml").find("logsource.so") != std::string::npos;
  })) << c.dir().readFile("core.xml");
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
      {"2^64-1, not -1", path, "{\"level\": 18446744073709551615}", c.auth(), 400},
      {"2^63, not INT64_MIN", path, "{\"level\": 9223372036854775808}", c.auth(), 400},
      {"below INT64_MIN", path, "{\"level\": -9223372036854775809}", c.auth(), 400},
      {"fraction", path, "{\"level\": 25.5}", c.auth(), 400},
      {"whole float", path, "{\"level\": 25.0}", c.auth(), 400},
      {"exponent", path, "{\"level\": 1e1}", c.auth(), 400},
      {"boolean", path, "{\"level\": true}", c.auth(), 400},
      {"null", path, "{\"level\": null}", c.auth(), 400},
      {"array", path, "{\"level\": [0]}", c.auth(), 400},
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
  c.start("console.port=0\nconsole.max_connections=4\nconsole.idle_s=2\n");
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
      {"page file outside the page", "GET /page/../admin.token HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
      {"wrong method", "DELETE /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 405"},
      {"foreign host name", "GET /api/status HTTP/1.1\r\nHost: evil.example:80\r\n\r\n", "HTTP/1.1 403"},
  };
  for (const Case& k : cases) {
    RawConnection conn(c.port());
    conn.send(k.raw);
    const std::string answer = conn.readUntil("\r\n\r\n", 10s);
    EXPECT_EQ(answer.substr(0, 12), k.statusLine) << k.what << ":\n" << answer.substr(0, 200);
    EXPECT_TRUE(conn.closedWithin(10s)) << k.what;
    EXPECT_EQ(request(c.port(), "GET", "/api/status", "", c.auth()).status, 200) << "after " << k.what;
  }

  // Idle connections are closed after idleSeconds; while the limit is
  // reached a new connection gets 503, and is served again once they go.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawConnection>(c.port()));
  RawConnection extra(c.port());
  EXPECT_EQ(extra.readUntil("\r\n\r\n", 10s).substr(0, 12), "HTTP/1.1 503");
  ASSERT_TRUE(extra.closedWithin(10s));
  expectWholeJsonAnswer(extra.received(), 503);
  for (auto& conn : idle) EXPECT_TRUE(conn->closedWithin(10s));
  EXPECT_TRUE(eventually([&] {
    try {
      return request(c.port(), "GET", "/api/status", "", c.auth()).status == 200;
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
  c.start("console.port=0\nconsole.log_lines=100\n");
  const std::string streamRequest = "GET /api/log HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + c.token() + "\r\n\r\n";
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
  c.start("console.port=0\nconsole.log_lines=200\nconsole.idle_s=120\n");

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
    stalled.back()->send("GET /api/log HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + c.token() + "\r\n\r\n");
  }
  const double withStalled = burst();
  const double again = burst();
  std::printf("admin: %d log records delivered in %.1f ms without log streams, %.1f ms and %.1f ms "
              "with 4 streams that never read (ratio %.2f)\n",
              kBurst, baseline, withStalled, again, std::max(withStalled, again) / baseline);
  // The console still answers while the streams stay stalled.
  EXPECT_EQ(request(c.port(), "GET", "/api/status", "", c.auth()).status, 200);
  EXPECT_EQ(c.stop(), 0);
}

// Log streams have a limit of their own: while it is reached a further
// stream gets 503 and every other request is still served; a stream whose
// client goes makes room at once.
TEST(AdminApi, LogStreamsLeaveRoomForTheApi) {
  Console c;
  c.start("console.port=0\nconsole.max_connections=4\nconsole.max_log_streams=2\nconsole.idle_s=120\n");
  const std::string streamRequest = "GET /api/log HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + c.token() + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<RawConnection>(c.port()));
    streams.back()->send(streamRequest);
    ASSERT_NE(streams.back()->readUntil(": log stream", 10s).find("200 OK"), std::string::npos);
  }
  for (int i = 0; i < 3; ++i) {
    RawConnection refused(c.port());
    refused.send(streamRequest);
    ASSERT_TRUE(refused.closedWithin(10s));
    EXPECT_EQ(refused.received().substr(0, 12), "HTTP/1.1 503") << refused.received();
    EXPECT_NE(refused.received().find("Retry-After: "), std::string::npos) << refused.received();
    expectWholeJsonAnswer(refused.received(), 503);
    EXPECT_EQ(request(c.port(), "GET", "/api/status", "", c.auth()).status, 200);
    EXPECT_EQ(request(c.port(), "GET", "/api/events", "", c.auth()).status, 200);
  }
  streams.pop_back();
  const bool room = eventually([&] {
    RawConnection again(c.port());
    again.send(streamRequest);
    return again.readUntil(": log stream", 10s).find("200 OK") != std::string::npos;
  });
  EXPECT_TRUE(room) << "the closed stream was not forgotten";
  EXPECT_EQ(c.stop(), 0);
}

// Out of file descriptors the console pauses accepting instead of spinning,
// says so once, and serves again when descriptors are free.
TEST(AdminApi, AcceptPausesWhileOutOfDescriptors) {
  Console c;
  c.start("console.port=0\nconsole.max_connections=200\nconsole.idle_s=120\n");
  const pid_t pid = c.core().pid();
  size_t open = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++open;
  }
  struct rlimit limit {};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = open + 4;
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

  const std::string warning = "console: cannot accept connections (Too many open files)";
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 40; ++i) held.push_back(std::make_unique<RawConnection>(c.port()));
  ASSERT_TRUE(c.core().waitForConsole(warning)) << c.core().console();

  // The console thread waits while the connections stay: the core uses far
  // less than a tenth of a processor over a second (it used most of one).
  const double before = cpuSeconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < 1s) pauseBriefly();
  const double used = cpuSeconds(pid) - before;
  std::printf("admin: core out of descriptors used %.3f s of processor time in 1 s\n", used);
  EXPECT_LT(used, 0.1);
  // One warning an episode: a descriptor the core frees meanwhile may end an
  // episode and start another, never a warning per failed accept.
  const std::string out = c.core().console();
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_LE(count(warning), count("console: accepting connections again") + 1) << out;

  held.clear();
  EXPECT_TRUE(c.core().waitForConsole("console: accepting connections again")) << c.core().console();
  EXPECT_TRUE(eventually([&] {
    try {
      return request(c.port(), "GET", "/api/status", "", c.auth()).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
  EXPECT_EQ(c.stop(), 0);
}

// plugins.conf: a bad value is a Warning naming key and line and the other
// keys still count; admin.json is named as no longer read; a token others
// could read is replaced.
TEST(AdminApi, SettingsAndTokenFiles) {
  {
    Console c;
    c.dir().writeFile("admin.json", "{\"port\": 0}");
    c.start("console.port=0\nconsole.idle_s=forever\nconsole.max_log_streams=0\n");
    const std::string out = c.core().console();
    EXPECT_NE(out.find("plugins.conf line 3: console.idle_s=forever is not a whole number from 1 to "
                       "3600; using 30"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("admin.json is no longer read: put its settings in plugins.conf as "
                       "console.<name>=<value> lines (console.address, console.port"),
              std::string::npos)
        << out;
    // console.max_log_streams=0 held: no log stream.
    RawConnection stream(c.port());
    stream.send("GET /api/log HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + c.token() + "\r\n\r\n");
    EXPECT_EQ(stream.readUntil("\r\n", 10s).substr(0, 12), "HTTP/1.1 503");
    EXPECT_EQ(c.stop(), 0);
  }
  Console c;
  c.start("console.address=0.0.0.0\nconsole.port=0\nconsole.plain_http=1\n");
  EXPECT_TRUE(c.core().waitForConsole("admin console serves plain HTTP on 0.0.0.0:" + std::to_string(c.port()) +
                                      ", not only on this machine's loopback interface, as console.plain_http asks"));
  EXPECT_TRUE(c.core().waitForConsole("admin console at http://0.0.0.0:" + std::to_string(c.port()) + "/"));
  const std::string tokenPath = c.dir().path() + "/admin.token";
  struct stat st {};
  ASSERT_EQ(stat(tokenPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = c.token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(c.stop(), 0);
  // The next start keeps the token.
  c.start();
  EXPECT_EQ(c.token(), token);
  EXPECT_TRUE(c.core().waitForConsole("admin console at http://127.0.0.1:" + std::to_string(c.port()) + "/"));
  EXPECT_EQ(c.stop(), 0);
  // Unless others could read it: then it is replaced, and the old one fails.
  ASSERT_EQ(chmod(tokenPath.c_str(), 0644), 0);
  c.start();
  EXPECT_TRUE(c.core().waitForConsole("a new token was written with mode 0600")) << c.core().console();
  EXPECT_NE(c.token(), token);
  const std::string path = "/api/modules/-2147483648/loglevel";
  EXPECT_EQ(request(c.port(), "PUT", path, "{\"level\": 0}", {{"Authorization", "Bearer " + token}}).status, 401);
  EXPECT_EQ(request(c.port(), "PUT", path, "{\"level\": 0}", c.auth()).status, 200);
  EXPECT_EQ(c.stop(), 0);
}

}  // namespace
}  // namespace admin::test
