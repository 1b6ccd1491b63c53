// The console's recordings against the real core: a store with real H.264
// frames written before the core starts, read by the console beside it (no
// recorder needed): the runs of a stream and their gaps, the MP4 of a range
// with byte ranges and entity tags, and the links a <video> element plays.
// And, with the recorder answering the console's search, the latest picture
// of streams a camera recorded as H.264 or H.265.

#include <turbojpeg.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recordings_fixture.h"
#include "test_http_client.h"

namespace admin::test {
namespace {

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kFrameUs = 100'000;  // 10 fps



std::string window(int64_t from, int64_t to) {
  return "from=" + std::to_string(from) + "&to=" + std::to_string(to);
}

// Two runs of stream 1 (4.4 s each, 6.6 s apart) ten minutes ago, in the store
// the settings name, and alarms around them; nothing in stream 2; only
// alarms, more than a listing names, in stream 3; in stream 4 one run (key
// frames at t0, t0+1.5 s and t0+3 s) with motion episodes around it.
class Recordings : public ::testing::Test {
 protected:
  void SetUp() override {
    units_ = readAnnexB(DVR_H264_FIXTURE);
    ASSERT_EQ(units_.size(), 45u);
    t0_ = (wallClockUs() - 600 * kSecond) / kSecond * kSecond;
    writeRecording(console_.dir().path() + "/store", 1, t0_, kFrameUs, units_);
    writeRecording(console_.dir().path() + "/store", 1, t0_ + 11 * kSecond, kFrameUs, units_, 45);
    // A long text: a one-byte character, then two-byte ones past the cut.
    std::string longText = "x";
    for (int i = 0; i < 200; ++i) longText += "\u00e9";
    writeAlarms(console_.dir().path() + "/store", 1,
                {{t0_ - 2 * kSecond, "<Alarm Type=\"Motion\"/>"},
                 {t0_ + 5 * kSecond, "\n  <Alarm Type=\"Input\"/>\r\n"},
                 {t0_ + 7 * kSecond, longText},
                 {t0_ + 20 * kSecond, "<Alarm Type=\"Late\"/>"}});
    std::vector<std::pair<int64_t, std::string>> many;
    for (int i = 0; i < 1001; ++i) many.emplace_back(t0_ + i * 10'000, "<Alarm N=\"" + std::to_string(i) + "\"/>");
    writeAlarms(console_.dir().path() + "/store", 3, many);
    writeRecording(console_.dir().path() + "/store", 4, t0_, kFrameUs, units_);
    writeAlarms(console_.dir().path() + "/store", 4, motionAlarms());
    console_.dir().writeFile("plugins.conf", "recorder.root=store\n");
    console_.start("console.port=0\nconsole.link_s=1\n");
  }
  void TearDown() override {
    const int status = console_.stop();
    EXPECT_EQ(status, 0) << console_.core().stderrText().substr(0, 20000);
  }

  // Episodes (`on`, then `off`), instants and other texts of stream 4.
  std::vector<std::pair<int64_t, std::string>> motionAlarms() const {
    auto at = [this](double s) { return t0_ + static_cast<int64_t>(s * kSecond); };
    auto text = [&](const char* state, double start, double end, const char* rest) {
      std::string t = "<Alarm Stream=\"4\" Type=\"motion\" State=\"" + std::string(state) + "\" Start=\"" +
                      std::to_string(at(start)) + "\"";
      if (end != 0) t += " End=\"" + std::to_string(at(end)) + "\"";
      return t + " " + rest + "/>";
    };
    return {
        {at(-8), text("on", -8, 0, "Score=\"0.3\" Zone=\"all\"")},  // over before the window
        {at(-6), text("off", -8, -6, "Score=\"0.5\" Zone=\"all\"")},
        {at(-3), text("on", -3, 0, "Score=\"0.3\" Zone=\"gate\"")},  // across the window's start
        {at(1), text("off", -3, 1, "Score=\"0.87\" Zone=\"door\"")},
        {at(2), "<Alarm Stream=\"4\" Type=\"motion\" State=\"on\"/>"},  // no Start: an instant
        {at(2.9), text("on", 2.9, 0, "Score=\"0.42\" Zone=\"all\"")},  // lasts
        {at(4), "door opened"},
        {at(9), text("on", 9, 0, "Score=\"0.25\"")},  // across the window's end
        {at(12), text("off", 9, 12, "Score=\"0.6\"")},
        {at(10), "<Alarm Type=\"Late\"/>"},  // at the window's end: after it
    };
  }

  HttpResponse get(const std::string& path, const Headers& headers = {}) {
    return request(console_.port(), "GET", path, "", headers, patience());
  }
  // A listing needs a viewer: the token will do.
  HttpResponse listing(const std::string& path) { return get(path, console_.auth()); }
  Headers with(Headers extra) {
    Headers h = console_.auth();
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }

  Console console_;
  std::vector<AccessUnit> units_;
  int64_t t0_ = 0;
};

TEST_F(Recordings, ListsRunsAndGapsOpenlyAndRefusesBadWindows) {
  const int64_t end1 = t0_ + 44 * kFrameUs, start2 = t0_ + 11 * kSecond, end2 = start2 + 44 * kFrameUs;
  // The listing needs a viewer (or the token).
  EXPECT_EQ(get("/api/recordings/1").status, 401);
  const HttpResponse r = listing("/api/recordings/1?" + window(t0_ - 2 * kSecond, t0_ + 20 * kSecond));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // 255 bytes of the long text (the 256th would split a character), then an ellipsis.
  std::string cutText = "x";
  for (int i = 0; i < 127; ++i) cutText += "\u00e9";
  cutText += "\u2026";
  const json want = {
      {"stream", 1},
      {"from", t0_ - 2 * kSecond},
      {"to", t0_ + 20 * kSecond},
      {"runs", {{{"from", t0_}, {"to", end1}, {"codec", "h264"}, {"frames", 45}},
                {{"from", start2}, {"to", end2}, {"codec", "h264"}, {"frames", 45}}}},
      {"gaps", {{{"from", t0_ - 2 * kSecond}, {"to", t0_}},
                {{"from", end1}, {"to", start2}},
                {{"from", end2}, {"to", t0_ + 20 * kSecond}}}},
      // The alarms from the window's start (included) to its end (not),
      // their texts trimmed, a long one cut at a character's boundary.
      {"alarms", {{{"at", t0_ - 2 * kSecond}, {"text", "<Alarm Type=\"Motion\"/>"}},
                  {{"at", t0_ + 5 * kSecond}, {"text", "<Alarm Type=\"Input\"/>"}},
                  {{"at", t0_ + 7 * kSecond}, {"text", cutText}}}},
      {"alarmsCut", false}};
  json got = json::parse(r.body);
  for (json& run : got["runs"]) {
    EXPECT_GT(run["bytes"].get<int64_t>(), 45 * 100) << run;
    run.erase("bytes");
  }
  EXPECT_EQ(got, want) << got.dump();
  // A listing names 1000 alarms at most, the oldest, and says it was cut.
  const json three = json::parse(listing("/api/recordings/3?" + window(t0_, t0_ + 20 * kSecond)).body);
  ASSERT_EQ(three["alarms"].size(), 1000u) << three.dump().substr(0, 500);
  EXPECT_EQ(three["alarms"][999], json({{"at", t0_ + 999 * 10'000}, {"text", "<Alarm N=\"999\"/>"}}));
  EXPECT_EQ(three["alarmsCut"], true);
  EXPECT_EQ(three["runs"], json::array());

  // The default window is the last hour; a window in a pause is one gap;
  // a window cut inside a run starts with it.
  const json last = json::parse(listing("/api/recordings/1").body);
  EXPECT_EQ(last["runs"].size(), 2u) << last.dump();
  EXPECT_NEAR(static_cast<double>(last["to"].get<int64_t>() - last["from"].get<int64_t>()), 3600.0 * kSecond, 1);
  EXPECT_EQ(json::parse(listing("/api/recordings/1?" + window(t0_ + 7 * kSecond, t0_ + 10 * kSecond)).body)["gaps"],
            json({{{"from", t0_ + 7 * kSecond}, {"to", t0_ + 10 * kSecond}}}));
  const json cut = json::parse(listing("/api/recordings/1?" + window(t0_ + 3 * kSecond, t0_ + 4 * kSecond)).body);
  EXPECT_EQ(cut["runs"].size(), 1u);
  EXPECT_EQ(cut["runs"][0]["frames"], 10);
  EXPECT_EQ(cut["gaps"], json::array());
  EXPECT_EQ(json::parse(listing("/api/recordings/2").body)["runs"], json::array());

  struct Case {
    const char* method;
    std::string path;
    int status;
  } cases[] = {
      {"GET", "/api/recordings/1?from=abc", 400},
      {"GET", "/api/recordings/1?from=-5&to=10", 400},
      {"GET", "/api/recordings/1?" + window(t0_, t0_), 400},
      {"GET", "/api/recordings/1?" + window(t0_, t0_ - 1), 400},
      {"GET", "/api/recordings/1?" + window(t0_, t0_ + 49 * 3600 * kSecond), 400},
      {"GET", "/api/recordings/1?to=99999999999999999999", 400},
      {"GET", "/api/recordings/0", 404},
      {"GET", "/api/recordings/01", 404},
      {"GET", "/api/recordings/1000", 404},
      {"GET", "/api/recordings/1/other", 404},
      {"GET", "/api/recordings/", 404},
      {"POST", "/api/recordings/1", 405},
      {"GET", "/api/recordings/1/links", 405},
      {"PUT", "/api/recordings/1/export.mp4", 405},
  };
  for (const Case& k : cases) {
    const HttpResponse e = request(console_.port(), k.method, k.path, "", console_.auth(), patience());
    EXPECT_EQ(e.status, k.status) << k.method << " " << k.path << ": " << e.body;
    EXPECT_EQ(json::parse(e.body, nullptr, false).value("code", 0), k.status) << k.path;
  }
}

// GET /api/alarms/{n}: episodes paired from their `on` and `off` (the one
// across the window's start and end included), instants, the cap, bad
// parameters; each thumbnail is the key frame nearest the start.
TEST_F(Recordings, AlarmsArePairedIntoEpisodesWithThumbnails) {
  const std::string path = "/api/alarms/4?" + window(t0_, t0_ + 10 * kSecond);
  EXPECT_EQ(get(path).status, 401);
  const HttpResponse r = listing(path);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-Alarms-Cut"), "");
  auto at = [this](double s) { return t0_ + static_cast<int64_t>(s * kSecond); };
  auto thumb = [](int64_t from) { return "/api/alarms/4/thumb.jpg?at=" + std::to_string(from); };
  const json want = {
      {{"kind", "motion"}, {"from", at(-3)}, {"to", at(1)}, {"score", 0.87}, {"zone", "door"}, {"thumbnail", thumb(at(-3))}},
      {{"kind", "motion"}, {"from", at(2)}, {"to", at(2)}, {"thumbnail", thumb(at(2))}},
      {{"kind", "motion"}, {"from", at(2.9)}, {"score", 0.42}, {"zone", "all"}, {"thumbnail", thumb(at(2.9))}},
      {{"kind", "alarm"}, {"from", at(4)}, {"to", at(4)}, {"thumbnail", thumb(at(4))}},
      {{"kind", "motion"}, {"from", at(9)}, {"to", at(12)}, {"score", 0.6}, {"thumbnail", thumb(at(9))}},
  };
  EXPECT_EQ(json::parse(r.body, nullptr, false), want) << r.body;

  // The thumbnail: a JPEG of the key frame nearest the start, before or after it.
  struct Thumb {
    int64_t at;
    int64_t keyUs;
  } thumbs[] = {{at(-3), at(0)}, {at(2), at(1.5)}, {at(2.9), at(3)}, {at(9), at(3)}};
  for (const Thumb& k : thumbs) {
    const HttpResponse p = get(thumb(k.at), console_.auth());
    ASSERT_EQ(p.status, 200) << k.at << ": " << p.body;
    EXPECT_EQ(p.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(p.header("X-Capture-Us"), std::to_string(k.keyUs)) << k.at - t0_;
    tjhandle tj = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    EXPECT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(p.body.data()),
                                  static_cast<unsigned long>(p.body.size()), &width, &height, &subsampling,
                                  &colourspace),
              0);
    tjDestroy(tj);
    EXPECT_EQ(width, 320);
  }
  EXPECT_EQ(get(thumb(at(-3)), {}).status, 401);

  // At most 1000 listed, the oldest, and the header says more were there.
  const HttpResponse many = listing("/api/alarms/3?" + window(t0_, t0_ + 20 * kSecond));
  ASSERT_EQ(many.status, 200);
  EXPECT_EQ(many.header("X-Alarms-Cut"), "1");
  const json manyList = json::parse(many.body);
  ASSERT_EQ(manyList.size(), 1000u);
  EXPECT_EQ(manyList[999]["from"], t0_ + 999 * 10'000);

  struct Case {
    const char* method;
    std::string path;
    int status;
  } cases[] = {
      {"GET", "/api/alarms/4?from=abc", 400},
      {"GET", "/api/alarms/4?" + window(t0_, t0_), 400},
      {"GET", "/api/alarms/4?" + window(t0_, t0_ + 8 * 24 * 3600 * kSecond), 400},
      {"GET", "/api/alarms/2", 404},  // nothing stored of it
      {"GET", "/api/alarms/0", 404},
      {"GET", "/api/alarms/4/other", 404},
      {"POST", "/api/alarms/4", 405},
      {"GET", "/api/alarms/4/thumb.jpg", 400},
      {"GET", "/api/alarms/4/thumb.jpg?at=x", 400},
      {"GET", "/api/alarms/4/thumb.jpg?at=" + std::to_string(t0_ - 3600 * kSecond), 404},
      {"GET", "/api/alarms/2/thumb.jpg?at=" + std::to_string(t0_), 404},
  };
  for (const Case& k : cases) {
    const HttpResponse e = request(console_.port(), k.method, k.path, "", console_.auth(), patience());
    EXPECT_EQ(e.status, k.status) << k.method << " " << k.path << ": " << e.body;
    EXPECT_EQ(json::parse(e.body, nullptr, false).value("code", 0), k.status) << k.path;
  }
}

TEST_F(Recordings, ExportServesRangesAndEntityTags) {
  const std::string path = "/api/recordings/1/export.mp4?" + window(t0_, t0_ + 5 * kSecond);
  EXPECT_EQ(get(path).status, 401);
  const HttpResponse whole = get(path, console_.auth());
  ASSERT_EQ(whole.status, 200) << whole.body;
  const size_t size = whole.body.size();
  ASSERT_GT(size, 1000u);
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  const std::string etag = whole.header("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(whole.header("Content-Disposition"),
            "inline; filename=\"stream1-" + [&] {
              char t[32];
              const time_t s = static_cast<time_t>(t0_ / kSecond);
              struct tm tm;
              gmtime_r(&s, &tm);
              strftime(t, sizeof t, "%Y%m%d-%H%M%S", &tm);
              return std::string(t);
            }() + ".mp4\"");
  EXPECT_EQ(get(path + "&download=1", console_.auth()).header("Content-Disposition").substr(0, 11), "attachment;");
  EXPECT_NE(whole.body.find("moov"), std::string::npos);
  EXPECT_EQ(whole.body.find("moof"), std::string::npos);
  // The fragmented layout is another file with a tag of its own.
  const HttpResponse fragmented = get(path + "&fragmented=1", console_.auth());
  EXPECT_EQ(fragmented.status, 200);
  EXPECT_NE(fragmented.body.find("moof"), std::string::npos);
  EXPECT_NE(fragmented.header("ETag"), etag);
  // The same range again comes from the cache, with the same tag and bytes.
  const HttpResponse again = get(path, console_.auth());
  EXPECT_EQ(again.header("ETag"), etag);
  EXPECT_TRUE(again.body == whole.body);

  const std::string n = std::to_string(size);
  struct Case {
    const char* what;
    Headers headers;
    int status;
    size_t first, length;  // of the bytes expected
    std::string contentRange;
  } cases[] = {
      {"first bytes", {{"Range", "bytes=0-99"}}, 206, 0, 100, "bytes 0-99/" + n},
      {"from an offset to the end", {{"Range", "bytes=100-"}}, 206, 100, size - 100, "bytes 100-" + std::to_string(size - 1) + "/" + n},
      {"the last bytes", {{"Range", "bytes=-50"}}, 206, size - 50, 50, "bytes " + std::to_string(size - 50) + "-" + std::to_string(size - 1) + "/" + n},
      {"an end past the file", {{"Range", "bytes=10-99999999"}}, 206, 10, size - 10, "bytes 10-" + std::to_string(size - 1) + "/" + n},
      {"several ranges: the first", {{"Range", "bytes=5-9, 20-29"}}, 206, 5, 5, "bytes 5-9/" + n},
      {"beyond the file", {{"Range", "bytes=" + n + "-"}}, 416, 0, 0, "bytes */" + n},
      {"a range that does not parse is ignored", {{"Range", "bytes=z-"}}, 200, 0, size, ""},
      {"If-Range with this tag", {{"Range", "bytes=0-9"}, {"If-Range", etag}}, 206, 0, 10, "bytes 0-9/" + n},
      {"If-Range with another tag", {{"Range", "bytes=0-9"}, {"If-Range", "\"other\""}}, 200, 0, size, ""},
      {"If-None-Match with this tag", {{"If-None-Match", "\"x\", " + etag}}, 304, 0, 0, ""},
      {"If-None-Match with another", {{"If-None-Match", "\"x\""}}, 200, 0, size, ""},
  };
  for (const Case& k : cases) {
    const HttpResponse r = get(path, with(k.headers));
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.header("Content-Range"), k.contentRange) << k.what;
    if (k.status == 200 || k.status == 206) {
      EXPECT_TRUE(r.body == whole.body.substr(k.first, k.length)) << k.what << ": " << r.body.size() << " bytes";
    }
    if (k.status == 304 || k.status == 416) {
      EXPECT_EQ(r.header("ETag"), etag) << k.what;
    }
  }

  // Nothing recorded in the range: 404 saying so.
  const HttpResponse none = get("/api/recordings/1/export.mp4?" + window(t0_ + 7 * kSecond, t0_ + 10 * kSecond),
                                console_.auth());
  EXPECT_EQ(none.status, 404);
  const json e = json::parse(none.body, nullptr, false);
  EXPECT_EQ(e.value("code", 0), 404);
  EXPECT_EQ(e.value("message", "").substr(0, 36), "nothing recorded in stream 1 from 20") << none.body;
  EXPECT_EQ(get("/api/recordings/2/export.mp4", console_.auth()).status, 404);
  EXPECT_EQ(get("/api/recordings/1/export.mp4?" + window(t0_, t0_ + 4 * 3600 * kSecond), console_.auth()).status, 400);

  // A frame added to the range (beside the running console) makes a new file
  // with a new tag.
  writeRecording(console_.dir().path() + "/store", 1, t0_ + 2 * kSecond + kFrameUs / 2, kFrameUs,
                 {units_[0]}, 1000);
  const HttpResponse changed = get(path, with({{"If-None-Match", etag}}));
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.header("ETag"), etag);
  EXPECT_NE(changed.body.size(), 0u);
}

// A stored frame that fails its check is left out with the frames that
// refer to it, and the answer counts them; a range of damaged frames only
// is an error that names the damage.
TEST_F(Recordings, DamagedFramesAreLeftOutAndCounted) {
  // The store is written and damaged while no core has it open (a core
  // keeps its index to itself).
  ASSERT_EQ(console_.stop(), 0);
  const std::string store = console_.dir().path() + "/store";
  writeRecording(store, 3, t0_, kFrameUs, {units_.begin(), units_.begin() + 5});
  std::string error;
  auto reader = dvr::rec::StoreReader::Open(store, error);
  ASSERT_TRUE(reader) << error;
  std::vector<dvr::rec::IndexedRecord> damaged;
  for (uint32_t stream : {1u, 3u}) {
    dvr::rec::SearchQuery q;
    q.stream = stream;
    q.kinds = dvr::rec::kVideo;
    q.toUs = t0_ + kSecond;
    ASSERT_TRUE(reader->Query(q, [&](const dvr::rec::IndexedRecord& r) {
      // Stream 1: its fifth frame (a P frame; key frames every 15); stream 3: all.
      if (stream == 3 || r.sequence == 4) damaged.push_back(r);
      return true;
    }, error)) << error;
  }
  ASSERT_EQ(damaged.size(), 6u);
  for (const dvr::rec::IndexedRecord& r : damaged) {
    FILE* f = fopen((store + "/" + r.path).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const long at = static_cast<long>(r.offset + 8 + r.length - 1);  // the body's last byte
    fseek(f, at, SEEK_SET);
    const int b = fgetc(f);
    fseek(f, at, SEEK_SET);
    fputc(b ^ 0x5A, f);
    fclose(f);
  }
  reader.reset();
  console_.start("console.port=0\nconsole.link_s=1\n");
  const HttpResponse some =
      get("/api/recordings/1/export.mp4?" + window(t0_, t0_ + 4 * kSecond), console_.auth());
  EXPECT_EQ(some.status, 200) << some.body.substr(0, 300);
  EXPECT_EQ(some.header("X-Export-Damaged-Frames-Left-Out"), "11");
  const HttpResponse none =
      get("/api/recordings/3/export.mp4?" + window(t0_, t0_ + kSecond), console_.auth());
  EXPECT_EQ(none.status, 500);
  const json e = json::parse(none.body, nullptr, false);
  EXPECT_EQ(e.value("damagedFramesLeftOut", 0), 5) << none.body;
  EXPECT_NE(e.value("message", "").find("damaged"), std::string::npos) << none.body;
  EXPECT_EQ(e.value("message", "").find("retention"), std::string::npos) << none.body;
}

TEST_F(Recordings, LinksPlayOneRangeWithoutTheTokenUntilTheyExpire) {
  const std::string range = window(t0_, t0_ + 2 * kSecond);
  EXPECT_EQ(request(console_.port(), "POST", "/api/recordings/1/links?" + range).status, 401);
  const HttpResponse made =
      request(console_.port(), "POST", "/api/recordings/1/links?" + range, "", console_.auth(), patience());
  ASSERT_EQ(made.status, 200) << made.body;
  const json link = json::parse(made.body);
  const std::string url = link["url"];
  const std::string head = "/api/recordings/1/export.mp4?" + range + "&ticket=";
  ASSERT_EQ(url.substr(0, head.size()), head);
  const std::string ticket = url.substr(head.size());
  EXPECT_EQ(ticket.size(), 64u);
  EXPECT_EQ(made.body.find(console_.token()), std::string::npos);

  const HttpResponse played = get(url);
  ASSERT_EQ(played.status, 200) << played.body;
  EXPECT_TRUE(played.body == get("/api/recordings/1/export.mp4?" + range, console_.auth()).body);
  EXPECT_EQ(get(url, {{"Range", "bytes=0-9"}}).status, 206);
  EXPECT_EQ(get(url + "&download=1").header("Content-Disposition").substr(0, 11), "attachment;");
  // The ticket is for that stream and range only.
  for (const std::string& other :
       {"/api/recordings/1/export.mp4?" + window(t0_, t0_ + 3 * kSecond) + "&ticket=" + ticket,
        "/api/recordings/2/export.mp4?" + range + "&ticket=" + ticket,
        "/api/recordings/1/export.mp4?" + range + "&fragmented=1&ticket=" + ticket,
        "/api/recordings/1/export.mp4?" + range + "&ticket=" + std::string(64, '0'),
        "/api/recordings/1/export.mp4?" + range + "&ticket="}) {
    const HttpResponse r = get(other);
    EXPECT_EQ(r.status, 403) << other << ": " << r.body;
  }
  // Links live console.link_s (1 s) beyond their range's length (2 s).
  EXPECT_GT(link["expiresMs"].get<int64_t>(), wallClockUs() / 1000);
  EXPECT_TRUE(eventually([&] { return get(url).status == 403; }, 10s));
  EXPECT_EQ(get("/api/recordings/1/export.mp4?" + range, console_.auth()).status, 200);
}

// The newest video of streams 1-3 is a camera's (version 2): the picture is
// their newest key frame, decoded; a damaged one is an error that leaves the
// console serving.
TEST(RecordedCameraPictures, LatestJpegIsTheNewestKeyFrameAndBadFramesAreErrors) {
  Console c;
  c.dir().addPlugin("recorder");
  // Memory throttling off: sanitizer builds are large.
  c.dir().writeFile("core.xml",
                    "<?xml?>\n<Nvrx>\n\t<Memory ID=\"-2147483648\" Throttling=\"0\"/>\n</Nvrx>\n");
  const int64_t t0 = (wallClockUs() - 600 * kSecond) / kSecond * kSecond;
  const std::string store = c.dir().path() + "/store";
  const std::vector<AccessUnit> h264 = readAnnexB(DVR_H264_FIXTURE);
  ASSERT_EQ(h264.size(), 45u);
  // Parameters with the first frame only, as cameras send them.
  writeRecording(store, 1, t0, kFrameUs, h264, 0, dvr::rec::kCodecH264, true);
  writeRecording(store, 2, t0, kFrameUs, readAnnexB(DVR_H265_FIXTURE, dvr::rec::kCodecH265), 0,
                 dvr::rec::kCodecH265);
  std::vector<AccessUnit> damaged = h264;  // key frame 30's slice data garbled
  for (size_t i = 16; i < damaged[30].data.size(); ++i) damaged[30].data[i] = static_cast<char>(i * 37);
  writeRecording(store, 3, t0, kFrameUs, damaged);
  c.dir().writeFile("plugins.conf", "recorder.root=store\n");
  c.start("console.port=0\nconsole.recorder_timeout_ms=" + std::string(underEmulator() ? "60000" : "10000") +
          "\n");

  struct Case {
    uint32_t stream;
    int status;
    uint32_t sequence;  // of the key frame shown
    const char* message;
  } cases[] = {
      {1, 200, 30, ""},
      {2, 200, 0, ""},
      {3, 500, 0, "(sequence 30) cannot be shown: the h264 key frame"},
      {4, 404, 0, "no stored video frame of stream 4"},
      {1, 200, 30, ""},  // after the error, from memory
  };
  for (const Case& k : cases) {
    const std::string path = "/api/recorder/streams/" + std::to_string(k.stream) + "/latest.jpg";
    EXPECT_EQ(request(c.port(), "GET", path, "", {}, patience()).status, 401);
    const HttpResponse r = request(c.port(), "GET", path, "", c.auth(), patience());
    ASSERT_EQ(r.status, k.status) << path << ": " << r.body;
    if (k.status != 200) {
      const json e = json::parse(r.body, nullptr, false);
      EXPECT_EQ(e.value("code", 0), k.status) << r.body;
      EXPECT_NE(e.value("message", "").find(k.message), std::string::npos) << r.body;
      continue;
    }
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(r.header("X-Frame-Sequence"), std::to_string(k.sequence));
    EXPECT_EQ(r.header("X-Capture-Us"), std::to_string(t0 + k.sequence * kFrameUs));
    tjhandle tj = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    EXPECT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(r.body.data()),
                                  static_cast<unsigned long>(r.body.size()), &width, &height,
                                  &subsampling, &colourspace),
              0)
        << path << ": " << tjGetErrorStr2(tj);
    tjDestroy(tj);
    EXPECT_EQ(width, 320) << path;
    EXPECT_EQ(height, 240) << path;
  }
  EXPECT_EQ(request(c.port(), "GET", "/api/status", "", c.auth()).status, 200);
  EXPECT_EQ(c.stop(), 0) << c.core().stderrText().substr(0, 20000);
}

// GET /api/motion/{n} passes the motion plugin's answer on (here a stand-in
// beside the recorder, which ignores the query); damaged answers and no
// answer are "no motion detection".
TEST(MotionScores, PassesOnTheMotionPluginsAnswer) {
  Console c;
  c.dir().addPlugin("recorder");
  c.dir().addPlugin("motion_standin");
  c.dir().writeFile("plugins.conf", "recorder.root=store\nstandin.motion_streams=1\n");
  c.start("console.port=0\nconsole.recorder_timeout_ms=" + std::string(underEmulator() ? "20000" : "1500") + "\n");
  EXPECT_EQ(request(c.port(), "GET", "/api/motion/1", "", {}, patience()).status, 401);
  const HttpResponse r = request(c.port(), "GET", "/api/motion/1", "", c.auth(), patience());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const json scores = json::parse(r.body, nullptr, false);
  EXPECT_EQ(scores.value("stream", 0), 1) << r.body;
  EXPECT_EQ(scores.value("threshold", 0.0), 0.2) << r.body;
  ASSERT_EQ(scores["samples"].size(), 2u) << r.body;
  EXPECT_EQ(scores["samples"][1][1], 0.35);
  // Both wait for the time-out at once.
  std::future<HttpResponse> waits[2];
  const char* paths[2] = {"/api/motion/2", "/api/motion/3"};
  for (int i = 0; i < 2; ++i) {
    waits[i] = std::async(std::launch::async, [&c, path = paths[i]] {
      return request(c.port(), "GET", path, "", c.auth(), patience());
    });
  }
  for (int i = 0; i < 2; ++i) {
    const HttpResponse e = waits[i].get();
    EXPECT_EQ(e.status, 404) << paths[i] << ": " << e.body;
    EXPECT_NE(e.body.find("no motion detection for stream"), std::string::npos) << e.body;
  }
  EXPECT_EQ(request(c.port(), "POST", "/api/motion/1", "", c.auth(), patience()).status, 405);
  EXPECT_EQ(c.stop(), 0) << c.core().stderrText().substr(0, 20000);
}

}  // namespace
}  // namespace admin::test
