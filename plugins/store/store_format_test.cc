// The store's file header and search query formats.

#include <gtest/gtest.h>

#include <string>

#include "frame.h"
#include "search_query.h"
#include "segment_file.h"

namespace dvr::rec {
namespace {

// Pins down the bytes of the segment header, the texts of search queries and summaries, and the
// estimate of how far back each stream will reach. Header and queries are taken there and back,
// encoded then decoded or parsed then formatted, so a change to one side alone breaks a round
// trip. The expected summary texts are spelled out in full, which makes field order and spacing
// part of the format. Tests share no state; each builds its own values.
TEST(SegmentHeader, RoundTripsAndRejectsDamage) {
  SegmentHeader h;
  h.stream = 12;
  h.slotUs = 1'765'800'000'000'000;
  const std::string bytes = EncodeSegmentHeader(h);
  ASSERT_EQ(bytes.size(), kSegmentHeaderSize);
  SegmentHeader back;
  ASSERT_TRUE(DecodeSegmentHeader(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back.stream, 12u);
  EXPECT_EQ(back.slotUs, h.slotUs);
  // One bit of one byte is flipped in a fresh copy on each round, so a refusal can only come from
  // that byte.
  for (size_t i : {size_t{0}, size_t{9}, size_t{13}, size_t{20}, size_t{25}}) {
    std::string bad = bytes;
    bad[i] ^= 0x40;
    EXPECT_FALSE(DecodeSegmentHeader(bad.data(), bad.size(), back)) << "byte " << i;
  }
  // The bytes are undamaged here; the stated length alone makes the decoder refuse them.
  EXPECT_FALSE(DecodeSegmentHeader(bytes.data(), 31, back));
}

TEST(SearchQuery, ParsesTheDocumentedForm) {
  SearchQuery q;
  std::string why;
  // The request's kind is audio, yet the text asks for video and alarm: kinds in the text replace
  // the request's kind and are not added to it.
  ASSERT_TRUE(ParseSearchQuery("stream=3 from=100 to=200 kinds=video,alarm limit=5", kAudio, q, why))
      << why;
  EXPECT_EQ(q.stream, 3u);
  EXPECT_EQ(q.fromUs, 100);
  EXPECT_EQ(q.toUs, 200);
  EXPECT_EQ(q.kinds, uint32_t{kVideo | kAlarm});
  EXPECT_EQ(q.limit, 5u);
  // Defaults: the whole time line, the request's kind, or all kinds for
  // another request type.
  ASSERT_TRUE(ParseSearchQuery("  stream=1  ", kAudio, q, why));
  EXPECT_EQ(q.fromUs, 0);
  EXPECT_EQ(q.kinds, uint32_t{kAudio});
  EXPECT_EQ(q.limit, 0u);
  ASSERT_TRUE(ParseSearchQuery("stream=1", 64, q, why));
  EXPECT_EQ(q.kinds, kAllKinds);
  // Written out and read back.
  SearchQuery back;
  // Values other than the defaults, so that a field lost in parsing changes the second text. The
  // lower bound has to stay below the upper one, because an empty range such as 5 to 5 is refused.
  q.fromUs = 7;
  q.toUs = 9;
  q.limit = 2;
  ASSERT_TRUE(ParseSearchQuery(FormatSearchQuery(q), 0, back, why)) << FormatSearchQuery(q);
  EXPECT_EQ(FormatSearchQuery(back), FormatSearchQuery(q));
}

TEST(SearchQuery, ParsesTheLatestAndSummaryForms) {
  struct Case {
    const char* text;
    uint32_t requestKinds;
    QueryForm form;
    uint32_t stream, kinds;
    const char* formatted;
  };
  // The formatted text is the canonical one: single spaces, stream before kinds, video before
  // alarm, and the kinds written out even where they came from the request. Thus
  // "kinds=alarm,video stream=1" comes back as "stream=1 kinds=video,alarm".
  const Case cases[] = {
      {"latest stream=2 kinds=video", kAudio, QueryForm::kLatest, 2, kVideo,
       "latest stream=2 kinds=video"},
      {" latest  stream=7 ", kAudio, QueryForm::kLatest, 7, kAudio, "latest stream=7 kinds=audio"},
      {"latest kinds=alarm,video stream=1", 64, QueryForm::kLatest, 1, kVideo | kAlarm,
       "latest stream=1 kinds=video,alarm"},
      {"summary", kVideo, QueryForm::kSummary, 0, kVideo, "summary"},
      {"  summary ", 64, QueryForm::kSummary, 0, kAllKinds, "summary"},
  };
  for (const Case& c : cases) {
    SearchQuery q, back;
    std::string why;
    ASSERT_TRUE(ParseSearchQuery(c.text, c.requestKinds, q, why)) << c.text << ": " << why;
    EXPECT_EQ(q.form, c.form) << c.text;
    EXPECT_EQ(q.stream, c.stream) << c.text;
    // A summary covers the whole store and its text carries no kinds, so they are compared for the
    // latest form only.
    if (c.form == QueryForm::kLatest) {
      EXPECT_EQ(q.kinds, c.kinds) << c.text;
    }
    EXPECT_EQ(FormatSearchQuery(q), c.formatted);
    // Request kinds of 0 cannot supply video or audio, so the kinds of a latest query must come
    // from the formatted text itself.
    ASSERT_TRUE(ParseSearchQuery(FormatSearchQuery(q), 0, back, why)) << c.formatted;
    EXPECT_EQ(FormatSearchQuery(back), c.formatted);
  }
}

TEST(SearchQuery, SummaryTextsEndWithTheStore) {
  StoreSummary s;
  s.streams.push_back({1, 100, 5'000'100, 4'900'000, 123456, 5});
  // The three values after the segment count are the dropped, not written and restamped counters;
  // stream 1 leaves them out and prints zeros.
  s.streams.push_back({12, 200, 300, 100, 99, 1, 40, 7, 90});
  s.bytes = 123555;
  s.indexBytes = 4096;
  s.indexBytesPerDay = 71;
  s.limitBytes = 1 << 20;
  const std::vector<std::string> expected = {
      "summary stream=1 first=100 last=5000100 stored_us=4900000 bytes=123456 segments=5 "
      "dropped=0 not_written=0 restamped=0 held_us=-1",
      "summary stream=12 first=200 last=300 stored_us=100 bytes=99 segments=1 "
      "dropped=40 not_written=7 restamped=90 held_us=-1",
      "summary streams=2 bytes=123555 index_bytes=4096 limit=1048576 free=-1 "
      "index_bytes_per_day=71 reserve=0",
  };
  EXPECT_EQ(FormatSummary(s), expected);
  // An empty store still gives the closing line, so a reader can rely on it to mark the end.
  EXPECT_EQ(FormatSummary(StoreSummary{}),
            std::vector<std::string>{"summary streams=0 bytes=0 index_bytes=0 limit=0 free=-1 "
                                     "index_bytes_per_day=0 reserve=0"});
}

TEST(SearchQuery, HeldTimeSharesTheRoomByRateAndAgeLimits) {
  // Stream 1 records 1 byte/µs, stream 2 3 bytes/µs; stream 3 nothing yet.
  struct Case {
    const char* name;
    int64_t limit, free, maxAge1;
    int64_t held1, held2;
  };
  // With both streams at 4 bytes/µs together, a limit of 4000 reaches 1000 µs. If stream 1 stops
  // at 500 µs it needs 500 bytes, and the other 3500 at 3 bytes/µs give stream 2 1166 µs, rounded
  // down. Without a limit the room is the 4000 stored bytes plus 2000 free, so 6000 / 4 = 1500.
  const Case cases[] = {
      {"one reach for all", 4000, 100, 0, 1000, 1000},
      {"a shorter age limit leaves its room to the others", 4000, 100, 500, 500, 1166},
      {"an age limit beyond the reach changes nothing", 4000, 100, 2000, 1000, 1000},
      {"no size limit: the files and the free space", 0, 2000, 0, 1500, 1500},
      {"no size limit and the free space unknown", 0, -1, 0, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreSummary s;
    s.streams.push_back({1, 0, 1000, 1000, 1000, 1});
    s.streams.push_back({2, 0, 1000, 1000, 3000, 1});
    // With no recorded time there is no rate to divide by, so this stream has to stay at -1 in
    // every case.
    s.streams.push_back({3, 0, 0, 0, 0, 0, 5});
    s.bytes = 4000;
    s.limitBytes = c.limit;
    s.freeBytes = c.free;
    // An age of 0 stands for no age limit, not for keeping nothing.
    EstimateHeld(s, [&](uint32_t stream) { return stream == 1 ? c.maxAge1 : 0; });
    EXPECT_EQ(s.streams[0].heldUs, c.held1);
    EXPECT_EQ(s.streams[1].heldUs, c.held2);
    EXPECT_EQ(s.streams[2].heldUs, -1);
  }
}

TEST(SearchQuery, RejectsEverythingElse) {
  // Covers missing, repeated, unknown and out of range fields, a number too large for 64 bits, and
  // fields that belong to another form, such as a time range on a latest query.
  const char* bad[] = {
      "",                          // no stream
      "count=20",                  // another provider's query
      "stream=0",           "stream=1000",        "stream=1x",     "stream=",
      "stream=1 stream=2",  "stream=1 from=-1",   "stream=1 from=5 to=5",
      "stream=1 kinds=",    "stream=1 kinds=video,", "stream=1 kinds=log",
      "stream=1 limit=0",   "stream=1 flavour=x", "stream=1 video",
      "stream=1 to=99999999999999999999999",
      "summary stream=1",   "summaries",          "stream=1 summary",
      "latest",             "latest stream=0",    "latest stream=1 from=5",
      "latest stream=1 limit=1", "latest stream=1 latest", "latest=1 stream=1",
  };
  for (const char* text : bad) {
    SearchQuery q;
    std::string why;
    EXPECT_FALSE(ParseSearchQuery(text, kVideo, q, why)) << "'" << text << "'";
    // The reason is checked apart from the result, since a refusal without a text would leave the
    // caller nothing to report.
    EXPECT_FALSE(why.empty()) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace dvr::rec
