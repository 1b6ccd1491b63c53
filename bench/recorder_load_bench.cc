// A recorder's load through the running core: 64 video streams at 30 frames/s
// of 64 KiB and 64 audio streams at 50 packets/s of 1 KiB, posted on schedule
// by 4 producer threads and delivered to 3 subscribed plugins (real shared
// objects) for a few seconds. Prints the post-to-delivery latency (p50, p99,
// max over every delivery) and the CPU the core spends per second of load.
//
// The CPU figure comes from two phases of one run with the same producer
// threads and schedule: first they only pace and stamp their payloads (the
// in-run baseline), then they also post through PostEvent. The difference in
// the process's CPU time per second is the core's cost: the copy on the
// poster's thread, the hand-off, dispatch and delivery (the plugins only read
// a clock and count).
//
// A third phase repeats the load while a plugin changes a log level every
// 100 ms (a delta document: the core publishes its module status and stores
// core.xml each time); its latency is printed beside the plain load's.
//
// Run: build/plain/bench/recorder_load_bench [seconds per phase, default 10]

#include <dlfcn.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_core.h"

using namespace lm::core;

namespace {

constexpr int kThreads = 4;
constexpr int kVideoStreams = 64;
constexpr int kAudioStreams = 64;
constexpr int64_t kVideoPeriodNs = 1'000'000'000 / 30;
constexpr int64_t kAudioPeriodNs = 1'000'000'000 / 50;
constexpr size_t kVideoBytes = 64 * 1024;
constexpr size_t kAudioBytes = 1024;
constexpr int kSinks = 3;
constexpr uint32_t kCameraAddress = 0x70u << 16;

struct LatencyHistogram {
  static constexpr int kBuckets = 65536;
  uint32_t bucket[kBuckets];
  uint64_t count;
  int64_t maxNs;
};

int64_t steadyNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct PhaseResult {
  double processCpu = 0;    // seconds of CPU of the whole process
  double producerCpu = 0;   // seconds of CPU of the producer threads
  uint64_t posted = 0;
  uint64_t refused = 0;     // answered 1 or 5
};

// One producer thread's streams: every stream has its own next due time,
// spread evenly over the period so that frames do not all come at once.
void produce(int index, int64_t start, int64_t end, bool post, std::atomic<uint64_t>& posted,
             std::atomic<uint64_t>& refused, std::atomic<int64_t>& cpuNs) {
  struct Stream {
    int64_t next;
    int64_t period;
    uint32_t type;
  };
  std::vector<Stream> streams;
  const int video = kVideoStreams / kThreads;
  const int audio = kAudioStreams / kThreads;
  for (int i = 0; i < video; ++i) {
    streams.push_back({start + (i * kThreads + index) * (kVideoPeriodNs / kVideoStreams),
                       kVideoPeriodNs, VideoType});
  }
  for (int i = 0; i < audio; ++i) {
    streams.push_back({start + (i * kThreads + index) * (kAudioPeriodNs / kAudioStreams),
                       kAudioPeriodNs, AudioType});
  }
  std::vector<char> videoPayload(kVideoBytes, 'v');
  std::vector<char> audioPayload(kAudioBytes, 'a');
  uint64_t sent = 0;
  uint64_t dropped = 0;
  for (;;) {
    int64_t due = INT64_MAX;
    for (const Stream& s : streams) due = std::min(due, s.next);
    if (due >= end) break;
    const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    const int64_t now = steadyNs();
    for (Stream& s : streams) {
      if (s.next > now) continue;
      s.next += s.period;
      std::vector<char>& payload = s.type == VideoType ? videoPayload : audioPayload;
      const int64_t stamp = steadyNs();
      std::memcpy(payload.data(), &stamp, sizeof stamp);
      ++sent;
      if (!post) continue;
      EventParms e = MakeEvent(s.type, LiveFlag, kCameraAddress);
      e.data = payload.data();
      e.dataLen = static_cast<uint32_t>(payload.size());
      if (dvr::PostEvent(&e) != 0) ++dropped;
    }
  }
  posted += sent;
  refused += dropped;
  cpuNs += static_cast<int64_t>(cpuSeconds(RUSAGE_THREAD) * 1e9);
}

// Posts a log-level delta every 100 ms, alternating two levels, until `stop`.
void changeLevels(const std::atomic<bool>& stop, uint64_t& changes) {
  for (int level = 40; !stop.load(); level = level == 40 ? 50 : 40) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string delta =
        "<?xml?><Nvrx><Modules Delta=\"1\"><Module ID=\"-2147483648\"><Plugin ID=\"327680\" "
        "LogLevel=\"" + std::to_string(level) + "\"/></Module></Modules></Nvrx>";
    EventParms e = MakeEvent(ConfigType, LiveFlag | XmlFlag, kCameraAddress);
    e.data = const_cast<char*>(delta.data());
    e.dataLen = static_cast<uint32_t>(delta.size());
    if (dvr::PostEvent(&e) == 0) ++changes;
  }
}

PhaseResult runPhase(double seconds, bool post) {
  std::atomic<uint64_t> posted{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<int64_t> cpuNs{0};
  const double cpu0 = cpuSeconds(RUSAGE_SELF);
  const int64_t start = steadyNs() + 20'000'000;
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(produce, i, start, end, post, std::ref(posted), std::ref(refused),
                         std::ref(cpuNs));
  }
  for (auto& t : threads) t.join();
  PhaseResult r;
  r.processCpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  r.producerCpu = static_cast<double>(cpuNs.load()) / 1e9;
  r.posted = posted.load();
  r.refused = refused.load();
  return r;
}

// The sinks' latency histograms summed: buckets of 1 us, count and max.
struct Merged {
  std::vector<uint64_t> buckets = std::vector<uint64_t>(LatencyHistogram::kBuckets, 0);
  uint64_t count = 0;
  int64_t maxNs = 0;
};

bool mergeHistograms(const std::vector<void*>& handles, Merged& out) {
  out = Merged{};
  for (void* h : handles) {
    const auto* hist = h == nullptr ? nullptr
                                    : static_cast<const LatencyHistogram*>(dlsym(h, "latency_histogram"));
    if (hist == nullptr) {
      std::fprintf(stderr, "recorder_load_bench: latency plugin not found: %s\n", dlerror());
      return false;
    }
    for (int i = 0; i < LatencyHistogram::kBuckets; ++i) out.buckets[static_cast<size_t>(i)] += hist->bucket[i];
    out.count += hist->count;
    out.maxNs = std::max(out.maxNs, hist->maxNs);
  }
  return true;
}

double percentileUs(const std::vector<uint64_t>& merged, uint64_t total, double q) {
  const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total));
  uint64_t seen = 0;
  for (size_t us = 0; us < merged.size(); ++us) {
    seen += merged[us];
    if (seen > rank) return static_cast<double>(us) + 0.5;
  }
  return static_cast<double>(merged.size());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: recorder_load_bench [seconds per phase]\n");
    return 2;
  }
  std::vector<std::string> sinks;
  for (int i = 1; i <= kSinks; ++i) sinks.push_back("lat" + std::to_string(i) + ".so");

  std::vector<void*> handles;
  PhaseResult idle;
  PhaseResult load;
  PhaseResult changing;
  Merged afterLoad;
  Merged afterChanges;
  uint64_t changes = 0;
  {
    dvr::bench::BenchCore core(0, 0, {{"latency_sink.so", sinks}});
    for (const auto& name : sinks) handles.push_back(dlopen(core.pluginPath(name).c_str(), RTLD_NOW));
    idle = runPhase(seconds, false);
    load = runPhase(seconds, true);
    // The load's deliveries are all in before the next phase starts.
    const uint64_t expected = (load.posted - load.refused) * kSinks;
    for (int i = 0; i < 1000; ++i) {
      if (!mergeHistograms(handles, afterLoad)) return 1;
      if (afterLoad.count >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::atomic<bool> stop{false};
    std::thread changer(changeLevels, std::cref(stop), std::ref(changes));
    changing = runPhase(seconds, true);
    stop.store(true);
    changer.join();
  }  // the core stops here; every accepted event is delivered before it does
  if (!mergeHistograms(handles, afterChanges)) return 1;
  // The third phase alone: its buckets minus the first two phases'.
  Merged third;
  third.count = afterChanges.count - afterLoad.count;
  for (size_t i = 0; i < third.buckets.size(); ++i) {
    third.buckets[i] = afterChanges.buckets[i] - afterLoad.buckets[i];
  }

  const uint64_t accepted = load.posted - load.refused;
  const uint64_t acceptedChanging = changing.posted - changing.refused;
  const double coreCpu = (load.processCpu - idle.processCpu) / seconds;
  std::printf("recorder load: %d video streams x 30/s x %zu B, %d audio streams x 50/s x %zu B, %d plugins, %.0f s\n",
              kVideoStreams, kVideoBytes, kAudioStreams, kAudioBytes, kSinks, seconds);
  std::printf("events posted %llu (%.0f/s), refused %llu, deliveries %llu (expected %llu)\n",
              static_cast<unsigned long long>(load.posted), static_cast<double>(load.posted) / seconds,
              static_cast<unsigned long long>(load.refused), static_cast<unsigned long long>(afterLoad.count),
              static_cast<unsigned long long>(accepted * kSinks));
  std::printf("latency post->delivery: p50 %.1f us, p99 %.1f us, max %.1f us (max of both loaded phases)\n",
              percentileUs(afterLoad.buckets, afterLoad.count, 0.50),
              percentileUs(afterLoad.buckets, afterLoad.count, 0.99),
              static_cast<double>(afterChanges.maxNs) / 1e3);
  std::printf("with a log-level change every 100 ms (%llu changes): p50 %.1f us, p99 %.1f us; "
              "p99 ratio to the plain load %.2f\n",
              static_cast<unsigned long long>(changes), percentileUs(third.buckets, third.count, 0.50),
              percentileUs(third.buckets, third.count, 0.99),
              percentileUs(third.buckets, third.count, 0.99) /
                  percentileUs(afterLoad.buckets, afterLoad.count, 0.99));
  std::printf("CPU per second: baseline (pacing only) %.3f, with the core %.3f; core %.1f %% of one core "
              "(producer threads %.1f %% -> %.1f %%)\n",
              idle.processCpu / seconds, load.processCpu / seconds, coreCpu * 100.0,
              idle.producerCpu / seconds * 100.0, load.producerCpu / seconds * 100.0);
  for (void* h : handles) {
    if (h != nullptr) dlclose(h);
  }
  const bool complete = afterLoad.count == accepted * kSinks &&
                        third.count == acceptedChanging * kSinks;
  return complete ? 0 : 1;
}
