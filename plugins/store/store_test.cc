// The store without the core: appends and searches, recovery after a crash
// or damage, and retention.

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "recording_runs.h"
#include "segment_file.h"
#include "sqlite_db.h"
#include "store.h"

namespace dvr::rec {
namespace {

constexpr int64_t kT0 = 1'765'800'000'000'000;  // a whole minute

// A frame whose data depends on all its header fields.
std::string TestFrame(uint32_t stream, Kind kind, uint32_t seq, int64_t us, size_t size = 100) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((seq * 31 + i * 7 + stream) & 0xFF);
  return MakeFrame(kind, stream, seq, us, data.data(), data.size());
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/recstore-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    options_.root = tmpl;
    options_.segmentUs = 1'000'000;
  }
  void TearDown() override { nftw(options_.root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

  std::unique_ptr<Store> OpenStore(RecoveryReport* report = nullptr) {
    std::string error;
    auto store = Store::Open(options_, error, report);
    EXPECT_TRUE(store) << error;
    return store;
  }

  // Every frame the query selects, in the order the reader gives them.
  std::vector<std::string> Search(const SearchQuery& q) {
    std::string error;
    auto reader = StoreReader::Open(options_.root, error);
    EXPECT_TRUE(reader) << error;
    std::vector<std::string> out;
    if (!reader) return out;
    std::string body;
    EXPECT_TRUE(reader->Query(q, [&](const IndexedRecord& r) {
      if (reader->Read(r, body)) out.push_back(body);
      return true;
    }, error)) << error;
    return out;
  }

  static SearchQuery All(uint32_t stream) {
    SearchQuery q;
    q.stream = stream;
    q.kinds = kAllKinds;
    return q;
  }

  // Total size of the segment files on disk.
  int64_t SegmentBytes() {
    int64_t total = 0;
    DIR* top = opendir(options_.root.c_str());
    while (const dirent* d = readdir(top)) {
      if (d->d_name[0] == '.' || std::string(d->d_name).size() != 3) continue;
      const std::string dir = options_.root + "/" + d->d_name;
      DIR* sub = opendir(dir.c_str());
      while (const dirent* f = readdir(sub)) {
        struct stat st;
        if (f->d_name[0] != '.' && stat((dir + "/" + f->d_name).c_str(), &st) == 0) {
          total += st.st_size;
        }
      }
      closedir(sub);
    }
    closedir(top);
    return total;
  }

  std::string SegmentFile(uint32_t stream, int64_t slotUs) {
    const time_t s = static_cast<time_t>(slotUs / 1'000'000);
    struct tm t;
    gmtime_r(&s, &t);
    char name[64];
    snprintf(name, sizeof name, "/%03u/%04d%02d%02d-%02d%02d%02d.seg", stream, t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return options_.root + name;
  }

  StoreOptions options_;
};

TEST_F(StoreTest, SearchReturnsExactlyTheFramesOfTheRangeInTimeOrder) {
  std::vector<std::string> stream1;  // video and audio of stream 1, in time order
  {
    auto store = OpenStore();
    std::string error;
    // 3.5 s of stream 1 (so four segment files) with stream 2 between, and
    // more than one index page of results.
    for (int i = 0; i < 700; ++i) {
      const int64_t us = kT0 + i * 5000;
      const std::string f = TestFrame(1, i % 3 == 0 ? kAudio : kVideo, i, us);
      ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
      stream1.push_back(f);
      const std::string other = TestFrame(2, kVideo, i, us);
      ASSERT_TRUE(store->Append(other.data(), other.size(), error)) << error;
      if (i % 50 == 0) {
        ASSERT_TRUE(store->Commit(error)) << error;
      }
    }
    // A late frame: captured before frames already stored.
    const std::string late = TestFrame(1, kAlarm, 0, kT0 + 2, 10);
    ASSERT_TRUE(store->Append(late.data(), late.size(), error)) << error;
    stream1.insert(stream1.begin() + 1, late);
  }
  EXPECT_EQ(Search(All(1)), stream1);

  // Half-open range, kinds and limit.
  SearchQuery q = All(1);
  q.fromUs = kT0 + 100 * 5000;
  q.toUs = kT0 + 200 * 5000;
  q.kinds = kVideo;
  std::vector<std::string> expected;
  for (int i = 100; i < 200; ++i) {
    if (i % 3 != 0) expected.push_back(stream1[static_cast<size_t>(i) + 1]);
  }
  EXPECT_EQ(Search(q), expected);
  q.limit = 5;
  expected.resize(5);
  EXPECT_EQ(Search(q), expected);
  q = All(3);
  EXPECT_TRUE(Search(q).empty());

  int64_t records = 0;
  EXPECT_EQ(CheckAgreement(options_.root, &records), std::vector<std::string>{});
  EXPECT_EQ(records, 1401);
}

TEST_F(StoreTest, RecordsWrittenButNotCommittedAreRecoveredAfterACrash) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The crash: records in the file, a transaction never committed, no
    // destructor.
    std::string error;
    auto store = Store::Open(options_, error);
    if (!store) _exit(2);
    for (int i = 0; i < 30; ++i) {
      const std::string f = TestFrame(1, kVideo, i, kT0 + i * 1000);
      if (!store->Append(f.data(), f.size(), error)) _exit(3);
      if (i == 9 && !store->Commit(error)) _exit(4);
    }
    store.release();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_FALSE(CheckAgreement(options_.root).empty());  // the index lags the file
  RecoveryReport report;
  ASSERT_TRUE(OpenStore(&report));
  EXPECT_EQ(report.recordsIndexed, 20);
  EXPECT_EQ(report.bytesCut, 0);
  EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
  const auto found = Search(All(1));
  ASSERT_EQ(found.size(), 30u);
  EXPECT_EQ(found.back(), TestFrame(1, kVideo, 29, kT0 + 29000));
}

TEST_F(StoreTest, RecoveryCutsOnlyADamagedTailAndSkipsDamageBetweenRecords) {
  // Five records of 132 bytes each (8 + 124) after the 32-byte header, some
  // of them committed, then damage to the unindexed tail or to the file.
  constexpr int64_t kRecord = 8 + 32 + 92;
  struct Case {
    const char* name;
    int committed;        // records in the index before the damage
    std::string append;   // bytes added at the end
    int64_t cutTo;        // file size after the damage (-1: keep)
    int flipRecord;       // record with a flipped byte (-1: none)
    int survivors;        // records found after recovery
    bool flipLength = false;  // the flipped byte is in the length, not the body
    int lost = -1;        // a record between survivors that is gone (-1: none)
  };
  const std::string sixth = [] {
    const std::string f = TestFrame(1, kVideo, 5, kT0 + 5000, 92);
    uint8_t head[kRecordHeaderSize];
    EncodeRecordHeader(f.data(), static_cast<uint32_t>(f.size()), head);
    return std::string(reinterpret_cast<char*>(head), sizeof head) + f;
  }();
  const Case cases[] = {
      {"torn record header", 5, sixth.substr(0, 5), -1, -1, 5},
      {"torn record body", 5, sixth.substr(0, 60), -1, -1, 5},
      {"zeros after the records", 5, std::string(300, '\0'), -1, -1, 5},
      {"garbage length", 5, std::string(8, '\xff') + "xxxx", -1, -1, 5},
      {"whole unindexed record", 5, sixth, -1, -1, 6},
      {"unindexed record damaged", 3, "", -1, 4, 4},
      {"file cut inside indexed records", 5, "", 32 + 2 * kRecord + 50, -1, 2},
      {"last indexed record damaged", 5, "", -1, 4, 4},
      {"unindexed record in the middle damaged", 0, "", -1, 1, 4, false, 1},
      {"length of an unindexed record damaged", 0, "", -1, 2, 4, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string path = SegmentFile(1, kT0);
    {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        std::string error;
        auto store = Store::Open(options_, error);
        for (int i = 0; i < 5 && store; ++i) {
          const std::string f = TestFrame(1, kVideo, i, kT0 + i * 1000, 92);
          if (!store->Append(f.data(), f.size(), error)) _exit(3);
          if (i + 1 == c.committed && !store->Commit(error)) _exit(4);
        }
        if (!store) _exit(2);
        store.release();  // no commit of the rest
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (!c.append.empty()) std::ofstream(path, std::ios::app | std::ios::binary) << c.append;
    if (c.cutTo >= 0) {
      ASSERT_EQ(truncate(path.c_str(), c.cutTo), 0);
    }
    if (c.flipRecord >= 0) {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      const int64_t at = c.flipLength ? 32 + c.flipRecord * kRecord + 1
                                      : 32 + (c.flipRecord + 1) * kRecord - 1;
      f.seekg(at);
      const char b = static_cast<char>(f.get() ^ 0x01);
      f.seekp(at);
      f.put(b);
    }
    ASSERT_TRUE(OpenStore());
    EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
    const auto found = Search(All(1));
    std::vector<std::string> expected;
    for (int i = 0; i < c.survivors + (c.lost >= 0 ? 1 : 0); ++i) {
      if (i != c.lost) expected.push_back(TestFrame(1, kVideo, i, kT0 + i * 1000, 92));
    }
    EXPECT_EQ(found, expected);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32 + (c.survivors + (c.lost >= 0 ? 1 : 0)) * kRecord);
  }
}

// Names in `dir` that contain `part`.
std::vector<std::string> NamesWith(const std::string& dir, const std::string& part) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    if (std::string(e->d_name).find(part) != std::string::npos) names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAt(const std::string& path, int64_t offset, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

TEST_F(StoreTest, ASegmentFileWithADamagedHeaderIsKeptAsideAndWhatChecksIsRecovered) {
  // An hour's slot: the recorder comes back to the same file after a
  // restart, where a file it cannot read must not be started afresh.
  options_.segmentUs = 3'600'000'000;
  const int64_t slot = kT0 - kT0 % options_.segmentUs;
  constexpr int64_t kRecord = 8 + 32 + 60;
  struct Case {
    const char* name;
    bool dropIndex;    // the file's records were not indexed (the index is rebuilt)
    int flipRecord;    // a record damaged as well (-1: none)
  };
  const Case cases[] = {
      {"indexed file", false, -1},
      {"file not indexed yet", true, -1},
      {"indexed file with a damaged record too", false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    options_.segmentUs = 3'600'000'000;
    std::vector<std::string> frames;
    std::string error;
    {
      auto store = OpenStore();
      for (uint32_t i = 0; i < 20; ++i) {
        frames.push_back(TestFrame(1, kVideo, i, kT0 + i * 100'000, 60));
        ASSERT_TRUE(store->Append(frames.back().data(), frames.back().size(), error)) << error;
      }
    }
    const std::string file = SegmentFile(1, slot);
    WriteAt(file, 20, std::string(1, static_cast<char>(FileBytes(file)[20] ^ 0x40)));
    if (c.flipRecord >= 0) {
      WriteAt(file, 32 + c.flipRecord * kRecord + 50, "\x55");
      frames.erase(frames.begin() + c.flipRecord);
    }
    if (c.dropIndex) {
      for (const char* f : {"/index.db", "/index.db-wal", "/index.db-shm"}) {
        unlink((options_.root + f).c_str());
      }
    }
    const std::string damaged = FileBytes(file);
    {
      RecoveryReport report;
      auto store = OpenStore(&report);
      ASSERT_TRUE(store);
      ASSERT_EQ(report.warnings.size(), 1u);
      EXPECT_NE(report.warnings[0].find("damaged header"), std::string::npos) << report.warnings[0];
      const std::vector<std::string> aside = NamesWith(options_.root + "/001", ".seg.damaged-");
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_NE(report.warnings[0].find(aside[0]), std::string::npos) << report.warnings[0];
      EXPECT_EQ(FileBytes(options_.root + "/001/" + aside[0]), damaged) << "kept as it was";
      EXPECT_EQ(Search(All(1)), frames);
      // Recording goes on into the slot, after what was recovered.
      for (uint32_t i = 20; i < 25; ++i) {
        frames.push_back(TestFrame(1, kVideo, i, kT0 + i * 100'000, 60));
        ASSERT_TRUE(store->Append(frames.back().data(), frames.back().size(), error)) << error;
      }
    }
    RecoveryReport report;
    ASSERT_TRUE(OpenStore(&report));
    EXPECT_EQ(report.warnings, std::vector<std::string>{});
    EXPECT_EQ(Search(All(1)), frames);
    EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
  }
}

TEST_F(StoreTest, AFileInTheWayOfANewSegmentIsMovedAsideNotTruncated) {
  // A segment file with a good header under another slot's name is not
  // the store's; when that slot comes, it is kept aside.
  std::string error;
  {
    auto store = OpenStore();
    const std::string f = TestFrame(1, kVideo, 0, kT0);
    ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
  }
  const std::string stranger = FileBytes(SegmentFile(1, kT0));
  std::ofstream(SegmentFile(1, kT0 + 1'000'000), std::ios::binary) << stranger;
  auto store = OpenStore();
  const std::string f = TestFrame(1, kVideo, 1, kT0 + 1'000'000);
  ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
  ASSERT_TRUE(store->Commit(error)) << error;
  const std::vector<std::string> warnings = store->TakeWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  const std::vector<std::string> aside = NamesWith(options_.root + "/001", ".seg.unindexed-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(warnings[0].find(aside[0]), std::string::npos) << warnings[0];
  EXPECT_EQ(FileBytes(options_.root + "/001/" + aside[0]), stranger);
  EXPECT_EQ(Search(All(1)).size(), 2u);
  store.reset();
  EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
}

TEST_F(StoreTest, RecoveryDropsMissingFilesAndFilesTornAtCreation) {
  {
    auto store = OpenStore();
    std::string error;
    for (int i = 0; i < 4; ++i) {
      const std::string f = TestFrame(1, kVideo, i, kT0 + i * 1'000'000);
      ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
    }
  }
  ASSERT_EQ(unlink(SegmentFile(1, kT0 + 1'000'000).c_str()), 0);
  ASSERT_EQ(mkdir((options_.root + "/002").c_str(), 0755), 0);
  std::ofstream(SegmentFile(2, kT0)) << "DVRSEG";      // torn while being created
  std::ofstream(options_.root + "/002/notes.seg") << std::string(64, 'x');  // not ours
  RecoveryReport report;
  auto store = OpenStore(&report);
  EXPECT_EQ(report.filesDropped, 2);
  EXPECT_EQ(report.filesIgnored, 1);
  EXPECT_EQ(report.segments, 3);
  EXPECT_EQ(Search(All(1)).size(), 3u);
  EXPECT_EQ(access(SegmentFile(2, kT0).c_str(), F_OK), -1);
  EXPECT_EQ(access((options_.root + "/002/notes.seg").c_str(), F_OK), 0);
}

TEST_F(StoreTest, SizeRetentionKeepsTheFilesUnderTheLimitAndTheNewestData) {
  options_.maxBytes = 40'000;
  auto store = OpenStore();
  std::string error;
  // Two streams, 1 KiB frames, 10 per second each, for 30 s: 600 KB.
  for (int i = 0; i < 300; ++i) {
    for (uint32_t s = 1; s <= 2; ++s) {
      const std::string f = TestFrame(s, kVideo, i, kT0 + i * 100'000, 1024);
      ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
      ASSERT_LE(store->DiskBytes(), options_.maxBytes);
    }
    if (i % 7 == 0) {
      ASSERT_TRUE(store->Commit(error)) << error;
    }
    ASSERT_LE(SegmentBytes(), options_.maxBytes) << "after second " << i / 10;
  }
  ASSERT_TRUE(store->Commit(error));
  EXPECT_EQ(SegmentBytes(), store->DiskBytes());
  EXPECT_GT(store->DiskBytes(), options_.maxBytes / 2);
  EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
  // What is left is the newest part of each stream, without holes.
  for (uint32_t s = 1; s <= 2; ++s) {
    const auto found = Search(All(s));
    ASSERT_FALSE(found.empty());
    FrameHeader h;
    ASSERT_TRUE(FrameIntact(found.back().data(), found.back().size(), &h));
    EXPECT_EQ(h.sequence, 299u);
    ASSERT_TRUE(FrameIntact(found.front().data(), found.front().size(), &h));
    EXPECT_EQ(299u - h.sequence + 1, found.size());
  }
}

TEST_F(StoreTest, SizeRetentionGoesByArrivalNotByCaptureTime) {
  // A source a day ahead, then the right time: the frames stamped in the
  // future arrived first and go first; the current ones stay.
  options_.maxBytes = 30'000;
  auto store = OpenStore();
  std::string error;
  constexpr int64_t kDay = 86'400'000'000;
  for (int i = 0; i < 340; ++i) {
    const int64_t us = i < 90 ? kT0 + kDay + i * 100'000 : kT0 + (i - 90) * 100'000;
    const std::string f = TestFrame(1, kVideo, static_cast<uint32_t>(i), us, 400);
    ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
    if (i % 10 == 9) {
      ASSERT_TRUE(store->Commit(error)) << error;
    }
  }
  ASSERT_TRUE(store->Commit(error)) << error;
  SearchQuery future = All(1);
  future.fromUs = kT0 + kDay;
  EXPECT_TRUE(Search(future).empty());
  const auto now = Search(All(1));
  ASSERT_GE(now.size(), 50u);
  FrameHeader h;
  ASSERT_TRUE(FrameIntact(now.back().data(), now.back().size(), &h));
  EXPECT_EQ(h.sequence, 339u);
  EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
}

TEST_F(StoreTest, SizeRetentionNeverDeletesTheSegmentTheNewestFramesGoTo) {
  // One-minute segments, a 300 kB limit, 1 KiB frames: a source stamps 90
  // frames a day ahead, then the right time again. What goes is the future
  // segment, not the one the current frames are written into, also when
  // that one was created before the future one and reopened.
  struct Case {
    const char* name;
    int currentBefore;  // current frames before the future ones
  };
  constexpr int64_t kDay = 86'400'000'000;
  for (const Case& c : {Case{"future first", 0}, Case{"current, future, current again", 10}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    options_.segmentUs = 60'000'000;
    options_.maxBytes = 300'000;
    auto store = OpenStore();
    std::string error;
    uint32_t seq = 0;
    int current = 0;
    const auto append = [&](int64_t us) {
      const std::string f = TestFrame(1, kVideo, seq++, us, 1024);
      ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
      if (seq % 10 == 0) {
        ASSERT_TRUE(store->Commit(error)) << error;
      }
    };
    for (int i = 0; i < c.currentBefore; ++i) append(kT0 + 100'000 * current++);
    for (int i = 0; i < 90; ++i) append(kT0 + kDay + i * 100'000);
    for (int i = 0; i < 250; ++i) append(kT0 + 100'000 * current++);
    ASSERT_TRUE(store->Commit(error)) << error;
    EXPECT_LE(store->DiskBytes(), options_.maxBytes);
    SearchQuery future = All(1);
    future.fromUs = kT0 + kDay;
    EXPECT_TRUE(Search(future).empty());
    // Every current frame fits the limit, and is there.
    EXPECT_EQ(Search(All(1)).size(), static_cast<size_t>(current));
    EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
  }
}

// Frames 0..n-1 of stream 1, 100 ms apart, in batches of 10.
struct Recorded {
  std::vector<std::string> stored;  // frames whose Append succeeded
  int failedAppends = 0;
  int failedCommits = 0;
  bool wasBehind = false;
};

TEST_F(StoreTest, AFailedIndexWriteLosesNoFrameAndLeavesNoStaleSegment) {
  // The files may grow, the index's write-ahead log may not: commits fail
  // until the limit goes. What the store accepted must all be found, the
  // index must agree with the files, and retention must go on working.
  signal(SIGXFSZ, SIG_IGN);
  options_.maxBytes = 60'000;
  auto store = OpenStore();
  ASSERT_TRUE(store);
  struct stat wal;
  ASSERT_EQ(stat((options_.root + "/index.db-wal").c_str(), &wal), 0);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  Recorded r;
  std::string error;
  for (int i = 0; i < 600; ++i) {
    if (i == 20) {
      struct rlimit tight = old;
      tight.rlim_cur = static_cast<rlim_t>(wal.st_size) + 24 * 1024;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    }
    if (i == 400) {
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    }
    const std::string f = TestFrame(1, kVideo, static_cast<uint32_t>(i), kT0 + i * 100'000);
    if (store->Append(f.data(), f.size(), error)) {
      r.stored.push_back(f);
    } else {
      ++r.failedAppends;
    }
    if (i % 10 == 9 && !store->Commit(error)) {
      ++r.failedCommits;
      // The index's own error, not what the rollback said.
      EXPECT_NE(error.find("disk I/O error"), std::string::npos) << error;
    }
    r.wasBehind = r.wasBehind || store->IndexBehind();
  }
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(store->Commit(error)) << error;
  EXPECT_GT(r.failedCommits, 0) << "the limit never made a commit fail";
  EXPECT_TRUE(r.wasBehind);
  EXPECT_FALSE(store->IndexBehind());
  EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
  // Retention removed the oldest; every frame accepted after the last one
  // it removed is found, in order, and nothing else.
  const auto found = Search(All(1));
  ASSERT_FALSE(found.empty());
  const auto first = std::find(r.stored.begin(), r.stored.end(), found.front());
  ASSERT_NE(first, r.stored.end());
  EXPECT_EQ(found, std::vector<std::string>(first, r.stored.end()));
  EXPECT_EQ(found.back(), r.stored.back());
  // And again after a restart.
  store.reset();
  store = OpenStore();
  EXPECT_EQ(Search(All(1)), found);
}

TEST_F(StoreTest, AFullFileSystemMakesRoomAndRecordingGoesOn) {
  // A file system of 8 MiB, filled three times over without a size limit.
  if (mount("tmpfs", options_.root.c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "a small file system for this test needs root (mount: "
                 << std::strerror(errno) << ")";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{options_.root};
  auto store = OpenStore();
  ASSERT_TRUE(store);
  std::string error;
  int failed = 0;
  std::vector<std::string> accepted;
  for (int i = 0; i < 1500; ++i) {
    const std::string f =
        TestFrame(1, kVideo, static_cast<uint32_t>(i), kT0 + i * 100'000, 16 * 1024);
    if (store->Append(f.data(), f.size(), error)) {
      accepted.push_back(f);
    } else {
      ++failed;
      ADD_FAILURE() << "frame " << i << " not stored: " << error;
      if (failed > 3) break;
    }
    if (i % 10 == 9) store->Commit(error);  // may fail and rebuild from the files
  }
  ASSERT_TRUE(store->Commit(error)) << error;
  EXPECT_EQ(failed, 0);
  EXPECT_GT(store->FullDiskDeletes(), 0);
  EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
  const auto found = Search(All(1));
  ASSERT_GT(found.size(), 100u);
  EXPECT_EQ(found, std::vector<std::string>(accepted.end() - static_cast<std::ptrdiff_t>(found.size()),
                                            accepted.end()));

  // Full before the store opens: it still opens, and recording goes on.
  store.reset();
  {
    std::ofstream filler(options_.root + "/filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  store = OpenStore();
  ASSERT_TRUE(store);
  for (int i = 1500; i < 1600; ++i) {
    const std::string f =
        TestFrame(1, kVideo, static_cast<uint32_t>(i), kT0 + i * 100'000, 16 * 1024);
    ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << "frame " << i << ": " << error;
    if (i % 10 == 9) store->Commit(error);
  }
  ASSERT_TRUE(store->Commit(error)) << error;
  EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
}

TEST_F(StoreTest, AnIndexThatIsMissingDamagedOrForeignIsRebuiltFromTheFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root, const std::string& other)> spoil;
    const char* problem;  // in the report; empty: none
  };
  const auto removeIndex = [](const std::string& root) {
    for (const char* f : {"/index.db", "/index.db-wal", "/index.db-shm"}) unlink((root + f).c_str());
  };
  const Case cases[] = {
      {"index deleted", [&](const std::string& root, const std::string&) { removeIndex(root); },
       "was missing"},
      {"index damaged",
       [&](const std::string& root, const std::string&) {
         removeIndex(root);
         std::ofstream(root + "/index.db") << std::string(8192, 'x');
       },
       "is damaged"},
      {"index of another store",
       [&](const std::string& root, const std::string& other) {
         removeIndex(root);
         for (const char* f : {"/index.db", "/index.db-wal"}) {
           std::ifstream in(other + f, std::ios::binary);
           if (in) std::ofstream(root + f, std::ios::binary) << in.rdbuf();
         }
       },
       "belongs to store"},
      {"store of an older version without an identity",
       [&](const std::string& root, const std::string&) {
         unlink((root + "/store.id").c_str());
         Db db;
         std::string e;
         ASSERT_TRUE(db.Open(root + "/index.db", false, e)) << e;
         ASSERT_TRUE(db.Exec("DROP TABLE store", e)) << e;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Another store whose segment names are the same as this one's.
    StoreOptions otherOptions = options_;
    otherOptions.root += "-other";
    mkdir(otherOptions.root.c_str(), 0755);
    std::string error;
    {
      auto other = Store::Open(otherOptions, error);
      ASSERT_TRUE(other) << error;
      for (int i = 0; i < 30; ++i) {
        const std::string f = TestFrame(1, kVideo, 1000 + i, kT0 + i * 100'000);
        ASSERT_TRUE(other->Append(f.data(), f.size(), error)) << error;
      }
    }
    std::vector<std::string> mine;
    std::string id;
    {
      RecoveryReport report;
      auto store = OpenStore(&report);
      id = report.id;
      for (int i = 0; i < 50; ++i) {
        mine.push_back(TestFrame(1, kVideo, i, kT0 + i * 100'000));
        ASSERT_TRUE(store->Append(mine.back().data(), mine.back().size(), error)) << error;
      }
    }
    c.spoil(options_.root, otherOptions.root);
    RecoveryReport report;
    auto store = OpenStore(&report);
    ASSERT_TRUE(store);
    if (access((options_.root + "/store.id").c_str(), F_OK) == 0 && *c.problem != '\0') {
      EXPECT_EQ(report.id, id) << "the folder keeps its identity";
    }
    EXPECT_EQ(report.id.size(), 32u);
    if (*c.problem == '\0') {
      EXPECT_EQ(report.problems, std::vector<std::string>{});
    } else {
      ASSERT_EQ(report.problems.size(), 1u);
      EXPECT_NE(report.problems[0].find(c.problem), std::string::npos) << report.problems[0];
    }
    EXPECT_EQ(Search(All(1)), mine);
    EXPECT_EQ(store->EnforceRetention(kT0), 0);
    EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
    nftw(otherOptions.root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

TEST_F(StoreTest, AnIndexSQLiteFindsDamagedIsMovedAsideAndRebuiltAndRecordingGoesOn) {
  // 0xff over the start of the last leaf page of the runs (where the next
  // sealed run goes), found while the store is closed or while it records.
  const auto damageRunsPage = [&] {
    Db db;
    std::string e;
    ASSERT_TRUE(db.Open(options_.root + "/index.db", false, e)) << e;
    ASSERT_TRUE(db.Exec("PRAGMA wal_checkpoint(TRUNCATE)", e)) << e;
    Stmt page, size;
    ASSERT_TRUE(page.Prepare(db,
                             "SELECT pageno FROM dbstat WHERE name = 'runs' AND pagetype = 'leaf' "
                             "ORDER BY path DESC LIMIT 1",
                             e))
        << e;
    ASSERT_TRUE(size.Prepare(db, "PRAGMA page_size", e)) << e;
    ASSERT_EQ(page.Step(), SQLITE_ROW) << db.LastError();
    ASSERT_EQ(size.Step(), SQLITE_ROW) << db.LastError();
    const int64_t pageNo = page.Int(0);
    ASSERT_GT(pageNo, 2) << "the runs fill more than one page";
    WriteAt(options_.root + "/index.db", (pageNo - 1) * size.Int(0), std::string(16, '\xff'));
    // Another connection's write, so that the writer reads the file again
    // rather than what it holds in memory.
    ASSERT_TRUE(db.Exec("UPDATE store SET id = id", e)) << e;
  };
  for (const bool whileRecording : {false, true}) {
    SCOPED_TRACE(whileRecording ? "while recording" : "at open");
    TearDown();
    SetUp();
    std::vector<std::string> frames;
    std::string error, id;
    const auto append = [&](auto& store, uint32_t from, uint32_t to) {
      for (uint32_t i = from; i < to; ++i) {
        frames.push_back(TestFrame(1, kVideo, i, kT0 + i * 200'000, 40));
        if (!store->Append(frames.back().data(), frames.back().size(), error)) return false;
      }
      return store->Commit(error);
    };
    std::unique_ptr<Store> store;
    {
      RecoveryReport report;
      store = OpenStore(&report);
      ASSERT_TRUE(store);
      id = report.id;
      // A sealed run a second (a file each): several pages of runs.
      ASSERT_TRUE(append(store, 0, 1500)) << error;
    }
    RecoveryReport report;
    if (whileRecording) {
      damageRunsPage();
      EXPECT_FALSE(append(store, 1500, 1510));
      EXPECT_NE(error.find("malformed"), std::string::npos) << error;
      EXPECT_FALSE(store->IndexBehind()) << "rebuilt at once, nothing waits";
      report.problems = store->TakeWarnings();
    } else {
      store.reset();
      damageRunsPage();
      store = OpenStore(&report);
      ASSERT_TRUE(store);
      EXPECT_EQ(report.id, id);
    }
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_NE(report.problems[0].find("the index is damaged"), std::string::npos)
        << report.problems[0];
    const std::vector<std::string> aside = NamesWith(options_.root, "index.db.damaged-");
    ASSERT_FALSE(aside.empty());
    EXPECT_NE(report.problems[0].find(aside[0]), std::string::npos) << report.problems[0];
    ASSERT_TRUE(append(store, 1510, 1520)) << error;
    EXPECT_EQ(Search(All(1)), frames);
    store.reset();
    EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
    // The rebuilt index carries the store's identity: it opens as before.
    RecoveryReport again;
    ASSERT_TRUE(OpenStore(&again));
    EXPECT_EQ(again.id, id);
    EXPECT_EQ(again.problems, std::vector<std::string>{});
  }
}

// Sets or clears the immutable flag of a file (as chattr +i does); false
// when the file system or the process cannot.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

TEST_F(StoreTest, AFaultUnderTheIndexFailsWritesWithoutKillingTheProcess) {
  // The index's files made immutable while the store records and a reader
  // of the same process searches: writes fail and are said to, nothing is
  // mapped from the disk that could kill the process, and once the fault
  // is gone every frame the store accepted is found.
  auto store = OpenStore();
  std::string error;
  auto reader = StoreReader::Open(options_.root, error);
  ASSERT_TRUE(reader) << error;
  std::vector<std::string> accepted;
  uint32_t seq = 0;
  const auto record = [&](int n, bool mustWork) {
    for (int i = 0; i < n; ++i, ++seq) {
      const std::string f = TestFrame(1, kVideo, seq, kT0 + seq * 100'000);
      if (store->Append(f.data(), f.size(), error)) {
        accepted.push_back(f);
      } else {
        EXPECT_FALSE(mustWork) << error;
      }
    }
    EXPECT_TRUE(store->Commit(error) || !mustWork) << error;
    size_t found = 0;
    const bool read = reader->Query(All(1), [&](const IndexedRecord&) { return ++found, true; },
                                    error);
    EXPECT_TRUE(read || !mustWork) << error;
  };
  record(30, true);
  EXPECT_NE(access((options_.root + "/index.db-shm").c_str(), F_OK), 0)
      << "the log's index is a file on the store's disk";
  int faults = 0;
  for (const char* suffix : {"-shm", "-wal", ""}) {
    const std::string file = options_.root + "/index.db" + suffix;
    if (access(file.c_str(), F_OK) != 0) continue;
    if (!SetImmutable(file, true)) {
      GTEST_SKIP() << "cannot make " << file << " immutable here: " << std::strerror(errno);
    }
    struct Restore {
      std::string file;
      ~Restore() { SetImmutable(file, false); }
    } restore{file};
    ++faults;
    record(30, false);
    ASSERT_TRUE(SetImmutable(file, false));
    record(30, true);
  }
  EXPECT_GT(faults, 0);
  EXPECT_EQ(Search(All(1)), accepted);
  store.reset();
  EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
}

TEST_F(StoreTest, AFolderWithoutTheExpectedStoreIsRefusedAndLeftAlone) {
  std::string id, error;
  {
    RecoveryReport report;
    auto store = OpenStore(&report);
    id = report.id;
  }
  ASSERT_EQ(id.size(), 32u);
  options_.expectedId = id;
  EXPECT_TRUE(OpenStore()) << "the store recorded here before";

  // The disk is not mounted: an empty folder, or none.
  const std::string real = options_.root;
  options_.root = real + "-unmounted";
  for (bool folder : {false, true}) {
    if (folder) mkdir(options_.root.c_str(), 0755);
    EXPECT_FALSE(Store::Open(options_, error));
    EXPECT_NE(error.find("is the right disk mounted?"), std::string::npos) << error;
    DIR* d = opendir(options_.root.c_str());
    EXPECT_EQ(d != nullptr, folder);
    int entries = 0;
    while (d != nullptr && readdir(d) != nullptr) ++entries;
    if (d != nullptr) closedir(d);
    EXPECT_LE(entries, 2) << "nothing is created in it";
  }
  rmdir(options_.root.c_str());

  // Another store's disk.
  options_.root = real + "-other";
  options_.expectedId.clear();
  ASSERT_TRUE(OpenStore());
  options_.expectedId = id;
  EXPECT_FALSE(Store::Open(options_, error));
  EXPECT_NE(error.find("not the store " + id), std::string::npos) << error;
  nftw(options_.root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  options_.root = real;
}

TEST_F(StoreTest, AgeRetentionRemovesSegmentsWhoseNewestRecordIsTooOld) {
  options_.maxAgeUs = 5'000'000;
  auto store = OpenStore();
  std::string error;
  for (int i = 0; i < 20; ++i) {
    const std::string f = TestFrame(1, kVideo, i, kT0 + i * 500'000);  // 2 per segment
    ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
  }
  ASSERT_TRUE(store->Commit(error));
  // Now = the last frame + 1 s: frames older than kT0 + 5.5 s go, whole
  // segments at a time (the segment of 5.0 s and 5.5 s stays).
  EXPECT_EQ(store->EnforceRetention(kT0 + 10'500'000), 5);
  const auto found = Search(All(1));
  ASSERT_EQ(found.size(), 10u);
  FrameHeader h;
  ASSERT_TRUE(FrameIntact(found.front().data(), found.front().size(), &h));
  EXPECT_EQ(h.sequence, 10u);
  EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
}

TEST_F(StoreTest, AStreamsOwnAgeLimitWinsOverTheCommonOne) {
  options_.maxAgeUs = 5'000'000;
  options_.streamMaxAgeUs = {{1, 2'000'000}, {2, 0}};  // 0: the common limit
  options_.streamMaxAgeUs[3] = 8'000'000;
  auto store = OpenStore();
  std::string error;
  for (uint32_t stream = 1; stream <= 3; ++stream) {
    for (int i = 0; i < 10; ++i) {  // one frame a second from kT0
      const std::string f = TestFrame(stream, kVideo, i, kT0 + i * 1'000'000);
      ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
    }
  }
  ASSERT_TRUE(store->Commit(error));
  // At kT0 + 10 s: stream 1 keeps 8 s and 9 s, stream 2 from 5 s, stream 3 from 2 s.
  EXPECT_EQ(store->EnforceRetention(kT0 + 10'000'000), 8 + 5 + 2);
  const size_t kept[] = {2, 5, 8};
  for (uint32_t stream = 1; stream <= 3; ++stream) {
    EXPECT_EQ(Search(All(stream)).size(), kept[stream - 1]) << "stream " << stream;
  }
  EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
}

TEST_F(StoreTest, TheReserveKeepsFreeSpaceOnTheFileSystem) {
  // A file system of 4 MiB of which the store's files and `others` take
  // their share; 1 MiB must stay free. 16 KiB frames, 10 a second, files of
  // a second, two streams.
  constexpr int64_t kCapacity = 4 << 20, kReserve = 1 << 20, kFrame = 16 << 10;
  struct Case {
    const char* name;
    int64_t maxBytes;
    bool freeKnown;
    int64_t limit;  // what the files may take at the end
  };
  const Case cases[] = {
      {"the reserve alone", 0, true, kCapacity - kReserve},
      {"a smaller size limit wins", 2 << 20, true, 2 << 20},
      {"the reserve wins over a larger size limit", 8 << 20, true, kCapacity - kReserve},
      {"free space unknown: the size limit alone", 2 << 20, false, 2 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    int64_t others = 0;
    options_.maxBytes = c.maxBytes;
    options_.reserveBytes = kReserve;
    options_.freeBytes = [&] { return c.freeKnown ? kCapacity - SegmentBytes() - others : -1; };
    auto store = OpenStore();
    ASSERT_TRUE(store);
    std::string error;
    // Measured every reserve/8: between two measurements the store counts
    // its own writes exactly, so it never passes the limit.
    auto record = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        for (uint32_t stream = 1; stream <= 2; ++stream) {
          const std::string f = TestFrame(stream, kVideo, i, kT0 + i * 100'000, kFrame);
          ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
        }
        if (i % 10 == 9) {
          ASSERT_TRUE(store->Commit(error)) << error;
        }
        ASSERT_LE(SegmentBytes(), c.limit) << "frame " << i;
      }
    };
    record(0, 600);  // 19 MiB through the store
    EXPECT_GT(SegmentBytes(), c.limit - 4 * 10 * kFrame);  // within two files of each stream
    EXPECT_EQ(store->SizeLimit(), c.limit);
    // Others take 512 KiB of the reserve: the next pass gives it back from
    // the oldest recordings, and recording goes on within the smaller room.
    others = 1 << 19;
    store->EnforceSizeLimit();
    const int64_t room = c.freeKnown ? std::min(c.limit, kCapacity - kReserve - others) : c.limit;
    EXPECT_LE(SegmentBytes(), room);
    record(600, 700);
    EXPECT_LE(SegmentBytes(), room);
    if (c.freeKnown) {
      EXPECT_GE(kCapacity - SegmentBytes() - others, kReserve);
    }
    EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
    for (uint32_t stream = 1; stream <= 2; ++stream) {
      const auto found = Search(All(stream));
      ASSERT_FALSE(found.empty());
      FrameHeader h;
      ASSERT_TRUE(FrameIntact(found.back().data(), found.back().size(), &h));
      EXPECT_EQ(h.sequence, 699u);
      ASSERT_TRUE(FrameIntact(found.front().data(), found.front().size(), &h));
      EXPECT_EQ(699u - h.sequence + 1, found.size()) << "a hole in stream " << stream;
    }
  }
}

TEST_F(StoreTest, ReaderSkipsRecordsThatAreGoneOrDamaged) {
  {
    auto store = OpenStore();
    std::string error;
    for (int i = 0; i < 6; ++i) {
      const std::string f = TestFrame(1, kVideo, i, kT0 + i * 400'000, 50);
      ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
    }
  }
  // A search that started before a segment was removed, and a flipped bit.
  std::string error;
  auto reader = StoreReader::Open(options_.root, error);
  ASSERT_TRUE(reader) << error;
  ASSERT_EQ(unlink(SegmentFile(1, kT0).c_str()), 0);  // frames 0..2
  {
    std::fstream f(SegmentFile(1, kT0 + 1'000'000), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(32 + 8 + 40);  // inside frame 3's data
    f.put('!');
  }
  std::vector<uint32_t> read;
  int failed = 0;
  std::string body;
  ASSERT_TRUE(reader->Query(All(1), [&](const IndexedRecord& r) {
    FrameHeader h;
    if (reader->Read(r, body) && FrameIntact(body.data(), body.size(), &h)) {
      read.push_back(h.sequence);
    } else {
      ++failed;
    }
    return true;
  }, error));
  EXPECT_EQ(read, (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(failed, 4);
}

TEST_F(StoreTest, ReaderFollowsAFileThatRetentionReplacedUnderTheSameName) {
  // Room for two 140-byte records (and a spare file header, which a write
  // keeps free): the third removes the segment it would go to, and a new
  // file of the same slot takes the name.
  options_.maxBytes = 32 + 2 * 140 + 32 + 10;
  auto store = OpenStore();
  std::string error, body;
  auto append = [&](uint32_t seq) {
    const std::string f = TestFrame(1, kVideo, seq, kT0 + seq * 1000);
    ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
    ASSERT_TRUE(store->Commit(error)) << error;
  };
  append(0);
  auto reader = StoreReader::Open(options_.root, error);
  ASSERT_TRUE(reader) << error;
  auto readAll = [&] {
    std::vector<uint32_t> seqs;
    EXPECT_TRUE(reader->Query(All(1), [&](const IndexedRecord& r) {
      FrameHeader h;
      if (reader->Read(r, body) && FrameIntact(body.data(), body.size(), &h)) {
        seqs.push_back(h.sequence);
      }
      return true;
    }, error));
    return seqs;
  };
  EXPECT_EQ(readAll(), std::vector<uint32_t>{0});  // the reader now holds the first file
  append(1);
  append(2);
  append(3);
  EXPECT_EQ(store->SegmentsDeleted(), 1);
  EXPECT_EQ(readAll(), (std::vector<uint32_t>{2, 3}));
}

TEST_F(StoreTest, NewestIsTheLastIntactFrameOfTheKinds) {
  {
    auto store = OpenStore();
    std::string error;
    for (int i = 0; i < 30; ++i) {  // 100 ms apart, three segments; audio at every third
      const std::string f = TestFrame(1, i % 3 == 0 ? kAudio : kVideo, i, kT0 + i * 100'000);
      ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
    }
    const std::string other = TestFrame(2, kVideo, 0, kT0 + 9'000'000);
    ASSERT_TRUE(store->Append(other.data(), other.size(), error)) << error;
  }
  std::string error, body;
  auto reader = StoreReader::Open(options_.root, error);
  ASSERT_TRUE(reader) << error;
  struct Case {
    uint32_t stream, kinds;
    int expected;  // sequence, or -1 for none
  };
  const Case cases[] = {
      {1, kVideo, 29}, {1, kAudio, 27}, {1, kVideo | kAudio, 29}, {1, kAlarm, -1},
      {2, kVideo, 0},  {3, kAllKinds, -1},
  };
  for (const Case& c : cases) {
    SearchQuery q;
    q.stream = c.stream;
    q.kinds = c.kinds;
    IndexedRecord r;
    const bool found = reader->Newest(q, r, body, error);
    EXPECT_TRUE(error.empty()) << error;
    ASSERT_EQ(found, c.expected >= 0) << c.stream << "/" << c.kinds;
    if (found) {
      EXPECT_EQ(r.sequence, static_cast<uint32_t>(c.expected));
      EXPECT_EQ(body, TestFrame(c.stream, static_cast<Kind>(r.kind), r.sequence, r.captureUs));
    }
  }
  // The newest video frame damaged on disk: the one before it.
  {
    std::fstream f(SegmentFile(1, kT0 + 2'000'000), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-1, std::ios::end);
    f.put('!');
  }
  SearchQuery q;
  q.stream = 1;
  q.kinds = kVideo;
  IndexedRecord r;
  ASSERT_TRUE(reader->Newest(q, r, body, error)) << error;
  EXPECT_EQ(r.sequence, 28u);
}

TEST_F(StoreTest, SummaryGivesStoredTimeAndSizePerStream) {
  auto store = OpenStore();
  std::string error;
  auto append = [&](uint32_t stream, uint32_t seq, int64_t us) {
    const std::string f = TestFrame(stream, kVideo, seq, us);
    ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
  };
  // Stream 1: 0.0 .. 2.9 s in three segments (gaps of 100 ms between them
  // count as recorded), then nothing until 10.0 .. 10.5 s. Stream 2: one frame.
  for (uint32_t i = 0; i < 30; ++i) append(1, i, kT0 + i * 100'000);
  for (uint32_t i = 0; i < 6; ++i) append(1, 30 + i, kT0 + 10'000'000 + i * 100'000);
  append(2, 0, kT0 + 4'000'000);
  ASSERT_TRUE(store->Commit(error)) << error;

  auto reader = StoreReader::Open(options_.root, error);
  ASSERT_TRUE(reader) << error;
  StoreSummary summary;
  ASSERT_TRUE(reader->Summary(summary, error)) << error;
  ASSERT_EQ(summary.streams.size(), 2u);
  const StreamSummary& one = summary.streams[0];
  EXPECT_EQ(one.stream, 1u);
  EXPECT_EQ(one.firstUs, kT0);
  EXPECT_EQ(one.lastUs, kT0 + 10'500'000);
  EXPECT_EQ(one.storedUs, 2'900'000 + 500'000);
  EXPECT_EQ(one.segments, 4);
  const StreamSummary& two = summary.streams[1];
  EXPECT_EQ(two.stream, 2u);
  EXPECT_EQ(two.storedUs, 0);
  EXPECT_EQ(two.segments, 1);
  EXPECT_EQ(one.bytes + two.bytes, SegmentBytes());
  EXPECT_EQ(summary.bytes, store->DiskBytes());
  EXPECT_GT(summary.indexBytes, 0);
  EXPECT_EQ(summary.indexBytesPerDay,
            static_cast<int64_t>(static_cast<double>(summary.indexBytes) * 86'400'000'000.0 /
                                 (2'900'000 + 500'000)));
  EXPECT_EQ(summary.limitBytes, 0);  // the plugin fills these in
  EXPECT_EQ(summary.freeBytes, -1);

  // An empty store.
  TearDown();
  SetUp();
  store = OpenStore();
  reader = StoreReader::Open(options_.root, error);
  ASSERT_TRUE(reader) << error;
  ASSERT_TRUE(reader->Summary(summary, error)) << error;
  EXPECT_TRUE(summary.streams.empty());
  EXPECT_EQ(summary.bytes, 0);
}

TEST_F(StoreTest, SummaryRecordedTimeIsTheTimelinesRecordedTime) {
  // Video at 10 frames/s in files of two minutes, with pauses the console's
  // timeline shows as gaps; the summary's recorded time is the sum of the
  // timeline's runs, whether the store is still writing or was reopened.
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> spans;  // [from, to] in s, appended in order
    int64_t recordedUs;
  };
  const Case cases[] = {
      {"an outage inside one file", {{0, 20}, {64, 80}}, 20'000'000 + 16'000'000},
      {"an outage across two files", {{100, 130}, {150, 170}}, 30'000'000 + 20'000'000},
      {"pauses of a second and less are recorded time", {{0, 10}, {11, 20}}, 20'000'000},
      {"a clock stepped back inside a file", {{60, 80}, {0, 10}}, 20'000'000 + 10'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    options_.segmentUs = 120'000'000;
    auto store = OpenStore();
    ASSERT_TRUE(store);
    std::string error;
    uint32_t seq = 0;
    for (const auto& [from, to] : c.spans) {
      for (int64_t us = from * 1'000'000; us <= to * 1'000'000; us += 100'000) {
        const std::string f = TestFrame(1, kVideo, seq++, kT0 + us);
        ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
      }
      ASSERT_TRUE(store->Commit(error)) << error;
    }
    for (bool reopened : {false, true}) {
      SCOPED_TRACE(reopened ? "reopened" : "writing");
      if (reopened) {
        store.reset();
        store = OpenStore();
      }
      auto reader = StoreReader::Open(options_.root, error);
      ASSERT_TRUE(reader) << error;
      StoreSummary summary;
      ASSERT_TRUE(reader->Summary(summary, error)) << error;
      ASSERT_EQ(summary.streams.size(), 1u);
      EXPECT_EQ(summary.streams[0].storedUs, c.recordedUs);
      std::vector<RecordedRun> runs;
      ASSERT_TRUE(ListRuns(*reader, 1, kT0 - 1, kT0 + 200'000'000, kSummaryGapUs + 1, runs, error))
          << error;
      int64_t timeline = 0;
      for (const RecordedRun& r : runs) timeline += r.toUs - r.fromUs;
      EXPECT_EQ(timeline, c.recordedUs);
    }
  }
}

// A version 2 frame of `codec` (video key frame when `key`).
std::string MediaTestFrame(uint32_t stream, uint16_t codec, bool key, uint32_t seq, int64_t us,
                           size_t size = 120) {
  MediaHeader m;
  m.codec = codec;
  m.flags = key || CodecKind(codec) == kAudio ? kKeyFrame : 0;
  m.ptsUs = us - kT0;
  if (CodecKind(codec) == kAudio) {
    m.channels = 1;
    m.rate = 8000;
  }
  std::string data(size, static_cast<char>(seq));
  return MakeMediaFrame(stream, seq, us, m, {}, data);
}

TEST_F(StoreTest, IndexKnowsKeyFramesAndCodecsAndFindsTheKeyFrameBeforeAnInstant) {
  struct Expected {
    int64_t us;
    uint32_t kind;
    uint8_t flags;
    uint16_t codec;
  };
  std::vector<Expected> expected;  // stream 1 in time order
  {
    auto store = OpenStore();
    std::string error;
    auto append = [&](const std::string& f) {
      ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
      FrameHeader h;
      ASSERT_TRUE(ParseFrame(f.data(), f.size(), h));
      uint16_t codec = 0;
      uint8_t flags = kKeyFrame;
      MediaFrame m;
      if (h.version == 2 && ParseMediaFrame(f.data(), f.size(), m)) {
        codec = m.media.codec;
        if (h.kind == kVideo) flags = m.media.flags & kKeyFrame;
      }
      if (h.stream == 1) expected.push_back({h.captureUs, h.kind, flags, codec});
    };
    // 3 s of H.264 at 10 frames/s, a key frame every 7th, with audio and an
    // alarm between; the codec changes to H.265 in the last second.
    for (uint32_t i = 0; i < 30; ++i) {
      const int64_t us = kT0 + 50'000 + i * 100'000;
      append(MediaTestFrame(1, i < 20 ? kCodecH264 : kCodecH265, i % 7 == 0, i, us));
      append(MediaTestFrame(1, kCodecPcmMulaw, false, i, us + 40'000, 80));
      if (i == 12) append(TestFrame(1, kAlarm, 0, us + 1, 20));
      if (i % 10 == 0) append(TestFrame(2, kVideo, i, us));  // version 1: each a key frame
      if (i % 4 == 3) {
        ASSERT_TRUE(store->Commit(error)) << error;
      }
    }
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Expected& a, const Expected& b) { return a.us < b.us; });
  for (bool rebuilt : {false, true}) {
    SCOPED_TRACE(rebuilt ? "index rebuilt from the files" : "index written by appends");
    if (rebuilt) {
      for (const char* f : {"/index.db", "/index.db-wal", "/index.db-shm"}) {
        unlink((options_.root + f).c_str());
      }
      ASSERT_TRUE(OpenStore());
    }
    std::string error;
    auto reader = StoreReader::Open(options_.root, error);
    ASSERT_TRUE(reader) << error;
    std::vector<Expected> found;
    ASSERT_TRUE(reader->Query(All(1), [&](const IndexedRecord& r) {
      found.push_back({r.captureUs, r.kind, r.flags, r.codec});
      return true;
    }, error)) << error;
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].us, expected[i].us) << i;
      EXPECT_EQ(found[i].kind, expected[i].kind) << i;
      EXPECT_EQ(found[i].flags, expected[i].flags) << i;
      EXPECT_EQ(found[i].codec, expected[i].codec) << i;
    }
    // Key frames at 0.05, 0.75, 1.45, 2.15 and 2.85 s.
    struct Case {
      uint32_t stream;
      int64_t at;
      int64_t key;  // -1: none
    };
    const Case cases[] = {
        {1, kT0, -1},
        {1, kT0 + 50'000, kT0 + 50'000},
        {1, kT0 + 749'999, kT0 + 50'000},
        {1, kT0 + 750'000, kT0 + 750'000},
        {1, kT0 + 2'500'000, kT0 + 2'150'000},
        {1, kT0 + 99'000'000, kT0 + 2'850'000},
        {2, kT0 + 1'500'000, kT0 + 1'050'000},
        {3, kT0 + 1'500'000, -1},
    };
    for (const Case& c : cases) {
      IndexedRecord r;
      const bool has = reader->KeyFrameAtOrBefore(c.stream, c.at, r, error);
      EXPECT_TRUE(error.empty()) << error;
      ASSERT_EQ(has, c.key >= 0) << c.stream << " at " << c.at - kT0;
      if (has) {
        EXPECT_EQ(r.captureUs, c.key);
        EXPECT_EQ(r.kind, kVideo);
        EXPECT_EQ(r.flags, kKeyFrame);
        std::string body;
        EXPECT_TRUE(reader->Read(r, body));
      }
    }
  }
  EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
}

TEST_F(StoreTest, QueryPagesThroughOverlappingRunsInTimeOrder) {
  // One minute-long segment whose records come in random time order, so
  // that each of its many runs spans nearly the whole minute (and more runs
  // reach any instant than a page holds), with ties in time.
  options_.segmentUs = 60'000'000;
  struct Rec {
    int64_t us;
    uint32_t seq;
  };
  std::vector<Rec> all;
  {
    auto store = OpenStore();
    std::string error;
    std::mt19937 random(5);
    for (uint32_t i = 0; i < 12'000; ++i) {
      const int64_t us = kT0 + static_cast<int64_t>(random() % 60'000) * 1000;
      const std::string f = TestFrame(1, i % 4 == 0 ? kAudio : kVideo, i, us, 40);
      ASSERT_TRUE(store->Append(f.data(), f.size(), error)) << error;
      all.push_back({us, i});
      if (i % 100 == 99) {
        ASSERT_TRUE(store->Commit(error)) << error;
      }
    }
  }
  // Ties go in storage order, which is the order of appending here.
  std::stable_sort(all.begin(), all.end(), [](const Rec& a, const Rec& b) { return a.us < b.us; });
  std::string error;
  auto reader = StoreReader::Open(options_.root, error);
  ASSERT_TRUE(reader) << error;
  struct Case {
    int64_t from, to;
    uint64_t limit;
  };
  const Case cases[] = {
      {0, std::numeric_limits<int64_t>::max(), 0},
      {kT0 + 20'000'000, kT0 + 20'500'000, 0},
      {kT0 + 30'000'000, kT0 + 31'000'001, 0},
      {kT0 + 10'000'000, kT0 + 50'000'000, 777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from - kT0) + " .. " + std::to_string(c.to - kT0));
    std::vector<uint32_t> expected, found;
    for (const Rec& r : all) {
      if (r.us >= c.from && r.us < c.to && (c.limit == 0 || expected.size() < c.limit)) {
        expected.push_back(r.seq);
      }
    }
    SearchQuery q = All(1);
    q.fromUs = c.from;
    q.toUs = c.to;
    q.limit = c.limit;
    ASSERT_TRUE(reader->Query(q, [&](const IndexedRecord& r) {
      found.push_back(r.sequence);
      return true;
    }, error)) << error;
    EXPECT_EQ(found, expected);
  }
  EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
}

TEST_F(StoreTest, AReaderBesideTheWriterSeesEveryCommittedRecord) {
  // Every frame opens the next one-second file, so every commit seals the
  // run of the file before (it moves from the open runs to the sealed
  // ones) while a reader on another thread searches the newest frames.
  auto store = OpenStore();
  std::atomic<uint32_t> committed{0};
  std::atomic<bool> stop{false};
  std::string writerError;
  std::thread writer([&] {
    std::string error;
    for (uint32_t i = 0; !stop.load(); ++i) {
      const std::string f = TestFrame(1, kVideo, i, kT0 + int64_t{i} * 1'000'000, 40);
      if (!store->Append(f.data(), f.size(), error) || !store->Commit(error)) {
        writerError = error;
        return;
      }
      committed.store(i + 1);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& writer;
    ~Join() {
      stop.store(true);
      writer.join();
    }
  } join{stop, writer};
  std::string error;
  auto reader = StoreReader::Open(options_.root, error);
  ASSERT_TRUE(reader) << error;
  constexpr uint32_t kBack = 8;
  int queries = 0;
  std::string missed;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end && missed.empty()) {
    const uint32_t before = committed.load();
    if (before < kBack) continue;
    SearchQuery q = All(1);
    q.fromUs = kT0 + static_cast<int64_t>(before - kBack) * 1'000'000;
    std::vector<uint32_t> found;
    ASSERT_TRUE(reader->Query(q, [&](const IndexedRecord& r) {
      found.push_back(r.sequence);
      return true;
    }, error)) << error;
    for (uint32_t i = before - kBack; i < before; ++i) {
      if (std::find(found.begin(), found.end(), i) == found.end()) {
        missed = "frame " + std::to_string(i) + " committed before query " +
                 std::to_string(queries) + " was not found";
      }
    }
    ++queries;
  }
  EXPECT_EQ(missed, "");
  EXPECT_EQ(writerError, "");
  EXPECT_GT(queries, 0);
}

TEST_F(StoreTest, AnIndexOfTheOlderVersionIsUpgradedAtOpenWithoutLosingRecordings) {
  std::vector<std::string> frames;
  {
    auto store = OpenStore();
    std::string error;
    for (uint32_t i = 0; i < 50; ++i) {
      frames.push_back(TestFrame(1, i % 5 == 0 ? kAudio : kVideo, i, kT0 + i * 60'000));
      ASSERT_TRUE(store->Append(frames.back().data(), frames.back().size(), error)) << error;
    }
  }
  // The index as the older version wrote it: a row per record.
  {
    Db db;
    std::string e;
    ASSERT_TRUE(db.Open(options_.root + "/index.db", false, e)) << e;
    ASSERT_TRUE(db.Exec(
        "DROP TABLE runs;"
        "DROP TABLE open_runs;"
        "CREATE TABLE records(segment INTEGER NOT NULL, stream INTEGER NOT NULL,"
        "  kind INTEGER NOT NULL, time_us INTEGER NOT NULL, seq INTEGER NOT NULL,"
        "  offset INTEGER NOT NULL, length INTEGER NOT NULL, PRIMARY KEY(segment, offset))"
        "  WITHOUT ROWID;"
        "CREATE INDEX records_by_time ON records(stream, time_us, segment, offset);",
        e)) << e;
    Stmt segments, insert;
    ASSERT_TRUE(segments.Prepare(db, "SELECT id, path FROM segments", e)) << e;
    ASSERT_TRUE(insert.Prepare(db, "INSERT INTO records VALUES(?1, 1, ?2, ?3, ?4, ?5, ?6)", e));
    while (segments.Step() == SQLITE_ROW) {
      const int fd = open((options_.root + "/" + segments.Text(1)).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ScanSegment(fd, 1, kSegmentHeaderSize, [&](const ScannedRecord& r) {
        insert.Bind(1, segments.Int(0)).Bind(2, r.frame.kind).Bind(3, r.frame.captureUs);
        insert.Bind(4, r.frame.sequence).Bind(5, r.offset).Bind(6, r.length);
        EXPECT_TRUE(insert.Run()) << db.LastError();
      });
      close(fd);
    }
  }
  RecoveryReport report;
  ASSERT_TRUE(OpenStore(&report));
  EXPECT_EQ(report.problems, std::vector<std::string>{});
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_NE(report.notes[0].find("upgraded"), std::string::npos) << report.notes[0];
  EXPECT_NE(DescribeRecovery(report).find("upgraded"), std::string::npos);
  EXPECT_EQ(report.recordsIndexed, 50);
  EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
  EXPECT_EQ(Search(All(1)), frames);
  Db db;
  std::string e;
  ASSERT_TRUE(db.Open(options_.root + "/index.db", false, e)) << e;
  Stmt old;
  ASSERT_TRUE(old.Prepare(db, "SELECT count(*) FROM sqlite_master WHERE name = 'records'", e));
  ASSERT_EQ(old.Step(), SQLITE_ROW);
  EXPECT_EQ(old.Int(0), 0);
  // Opened again: nothing more to do.
  RecoveryReport again;
  ASSERT_TRUE(OpenStore(&again));
  EXPECT_TRUE(again.notes.empty());
  EXPECT_EQ(again.recordsIndexed, 0);
}

TEST_F(StoreTest, ADamagedRunIsAnErrorForReadersAndIsIndexedAgainAtOpen) {
  std::vector<std::string> frames;
  {
    auto store = OpenStore();
    std::string error;
    for (uint32_t i = 0; i < 20; ++i) {
      frames.push_back(TestFrame(1, kVideo, i, kT0 + i * 100'000));
      ASSERT_TRUE(store->Append(frames.back().data(), frames.back().size(), error)) << error;
    }
  }
  const std::string blobs[] = {"", std::string("\x01\x05", 2), std::string(64, '\xff'),
                               std::string("\x01\x01\x00\x01\x00\x00", 6)};
  for (const std::string& blob : blobs) {
    {
      Db db;
      std::string e;
      ASSERT_TRUE(db.Open(options_.root + "/index.db", false, e)) << e;
      for (const char* table : {"runs", "open_runs"}) {
        Stmt spoil;
        ASSERT_TRUE(spoil.Prepare(db,
                                  (std::string("UPDATE ") + table +
                                   " SET data = ?1 WHERE segment = "
                                   "(SELECT id FROM segments WHERE start_us = ?2)")
                                      .c_str(),
                                  e));
        spoil.BindBlob(1, blob).Bind(2, kT0 + 1'000'000);
        ASSERT_TRUE(spoil.Run()) << db.LastError();
      }
    }
    std::string error;
    auto reader = StoreReader::Open(options_.root, error);
    ASSERT_TRUE(reader) << error;
    EXPECT_FALSE(reader->Query(All(1), [](const IndexedRecord&) { return true; }, error));
    EXPECT_NE(error.find("damaged"), std::string::npos) << error;
    EXPECT_FALSE(CheckAgreement(options_.root).empty());
    RecoveryReport report;
    ASSERT_TRUE(OpenStore(&report));
    EXPECT_EQ(report.recordsIndexed, 10);
    EXPECT_EQ(CheckAgreement(options_.root), std::vector<std::string>{});
    EXPECT_EQ(Search(All(1)), frames);
  }
}

TEST_F(StoreTest, RejectsFramesItCannotStore) {
  auto store = OpenStore();
  std::string error;
  const std::string end = MakeFrame(kEndOfResults, 0, 0, kT0, nullptr, 0);
  const std::string early = TestFrame(1, kVideo, 0, -5);
  const std::string late = TestFrame(1, kVideo, 0, kMaxCaptureUs);
  for (const std::string& f : {std::string("short"), end, early, late}) {
    EXPECT_FALSE(store->Append(f.data(), f.size(), error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(store->DiskBytes(), 0);
}

}  // namespace
}  // namespace dvr::rec
