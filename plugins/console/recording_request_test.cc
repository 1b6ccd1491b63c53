// What a recordings request carries: its window, its byte range against a
// file, its entity tags; and the export cache's sharing and bounds.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "export_cache.h"
#include "recording_request.h"

namespace admin {
namespace {

// 2025-12-15 12:00:00 UTC. A fixed time passed in as now makes the defaulted windows below exact.
constexpr int64_t kNow = 1'765'800'000'000'000;
constexpr int64_t kHour = 3'600'000'000;

// The rows run with a default length of one hour and a limit of two. Several sit right at a bound:
// to=7200000001 is one microsecond over the limit, and to=9223372036854775808 is one past the
// int64_t maximum.
TEST(RecordingRequest, WindowDefaultsToTheLastHourAndRefusesBadOnes) {
  struct Case {
    const char* target;
    int64_t from, to;  // -1: refused
  } cases[] = {
      {"/api/recordings/1", kNow - kHour, kNow},
      {"/api/recordings/1?to=5000000000", 5000000000 - kHour, 5000000000},
      {"/api/recordings/1?to=5", 0, 5},
      {"/api/recordings/1?from=10&to=20&x=1", 10, 20},
      {"/api/recordings/1?x&to=20&from=10", 10, 20},
      {"/api/recordings/1?from=10&from=11&to=20", 10, 20},
      {"/api/recordings/1?from=1765799999999990", kNow - 10, kNow},
      {"/api/recordings/1?from=5000", -1, -1},
      {"/api/recordings/1?from=20&to=20", -1, -1},
      {"/api/recordings/1?from=21&to=20", -1, -1},
      {"/api/recordings/1?from=-1&to=20", -1, -1},
      {"/api/recordings/1?from=+1&to=20", -1, -1},
      {"/api/recordings/1?from=1e3&to=20", -1, -1},
      {"/api/recordings/1?from=&to=20", -1, -1},
      {"/api/recordings/1?to=9223372036854775808", -1, -1},
      {"/api/recordings/1?from=0&to=7200000001", -1, -1},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto w = requestedWindow(c.target, kNow, kHour, 2 * kHour, error);
    if (c.from < 0) {
      EXPECT_FALSE(w) << c.target;
      // A refusal must bring a reason, because the handlers send that text as the message of their
      // 400 answer.
      EXPECT_FALSE(error.empty()) << c.target;
    } else {
      ASSERT_TRUE(w) << c.target << ": " << error;
      EXPECT_EQ(w->fromUs, c.from) << c.target;
      EXPECT_EQ(w->toUs, c.to) << c.target;
    }
  }
  EXPECT_TRUE(queryFlag("/x?download=1", "download"));
  EXPECT_FALSE(queryFlag("/x?download=yes", "download"));
  EXPECT_FALSE(queryFlag("/x?downloads=1", "download"));
  // The fragment after '#' must not become part of the value. The "?" makes a parameter that was
  // not found fail the comparison.
  EXPECT_EQ(queryParam("/x?a=1&ticket=ab#frag", "ticket").value_or("?"), "ab");
}

// The rows separate two kinds of failure: a header that does not parse, such as 5-4 or a start of
// twenty digits, expects the whole file, while a well-formed range beyond the end, such as 100- of
// 100 bytes, expects kUnsatisfiable.
TEST(RecordingRequest, ByteRangesOfAFile) {
  using K = ByteRange::Kind;
  struct Case {
    const char* header;
    uint64_t size;
    K kind;
    uint64_t first, last;
  } cases[] = {
      {"", 100, K::kWhole, 0, 0},
      {"bytes=0-9", 100, K::kPart, 0, 9},
      {"Bytes = 0-9", 100, K::kWhole, 0, 0},
      {"BYTES=0-9", 100, K::kPart, 0, 9},
      {"bytes=90-", 100, K::kPart, 90, 99},
      {"bytes=90-1000", 100, K::kPart, 90, 99},
      {"bytes=-10", 100, K::kPart, 90, 99},
      {"bytes=-1000", 100, K::kPart, 0, 99},
      {"bytes=99-99", 100, K::kPart, 99, 99},
      {"bytes=100-", 100, K::kUnsatisfiable, 0, 0},
      {"bytes=-0", 100, K::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, K::kUnsatisfiable, 0, 0},
      {"bytes=200-300, 5-6", 100, K::kPart, 5, 6},
      {" bytes=1-2 , 3-4", 100, K::kPart, 1, 2},
      {"bytes=5-4", 100, K::kWhole, 0, 0},
      {"bytes=a-4", 100, K::kWhole, 0, 0},
      {"bytes=1-2,x", 100, K::kWhole, 0, 0},
      {"bytes=,", 100, K::kWhole, 0, 0},
      {"items=0-9", 100, K::kWhole, 0, 0},
      {"bytes=99999999999999999999-", 100, K::kWhole, 0, 0},
  };
  for (const Case& c : cases) {
    const ByteRange r = requestedRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // first and last mean something only for kPart, so the zeros in the other rows are not
    // compared.
    if (c.kind == K::kPart) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(RecordingRequest, EntityTagsAndTimes) {
  EXPECT_TRUE(etagListed("\"a\"", "\"a\""));
  EXPECT_TRUE(etagListed("W/\"a\"", "\"a\""));
  EXPECT_TRUE(etagListed("\"b\", \"a\"", "\"a\""));
  EXPECT_TRUE(etagListed("*", "\"a\""));
  EXPECT_FALSE(etagListed("\"ab\"", "\"a\""));
  EXPECT_FALSE(etagListed("", "\"a\""));
  // Both forms come from the same instant; the compact one drops the 250 ms.
  EXPECT_EQ(utcText(1'765'800'000'250'000, true), "20251215-120000");
  EXPECT_EQ(utcText(1'765'800'000'250'000, false), "2025-12-15 12:00:00.250 UTC");
}

// Gives each test its own directory under /tmp. The cache works in a subfolder that does not exist
// beforehand, and rmdir removes only an empty directory, so a test has to close its cache for
// TearDown to clear the parent.
class ExportCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/admin-cache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    parent_ = tmpl;
    folder_ = parent_ + "/exports";
  }
  void TearDown() override { rmdir(parent_.c_str()); }
  // Builds `etag` as a file of `bytes` bytes.
  ExportCache::Held build(ExportCache& cache, const std::string& etag, size_t bytes) {
    // held is filled when the file is already cached. got is filled by the callback, which finish
    // runs before it returns, so the captured local is still alive then.
    ExportCache::Held held;
    ExportCache::Held got;
    const auto claim = cache.claim(etag, held, [&](const ExportCache::Outcome& o) { got = o.file; });
    if (claim == ExportCache::Claim::kReady) return held;
    EXPECT_EQ(claim, ExportCache::Claim::kBuild);
    std::ofstream(cache.pathFor(etag)) << std::string(bytes, 'x');
    // The file has to be complete at pathFor before this call, since the cache takes its size from
    // it and hands it to the waiters.
    cache.finish(etag, dvr::rec::ExportStatus::kOk, {}, "");
    return got;
  }
  static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  std::string parent_, folder_;
};

TEST_F(ExportCacheTest, OneBuildPerTagAndWaitersGetIt) {
  // A bound of 1 MiB is far above the few bytes written here, so no file is removed for space in
  // this test.
  ExportCache cache(folder_, 1 << 20, std::chrono::seconds(600));
  std::string error;
  ASSERT_TRUE(cache.open(error)) << error;
  ExportCache::Held held, first, second;
  // The first claim of a tag gets the build; the second, made before finish, only waits. The
  // single finish below then runs both callbacks.
  ASSERT_EQ(cache.claim("\"t\"", held, [&](const ExportCache::Outcome& o) { first = o.file; }),
            ExportCache::Claim::kBuild);
  ASSERT_EQ(cache.claim("\"t\"", held, [&](const ExportCache::Outcome& o) { second = o.file; }),
            ExportCache::Claim::kWaiting);
  std::ofstream(cache.pathFor("\"t\"")) << "mp4";
  cache.finish("\"t\"", dvr::rec::ExportStatus::kOk, {}, "");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->bytes, 3u);
  // A ready file comes back through held, so no callback is needed and null can be passed.
  EXPECT_EQ(cache.claim("\"t\"", held, nullptr), ExportCache::Claim::kReady);
  EXPECT_EQ(held, first);

  // A failed build leaves no file and the next claim builds again.
  std::string why;
  ASSERT_EQ(cache.claim("\"f\"", held, [&](const ExportCache::Outcome& o) { why = o.error; }),
            ExportCache::Claim::kBuild);
  std::ofstream(cache.pathFor("\"f\"")) << "part";
  cache.finish("\"f\"", dvr::rec::ExportStatus::kFailed, {}, "disk gone");
  EXPECT_EQ(why, "disk gone");
  EXPECT_FALSE(exists(cache.pathFor("\"f\"")));
  EXPECT_EQ(cache.claim("\"f\"", held, [](const ExportCache::Outcome&) {}), ExportCache::Claim::kBuild);
  // Ends the second build of this tag, so that no claim is still open when the cache closes.
  cache.finish("\"f\"", dvr::rec::ExportStatus::kNothingRecorded, {}, "");

  // Closing removes the files and the folder, held ones included.
  cache.close();
  EXPECT_FALSE(exists(folder_));
}

TEST_F(ExportCacheTest, TheBoundRemovesTheLeastRecentlyUsedFilesNobodyHolds) {
  // Leftovers of an earlier run go at open.
  mkdir(folder_.c_str(), 0700);
  std::ofstream(folder_ + "/old.mp4") << "old";
  // With a bound of 250, two files of 100 bytes fit and a third forces a removal.
  ExportCache cache(folder_, 250, std::chrono::seconds(600));
  std::string error;
  ASSERT_TRUE(cache.open(error)) << error;
  EXPECT_FALSE(exists(folder_ + "/old.mp4"));
  ExportCache::Held a = build(cache, "\"a\"", 100);
  build(cache, "\"b\"", 100).reset();
  ASSERT_TRUE(a);
  a.reset();
  // The returned hold is a temporary and ends with this statement, so a becomes the more recently
  // used file without being protected from removal.
  build(cache, "\"a\"", 100);  // used again: now newer than b
  ExportCache::Held c = build(cache, "\"c\"", 100);  // 300 bytes: b goes
  EXPECT_TRUE(exists(cache.pathFor("\"a\"")));
  EXPECT_FALSE(exists(cache.pathFor("\"b\"")));
  EXPECT_TRUE(exists(cache.pathFor("\"c\"")));
  EXPECT_EQ(cache.bytes(), 200u);
  // A file above the bound alone is kept while held.
  ExportCache::Held big = build(cache, "\"big\"", 400);
  EXPECT_TRUE(exists(cache.pathFor("\"big\"")));
  EXPECT_TRUE(exists(cache.pathFor("\"c\"")));  // held
  EXPECT_FALSE(exists(cache.pathFor("\"a\"")));
  big.reset();
  c.reset();
  // The next build applies the bound again. Of 510 bytes, dropping c would still leave 410, so big
  // has to go whatever the order.
  build(cache, "\"d\"", 10);
  EXPECT_FALSE(exists(cache.pathFor("\"big\"")));
  EXPECT_LE(cache.bytes(), 250u);
  cache.close();
}

}  // namespace
}  // namespace admin
