// The media frame format and its checksum.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crc32.h"
#include "frame.h"

namespace dvr::rec {
namespace {

TEST(Crc32, MatchesTheStandardCheckValueAndChains) {
  // 0xCBF43926 is the published check value of CRC-32 for these nine digits, so a wrong
  // polynomial, bit order or inversion shows here.
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32("", 0), 0u);
  // Passing the result for "12345" as the start value must give the same sum as one call over all
  // nine digits.
  EXPECT_EQ(Crc32("6789", 4, Crc32("12345", 5)), 0xCBF43926u);
  // Long and unaligned ranges (eight bytes at a time, then the rest).
  std::string bytes(1000, '\0');
  // The cast wraps the value to a byte; as 7 is odd, the pattern runs through all 256 byte values
  // before it repeats.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  EXPECT_EQ(Crc32(bytes.data(), bytes.size()), 0x17bc2a46u);
  // Starts one byte into the buffer, and 997 is 124 * 8 + 5, so there is both an odd start and a
  // remainder.
  EXPECT_EQ(Crc32(bytes.data() + 1, 997), 0xf2686e7fu);
  // The same 997 bytes in two parts: 500 from offset 1, then 497 from offset 501. The sum must not
  // depend on where the range is split.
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
  // Flips one bit of the last data byte. ParseFrame still accepts the frame and FrameIntact does
  // not: a caller that relies on the data must use FrameIntact.
  f.back() ^= 1;
  EXPECT_TRUE(ParseFrame(f.data(), f.size(), h));  // the header is still fine
  EXPECT_FALSE(FrameIntact(f.data(), f.size()));
}

TEST(Frame, RejectsMalformedHeaders) {
  // Three data bytes after a 32-byte header make 35 bytes in all, which the two cutting cases
  // below count on.
  const std::string good = MakeFrame(kVideo, 1, 0, 5, "abc", 3);
  struct Case {
    const char* name;
    size_t offset;  // byte to overwrite, or SIZE_MAX to cut the frame
    uint8_t value;
    size_t keep;
  };
  // Each row spoils one thing. Byte 8 is the low byte of the stream, so 0 there makes stream 0,
  // and 0x10 in byte 9 makes it 0x1001 (4097). Byte 24 claims four data bytes where there are
  // three. Keeping 31 bytes cuts into the header; keeping 34 loses the last data byte.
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
    // A refusal must also give its reason, for whoever logs it.
    EXPECT_FALSE(why.empty()) << c.name;
  }
  FrameHeader h;
  // No buffer at all is refused like any short frame, and the reason argument may be left out.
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
  // The length is explicit because the string has NUL bytes: 4 + 4 for the first unit and 4 + 2
  // for the second.
  const std::string sps("\0\0\0\1\x67\x42\0\x1e\0\0\0\1\x68\xce", 14);
  const Case cases[] = {
      {kCodecH264, kKeyFrame | kFirstOfConnection, 0, 0, sps, std::string("\0\0\0\1\x65xyz", 8)},
      {kCodecH264, 0, 0, 0, "", std::string("\0\0\0\1\x41", 5)},
      {kCodecH265, kKeyFrame, 0, 0, std::string("\0\0\0\1\x40\x01", 6), "idr"},
      {kCodecAac, kKeyFrame, 2, 48000, std::string("\x11\x90", 2), "aac"},
      {kCodecPcmAlaw, kKeyFrame, 1, 8000, "", std::string(160, 'a')},
      {kCodecPcmMulaw, kKeyFrame, 1, 8000, "", ""},
      {kCodecL16, kKeyFrame, 2, 44100, "", "pcm!"},
      // A live sub-stream's frames, video and audio.
      {kCodecH264, kKeyFrame | kFirstOfConnection | kSubStream, 0, 0, sps, std::string("\0\0\0\1\x65s", 6)},
      {kCodecAac, kKeyFrame | kSubStream, 1, 16000, "", "sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CodecName(c.codec));
    MediaHeader m;
    m.codec = c.codec;
    // The flags go in without kHasParams; MakeMediaFrame adds it when there are parameters, which
    // the checks below separate out.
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
    // No kind was passed in: it follows from the codec.
    EXPECT_EQ(back.frame.kind, CodecKind(c.codec));
    EXPECT_EQ(back.frame.stream, 9u);
    EXPECT_EQ(back.frame.sequence, 77u);
    EXPECT_EQ(back.frame.captureUs, 1'765'800'000'000'001);
    EXPECT_EQ(back.media.codec, c.codec);
    // kHasParams is masked out because the table does not list it; the next line checks that it is
    // set exactly when parameters were given.
    EXPECT_EQ(back.media.flags & ~kHasParams, c.flags);
    EXPECT_EQ((back.media.flags & kHasParams) != 0, !c.params.empty());
    EXPECT_EQ(back.media.channels, c.channels);
    EXPECT_EQ(back.media.rate, c.rate);
    EXPECT_EQ(back.media.ptsUs, 123'456'789);
    EXPECT_EQ(back.params, c.params);
    // Empty data is valid too, as in the mu-law row.
    EXPECT_EQ(back.data, c.data);
  }
  // Version 1 frames are still read, and are no media frames.
  const std::string v1 = MakeFrame(kVideo, 1, 0, 5, "jpeg", 4);
  FrameHeader h;
  EXPECT_TRUE(FrameIntact(v1.data(), v1.size(), &h));
  MediaFrame m;
  std::string why;
  // A sound version 1 frame passes FrameIntact but has no media header, so this parser must refuse
  // it with this very reason.
  EXPECT_FALSE(ParseMediaFrame(v1.data(), v1.size(), m, &why));
  EXPECT_EQ(why, "not a media frame");
}

TEST(MediaFrame, RejectsMalformedMediaHeaders) {
  MediaHeader m;
  m.codec = kCodecH264;
  // Two bytes of parameters and two of data, so a claimed parameter length of 200 cannot fit.
  const std::string good = MakeMediaFrame(1, 0, 5, m, "ps", "au");
  // Offsets within the media header, after the 32-byte frame header.
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
  };
  // The unknown-flag rows keep kHasParams set, so that the two parameter bytes stay accounted for
  // and the unknown bit is the fault being tested. Writing 0 to the flags does the reverse: the
  // parameter length stays at 2 with no flag for it.
  const Case cases[] = {
      {"unknown codec", 32, 99},      {"audio codec on video", 32, kCodecAac},
      {"unknown flag", 34, 0x80 | kHasParams}, {"unknown flag beside the sub-stream's", 34, 0x10 | kSubStream | kHasParams}, {"params flag without params", 34, 0},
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
    // ParseFrame has to check the media header of a version 2 frame as well, not just the frame
    // header.
    EXPECT_FALSE(ParseFrame(f.data(), f.size(), h)) << c.name;  // the recorder refuses it
  }
  // Shorter than a media header, and an alarm that claims version 2.
  std::string cut = MakeFrame(kVideo, 1, 0, 5, "0123456789", 10);
  // Byte 4 is the version. The ten data bytes are then taken for a media header, which reaches at
  // least to offset 52 and so does not fit in these 42 bytes.
  cut[4] = kMediaFrameVersion;
  FrameHeader h;
  EXPECT_FALSE(ParseFrame(cut.data(), cut.size(), h));
  std::string alarm = MakeMediaFrame(1, 0, 5, m, "", std::string(30, 'x'));
  // Byte 6 is the kind. The frame is otherwise well formed and long enough, so the refusal comes
  // from an alarm not being allowed as a media frame.
  alarm[6] = kAlarm;
  EXPECT_FALSE(ParseFrame(alarm.data(), alarm.size(), h));
}

}  // namespace
}  // namespace dvr::rec
