// The recorder's wire and file formats: checksum, frame header, segment file
// header, search query and settings.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crc32.h"
#include "frame.h"
#include "search_query.h"
#include "segment_file.h"

namespace dvr::rec {
namespace {

TEST(Crc32, MatchesTheStandardCheckValueAndChains) {
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32("", 0), 0u);
  EXPECT_EQ(Crc32("6789", 4, Crc32("12345", 5)), 0xCBF43926u);
  // Long and unaligned ranges (eight bytes at a time, then the rest).
  std::string bytes(1000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  EXPECT_EQ(Crc32(bytes.data(), bytes.size()), 0x17bc2a46u);
  EXPECT_EQ(Crc32(bytes.data() + 1, 997), 0xf2686e7fu);
  EXPECT_EQ(Crc32(bytes.data() + 501, 497, Crc32(bytes.data() + 1, 500)), 0xf2686e7fu);
}

TEST(Frame, RoundTripsAndDetectsDamage) {
  const std::string data = "jpeg bytes";
  std::string f = MakeFrame(kAudio, 7, 42, 1'765'800'000'123'456, data.data(), data.size());
  ASSERT_EQ(f.size(), kFrameHeaderSize + data.size());
  FrameHeader h;
  ASSERT_TRUE(FrameIntact(f.data(), f.size(), &h));
  EXPECT_EQ(h.kind, kAudio);
  EXPECT_EQ(h.stream, 7u);
  EXPECT_EQ(h.sequence, 42u);
  EXPECT_EQ(h.captureUs, 1'765'800'000'123'456);
  EXPECT_EQ(f.substr(kFrameHeaderSize), data);
  f.back() ^= 1;
  EXPECT_TRUE(ParseFrame(f.data(), f.size(), h));  // the header is still fine
  EXPECT_FALSE(FrameIntact(f.data(), f.size()));
}

TEST(Frame, RejectsMalformedHeaders) {
  const std::string good = MakeFrame(kVideo, 1, 0, 5, "abc", 3);
  struct Case {
    const char* name;
    size_t offset;  // byte to overwrite, or SIZE_MAX to cut the frame
    uint8_t value;
    size_t keep;
  };
  const Case cases[] = {
      {"bad magic", 0, 0x00, 0},         {"unknown version", 4, 9, 0},
      {"unknown kind", 6, 3, 0},         {"stream 0", 8, 0, 0},
      {"stream too big", 9, 0x10, 0},    {"length mismatch", 24, 4, 0},
      {"short header", SIZE_MAX, 0, 31}, {"data cut", SIZE_MAX, 0, 34},
  };
  for (const Case& c : cases) {
    std::string f = good;
    if (c.offset == SIZE_MAX) {
      f.resize(c.keep);
    } else {
      f[c.offset] = static_cast<char>(c.value);
    }
    FrameHeader h;
    std::string why;
    EXPECT_FALSE(ParseFrame(f.data(), f.size(), h, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
  FrameHeader h;
  EXPECT_FALSE(ParseFrame(nullptr, 0, h));
  const std::string end = MakeFrame(kEndOfResults, 0, 3, 0, nullptr, 0);
  EXPECT_TRUE(FrameIntact(end.data(), end.size()));  // an end marker needs no stream
}

TEST(MediaFrame, RoundTripsEveryCodecWithAndWithoutParameters) {
  struct Case {
    Codec codec;
    uint8_t flags;
    uint8_t channels;
    uint32_t rate;
    std::string params, data;
  };
  const std::string sps("\0\0\0\1\x67\x42\0\x1e\0\0\0\1\x68\xce", 14);
  const Case cases[] = {
      {kCodecH264, kKeyFrame | kFirstOfConnection, 0, 0, sps, std::string("\0\0\0\1\x65xyz", 8)},
      {kCodecH264, 0, 0, 0, "", std::string("\0\0\0\1\x41", 5)},
      {kCodecH265, kKeyFrame, 0, 0, std::string("\0\0\0\1\x40\x01", 6), "idr"},
      {kCodecAac, kKeyFrame, 2, 48000, std::string("\x11\x90", 2), "aac"},
      {kCodecPcmAlaw, kKeyFrame, 1, 8000, "", std::string(160, 'a')},
      {kCodecPcmMulaw, kKeyFrame, 1, 8000, "", ""},
      {kCodecL16, kKeyFrame, 2, 44100, "", "pcm!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CodecName(c.codec));
    MediaHeader m;
    m.codec = c.codec;
    m.flags = c.flags;
    m.channels = c.channels;
    m.rate = c.rate;
    m.ptsUs = 123'456'789;
    const std::string f = MakeMediaFrame(9, 77, 1'765'800'000'000'001, m, c.params, c.data);
    ASSERT_TRUE(FrameIntact(f.data(), f.size()));
    MediaFrame back;
    std::string why;
    ASSERT_TRUE(ParseMediaFrame(f.data(), f.size(), back, &why)) << why;
    EXPECT_EQ(back.frame.version, kMediaFrameVersion);
    EXPECT_EQ(back.frame.kind, CodecKind(c.codec));
    EXPECT_EQ(back.frame.stream, 9u);
    EXPECT_EQ(back.frame.sequence, 77u);
    EXPECT_EQ(back.frame.captureUs, 1'765'800'000'000'001);
    EXPECT_EQ(back.media.codec, c.codec);
    EXPECT_EQ(back.media.flags & ~kHasParams, c.flags);
    EXPECT_EQ((back.media.flags & kHasParams) != 0, !c.params.empty());
    EXPECT_EQ(back.media.channels, c.channels);
    EXPECT_EQ(back.media.rate, c.rate);
    EXPECT_EQ(back.media.ptsUs, 123'456'789);
    EXPECT_EQ(back.params, c.params);
    EXPECT_EQ(back.data, c.data);
  }
  // Version 1 frames are still read, and are no media frames.
  const std::string v1 = MakeFrame(kVideo, 1, 0, 5, "jpeg", 4);
  FrameHeader h;
  EXPECT_TRUE(FrameIntact(v1.data(), v1.size(), &h));
  MediaFrame m;
  std::string why;
  EXPECT_FALSE(ParseMediaFrame(v1.data(), v1.size(), m, &why));
  EXPECT_EQ(why, "not a media frame");
}

TEST(MediaFrame, RejectsMalformedMediaHeaders) {
  MediaHeader m;
  m.codec = kCodecH264;
  const std::string good = MakeMediaFrame(1, 0, 5, m, "ps", "au");
  // Offsets within the media header, after the 32-byte frame header.
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
  };
  const Case cases[] = {
      {"unknown codec", 32, 99},      {"audio codec on video", 32, kCodecAac},
      {"unknown flag", 34, 0x80 | kHasParams}, {"params flag without params", 34, 0},
      {"params longer than the frame", 48, 200}, {"reserved set", 52, 1},
  };
  for (const Case& c : cases) {
    std::string f = good;
    f[c.offset] = static_cast<char>(c.value);
    MediaFrame out;
    FrameHeader h;
    std::string why;
    EXPECT_FALSE(ParseMediaFrame(f.data(), f.size(), out, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
    EXPECT_FALSE(ParseFrame(f.data(), f.size(), h)) << c.name;  // the recorder refuses it
  }
  // Shorter than a media header, and an alarm that claims version 2.
  std::string cut = MakeFrame(kVideo, 1, 0, 5, "0123456789", 10);
  cut[4] = kMediaFrameVersion;
  FrameHeader h;
  EXPECT_FALSE(ParseFrame(cut.data(), cut.size(), h));
  std::string alarm = MakeMediaFrame(1, 0, 5, m, "", std::string(30, 'x'));
  alarm[6] = kAlarm;
  EXPECT_FALSE(ParseFrame(alarm.data(), alarm.size(), h));
}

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
  for (size_t i : {size_t{0}, size_t{9}, size_t{13}, size_t{20}, size_t{25}}) {
    std::string bad = bytes;
    bad[i] ^= 0x40;
    EXPECT_FALSE(DecodeSegmentHeader(bad.data(), bad.size(), back)) << "byte " << i;
  }
  EXPECT_FALSE(DecodeSegmentHeader(bytes.data(), 31, back));
}

TEST(SearchQuery, ParsesTheDocumentedForm) {
  SearchQuery q;
  std::string why;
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
    if (c.form == QueryForm::kLatest) {
      EXPECT_EQ(q.kinds, c.kinds) << c.text;
    }
    EXPECT_EQ(FormatSearchQuery(q), c.formatted);
    ASSERT_TRUE(ParseSearchQuery(FormatSearchQuery(q), 0, back, why)) << c.formatted;
    EXPECT_EQ(FormatSearchQuery(back), c.formatted);
  }
}

TEST(SearchQuery, SummaryTextsEndWithTheStore) {
  StoreSummary s;
  s.streams.push_back({1, 100, 5'000'100, 4'900'000, 123456, 5});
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
    s.streams.push_back({3, 0, 0, 0, 0, 0, 5});
    s.bytes = 4000;
    s.limitBytes = c.limit;
    s.freeBytes = c.free;
    EstimateHeld(s, [&](uint32_t stream) { return stream == 1 ? c.maxAge1 : 0; });
    EXPECT_EQ(s.streams[0].heldUs, c.held1);
    EXPECT_EQ(s.streams[1].heldUs, c.held2);
    EXPECT_EQ(s.streams[2].heldUs, -1);
  }
}

TEST(SearchQuery, RejectsEverythingElse) {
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
    EXPECT_FALSE(why.empty()) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace dvr::rec
