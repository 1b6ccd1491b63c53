// The packed frame index: runs of records survive the round trip exactly, a
// damaged blob is refused with an error, and realistic video packs small.

#include "frame_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "frame.h"
#include "segment_file.h"

namespace dvr::rec {
namespace {

constexpr int64_t kT0 = 1'765'800'000'000'000;

// Records from (kind, version, codec, flags, sequence, time, length) rows,
// placed one after the other from offset 32.
struct Row {
  uint16_t kind, version, codec;
  uint8_t flags;
  uint32_t sequence;
  int64_t us;
  uint32_t length;
};
std::vector<RunRecord> Place(const std::vector<Row>& rows, int64_t start = 32) {
  std::vector<RunRecord> out;
  for (const Row& r : rows) {
    RunRecord x;
    x.offset = start;
    x.kind = r.kind;
    x.version = static_cast<uint8_t>(r.version);
    x.codec = r.codec;
    x.flags = r.flags;
    x.sequence = r.sequence;
    x.captureUs = r.us;
    x.length = r.length;
    out.push_back(x);
    start += static_cast<int64_t>(kRecordHeaderSize) + r.length;
  }
  return out;
}

// H.264 at 30 frames/s (a key frame each second, P frames of varying size,
// capture times with ±250 µs of jitter) with AAC audio between (1024
// samples at 48 kHz on the audio clock, packets of varying size).
std::vector<RunRecord> Camera(int seconds, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> jitter(-250, 250);
  std::normal_distribution<double> pSize(6000, 1000);
  std::normal_distribution<double> aSize(360, 25);
  std::vector<Row> rows;
  uint32_t videoSeq = 0, audioSeq = 0;
  int64_t audioSamples = 0;
  for (int i = 0; i < seconds * 30; ++i) {
    const int64_t us = kT0 + static_cast<int64_t>(i) * 33'333 + jitter(random);
    for (int64_t at = kT0 + audioSamples * 1'000'000 / 48'000; at < us;
         at = kT0 + audioSamples * 1'000'000 / 48'000) {
      rows.push_back({kAudio, 2, kCodecAac, kKeyFrame, audioSeq++, at,
                      static_cast<uint32_t>(std::max(100.0, aSize(random)))});
      audioSamples += 1024;
    }
    const bool key = i % 30 == 0;
    const double size = key ? 60'000 + jitter(random) * 20.0 : std::max(800.0, pSize(random));
    rows.push_back({kVideo, 2, kCodecH264, static_cast<uint8_t>(key ? kKeyFrame : 0), videoSeq++, us,
                    static_cast<uint32_t>(size)});
  }
  return Place(rows);
}

// Encodes `records` into runs as the store does and decodes them again.
std::vector<RunRecord> RoundTrip(const std::vector<RunRecord>& records, size_t* bytes = nullptr) {
  std::vector<RunRecord> back, part;
  std::string error;
  size_t i = 0;
  if (bytes != nullptr) *bytes = 0;
  while (i < records.size()) {
    RunEncoder run(records[i].offset);
    while (i < records.size() && !run.Full()) {
      EXPECT_TRUE(run.Add(records[i])) << "record " << i;
      ++i;
    }
    const std::string blob = run.Blob();
    if (bytes != nullptr) *bytes += blob.size();
    EXPECT_LE(blob.size(), kMaxRunBytes);
    EXPECT_TRUE(DecodeRun(blob, run.StartOffset(), part, error)) << error;
    EXPECT_EQ(part.size(), run.Count());
    if (!part.empty()) {
      EXPECT_EQ(part.back().offset + 8 + part.back().length, run.EndOffset());
    }
    back.insert(back.end(), part.begin(), part.end());
  }
  return back;
}

TEST(FrameIndex, RunsOfEveryKindOfSequenceSurviveTheRoundTrip) {
  const uint32_t kMax = kMaxFrameSize;
  const int64_t kFar = int64_t{1} << 57;
  const std::vector<std::pair<const char*, std::vector<RunRecord>>> cases = {
      {"camera with audio", Camera(20, 1)},
      {"one record", Place({{kVideo, 1, 0, kKeyFrame, 7, kT0, 500}})},
      {"old frames: JPEG, PCM, alarms",
       Place({{kVideo, 1, 0, kKeyFrame, 0, kT0, 4000},
              {kAudio, 1, 0, kKeyFrame, 0, kT0 + 10, 832},
              {kAlarm, 1, 0, kKeyFrame, 0, kT0 + 20, 90},
              {kVideo, 1, 0, kKeyFrame, 1, kT0 + 100'000, 4100},
              {kAudio, 1, 0, kKeyFrame, 1, kT0 + 100'010, 832}})},
      {"codec change, sequence restart, late and far frames, extreme lengths",
       Place({{kVideo, 2, kCodecH264, kKeyFrame, 90, kT0, 32},
              {kVideo, 2, kCodecH264, 0, 91, kT0 + 33'000, kMax},
              {kVideo, 2, kCodecH265, kKeyFrame, 0, kT0 + 66'000, 70'000},
              {kAudio, 2, kCodecPcmAlaw, kKeyFrame, 4'000'000'000u, kT0 - 5'000'000, 200},
              {kAudio, 2, kCodecAac, kKeyFrame, 3, kT0 + 70'000, 200},
              {kVideo, 2, kCodecH265, 0, 1, 0, 33},
              {kVideo, 1, 0, kKeyFrame, 0, kFar, 100},
              {kAlarm, 1, 0, kKeyFrame, 0, 0, 64},
              {kVideo, 2, kCodecH265, 0, 2, kT0 + 99'000, 33}},
             int64_t{5} << 32)},
  };
  for (const auto& [name, records] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RoundTrip(records), records);
  }
}

TEST(FrameIndex, RecordsTheRunCannotHoldAreRefused) {
  RunEncoder run(32);
  const std::vector<RunRecord> good = Place({{kVideo, 2, kCodecH264, kKeyFrame, 0, kT0, 1000}});
  const std::vector<std::pair<const char*, RunRecord>> bad = [&] {
    std::vector<std::pair<const char*, RunRecord>> v;
    RunRecord r = good[0];
    r.offset = 33;
    v.push_back({"not where the run ends", r});
    r = good[0];
    r.kind = kEndOfResults;
    v.push_back({"unknown kind", r});
    r = good[0];
    r.codec = kCodecAac;
    v.push_back({"audio codec on video", r});
    r = good[0];
    r.version = 1;
    v.push_back({"version 1 with a codec", r});
    r = good[0];
    r.captureUs = -1;
    v.push_back({"negative time", r});
    r = good[0];
    r.length = kMaxFrameSize + 1;
    v.push_back({"too long", r});
    r = good[0];
    r.kind = kAudio;
    r.codec = kCodecAac;
    r.flags = 0;
    v.push_back({"audio that is not a key frame", r});
    return v;
  }();
  for (const auto& [name, r] : bad) EXPECT_FALSE(run.Add(r)) << name;
  EXPECT_EQ(run.Count(), 0u);
  EXPECT_TRUE(run.Add(good[0]));
}

TEST(FrameIndex, DamagedBlobsAreRefusedWithAnError) {
  const std::vector<RunRecord> records = Camera(2, 7);
  RunEncoder run(32);
  for (const RunRecord& r : records) {
    if (run.Full()) break;
    ASSERT_TRUE(run.Add(r));
  }
  const std::string blob = run.Blob();
  std::vector<RunRecord> out;
  std::string error;
  // Every shortened blob, and one with a byte too many.
  for (size_t n = 0; n < blob.size(); ++n) {
    EXPECT_FALSE(DecodeRun(blob.substr(0, n), 32, out, error)) << n;
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(out.empty());
  }
  EXPECT_FALSE(DecodeRun(blob + '\0', 32, out, error));
  const std::string hostile[] = {
      std::string("\x02\x01\x00\x00", 4),                           // unknown format
      std::string("\x01\xff\xff\xff\xff\x0f\x00", 7) + "\xff\xff",  // count beyond the bits
      std::string("\x01\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x00", 13),  // time overflow
      std::string("\x01\x01\x00", 3) + std::string(40, '\xff'),     // endless ones
  };
  for (const std::string& b : hostile) EXPECT_FALSE(DecodeRun(b, 32, out, error)) << error;
  // Random damage: an error or some records, never a crash (see ASan).
  std::mt19937 random(3);
  for (int i = 0; i < 3000; ++i) {
    std::string d = blob;
    for (int flips = 1 + i % 4; flips > 0; --flips) {
      d[random() % d.size()] ^= static_cast<char>(1 << (random() % 8));
    }
    if (DecodeRun(d, 32, out, error)) {
      for (const RunRecord& r : out) {
        EXPECT_GE(r.length, kFrameHeaderSize);
        EXPECT_GE(r.captureUs, 0);
      }
    }
  }
}

// The blobs alone (the store's bench measures the whole index): about 2.1
// bytes a record here, most of it the video's jitter and P frame sizes.
TEST(FrameIndex, RealisticVideoPacksToAboutTwoBytesARecord) {
  size_t bytes = 0;
  const std::vector<RunRecord> records = Camera(60, 11);
  ASSERT_EQ(RoundTrip(records, &bytes), records);
  const double perRecord = static_cast<double>(bytes) / static_cast<double>(records.size());

  EXPECT_LT(perRecord, 2.25) << bytes << " bytes for " << records.size() << " records";
}

}  // namespace
}  // namespace dvr::rec
