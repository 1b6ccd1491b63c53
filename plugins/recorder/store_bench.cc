// Throughput of the store on this machine: frames/s and MB/s that Append +
// Commit sustain (batches of 100 frames, 4 streams, one-second segments),
// next to a baseline of the same run: the same bytes written with plain
// write() calls to one file per stream, without checksums or index.
//
// Run: build/plain/plugins/recorder/recorder_store_bench [frames, default 20000]
//      [frame bytes, default 16000] [folder, default /tmp]

#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame.h"
#include "store.h"

namespace {

using namespace dvr::rec;

struct Cost {
  double wall = 0, cpu = 0;
};

// Adds user and system time of the whole process, so work on other threads counts too and the CPU
// share in Report can pass 100%.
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
  // Elements of a braced list are evaluated left to right, so the wall clock stops before the CPU
  // reading and does not include its cost.
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          CpuSeconds() - c0};
}

// A non-zero result from remove() ends the nftw() walk at that entry.
int Remove(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void Report(const char* name, const Cost& c, long frames, double bytes) {
  std::printf("%-28s %9.0f frames/s %8.1f MB/s   CPU %5.1f%% of one core\n", name, frames / c.wall,
              bytes / c.wall / 1e6, 100.0 * c.cpu / c.wall);
}

}  // namespace

int main(int argc, char** argv) {
  const long frames = argc > 1 ? std::atol(argv[1]) : 20000;
  const size_t size = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 16000;
  std::string dir = std::string(argc > 3 ? argv[3] : "/tmp") + "/recbench-XXXXXX";
  // The checks run left to right, so a bad number ends here before mkdtemp() creates a folder.
  // mkdtemp() writes the chosen name over the X's, which is why it gets dir's own buffer.
  if (frames <= 0 || size == 0 || mkdtemp(&dir[0]) == nullptr) {
    std::fprintf(stderr, "usage: recorder_store_bench [frames] [frame bytes] [folder]\n");
    return 2;
  }
  std::vector<std::string> data(4);
  for (uint32_t s = 0; s < 4; ++s) {
    data[s].assign(size, static_cast<char>('a' + s));
  }
  const int64_t t0 = 1'765'800'000'000'000;
  // Headers count as payload in both runs, so their MB/s figures compare directly.
  const double bytes = static_cast<double>(frames) * static_cast<double>(size + kFrameHeaderSize);

  const Cost baseline = Measure([&] {
    std::vector<int> fds;
    for (int s = 0; s < 4; ++s) {
      fds.push_back(open((dir + "/raw" + std::to_string(s)).c_str(), O_WRONLY | O_CREAT, 0644));
    }
    for (long i = 0; i < frames; ++i) {
      const uint32_t s = static_cast<uint32_t>(i % 4);
      // Building the frame is timed here and in the store run alike, which keeps the two loops
      // equal except for how they write.
      const std::string f = MakeFrame(kVideo, s + 1, static_cast<uint32_t>(i), t0 + i * 10'000,
                                      data[s].data(), size);
      // A short write counts as a failure too, since the reported rate assumes that whole frames
      // were written.
      if (write(fds[s], f.data(), f.size()) != static_cast<ssize_t>(f.size())) std::abort();
    }
    for (int fd : fds) close(fd);
  });

  std::string error;
  StoreOptions options;
  options.root = dir + "/store";
  // Frames are stamped 10'000 apart, so a span of 1'000'000 covers 100 frames, 25 of each stream.
  options.segmentUs = 1'000'000;
  const Cost store = Measure([&] {
    // The store is opened and destroyed inside the timed body, just as the baseline opens and
    // closes its files there.
    auto st = Store::Open(options, error);
    if (!st) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    for (long i = 0; i < frames; ++i) {
      const uint32_t s = static_cast<uint32_t>(i % 4);
      const std::string f = MakeFrame(kVideo, s + 1, static_cast<uint32_t>(i), t0 + i * 10'000,
                                      data[s].data(), size);
      if (!st->Append(f.data(), f.size(), error)) std::abort();
      // Commits after frames 99, 199 and so on: the default 20000 frames make 200 commits.
      if (i % 100 == 99 && !st->Commit(error)) std::abort();
    }
  });

  std::printf("%ld frames of %zu bytes, 4 streams, in %s\n", frames, size, dir.c_str());
  Report("baseline: plain write()", baseline, frames, bytes);
  Report("store: append + index", store, frames, bytes);
  // Above 1 the store took longer than the plain writes: 1.50 means half as much time again.
  std::printf("store / baseline time: %.2f\n", store.wall / baseline.wall);
  // FTW_DEPTH visits a folder's entries before the folder, because remove() fails on one that is
  // not empty; FTW_PHYS keeps the walk from following symbolic links.
  nftw(dir.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
