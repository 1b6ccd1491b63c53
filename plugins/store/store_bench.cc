// The store on this machine with realistic recordings: cameras sending H.264
// at 30 frames/s (a key frame each second, P frames of varying size, capture
// times with ±250 µs of jitter by default) and AAC audio between (1024 samples at
// 48 kHz, on the audio clock), written as the recorder does (Append, Commit
// every 100 ms of recording, one-minute segments). Prints
//
//   - the store's write rate next to a peer measured in the same run: the
//     same bytes (record headers included) written with plain write() calls
//     to one file per camera, with the same flush policy (no fsync of the
//     data in either; the index's log is synced only when SQLite
//     checkpoints it), and the ratio;
//   - the size of the index (database and write-ahead log after a
//     checkpoint) per record, per video frame and per camera-day;
//   - the time of a search of camera 1's whole recording next to a scan of
//     its files (what the search would cost without the index).
//
// Run: build/plain/plugins/store/store_bench [seconds of
//      recording, default 60] [cameras, default 16] [folder, default /tmp]
//      [video jitter in µs, default 250; 0: times on the camera's clock]

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "frame.h"
#include "segment_file.h"
#include "sqlite_db.h"
#include "store.h"

namespace {

using namespace dvr::rec;

constexpr int64_t kT0 = 1'765'800'000'000'000;
constexpr int64_t kBatchUs = 100'000;

struct Cost {
  double wall = 0, cpu = 0;
};

double CpuSeconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <typename Body>
Cost Measure(Body body) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = CpuSeconds();
  body();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          CpuSeconds() - c0};
}

int Remove(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void Report(const char* name, const Cost& c, size_t frames, double bytes) {
  std::printf("%-34s %9.0f frames/s %8.1f MB/s   CPU %5.1f%% of one core\n", name,
              static_cast<double>(frames) / c.wall, bytes / c.wall / 1e6,
              100.0 * c.cpu / c.wall);
}

// One frame of the recording, in arrival order (capture time order per
// camera, cameras interleaved).
struct Frame {
  uint32_t stream;
  bool video;
  std::string bytes;
  int64_t us;
};

std::vector<Frame> Recording(int seconds, uint32_t cameras, int jitterUs) {
  std::vector<Frame> frames;
  std::mt19937 random(1);
  std::uniform_int_distribution<int> jitter(-jitterUs, jitterUs), keySize(-250, 250);
  std::normal_distribution<double> pSize(6000, 1000), aSize(360, 25);
  std::vector<uint32_t> videoSeq(cameras), audioSeq(cameras);
  std::vector<int64_t> samples(cameras);
  const std::string payload(80'000, 'x');
  for (int i = 0; i < seconds * 30; ++i) {
    for (uint32_t c = 0; c < cameras; ++c) {
      const int64_t us = kT0 + static_cast<int64_t>(i) * 33'333 + jitter(random);
      for (int64_t at = kT0 + samples[c] * 1'000'000 / 48'000; at < us;
           at = kT0 + samples[c] * 1'000'000 / 48'000) {
        MediaHeader m;
        m.codec = kCodecAac;
        m.flags = kKeyFrame;
        m.channels = 1;
        m.rate = 48'000;
        m.ptsUs = at - kT0;
        const size_t n = static_cast<size_t>(std::max(100.0, aSize(random)));
        frames.push_back({c + 1, false,
                          MakeMediaFrame(c + 1, audioSeq[c]++, at, m, {}, payload.substr(0, n)), at});
        samples[c] += 1024;
      }
      const bool key = i % 30 == 0;
      MediaHeader m;
      m.codec = kCodecH264;
      m.flags = key ? kKeyFrame : 0;
      m.ptsUs = us - kT0;
      const size_t n = key ? static_cast<size_t>(60'000 + keySize(random) * 20)
                           : static_cast<size_t>(std::max(800.0, pSize(random)));
      frames.push_back({c + 1, true,
                        MakeMediaFrame(c + 1, videoSeq[c]++, us, m, {}, payload.substr(0, n)), us});
    }
  }
  return frames;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const long cameras = argc > 2 ? std::atol(argv[2]) : 16;
  std::string dir = std::string(argc > 3 ? argv[3] : "/tmp") + "/recbench-XXXXXX";
  const int jitterUs = argc > 4 ? std::atoi(argv[4]) : 250;
  if (seconds <= 0 || cameras <= 0 || cameras > 999 || jitterUs < 0 || jitterUs > 16'000 ||
      mkdtemp(&dir[0]) == nullptr) {
    std::fprintf(stderr, "usage: store_bench [seconds] [cameras] [folder] [jitter µs]\n");
    return 2;
  }
  const std::vector<Frame> frames = Recording(seconds, static_cast<uint32_t>(cameras), jitterUs);
  double bytes = 0;
  size_t videoFrames = 0;
  for (const Frame& f : frames) {
    bytes += static_cast<double>(f.bytes.size() + kRecordHeaderSize);
    videoFrames += f.video ? 1 : 0;
  }

  // The peer: the same bytes, one file per camera, written as they come.
  const auto plain = [&](int round) {
    return Measure([&] {
      std::vector<int> fds;
      for (long c = 0; c < cameras; ++c) {
        fds.push_back(open((dir + "/raw" + std::to_string(round) + "-" + std::to_string(c)).c_str(),
                           O_WRONLY | O_CREAT | O_APPEND, 0644));
      }
      uint8_t head[kRecordHeaderSize] = {};
      for (const Frame& f : frames) {
        const int fd = fds[f.stream - 1];
        if (write(fd, head, sizeof head) != static_cast<ssize_t>(sizeof head) ||
            write(fd, f.bytes.data(), f.bytes.size()) != static_cast<ssize_t>(f.bytes.size())) {
          std::abort();
        }
      }
      for (int fd : fds) close(fd);
    });
  };

  std::string error;
  StoreOptions options;
  options.root = dir + "/store";
  const auto stored = [&] {
    return Measure([&] {
      auto st = Store::Open(options, error);
      if (!st) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
      }
      int64_t batchEnd = kT0 + kBatchUs;
      for (const Frame& f : frames) {
        if (f.us >= batchEnd) {
          if (!st->Commit(error)) std::abort();
          batchEnd += kBatchUs;
        }
        if (!st->Append(f.bytes.data(), f.bytes.size(), error)) std::abort();
      }
    });
  };
  // Peer, store, peer: the peer's mean stands beside the store.
  const Cost before = plain(0);
  const Cost store = stored();
  const Cost after = plain(1);
  const Cost peer{(before.wall + after.wall) / 2, (before.cpu + after.cpu) / 2};

  {
    Db db;
    if (!db.Open(options.root + "/index.db", false, error) ||
        !db.Exec("PRAGMA wal_checkpoint(TRUNCATE)", error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  const double index = static_cast<double>(FileSize(options.root + "/index.db") +
                                           FileSize(options.root + "/index.db-wal"));

  std::printf("%zu frames (%zu video, ±%d µs) of %ld cameras, %d s of recording, %.1f MB, in %s\n",
              frames.size(), videoFrames, jitterUs, cameras, seconds, bytes / 1e6, dir.c_str());
  Report("peer: plain write(), same bytes", peer, frames.size(), bytes);
  Report("store: append + packed index", store, frames.size(), bytes);
  std::printf("store / peer write rate: %.2f (CPU time per byte, peer / store: %.2f)\n",
              peer.wall / store.wall, peer.cpu / store.cpu);
  std::printf("index: %.0f bytes after a checkpoint = %.2f bytes a frame, %.2f a video frame, "
              "%.0f KB a camera-day\n",
              index, index / static_cast<double>(frames.size()),
              index / static_cast<double>(videoFrames),
              index / static_cast<double>(cameras) * 86'400.0 / seconds / 1024.0);
  // A search of camera 1's whole recording (an hour with seconds=3600),
  // next to a scan of the same records from its files.
  size_t queried = 0, scanned = 0;
  const Cost query = Measure([&] {
    auto reader = StoreReader::Open(options.root, error);
    SearchQuery q;
    q.stream = 1;
    q.kinds = kAllKinds;
    if (!reader || !reader->Query(q, [&](const IndexedRecord&) {
          ++queried;
          return true;
        }, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
  });
  const Cost scan = Measure([&] {
    DIR* d = opendir((options.root + "/001").c_str());
    while (const dirent* e = d != nullptr ? readdir(d) : nullptr) {
      if (e->d_name[0] == '.') continue;
      const int fd = open((options.root + "/001/" + e->d_name).c_str(), O_RDONLY);
      ScanSegment(fd, 1, kSegmentHeaderSize, [&](const ScannedRecord&) { ++scanned; });
      close(fd);
    }
    if (d != nullptr) closedir(d);
  });
  std::printf("search of camera 1 (%d s): %zu records in %.1f ms (CPU %.1f ms); scan of its "
              "files: %zu in %.1f ms (CPU %.1f ms); ratio %.1f\n",
              seconds, queried, query.wall * 1e3, query.cpu * 1e3, scanned, scan.wall * 1e3,
              scan.cpu * 1e3, scan.wall / query.wall);
  nftw(dir.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
