// The recorded runs of a stream over a small store: runs split at gaps, cut
// to the window, with the codec of their video or, without video, of their
// audio.

#include <ftw.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame.h"
#include "recording_runs.h"
#include "store.h"

namespace dvr::rec {
namespace {

// Test times are offsets from this instant, so a time of 1950 ms in the cases is kT0 + 1950 * kMs
// in microseconds.
constexpr int64_t kT0 = 1'765'800'000'000'000;  // a whole minute
constexpr int64_t kMs = 1000;

// nftw goes on only while its callback returns 0, so a remove() that fails ends the walk there.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Makes one encoded frame with 50 to 56 payload bytes, by `seq % 7`: seq 0 has 50, seq 6 has 56,
// seq 7 has 50 again. The uneven sizes help the byte sums show a run that took in the wrong
// frames. Audio is flagged as key frames whatever `key` says.
std::string Media(uint32_t stream, uint16_t codec, uint32_t seq, int64_t us, bool key) {
  MediaHeader m;
  m.codec = codec;
  m.flags = key ? kKeyFrame : 0;
  if (CodecKind(codec) == kAudio) {
    m.channels = 1;
    m.rate = 8000;
    m.flags = kKeyFrame;
  }
  return MakeMediaFrame(stream, seq, us, m, "", std::string(50 + seq % 7, 'd'));
}

class RecordingRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/recruns-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    StoreOptions o;
    o.root = root_;
    o.segmentUs = 1'000'000;
    std::string error;
    auto store = Store::Open(o, error);
    ASSERT_TRUE(store) << error;
    auto add = [&](const std::string& f) {
      ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
      FrameHeader h;
      ASSERT_TRUE(ParseFrame(f.data(), f.size(), h));
      // Indexes follow append order: 0 to 39 alternate H.264 (even) and AAC (odd), 40 to 49 are
      // the JPEG pictures, 50 to 55 the AAC alone. The Bytes() ranges in the cases rely on this,
      // so frames added to stream 1 shift them.
      if (h.stream == 1) bytes_.push_back(static_cast<int64_t>(f.size()));
    };
    // Stream 1: H.264 with AAC from 0 to 1.9 s, old JPEG pictures from 5 s
    // to 5.9 s, AAC alone from 10 s to 10.5 s. Stream 2 fills the gaps.
    for (uint32_t i = 0; i < 20; ++i) {
      add(Media(1, kCodecH264, i, kT0 + i * 100 * kMs, i % 10 == 0));
      // Half a picture interval later, so neighbouring frames of the first stretch are 50 ms apart
      // and the last one is at 1950 ms.
      add(Media(1, kCodecAac, i, kT0 + i * 100 * kMs + 50 * kMs, true));
    }
    for (uint32_t i = 0; i < 10; ++i) {
      const std::string jpeg(80, 'j');
      add(MakeFrame(kVideo, 1, i, kT0 + 5'000 * kMs + i * 100 * kMs, jpeg.data(), jpeg.size()));
    }
    for (uint32_t i = 0; i < 6; ++i) add(Media(1, kCodecAac, 100 + i, kT0 + 10'000 * kMs + i * 100 * kMs, true));
    // One frame each 100 ms up to 11.9 s: if a query let this stream through, the gaps of stream 1
    // would vanish.
    for (uint32_t i = 0; i < 120; ++i) add(Media(2, kCodecH265, i, kT0 + i * 100 * kMs, i % 10 == 0));
    // An alarm is no recording.
    const std::string alarm = "<Alarm/>";
    add(MakeFrame(kAlarm, 1, 0, kT0 + 7'000 * kMs, alarm.data(), alarm.size()));
    // `add` has just counted the alarm, as it is on stream 1 too. ListRuns asks for video and
    // audio only, so its size must not stay in the sums.
    bytes_.pop_back();
    ASSERT_TRUE(store->Commit(error)) << error;
  }
  // FTW_DEPTH visits a directory after its contents, so it is empty when removed; FTW_PHYS keeps
  // the walk from following symbolic links.
  void TearDown() override { nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

  // Stored bytes of stream 1's media frames [first, last) in append order.
  int64_t Bytes(size_t first, size_t last) const {
    int64_t n = 0;
    for (size_t i = first; i < last; ++i) n += bytes_[i];
    return n;
  }

  std::string root_;
  std::vector<int64_t> bytes_;
};

// Each case lists the exact runs expected for stream 1. With a 5000 ms limit the gaps of 3050 ms
// (1950 to 5000) and 4100 ms (5900 to 10'000) both join, giving one run of 56 frames. With 100 ms,
// frames exactly 100 ms apart each become a run.
TEST_F(RecordingRunsTest, RunsSplitAtGapsAndAreCutToTheWindow) {
  std::string error;
  auto reader = StoreReader::Open(root_, error);
  ASSERT_TRUE(reader) << error;
  struct Case {
    const char* what;
    // Offsets from kT0; toMs is exclusive, so a window ending at 5300 leaves out the picture at
    // 5300 and keeps three.
    int64_t fromMs, toMs, gapMs;
    std::vector<RecordedRun> want;
  } cases[] = {
      {"all three runs",
       0, 60'000, 1000,
       {{kT0, kT0 + 1950 * kMs, "h264", Bytes(0, 40), 40},
        {kT0 + 5000 * kMs, kT0 + 5900 * kMs, "jpeg", Bytes(40, 50), 10},
        {kT0 + 10'000 * kMs, kT0 + 10'500 * kMs, "aac", Bytes(50, 56), 6}}},
      {"the window cuts the first and the second run",
       1000, 5'300, 1000,
       {{kT0 + 1000 * kMs, kT0 + 1950 * kMs, "h264", Bytes(20, 40), 20},
        {kT0 + 5000 * kMs, kT0 + 5200 * kMs, "jpeg", Bytes(40, 43), 3}}},
      {"a window starting in the sound: the codec is still the video's",
       1010, 1500, 1000,
       {{kT0 + 1050 * kMs, kT0 + 1450 * kMs, "h264", Bytes(21, 30), 9}}},
      {"a gap as long as the limit splits",
       9000, 11'000, 100,
       {{kT0 + 10'000 * kMs, kT0 + 10'000 * kMs, "aac", Bytes(50, 51), 1},
        {kT0 + 10'100 * kMs, kT0 + 10'100 * kMs, "aac", Bytes(51, 52), 1},
        {kT0 + 10'200 * kMs, kT0 + 10'200 * kMs, "aac", Bytes(52, 53), 1},
        {kT0 + 10'300 * kMs, kT0 + 10'300 * kMs, "aac", Bytes(53, 54), 1},
        {kT0 + 10'400 * kMs, kT0 + 10'400 * kMs, "aac", Bytes(54, 55), 1},
        {kT0 + 10'500 * kMs, kT0 + 10'500 * kMs, "aac", Bytes(55, 56), 1}}},
      {"a longer gap limit joins runs; the video names the codec",
       0, 60'000, 5000,
       {{kT0, kT0 + 10'500 * kMs, "h264", Bytes(0, 56), 56}}},
      {"nothing in the window", 2000, 4000, 1000, {}},
      {"an empty window", 1000, 1000, 1000, {}},
  };
  for (const Case& c : cases) {
    std::vector<RecordedRun> runs;
    ASSERT_TRUE(ListRuns(*reader, 1, kT0 + c.fromMs * kMs, kT0 + c.toMs * kMs, c.gapMs * kMs, runs, error))
        << c.what << ": " << error;
    // Fatal on a mismatch, since the loop below indexes both vectors with one counter.
    ASSERT_EQ(runs.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < runs.size(); ++i) {
      const RecordedRun& r = runs[i];
      const RecordedRun& w = c.want[i];
      EXPECT_EQ(r.fromUs, w.fromUs) << c.what << " run " << i;
      EXPECT_EQ(r.toUs, w.toUs) << c.what << " run " << i;
      EXPECT_EQ(r.codec, w.codec) << c.what << " run " << i;
      EXPECT_EQ(r.bytes, w.bytes) << c.what << " run " << i;
      EXPECT_EQ(r.frames, w.frames) << c.what << " run " << i;
    }
  }
  // These 12 s take more than one 8 s query window, so a single run shows that a window boundary
  // does not split one.
  std::vector<RecordedRun> other;
  ASSERT_TRUE(ListRuns(*reader, 2, kT0, kT0 + 60'000 * kMs, 1'000'000, other, error)) << error;
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].codec, "h265");
  EXPECT_EQ(other[0].frames, 120u);
}

// Compares the records and their order, alarm included, with those of one plain query. For stream
// 1 from 0 the windows are [0, 8) s, [8, 16) s and then an empty [16, 24) s, after which the
// search for a next record finds none and ends the loop.
TEST_F(RecordingRunsTest, WindowedQueryGivesWhatOneQueryGives) {
  // Stream 1 spans 10.5 s with empty stretches, stream 2 12 s without.
  std::string error;
  auto reader = StoreReader::Open(root_, error);
  ASSERT_TRUE(reader) << error;
  // The kind is needed beside the sequence, as video and AAC of stream 1 both count from 0.
  auto key = [](const IndexedRecord& r) {
    return std::to_string(r.captureUs) + "/" + std::to_string(r.kind) + "/" + std::to_string(r.sequence);
  };
  for (uint32_t stream : {1u, 2u}) {
    // Before the first frame, exactly on it, on the last AAC frame of the first stretch (the start
    // is inclusive), and inside the gap of stream 1.
    for (int64_t fromMs : {-1000, 0, 1950, 3000}) {
      SearchQuery q;
      q.stream = stream;
      q.fromUs = kT0 + fromMs * kMs;
      q.toUs = kT0 + 60'000 * kMs;
      q.kinds = kAllKinds;
      std::vector<std::string> once, windowed;
      ASSERT_TRUE(reader->Query(q, [&](const IndexedRecord& r) { once.push_back(key(r)); return true; }, error));
      ASSERT_TRUE(QueryInWindows(*reader, q, [&](const IndexedRecord& r) { windowed.push_back(key(r)); return true; },
                                 error));
      EXPECT_FALSE(once.empty());
      EXPECT_EQ(windowed, once) << "stream " << stream << " from " << fromMs << " ms";
      // Stopping ends the query.
      size_t seen = 0;
      // The callback refuses the third record. A count above 3 would mean that a later window was
      // still asked; stopping is no error, so the result stays true.
      ASSERT_TRUE(QueryInWindows(*reader, q, [&](const IndexedRecord&) { return ++seen < 3; }, error));
      EXPECT_EQ(seen, std::min<size_t>(3, once.size()));
    }
  }
}

}  // namespace
}  // namespace dvr::rec
