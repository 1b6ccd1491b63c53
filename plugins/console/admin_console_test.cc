// The console's parts without a core: settings and token files, event rate
// buckets, the log ring, the status document reader, the recorder and
// camera searches, the camera list check and the text of /metrics; alarm
// texts paired into episodes, the alarm list's cap and the motion scores'
// check.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin_settings.h"
#include "alarm_list.h"
#include "camera_list.h"
#include "plugin_settings.h"
#include "event_rates.h"
#include "log_tail.h"
#include "metrics_text.h"
#include "recorder_results.h"
#include "recorder_searches.h"
#include "status_view.h"
#include "test_temp_folder.h"
#include "dvrcore/plugin_api.h"

namespace admin {
namespace {

using test::TempFolder;

// Each bad value falls back to its default and is named with its line; the
// good lines around it still count.
TEST(Settings, BadValuesFallBackOneByOneNamingKeyAndLine) {
  struct Case {
    const char* line;
    const char* problem;  // part of the only problem text
    uint32_t maxConnections = 9;
  } cases[] = {
      {"console.port=70000", "line 2: console.port=70000 is not a whole number from 0 to 65535; using 8480"},
      {"console.port=eighty", "line 2: console.port=eighty is not a whole number"},
      {"console.address=localhost", "line 2: console.address=localhost is not an IP address; using 127.0.0.1"},
      {"console.idle_s=0", "line 2: console.idle_s=0 is not a whole number from 1 to 3600; using 30"},
      {"console.idle_s=1.5", "line 2: console.idle_s=1.5 is not a whole number"},
      {"console.max_log_streams=", "line 2: console.max_log_streams= is not a whole number"},
      {"console.recorder_timeout_ms=5", "line 2: console.recorder_timeout_ms=5 is not a whole number from 100"},
      {"console.max_connections=0", "line 2: console.max_connections=0 is not a whole number from 1 to 1024", 16},
      {"console.max_log_streams=-1", "line 2: console.max_log_streams=-1 is not a whole number from 0 to 1023; using 4"},
      {"console.max_log_streams=9", "line 2: console.max_log_streams=9 is not below console.max_connections (9); using 4"},
      {"console.prot=80", "line 2: console.prot=80 is not a console setting; ignored"},
      {"console.port 80", "line 2: 'console.port 80' is not name=value; ignored"},
      {"console.tls_self_signed=2", "line 2: console.tls_self_signed=2 is not a whole number from 0 to 1; using 0"},
      {"console.plain_http=yes", "line 2: console.plain_http=yes is not a whole number from 0 to 1; using 0"},
      {"console.tls_self_signed=1\nconsole.tls_cert=c.pem",
       "line 2: console.tls_self_signed=1 is ignored: console.tls_cert and console.tls_key name the pair"},
  };
  for (const Case& c : cases) {
    const auto conf = dvr::plugins::Settings::FromText(
        std::string("console.max_connections=9\n") + c.line + "\nconsole.log_lines=50\nrecorder.x=y z\n");
    const SettingsResult r = readSettings(conf);
    ASSERT_EQ(r.problems.size(), 1u) << c.line;
    EXPECT_NE(r.problems[0].find(std::string("plugins.conf ") + c.problem), std::string::npos)
        << c.line << " -> " << r.problems[0];
    EXPECT_EQ(r.settings.port, 8480) << c.line;
    EXPECT_EQ(r.settings.address, "127.0.0.1") << c.line;
    EXPECT_EQ(r.settings.logLines, 50u) << c.line;
    EXPECT_EQ(r.settings.maxConnections, c.maxConnections) << c.line;
    EXPECT_LT(r.settings.maxLogStreams, r.settings.maxConnections) << c.line;
  }
}

TEST(Settings, GoodValuesMissingFileAndTheRetiredFile) {
  const SettingsResult r = readSettings(dvr::plugins::Settings::FromText(
      "# console\nconsole.address=::1\nconsole.port=0\nconsole.max_connections=2\n"
      "console.max_log_streams=1\nconsole.idle_s=5\nconsole.log_lines=50\n"
      "console.recorder_timeout_ms=250\n"));
  EXPECT_TRUE(r.problems.empty()) << r.problems[0];
  EXPECT_EQ(r.settings.address, "::1");
  EXPECT_EQ(r.settings.port, 0);
  EXPECT_EQ(r.settings.maxConnections, 2u);
  EXPECT_EQ(r.settings.maxLogStreams, 1u);
  EXPECT_EQ(r.settings.idleSeconds, 5u);
  EXPECT_EQ(r.settings.logLines, 50u);
  EXPECT_EQ(r.settings.recorderTimeoutMs, 250u);
  // One connection leaves no room for a log stream.
  const SettingsResult one =
      readSettings(dvr::plugins::Settings::FromText("console.max_connections=1\n"));
  EXPECT_TRUE(one.problems.empty());
  EXPECT_EQ(one.settings.maxLogStreams, 0u);

  TempFolder dir;
  const SettingsResult missing = readSettings(dvr::plugins::Settings::Load(dir / "plugins.conf"));
  EXPECT_TRUE(missing.problems.empty());
  EXPECT_EQ(missing.settings.port, 8480);
  EXPECT_EQ(missing.settings.maxLogStreams, 4u);
  EXPECT_EQ(retiredSettingsWarning(dir / "admin.json"), "");
  std::ofstream(dir / "admin.json") << "{\"port\": 1}";
  const std::string warning = retiredSettingsWarning(dir / "admin.json");
  EXPECT_NE(warning.find("admin.json is no longer read"), std::string::npos) << warning;
  for (const char* key : {"console.address", "console.port", "console.max_connections",
                          "console.max_log_streams", "console.idle_s", "console.log_lines",
                          "console.recorder_timeout_ms"}) {
    EXPECT_NE(warning.find(key), std::string::npos) << key << " in " << warning;
  }
}

TEST(Settings, LoopbackAddresses) {
  for (const char* a : {"127.0.0.1", "127.8.9.10", "::1"}) EXPECT_TRUE(isLoopback(a)) << a;
  for (const char* a : {"0.0.0.0", "192.168.1.2", "::", "localhost", ""}) EXPECT_FALSE(isLoopback(a)) << a;
}

TEST(Token, CreatedOnceWithModeOwnerOnlyThenKept) {
  TempFolder dir;
  const std::string path = dir / "admin.token";
  const TokenResult first = loadOrCreateToken(path);
  ASSERT_EQ(first.error, "");
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.token.size(), 64u);
  EXPECT_EQ(first.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const TokenResult again = loadOrCreateToken(path);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.token, first.token);
  // A second folder gets a different token.
  TempFolder other;
  EXPECT_NE(loadOrCreateToken(other / "admin.token").token, first.token);
}

// A token others could read may be known: it is replaced, not kept.
TEST(Token, TokenOthersCouldReadIsReplacedShortOrOddFilesDisableChanges) {
  TempFolder dir;
  const std::string path = dir / "admin.token";
  for (const mode_t mode : {0644, 0640, 0604}) {
    const std::string old = "0123456789abcdef0123";
    std::ofstream(path, std::ios::trunc) << "  " << old << "\n";
    chmod(path.c_str(), mode);
    const TokenResult loose = loadOrCreateToken(path);
    ASSERT_EQ(loose.error, "") << mode;
    EXPECT_EQ(loose.token.size(), 64u) << mode;
    EXPECT_NE(loose.warning.find("a new token was written"), std::string::npos) << loose.warning;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << mode;
    // The file holds the new token, which later starts keep.
    EXPECT_EQ(loadOrCreateToken(path).token, loose.token) << mode;
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  }
  // A private file keeps its token.
  std::ofstream(path, std::ios::trunc) << "0123456789abcdef0123\n";
  chmod(path.c_str(), 0600);
  EXPECT_EQ(loadOrCreateToken(path).token, "0123456789abcdef0123");
  EXPECT_EQ(loadOrCreateToken(path).warning, "");

  std::ofstream(path, std::ios::trunc) << "short\n";
  const TokenResult shortToken = loadOrCreateToken(path);
  EXPECT_EQ(shortToken.token, "");
  EXPECT_NE(shortToken.error.find("no token"), std::string::npos);

  const std::string folder = dir / "folder";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(loadOrCreateToken(folder).token, "");
  // A link is not followed (nor replaced).
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(loadOrCreateToken(link).token, "");
}

TEST(Token, Comparison) {
  EXPECT_TRUE(sameToken("abcdef", "abcdef"));
  EXPECT_FALSE(sameToken("abcdef", "abcdeg"));
  EXPECT_FALSE(sameToken("abcdef", "abcde"));
  EXPECT_FALSE(sameToken("abcde", "abcdef"));
  EXPECT_FALSE(sameToken("", "a"));
  EXPECT_FALSE(sameToken(std::string_view("abc\0", 4), "abc"));
}

TEST(EventRates, CountsPerTypeAndSecondOverTheLastMinute) {
  using namespace lm::core;
  EventRates r;
  for (int i = 0; i < 3; ++i) r.record(VideoType, 10);
  r.record(VideoType | TypeModifier, 11);
  r.record(LogType, 11);
  r.record(0x12345, 11);  // not a known type: "other"
  r.record(AudioType, 70);  // the running second at now = 70

  const EventRates::Snapshot s = r.snapshot(70);
  EXPECT_EQ(s.first, 10u);
  const size_t video = EventRates::columnOf(VideoType);
  EXPECT_EQ(s.perSecond[video][0], 3u);
  EXPECT_EQ(s.perSecond[video][1], 1u);
  EXPECT_EQ(s.perSecond[EventRates::columnOf(LogType)][1], 1u);
  EXPECT_EQ(s.perSecond[EventRates::kTypes - 1][1], 1u);
  EXPECT_EQ(s.perSecond[EventRates::columnOf(AudioType)][59], 0u);  // still running
  EXPECT_EQ(s.totals[video], 4u);
  EXPECT_STREQ(EventRates::typeName(video), "video");

  // A minute later second 10 is out of the window; its slot, reused by
  // second 74, starts from zero.
  r.record(AlarmType, 74);
  const EventRates::Snapshot later = r.snapshot(75);
  EXPECT_EQ(later.first, 15u);
  for (size_t t = 0; t < EventRates::kTypes; ++t) {
    for (uint32_t k = 0; k + 1 < EventRates::kSeconds; ++k) {
      if (later.first + k == 70 && t == EventRates::columnOf(AudioType)) continue;
      if (later.first + k == 74 && t == EventRates::columnOf(AlarmType)) continue;
      EXPECT_EQ(later.perSecond[t][k], 0u) << t << " " << k;
    }
  }
  EXPECT_EQ(later.perSecond[EventRates::columnOf(AudioType)][55], 1u);
  EXPECT_EQ(later.perSecond[EventRates::columnOf(AlarmType)][59], 1u);
  EXPECT_EQ(later.totals[video], 4u);
}

TEST(LogTail, ReaderThatFallsBehindLosesTheOldestLinesCounted) {
  LogTail tail(4);
  for (int i = 0; i < 3; ++i) tail.add(1000 + i, 25, 0x200000, "line " + std::to_string(i) + "\r\n");
  LogTail::Batch b = tail.read(0, 10);
  ASSERT_EQ(b.lines.size(), 3u);
  EXPECT_EQ(b.lost, 0u);
  EXPECT_EQ(b.lines[0].text, "line 0");
  EXPECT_EQ(b.lines[2].seq, 2u);
  EXPECT_EQ(b.next, 3u);

  for (int i = 3; i < 10; ++i) tail.add(1000 + i, 50, 0, "line " + std::to_string(i));
  b = tail.read(3, 2);  // lines 3..5 were overwritten
  EXPECT_EQ(b.lost, 3u);
  ASSERT_EQ(b.lines.size(), 2u);
  EXPECT_EQ(b.lines[0].text, "line 6");
  EXPECT_EQ(b.next, 8u);
  b = tail.read(b.next, 10);
  EXPECT_EQ(b.lost, 0u);
  ASSERT_EQ(b.lines.size(), 2u);
  EXPECT_EQ(b.lines[1].text, "line 9");
  EXPECT_TRUE(tail.read(10, 10).lines.empty());

  tail.add(0, 25, 0, std::string(LogTail::kMaxText + 100, 'x'));
  EXPECT_EQ(tail.read(10, 1).lines[0].text.size(), LogTail::kMaxText);
}

constexpr char kStatus[] =
    "<?xml?><Nvrx><Memory ID=\"-2147483648\" Throttling=\"0\"/>"
    "<Modules TotalLoadTimeMs=\"7\" TotalOpenTimeMs=\"3\">"
    "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"23.09.9.0\">"
    "<Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
    "OpenCode=\"0\" LogLevel=\"-1\" LogLevelDefault=\"-1\"/>"
    "<Plugin ID=\"2097152\" Filename=\"echo.so\" Opened=\"1\" LoadTimeMs=\"5\" OpenTimeMs=\"2\" "
    "OpenCode=\"0\" LogLevel=\"50\" LogLevelDefault=\"-1\"/>"
    "<Library Name=\"lumetrad\" Filename=\"devsup\" Version=\"1.2\"/>"
    "<Plugin ID=\"1\" Filename=\"broken.so\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
    "OpenCode=\"-3\" LogLevel=\"-1\" LogLevelDefault=\"-1\"/></Module>"
    "<Module ID=\"1\" Name=\"broken\" Version=\"undefined symbol: Load &amp; more\"/></Modules>"
    "<Product Family=\"NVR\" Version=\"23.09.9.0\"/></Nvrx>";

TEST(StatusView, ReadsTheCoreDocument) {
  const StatusView s = StatusView::parse(kStatus);
  EXPECT_EQ(s.version, "23.09.9.0");
  EXPECT_EQ(s.productFamily, "NVR");
  EXPECT_FALSE(s.throttlingEnabled);
  EXPECT_EQ(s.totalLoadTimeMs, 7);
  ASSERT_TRUE(s.haveLibrary);
  EXPECT_EQ(s.libraryFilename, "devsup");
  ASSERT_EQ(s.modules.size(), 2u);
  EXPECT_EQ(s.modules[1].id, 0x200000);
  EXPECT_EQ(s.modules[1].logLevel, 50);
  EXPECT_EQ(s.modules[1].loadTimeMs, 5);
  ASSERT_EQ(s.failed.size(), 1u);
  EXPECT_EQ(s.failed[0].filename, "broken.so");
  EXPECT_EQ(s.failed[0].code, -3);
  EXPECT_EQ(s.failed[0].reason, "undefined symbol: Load & more");
  EXPECT_EQ(s.tagOf(0), "core");
  EXPECT_EQ(s.tagOf(0x20), "echo");
  EXPECT_EQ(s.tagOf(0x2a), "PI2a");

  const nlohmann::json j = toJson(s, Runtime{true, 1234});
  EXPECT_EQ(j["modules"][0]["name"], "core");
  EXPECT_EQ(j["modules"][1]["pluginId"], 0x20);
  EXPECT_EQ(j["memory"]["throttlingActive"], false);  // not while disabled
  EXPECT_EQ(j["memory"]["inUseBytes"], 1234);
  EXPECT_EQ(j["supervisor"]["filename"], "devsup");
}

TEST(StatusView, RefusesWhatIsNotAStatusDocument) {
  for (const char* text : {"", "<Nvrx>", "<?xml?><Nvrx><Memory/></Nvrx>",
                           "<?xml?><Nvrx><Modules><Module ID=\"1\"/></Modules></Nvrx>", "<a><b></a>"}) {
    EXPECT_ANY_THROW(StatusView::parse(text)) << text;
  }
}

TEST(RecorderResults, SummaryTexts) {
  RecordedStream st;
  RecorderDisk disk;
  ASSERT_EQ(parseSummaryText("summary stream=12 first=100 last=900 stored_us=700 bytes=5000 segments=3",
                             st, disk),
            SummaryText::kStream);
  EXPECT_EQ(st.stream, 12u);
  EXPECT_EQ(st.firstUs, 100);
  EXPECT_EQ(st.lastUs, 900);
  EXPECT_EQ(st.storedUs, 700);
  EXPECT_EQ(st.bytes, 5000);
  EXPECT_EQ(st.segments, 3);
  EXPECT_EQ(st.dropped, 0);  // a recorder that does not count them
  EXPECT_EQ(st.heldUs, -1);  // nor estimate the time held
  ASSERT_EQ(parseSummaryText("summary stream=2 first=0 last=0 stored_us=0 bytes=0 segments=0 "
                             "dropped=40 not_written=7 restamped=90 held_us=864000000000",
                             st, disk),
            SummaryText::kStream);
  EXPECT_EQ(st.dropped, 40);
  EXPECT_EQ(st.notWritten, 7);
  EXPECT_EQ(st.restamped, 90);
  EXPECT_EQ(st.heldUs, 864'000'000'000);
  ASSERT_EQ(parseSummaryText("summary streams=2 bytes=9 index_bytes=4096 limit=0 free=-1 later=1", st, disk),
            SummaryText::kDisk);
  EXPECT_EQ(disk.streams, 2);
  EXPECT_EQ(disk.indexBytes, 4096);
  EXPECT_EQ(disk.limitBytes, 0);
  EXPECT_EQ(disk.freeBytes, -1);
  EXPECT_EQ(disk.reserveBytes, 0);
  ASSERT_EQ(parseSummaryText("summary streams=1 bytes=9 index_bytes=1 limit=7 free=5 reserve=3", st, disk),
            SummaryText::kDisk);
  EXPECT_EQ(disk.reserveBytes, 3);
  for (const char* bad : {
           "", "summary", "<?xml?><Nvrx><Result Search=\"1\"/></Nvrx>",
           "stream=1 first=1 last=2 stored_us=1 bytes=1 segments=1",
           "summary stream=1 first=1 last=2 stored_us=1 bytes=1",            // segments missing
           "summary stream=0 first=1 last=2 stored_us=1 bytes=1 segments=1",
           "summary stream=1 first=3 last=2 stored_us=1 bytes=1 segments=1",  // last before first
           "summary stream=1 first=1 last=2 stored_us=x bytes=1 segments=1",
           "summary stream=1 stream=2 first=1 last=2 stored_us=1 bytes=1 segments=1",
           "summary stream=1 first=1 last=2 stored_us=1 bytes=1 segments=1 dropped=-1",
           "summary stream=1 first=1 last=2 stored_us=1 bytes=1 segments=1 restamped=x",
           "summary stream=1 first=1 last=2 stored_us=1 bytes=1 segments=1 held_us=-2",
           "summary streams=1 bytes=1 index_bytes=1 limit=1 free=1 reserve=-1",
           "summary streams=1 bytes=1 index_bytes=1 limit=1 free=-2",
           "summary streams=1 bytes=1 index_bytes=1 limit=1 free=99999999999999999999",
           "summary streams=1 bytes=1 index_bytes=1 limit=1 free"}) {
    EXPECT_EQ(parseSummaryText(bad, st, disk), SummaryText::kNone) << bad;
  }
}

// A recorder frame as the recorder sends it.
std::string frame(uint16_t kind, uint32_t stream, uint32_t seq, int64_t us, const std::string& data) {
  std::string f(32, '\0');
  const uint32_t magic = 0x4D415246u, length = static_cast<uint32_t>(data.size());
  const uint16_t version = 1;
  std::memcpy(&f[0], &magic, 4);
  std::memcpy(&f[4], &version, 2);
  std::memcpy(&f[6], &kind, 2);
  std::memcpy(&f[8], &stream, 4);
  std::memcpy(&f[12], &seq, 4);
  std::memcpy(&f[16], &us, 8);
  std::memcpy(&f[24], &length, 4);
  return f + data;
}

class RecorderSearchesTest : public ::testing::Test {
 protected:
  RecorderSearchesTest() {
    searches_.attach(io_);
  }
  ~RecorderSearchesTest() override { searches_.close(); }

  // Runs the server side until `n` answers came (or 20 s passed).
  void runUntil(size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answers_.size() < n && std::chrono::steady_clock::now() < end) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(answers_.size(), n) << "no answer";
  }
  RecorderSearches::Done keep() {
    return [this](const RecorderAnswer& a) { answers_.push_back(a); };
  }
  void result(uint32_t number, uint32_t source, const std::string& payload) {
    searches_.onResult(number, source, payload.data(), static_cast<uint32_t>(payload.size()));
  }

  boost::asio::io_context io_;
  std::vector<std::pair<uint32_t, std::string>> started_;
  std::vector<uint32_t> cancelled_;
  int32_t postResult_ = 0;
  std::vector<RecorderAnswer> answers_;
  RecorderSearches searches_{
      {[this](uint32_t n, const std::string& q) {
         started_.push_back({n, q});
         return postResult_;
       },
       [this](uint32_t n) { cancelled_.push_back(n); },
       [this](uint32_t n, const std::string& q) {
         startedAlarms_.push_back({n, q});
         return postResult_;
       }},
      std::chrono::milliseconds(200)};
  std::vector<std::pair<uint32_t, std::string>> startedAlarms_;  // searches of the alarm type
};

TEST_F(RecorderSearchesTest, OneSearchPerQuestionAnsweredByTheFirstRecorderOnly) {
  ASSERT_TRUE(searches_.askSummary(keep()));
  ASSERT_TRUE(searches_.askSummary(keep()));  // joins the running one
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].second, "summary");
  const uint32_t n = started_[0].first;
  constexpr uint32_t kSample = 0x210000, kRecorder = 0x320000, kOther = 0x400000;
  result(n, kSample, "<?xml?><Nvrx><Result Search=\"1\" Index=\"0\" Of=\"5\"/></Nvrx>");
  result(n, kRecorder, "summary stream=1 first=1 last=2 stored_us=1 bytes=10 segments=1");
  result(n, kOther, "summary stream=7 first=1 last=2 stored_us=1 bytes=10 segments=1");
  result(n, kOther, "summary streams=1 bytes=10 index_bytes=1 limit=0 free=5");
  result(n + 1, kRecorder, "summary streams=9 bytes=10 index_bytes=1 limit=0 free=5");  // not ours
  EXPECT_TRUE(answers_.empty());
  result(n, kRecorder, "summary streams=1 bytes=10 index_bytes=1 limit=100 free=5");
  runUntil(2);
  for (const RecorderAnswer& a : answers_) {
    EXPECT_TRUE(a.answered);
    ASSERT_EQ(a.streams.size(), 1u);
    EXPECT_EQ(a.streams[0].stream, 1u);
    EXPECT_EQ(a.disk.limitBytes, 100);
  }
  EXPECT_TRUE(cancelled_.empty());
  // Over: a late result changes nothing, and the next question searches anew.
  result(n, kRecorder, "summary streams=3 bytes=10 index_bytes=1 limit=100 free=5");
  ASSERT_TRUE(searches_.askSummary(keep()));
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_NE(started_[1].first, n);
}

TEST_F(RecorderSearchesTest, LatestFrameNoneAndTimeOut) {
  ASSERT_TRUE(searches_.askLatest(2, keep()));
  const uint32_t n = started_.back().first;
  EXPECT_EQ(started_.back().second, "latest stream=2 kinds=video");
  result(n, 0x320000, frame(1, 3, 9, 50, "other stream"));
  result(n, 0x320000, frame(1, 2, 7, 40, "\xff\xd8jpeg\xff\xd9"));
  result(n, 0x320000, frame(0, 2, 1, 60, ""));
  runUntil(1);
  EXPECT_TRUE(answers_[0].answered);
  EXPECT_TRUE(answers_[0].found);
  EXPECT_EQ(answers_[0].picture, "\xff\xd8jpeg\xff\xd9");
  EXPECT_EQ(answers_[0].captureUs, 40);
  EXPECT_EQ(answers_[0].sequence, 7u);

  ASSERT_TRUE(searches_.askLatest(4, keep()));  // nothing stored
  result(started_.back().first, 0x320000, frame(0, 4, 0, 60, ""));
  runUntil(2);
  EXPECT_TRUE(answers_[1].answered);
  EXPECT_FALSE(answers_[1].found);

  // No answer: after the time-out the search is cancelled and told so.
  ASSERT_TRUE(searches_.askLatest(5, keep()));
  const uint32_t silent = started_.back().first;
  runUntil(3);
  EXPECT_FALSE(answers_[2].answered);
  EXPECT_EQ(cancelled_, std::vector<uint32_t>{silent});
}

TEST_F(RecorderSearchesTest, RefusesBadStreamsTooManySearchesAndRefusedPosts) {
  EXPECT_FALSE(searches_.askLatest(0, keep()));
  EXPECT_FALSE(searches_.askLatest(1000, keep()));
  for (uint32_t s = 1; s <= RecorderSearches::kMaxSearches; ++s) {
    ASSERT_TRUE(searches_.askLatest(s, keep()));
  }
  EXPECT_FALSE(searches_.askSummary(keep()));
  EXPECT_TRUE(searches_.askLatest(1, keep()));  // joins
  runUntil(RecorderSearches::kMaxSearches + 1);  // all time out
  postResult_ = 1;  // the core refuses the request
  EXPECT_FALSE(searches_.askSummary(keep()));
  postResult_ = 0;
  EXPECT_TRUE(searches_.askSummary(keep()));
}

TEST_F(RecorderSearchesTest, CamerasCountTheFirstProviderWithAListOfObjects) {
  ASSERT_TRUE(searches_.askCameras(keep()));
  EXPECT_EQ(started_.back().second, "cameras");
  const uint32_t n = started_.back().first;
  constexpr uint32_t kSample = 0x210000, kRecorder = 0x320000, kCamera = 0x340000, kOther = 0x400000;
  result(n, kRecorder, frame(0, 0, 0, 0, ""));
  result(n, kSample, "<?xml?><Nvrx><Result Search=\"1\" Index=\"0\" Of=\"5\"/></Nvrx>");
  result(n, kOther, "[1, 2]");
  EXPECT_TRUE(answers_.empty());
  result(n, kCamera, R"([{"stream":1,"url":"rtsp://u:secret@h/x","error":"ok"}])");
  result(n, kOther, R"([{"stream":2}])");
  runUntil(1);
  EXPECT_TRUE(answers_[0].answered);
  EXPECT_EQ(answers_[0].cameras, R"([{"stream":1,"url":"rtsp://u:***@h/x","error":"ok"}])");

  ASSERT_TRUE(searches_.askCameras(keep()));  // nobody answers
  runUntil(2);
  EXPECT_FALSE(answers_[1].answered);
  EXPECT_EQ(cancelled_, std::vector<uint32_t>{started_.back().first});
}

// The motion scores are asked with a search of the alarm type; the first
// well-formed answer of the stream counts, whoever else answers.
TEST_F(RecorderSearchesTest, MotionScoresAreAnAlarmSearchAnsweredByTheFirstWellFormedAnswer) {
  ASSERT_TRUE(searches_.askMotion(3, keep()));
  EXPECT_TRUE(started_.empty());
  ASSERT_EQ(startedAlarms_.size(), 1u);
  EXPECT_EQ(startedAlarms_[0].second, "motion scores stream=3");
  const uint32_t n = startedAlarms_[0].first;
  constexpr uint32_t kRecorder = 0x320000, kMotion = 0x360000;
  result(n, kRecorder, frame(0, 0, 0, 0, ""));
  result(n, kMotion, R"({"stream":4,"samples":[]})");
  EXPECT_TRUE(answers_.empty());
  const std::string scores = R"({"stream":3,"threshold":0.2,"samples":[[1,0.5]]})";
  result(n, kMotion, scores);
  runUntil(1);
  EXPECT_TRUE(answers_[0].answered);
  EXPECT_EQ(answers_[0].motion, scores);
  EXPECT_FALSE(searches_.askMotion(0, keep()));
}

TEST(CameraList, AcceptsListsOfObjectsOnlyAndMasksPasswords) {
  const struct {
    std::string text;
    std::optional<std::string> list;
  } cases[] = {
      {"[]", "[]"},
      {R"([{"stream":1,"name":"front","fps":25.0}, {}])", R"([{"stream":1,"name":"front","fps":25.0},{}])"},
      {R"([{"url":"rtsp://viewer:pa:ss@word@192.0.2.10:554/main?x=1","error":"401 from rtsps://a:b@h"}])",
       R"([{"url":"rtsp://viewer:***@192.0.2.10:554/main?x=1","error":"401 from rtsps://a:***@h"}])"},
      {R"([{"url":"rtsp://viewer:***@h/x","b":"rtsp://user@h:554/x","c":"rtsp://h/a@b:c"}])",
       R"([{"url":"rtsp://viewer:***@h/x","b":"rtsp://user@h:554/x","c":"rtsp://h/a@b:c"}])"},
      // Passwords with characters that end the authority of a valid URL.
      {R"([{"url":"rtsp://admin:S3cr\"et/?#x@h/x","e":"at rtsp://a:b/c@h/x: refused"}])",
       R"([{"url":"rtsp://admin:***@h/x","e":"at rtsp://a:***@h/x: refused"}])"},
      // A camera's live sub-stream is an object of its own, masked too.
      {R"([{"sub":{"url":"rtsp://a:b@h/sub","e":["at rtsp://c:d@h"]}}])",
       R"([{"sub":{"url":"rtsp://a:***@h/sub","e":["at rtsp://c:***@h"]}}])"},
      {"", std::nullopt},
      {"cameras", std::nullopt},
      {R"({"stream":1})", std::nullopt},
      {R"([{"stream":1}, 2])", std::nullopt},
      {R"([{"stream":1}])" "x", std::nullopt},
      {"[{\"name\":\"\xff\"}]", std::nullopt},  // not UTF-8
      {"[" + std::string(kMaxCameraListBytes, ' ') + "]", std::nullopt},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(cameraList(k.text), k.list) << k.text.substr(0, 80);
  }
  std::string many = "[{}";
  for (size_t i = 1; i < kMaxCameras; ++i) many += ",{}";
  EXPECT_TRUE(cameraList(many + "]"));
  EXPECT_FALSE(cameraList(many + ",{}]"));
}

// What the live view takes from the camera plugin's list: the connections
// for "gone", and the viewers' list without URLs or error texts.
TEST(CameraList, LinksAndTheViewersListFromTheCameraState) {
  using nlohmann::json;
  const std::string list = *cameraList(
      R"([{"stream":1,"name":"gate","url":"rtsp://u:pw@192.0.2.1/main","state":"connected","connected":true,)"
      R"("codec":"h264","width":1920,"height":1080,"error":"",)"
      R"("sub":{"url":"rtsp://u:pw@192.0.2.1/sub","state":"waiting","connected":false,"width":640,"height":360,)"
      R"("error":"cannot open rtsp://u:pw@192.0.2.1/sub: refused"}},)"
      R"({"stream":2,"name":"yard","url":"rtsp://192.0.2.2/x","state":"waiting","connected":false,)"
      R"("error":"no answer within 5000 ms","sub":null},)"
      R"({"stream":3,"name":"bad","url":"","state":"not started","connected":false,"error":"line 4"},)"
      R"({"stream":"4"},{"stream":1000},{"name":"no stream"}])");
  const std::vector<CameraLink> links = cameraLinks(list);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_TRUE(links[0].stream == 1 && !links[0].sub && links[0].connected);
  EXPECT_TRUE(links[1].stream == 1 && links[1].sub && !links[1].connected);
  EXPECT_EQ(links[1].error, "cannot open rtsp://u:***@192.0.2.1/sub: refused");
  EXPECT_TRUE(links[2].stream == 2 && !links[2].sub && !links[2].connected);
  EXPECT_EQ(links[2].error, "no answer within 5000 ms");
  EXPECT_TRUE(cameraLinks("not json").empty());

  const int64_t now = 1'765'800'100'000'000;
  const std::string text = viewerCameras(list, {{1, now - 2'000'000}, {5, now - 60'000'000}}, now);
  const json v = json::parse(text);
  EXPECT_EQ(text.find("rtsp"), std::string::npos) << text;
  EXPECT_EQ(text.find("error"), std::string::npos) << text;
  ASSERT_EQ(v.size(), 4u) << text;
  const json& gate = v[0];
  EXPECT_EQ(gate["stream"], 1);
  EXPECT_EQ(gate["name"], "gate");
  EXPECT_EQ(gate["state"], "connected");
  EXPECT_EQ(gate["connected"], true);
  EXPECT_EQ(gate["codec"], "h264");
  EXPECT_EQ(gate["width"], 1920);
  EXPECT_EQ(gate["sub"], true);
  EXPECT_EQ(gate["subWidth"], 640);
  EXPECT_EQ(gate["recording"], true);
  EXPECT_EQ(v[1]["name"], "yard");
  EXPECT_EQ(v[1]["sub"], false);
  EXPECT_EQ(v[1]["recording"], false);
  EXPECT_EQ(v[2]["state"], "not started");
  // A stream the recorder holds without a camera: listed, not recording now.
  EXPECT_EQ(v[3]["stream"], 5);
  EXPECT_EQ(v[3]["name"], "");
  EXPECT_EQ(v[3]["recording"], false);
  // No camera plugin: the recorder's streams alone.
  EXPECT_EQ(json::parse(viewerCameras("", {{7, now}}, now)).size(), 1u);
}

// What providers send is outside input: a line break in a name stays
// inside its label, a stream listed twice is one series, members of the
// wrong type and a delivery document that does not add up leave their
// samples out; the rest of the text stands.
TEST(MetricsText, OddAnswersLeaveTheirSamplesOutAndLabelsStayWhole) {
  const std::string cameras =
      R"([{"stream":1,"name":"a\nb \\ \"c\"","fps":"many","kbps":3,"connected":true},)"
      R"({"stream":1,"name":"again","fps":5},{"name":"no stream","fps":5},7])";
  const std::string deliveries =
      "<?xml?><Nvrx><Dispatch Number=\"1\" Queued=\"2\" Taken=\"9\" BoundsNs=\"10000 1500000\">"
      "<Delivery Plugin=\"48\" Name=\"admin\" Count=\"3\" SumNs=\"1500000000\" Buckets=\"1 1 1\"/>"
      "<Delivery Plugin=\"49\" Name=\"short\" Count=\"3\" SumNs=\"3\" Buckets=\"1 2\"/>"
      "<Delivery Plugin=\"50\" Name=\"admin\" Count=\"1\" SumNs=\"1\" Buckets=\"1 0 0\"/>"
      "</Dispatch></Nvrx>";
  EventRates::Snapshot events;
  events.totals[2] = 5'000'000'000ull;  // beyond 32 bits
  MetricsInput in;
  in.events = &events;
  in.deliveryTimes = deliveries;
  in.searched = true;
  in.camerasAnswered = true;
  in.cameras = cameras;  // the recorder did not answer
  const std::string text = metricsText(in);
  const std::string labels = "{stream=\"1\",name=\"a\\nb \\\\ \\\"c\\\"\"}";
  for (const std::string& line : {
           "dvr_camera_connected" + labels + " 1\n",
           "dvr_camera_bitrate_bytes_per_second" + labels + " 375\n",
           std::string("dvr_events_total{type=\"alarm\"} 5000000000\n"),
           std::string("dvr_core_queued_events 2\n"),
           std::string("dvr_plugin_delivery_seconds_bucket{plugin=\"admin\",le=\"0.00001\"} 1\n"),
           std::string("dvr_plugin_delivery_seconds_bucket{plugin=\"admin\",le=\"0.0015\"} 2\n"),
           std::string("dvr_plugin_delivery_seconds_bucket{plugin=\"admin\",le=\"+Inf\"} 3\n"),
           std::string("dvr_plugin_delivery_seconds_sum{plugin=\"admin\"} 1.5\n"),
           std::string("dvr_recorder_up 0\n"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
  for (const char* absent : {"dvr_camera_frames_per_second", "again", "no stream", "short",
                             "dvr_plugin_delivery_seconds_count{plugin=\"admin\"} 1\n",
                             "dvr_recorder_stream", "dvr_core_info"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in\n" << text;
  }
  // One HELP and one TYPE line per family, before its samples; every line
  // ends with a line break.
  EXPECT_EQ(text.back(), '\n');
  size_t types = 0;
  for (size_t at = text.find("# TYPE dvr_plugin_delivery_seconds "); at != std::string::npos;
       at = text.find("# TYPE dvr_plugin_delivery_seconds ", at + 1)) {
    ++types;
  }
  EXPECT_EQ(types, 1u);
  EXPECT_LT(text.find("# TYPE dvr_plugin_delivery_seconds histogram"),
            text.find("dvr_plugin_delivery_seconds_bucket"));

  // A delivery document that is not XML: those families go, the rest stays.
  in.deliveryTimes = "<Nvrx><Dispatch";
  const std::string broken = metricsText(in);
  EXPECT_EQ(broken.find("dvr_plugin_delivery_seconds"), std::string::npos);
  EXPECT_NE(broken.find("dvr_events_total"), std::string::npos);
}

std::string alarm(const std::string& attributes) { return "<Alarm " + attributes + "/>"; }

// The episodes as JSON, without thumbnails.
nlohmann::json listed(const std::vector<StoredAlarm>& alarms, int64_t from, int64_t to) {
  bool cut = false;
  nlohmann::json list = nlohmann::json::parse(alarmListJson(pairAlarms(alarms, from, to), 1, 100, cut));
  for (nlohmann::json& e : list) e.erase("thumbnail");
  return list;
}

TEST(AlarmPairing, OffClosesTheOnOfTheSameStreamTypeAndStart) {
  struct Case {
    const char* name;
    std::vector<StoredAlarm> alarms;
    nlohmann::json want;
  } cases[] = {
      {"on then off: the off's end, score and zone",
       {{100, alarm("Stream=\"1\" Type=\"motion\" State=\"on\" Start=\"100\" Score=\"0.4\" Zone=\"gate\"")},
        {200, alarm("Stream=\"1\" Type=\"motion\" State=\"off\" Start=\"100\" End=\"190\" Score=\"0.9\" Zone=\"door\"")}},
       {{{"kind", "motion"}, {"from", 100}, {"to", 190}, {"score", 0.9}, {"zone", "door"}}}},
      {"stored out of order",
       {{200, alarm("Type=\"motion\" State=\"off\" Start=\"100\" End=\"190\"")},
        {100, alarm("Type=\"motion\" State=\"on\" Start=\"100\" Score=\"0.4\"")}},
       {{{"kind", "motion"}, {"from", 100}, {"to", 190}, {"score", 0.4}}}},
      {"another type or stream with the same start stays open",
       {{100, alarm("Stream=\"1\" Type=\"motion\" State=\"on\" Start=\"100\"")},
        {100, alarm("Stream=\"2\" Type=\"line\" State=\"on\" Start=\"100\"")},
        {150, alarm("Stream=\"2\" Type=\"motion\" State=\"off\" Start=\"100\" End=\"150\"")},
        {160, alarm("Stream=\"1\" Type=\"line\" State=\"off\" Start=\"100\" End=\"160\"")}},
       {{{"kind", "motion"}, {"from", 100}},
        {{"kind", "line"}, {"from", 100}},
        {{"kind", "motion"}, {"from", 100}, {"to", 150}},
        {{"kind", "line"}, {"from", 100}, {"to", 160}}}},
      {"an off without End ends when posted; one whose on is gone stands alone",
       {{300, alarm("Type=\"motion\" State=\"off\" Start=\"120\"")}},
       {{{"kind", "motion"}, {"from", 120}, {"to", 300}}}},
      {"no Start, a bad one, or no XML: an instant; no Type: alarm",
       {{110, alarm("Type=\"motion\" State=\"on\"")},
        {120, alarm("Type=\"motion\" State=\"on\" Start=\"-5\"")},
        {130, alarm("Type=\"motion\" State=\"on\" Start=\"1e3\" Score=\"nan\"")},
        {140, "door opened <"},
        {150, alarm("Input=\"3\"")}},
       {{{"kind", "motion"}, {"from", 110}, {"to", 110}},
        {{"kind", "motion"}, {"from", 120}, {"to", 120}},
        {{"kind", "motion"}, {"from", 130}, {"to", 130}},
        {{"kind", "alarm"}, {"from", 140}, {"to", 140}},
        {{"kind", "alarm"}, {"from", 150}, {"to", 150}}}},
  };
  for (const Case& k : cases) EXPECT_EQ(listed(k.alarms, 0, 1000), k.want) << k.name;
}

TEST(AlarmPairing, TheWindowHoldsWhatOverlapsIt) {
  const std::vector<StoredAlarm> alarms = {
      {10, alarm("Type=\"m\" State=\"on\" Start=\"10\"")},   // over before the window
      {40, alarm("Type=\"m\" State=\"off\" Start=\"10\" End=\"40\"")},
      {60, alarm("Type=\"m\" State=\"on\" Start=\"60\"")},   // ends at its start
      {100, alarm("Type=\"m\" State=\"off\" Start=\"60\" End=\"100\"")},
      {70, alarm("Type=\"m\" State=\"on\" Start=\"70\"")},   // lasts
      {99, "instant before"},
      {100, "instant at the start"},
      {199, "instant at the end"},
      {200, "instant after"},
      {150, alarm("Type=\"m\" State=\"on\" Start=\"150\"")},  // ends after the window
      {400, alarm("Type=\"m\" State=\"off\" Start=\"150\" End=\"400\"")},
      {250, alarm("Type=\"m\" State=\"on\" Start=\"250\"")},  // after it
  };
  const nlohmann::json want = {{{"kind", "m"}, {"from", 60}, {"to", 100}},
                     {{"kind", "m"}, {"from", 70}},
                     {{"kind", "alarm"}, {"from", 100}, {"to", 100}},
                     {{"kind", "m"}, {"from", 150}, {"to", 400}},
                     {{"kind", "alarm"}, {"from", 199}, {"to", 199}}};
  EXPECT_EQ(listed(alarms, 100, 200), want);
}

TEST(AlarmList, IsCutAtTheCapWithThumbnails) {
  std::vector<StoredAlarm> alarms;
  for (int i = 0; i < 5; ++i) alarms.push_back({1000 + i, "x"});
  bool cut = false;
  nlohmann::json list = nlohmann::json::parse(alarmListJson(pairAlarms(alarms, 0, 2000), 7, 3, cut));
  EXPECT_TRUE(cut);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["from"], 1002);
  EXPECT_EQ(list[0]["thumbnail"], "/api/alarms/7/thumb.jpg?at=1000");
  alarmListJson(pairAlarms(alarms, 0, 2000), 7, 5, cut);
  EXPECT_FALSE(cut);
}

TEST(MotionScores, OnlyTheStreamsWellFormedAnswerCounts) {
  const std::string good =
      "{\"stream\":3,\"enabled\":true,\"threshold\":0.2,\"sensitivity\":50,\"samples\":[[1765800000000000,0.1],[1765800000250000,1]]}";
  EXPECT_EQ(motionScores(good, 3), good);
  const std::string bad[] = {
      "",
      "[]",
      "not json",
      "{\"stream\":4,\"samples\":[]}",
      "{\"stream\":\"3\",\"samples\":[]}",
      "{\"stream\":3}",
      "{\"stream\":3,\"samples\":[[1,0.1,2]]}",
      "{\"stream\":3,\"samples\":[[\"1\",0.1]]}",
      "{\"stream\":3,\"samples\":[1,2]}",
      "{\"stream\":3,\"samples\":[],\"pad\":\"" + std::string(kMaxMotionAnswerBytes, 'x') + "\"}",
  };
  for (const std::string& text : bad) EXPECT_FALSE(motionScores(text, 3)) << text.substr(0, 80);
}

}  // namespace
}  // namespace admin
