// The recorder plugins in the running core: the test camera records into a
// store, playback searches it, and the test checks the results against the
// files; cancel, kill -9 and recovery, and retention.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "../tests/e2e/core_harness.h"
#include "crc32.h"
#include "frame.h"
#include "search_query.h"
#include "store.h"

namespace dvr::test {
namespace {

using namespace std::chrono_literals;
using namespace dvr::rec;

// Under qemu-arm everything is many times slower: fewer, smaller streams and
// longer time-outs.


// The text after `key` up to the end of its line.
std::string After(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return text.substr(from, text.find('\n', from) - from);
}

// A runtime folder with the core, the camera and the recorder (playback is
// added by the tests that want it), memory throttling off (sanitizer builds
// are large), and plugins.conf from the camera settings of this build plus
// `extra`.
class RecorderRun {
 public:
  explicit RecorderRun(const std::string& extra) {
    dir.addPlugin("testcam");
    dir.addPlugin("recorder");
    dir.writeFile("core.xml",
                  "<?xml?>\n<Nvrx>\n\t<Memory ID=\"-2147483648\" Throttling=\"0\"/>\n</Nvrx>\n");
    const std::string camera = underEmulator() ? "testcam.streams=1\ntestcam.fps=10\n"
                                          : "testcam.streams=2\ntestcam.fps=25\n";
    dir.writeFile("plugins.conf", camera +
                                       "testcam.width=160\ntestcam.height=120\n"
                                       "testcam.alarm_s=1\nrecorder.segment_s=1\nrecorder.reserve_mb=64\n" +
                                       extra);
  }
  std::string root() const { return dir.path() + "/recordings"; }

  RuntimeDir dir;
};

// The records of `stream` in the segment files from `fromUs` on, read while
// the core runs (only its own process can open the index meanwhile).
std::vector<IndexedRecord> FilesOf(const std::string& root, uint32_t stream, int64_t fromUs = 0) {
  std::vector<IndexedRecord> rows = RecordsInFiles(root, stream);
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [&](const IndexedRecord& r) { return r.captureUs < fromUs; }),
             rows.end());
  return rows;
}

// Every record of `stream` in the store, in the reader's order (once the
// core is gone).
std::vector<IndexedRecord> IndexOf(const std::string& root, uint32_t stream,
                                   int64_t fromUs = 0) {
  std::vector<IndexedRecord> rows;
  std::string error;
  auto reader = StoreReader::Open(root, error);
  if (!reader) return rows;
  SearchQuery q;
  q.stream = stream;
  q.fromUs = fromUs;
  q.kinds = kAllKinds;
  reader->Query(q, [&](const IndexedRecord& r) {
    rows.push_back(r);
    return true;
  }, error);
  return rows;
}

TEST(RecorderE2E, PlaybackGetsExactlyTheRecordedFramesOfItsRange) {
  // The range ends well before the search, so that every frame of it has
  // reached the recorder by then even on a loaded machine.
  RecorderRun run("playback.delay_ms=4000\nplayback.span_ms=2000\nplayback.lag_ms=1500\n"
                  "playback.kinds=video,audio,alarm\nplayback.verbose=1\n");
  run.dir.addPlugin("playback");
  CoreProcess core(run.dir);
  ASSERT_TRUE(core.waitForConsole("playback digest:", patience())) << core.console();
  core.sendStop();
  ASSERT_EQ(core.wait(patience()), 0);
  const std::string out = core.console();
  const std::string played = After(out, "stream 1: ");
  EXPECT_NE(played.find("played back, 0 damaged"), std::string::npos) << played;
  EXPECT_EQ(played.find("out of order"), std::string::npos) << played;

  // The same query against the files, after the core is gone.
  SearchQuery q;
  std::string why;
  ASSERT_TRUE(ParseSearchQuery(After(out, "playback query: "), 0, q, why)) << why;
  std::string error;
  auto reader = StoreReader::Open(run.root(), error);
  ASSERT_TRUE(reader) << error;
  uint64_t count = 0;
  uint32_t digest = 0;
  std::map<uint32_t, uint64_t> perKind;
  std::map<uint32_t, uint32_t> lastSeq;
  std::string body;
  ASSERT_TRUE(reader->Query(q, [&](const IndexedRecord& r) {
    EXPECT_TRUE(reader->Read(r, body));
    digest = Crc32(body.data(), body.size(), digest);
    // Within one run of the camera nothing is missing in between.
    if (perKind[r.kind]++ > 0) {
      EXPECT_EQ(r.sequence, lastSeq[r.kind] + 1) << KindName(r.kind);
    }
    lastSeq[r.kind] = r.sequence;
    ++count;
    return true;
  }, error));
  char expected[64];
  snprintf(expected, sizeof expected, "results=%llu sent=%llu crc=%08x",
           static_cast<unsigned long long>(count), static_cast<unsigned long long>(count), digest);
  EXPECT_EQ(After(out, "playback digest: "), expected);
  EXPECT_GT(perKind[kVideo], 0u);
  EXPECT_GT(perKind[kAudio], 0u);
  EXPECT_EQ(CheckAgreement(run.root()), std::vector<std::string>{});
}

TEST(RecorderE2E, CancelStopsTheSearchWithinOneResult) {
  RecorderRun run("playback.delay_ms=2500\nplayback.span_ms=100000\nplayback.lag_ms=0\n"
                  "playback.kinds=video,audio\nplayback.cancel_after=5\n");
  run.dir.addPlugin("playback");
  CoreProcess core(run.dir);
  ASSERT_TRUE(core.waitForConsole("stopped by a cancel", patience())) << core.console();
  const std::string out = core.console();
  core.sendStop();
  EXPECT_EQ(core.wait(patience()), 0);
  const std::string search = After(out, "search 1 (");
  const size_t at = search.find("sent ");
  ASSERT_NE(at, std::string::npos) << search;
  const long sent = std::strtol(search.c_str() + at + 5, nullptr, 10);
  EXPECT_GE(sent, 5);
  EXPECT_LE(sent, 6) << search;  // the fifth result's successor may be in flight
  // There was much more to send.
  EXPECT_GT(IndexOf(run.root(), 1).size(), 20u);
}

TEST(RecorderE2E, KilledWhileRecordingLosesNothingThatWasCommitted) {
  RecorderRun run("recorder.batch_ms=50\n");
  const int rounds = underEmulator() ? 2 : 4;
  const uint32_t streams = underEmulator() ? 1 : 2;
  std::mt19937 random(std::random_device{}());
  using Key = std::tuple<uint32_t, uint32_t, uint32_t, int64_t>;  // stream, kind, seq, time
  std::set<Key> committed;
  const int64_t testStart = wallClockUs();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int64_t roundStart = wallClockUs();
    CoreProcess core(run.dir);
    // Until this run's frames reach the files, then a random moment more.
    const auto end = std::chrono::steady_clock::now() + patience();
    while (FilesOf(run.root(), 1, roundStart).size() < 10) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "nothing recorded\n" << core.console();
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
    // What the files hold whole by now was written before the kill.
    for (uint32_t s = 1; s <= streams; ++s) {
      for (const IndexedRecord& r : FilesOf(run.root(), s)) {
        committed.insert({s, r.kind, r.sequence, r.captureUs});
      }
    }
    core.signal(SIGKILL);
    EXPECT_EQ(core.wait(patience()), 128 + SIGKILL);
  }

  // One more run: recovery, then a search over everything recorded.
  run.dir.writeFile("plugins.conf", run.dir.readFile("plugins.conf") +
                                         "playback.delay_ms=500\nplayback.lag_ms=0\n"
                                         "playback.span_ms=" +
                                         std::to_string((wallClockUs() - testStart) / 1000 + 1000) +
                                         "\nplayback.kinds=video,audio,alarm\n");
  run.dir.addPlugin("playback");
  CoreProcess core(run.dir);
  ASSERT_TRUE(core.waitForConsole("played back", patience())) << core.console();
  core.sendStop();
  ASSERT_EQ(core.wait(patience()), 0);
  const std::string out = core.console();
  EXPECT_NE(After(out, "store recordings opened: ").find("segments"), std::string::npos) << out;
  const std::string played = After(out, "stream 1: ");
  EXPECT_NE(played.find("played back, 0 damaged"), std::string::npos) << played;
  EXPECT_EQ(played.find("out of order"), std::string::npos) << played;

  EXPECT_EQ(CheckAgreement(run.root()), std::vector<std::string>{});
  std::set<Key> stored;
  for (uint32_t s = 1; s <= streams; ++s) {
    std::map<uint32_t, uint32_t> next;  // per kind: the sequence number that should follow
    for (const IndexedRecord& r : IndexOf(run.root(), s)) {
      stored.insert({s, r.kind, r.sequence, r.captureUs});
      // Each camera run counts from 0; within one nothing is missing.
      if (r.sequence != 0) {
        EXPECT_EQ(r.sequence, next[r.kind]) << "stream " << s << " " << KindName(r.kind);
      }
      next[r.kind] = r.sequence + 1;
    }
  }
  size_t lost = 0;
  for (const Key& k : committed) lost += stored.count(k) == 0 ? 1 : 0;
  EXPECT_EQ(lost, 0u) << "of " << committed.size() << " records written before the kills";
}

// Total size of the segment files under `root`.
int64_t SegmentBytes(const std::string& root) {
  int64_t total = 0;
  DIR* top = opendir(root.c_str());
  if (top == nullptr) return 0;
  while (const dirent* d = readdir(top)) {
    if (std::string(d->d_name).size() != 3 || d->d_name[0] == '.') continue;
    const std::string sub = root + "/" + d->d_name;
    DIR* files = opendir(sub.c_str());
    if (files == nullptr) continue;
    while (const dirent* f = readdir(files)) {
      struct stat st;
      if (f->d_name[0] != '.' && stat((sub + "/" + f->d_name).c_str(), &st) == 0) {
        total += st.st_size;
      }
    }
    closedir(files);
  }
  closedir(top);
  return total;
}

TEST(RecorderE2E, RetentionKeepsDiskUseUnderTheLimit) {
  constexpr int64_t kLimit = 150'000;
  RecorderRun run("recorder.max_bytes=" + std::to_string(kLimit) + "\n");
  CoreProcess core(run.dir);
  // Until retention has removed at least 2 s of stream 1 (the run is longer
  // than the limit allows), watching the disk use all the time. The sum of
  // the file sizes is not one snapshot: a file may be read before its
  // removal and the next after an append, so one frame's worth of slack.
  const auto end = std::chrono::steady_clock::now() + patience();
  int64_t first = -1, maxSeen = 0;
  for (;;) {
    maxSeen = std::max(maxSeen, SegmentBytes(run.root()));
    const auto rows = FilesOf(run.root(), 1);
    if (!rows.empty()) {
      if (first < 0) first = rows.front().captureUs;
      if (rows.front().captureUs > first + 2'000'000) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "retention never removed 2 s\n"
                                                     << core.console();
    std::this_thread::sleep_for(20ms);
  }
  core.sendStop();
  ASSERT_EQ(core.wait(patience()), 0);
  EXPECT_LE(maxSeen, kLimit + 20'000);
  EXPECT_LE(SegmentBytes(run.root()), kLimit);
  EXPECT_EQ(CheckAgreement(run.root()), std::vector<std::string>{});
  const std::string closing = After(core.console(), "recorded ");
  EXPECT_EQ(closing.find(" 0 segments removed"), std::string::npos) << closing;
}

TEST(RecorderE2E, AgeRetentionRunsWhileNoFramesArrive) {
  // Recordings of a camera that is gone: nothing arrives, and the footage
  // must still go once it is older than the limit.
  RecorderRun run("testcam.streams=0\nrecorder.max_age_s=2\n");
  {
    StoreOptions options;
    options.root = run.root();
    options.segmentUs = 1'000'000;
    std::string error;
    auto store = Store::Open(options, error);
    ASSERT_TRUE(store) << error;
    const int64_t now = wallClockUs();
    for (uint32_t i = 0; i < 20; ++i) {
      const std::string f = MakeFrame(kVideo, 1, i, now + i * 50'000, "x", 1);
      ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
    }
    ASSERT_TRUE(store->Commit(error)) << error;
  }
  ASSERT_FALSE(IndexOf(run.root(), 1).empty());
  CoreProcess core(run.dir);
  const auto end = std::chrono::steady_clock::now() + patience();
  while (!FilesOf(run.root(), 1).empty() || SegmentBytes(run.root()) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), end)
        << "recordings older than the age limit were kept while no frames came\n"
        << core.console();
    std::this_thread::sleep_for(50ms);
  }
  core.sendStop();
  ASSERT_EQ(core.wait(patience()), 0);
  EXPECT_EQ(CheckAgreement(run.root()), std::vector<std::string>{});
}

TEST(RecorderE2E, AStreamsOwnAgeLimitInDays) {
  // Two cameras' recordings of 25 hours ago: stream 1 may keep a day, stream
  // 2 two days; a line naming no stream is refused with a Warning.
  RecorderRun run("testcam.streams=0\nrecorder.1.max_age_days=1\nrecorder.2.max_age_days=2\n"
                  "recorder.x.max_age_days=3\n");
  {
    StoreOptions options;
    options.root = run.root();
    options.segmentUs = 1'000'000;
    std::string error;
    auto store = Store::Open(options, error);
    ASSERT_TRUE(store) << error;
    const int64_t then = wallClockUs() - 25 * 3600 * 1'000'000LL;
    for (uint32_t stream = 1; stream <= 2; ++stream) {
      for (uint32_t i = 0; i < 20; ++i) {
        const std::string f = MakeFrame(kVideo, stream, i, then + i * 50'000, "x", 1);
        ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
      }
    }
    ASSERT_TRUE(store->Commit(error)) << error;
  }
  CoreProcess core(run.dir);
  const auto end = std::chrono::steady_clock::now() + patience();
  while (!FilesOf(run.root(), 1).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), end)
        << "stream 1's recordings outlived its age limit\n" << core.console();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(FilesOf(run.root(), 2).size(), 20u);
  core.sendStop();
  ASSERT_EQ(core.wait(patience()), 0);
  EXPECT_NE(core.console().find("recorder.x.max_age_days=3 does not name a stream"),
            std::string::npos)
      << core.console();
  EXPECT_EQ(CheckAgreement(run.root()), std::vector<std::string>{});
}

TEST(RecorderE2E, AStoreThatFallsBehindCostsTheOldestWaitingFramesAndSaysSo) {
  // A real stall of the store: another user of the index (a test plugin in
  // the recorder's process) holds its write lock for a while, so the writer
  // waits in its next transaction. The frames waiting for it stay within
  // recorder.queue_bytes per stream: the oldest go, counted and logged, and
  // recording goes on once the lock is given back.
  RecorderRun run("recorder.queue_bytes=20000\n");
  run.dir.addPlugin("index_lock", "zz_index_lock.so");
  CoreProcess core(run.dir);
  ASSERT_TRUE(core.waitForConsole("index lock: taken", patience())) << core.console();
  ASSERT_TRUE(core.waitForConsole("dropped a GOP at a time", patience()))
      << "no frame was dropped while the store stood still\n" << core.console();
  ASSERT_TRUE(core.waitForConsole("index lock: released", patience())) << core.console();
  const int64_t released = wallClockUs();
  const auto end = std::chrono::steady_clock::now() + patience();
  while (FilesOf(run.root(), 1, released).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "recording did not go on\n" << core.console();
    std::this_thread::sleep_for(20ms);
  }
  core.sendStop();
  ASSERT_EQ(core.wait(patience()), 0);
  const std::string closing = After(core.console(), "recorded ");
  const std::string counts = After(closing, "stream 1: ");
  ASSERT_FALSE(counts.empty()) << closing;
  EXPECT_GT(std::atoll(counts.c_str()), 0) << closing;
  EXPECT_NE(counts.find(" 0 not written"), std::string::npos) << closing;
  EXPECT_EQ(CheckAgreement(run.root()), std::vector<std::string>{});
  // What is stored of stream 1 is in order, with the dropped frames missing.
  uint32_t last = 0, gaps = 0;
  bool first = true;
  for (const IndexedRecord& r : IndexOf(run.root(), 1)) {
    if (r.kind != kVideo) continue;
    if (!first) {
      EXPECT_GT(r.sequence, last);
      gaps += r.sequence != last + 1;
    }
    first = false;
    last = r.sequence;
  }
  EXPECT_GT(gaps, 0u);
}

TEST(RecorderE2E, FramesStampedFarAheadAreStoredUnderTheirArrivalTime) {
  // A source a day ahead for 90 frames, then right for 250, under a 300 kB
  // limit (the frames are 362 kB): nothing is stored a day ahead, the
  // restamped frames are counted and named, and retention keeps the newest
  // current frames without a hole.
  RecorderRun run("testcam.streams=0\nrecorder.max_bytes=300000\n");
  run.dir.addPlugin("wrong_clock", "zz_wrong_clock.so");
  const int64_t start = wallClockUs();
  CoreProcess core(run.dir);
  ASSERT_TRUE(core.waitForConsole("wrong clock: posted 340 frames", patience())) << core.console();
  const int64_t posted = wallClockUs();
  core.sendStop();
  ASSERT_EQ(core.wait(patience()), 0);
  EXPECT_NE(core.console().find("stream 7: a frame stamped 1 d 0 h ahead of the recorder's clock"),
            std::string::npos)
      << core.console();
  const std::string closing = After(core.console(), "recorded ");
  EXPECT_NE(closing.find("stream 7: 0 dropped for a slow store, 0 not written, 90 restamped"),
            std::string::npos)
      << closing;
  const auto rows = IndexOf(run.root(), 7);
  ASSERT_FALSE(rows.empty());
  for (const IndexedRecord& r : rows) {
    ASSERT_GE(r.captureUs, start);
    ASSERT_LE(r.captureUs, posted);
  }
  EXPECT_EQ(rows.back().sequence, 339u);
  // Retention removes whole one-second segments, oldest first: what is left
  // is all the limit holds but for at most one segment (and a frame or two
  // of rounding).
  std::map<int64_t, size_t> perSegment;
  for (const IndexedRecord& r : rows) ++perSegment[r.segment];
  size_t largest = 0;
  for (const auto& [segment, n] : perSegment) largest = std::max(largest, n);
  const double recordBytes = static_cast<double>(SegmentBytes(run.root())) / rows.size();
  EXPECT_GE(rows.size() + largest + 3, static_cast<size_t>(300'000 / recordBytes))
      << rows.size() << " frames kept in " << perSegment.size() << " segments";
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].sequence, rows[i - 1].sequence + 1);
  EXPECT_LE(SegmentBytes(run.root()), 300'000);
  EXPECT_EQ(CheckAgreement(run.root()), std::vector<std::string>{});
}

TEST(RecorderE2E, AStoreFolderWithoutItsStoreIsNotRecordedInto) {
  // The disk with the recordings is not mounted at the next start: the
  // recorder says so and writes nothing into the empty mount point; once the
  // disk is back, recording goes on in the same store.
  RecorderRun run("");
  const auto recordOnce = [&](size_t atLeast) {
    CoreProcess core(run.dir);
    const auto end = std::chrono::steady_clock::now() + patience();
    while (FilesOf(run.root(), 1).size() < atLeast) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "nothing recorded\n" << core.console();
      std::this_thread::sleep_for(50ms);
    }
    core.sendStop();
    ASSERT_EQ(core.wait(patience()), 0);
  };
  recordOnce(1);
  const size_t before = IndexOf(run.root(), 1).size();
  const std::string away = run.root() + ".away";
  ASSERT_EQ(rename(run.root().c_str(), away.c_str()), 0);
  {
    CoreProcess core(run.dir);
    ASSERT_TRUE(core.waitForConsole("is the right disk mounted?", patience())) << core.console();
    core.sendStop();
    ASSERT_EQ(core.wait(patience()), 0);
  }
  struct stat st;
  EXPECT_NE(stat(run.root().c_str(), &st), 0) << "the recorder created the store folder anew";
  ASSERT_EQ(rename(away.c_str(), run.root().c_str()), 0);
  recordOnce(before + 1);
  EXPECT_EQ(CheckAgreement(run.root()), std::vector<std::string>{});
}

}  // namespace
}  // namespace dvr::test
