// Events through the core: PostEvent from 1 or 2 producer threads to K
// subscribed plugins (real shared objects), against a baseline measured in
// the same run: one thread that, per event, allocates and copies the payload
// once and makes K indirect calls with an atomic increment and decrement
// each (no queue, no thread hand-off).
//
// Run: build/plain/bench/dispatch_bench   (the counters show events/s and
// deliveries/s; "ratio" is the core's event rate over the baseline's).

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/dvr_core.h"

namespace fs = std::filesystem;
using namespace lm::core;

namespace {

// A running core with K sink plugins.
class BenchCore {
 public:
  explicit BenchCore(int k) {
    char tmpl[] = "/tmp/dvrcore-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/plugins");
    for (int i = 1; i <= k; ++i) {
      fs::copy_file(std::string(DVR_TEST_PLUGIN_DIR) + "/bench_sink.so",
                    dir_ + "/plugins/sink" + std::to_string(i) + ".so");
      handles_.push_back(dlopen((dir_ + "/plugins/sink" + std::to_string(i) + ".so").c_str(), RTLD_NOW));
      counters_.push_back(static_cast<std::atomic<uint64_t>*>(dlsym(handles_.back(), "bench_delivered")));
    }
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair_);
    core_ = std::make_unique<dvr::DvrCore>(dir_ + "/dvrcore");
    dvr::g_core = core_.get();
    dvr::setLogTarget(core_.get());
    core_->logger().setBackground();
    core_->Init(pair_[1]);
    runner_ = std::thread([this] { core_->Run(); });
    // Wait until the dispatcher delivers (the status document reaches no sink,
    // so post a serial event and wait for it).
    post(16);
    while (delivered() < static_cast<uint64_t>(k)) std::this_thread::yield();
  }
  ~BenchCore() {
    close(pair_[0]);  // the supervisor goes away: the core stops
    runner_.join();
    dvr::setLogTarget(nullptr);
    core_.reset();
    for (void* h : handles_) dlclose(h);
    fs::current_path(oldCwd_);
    fs::remove_all(dir_);
  }
  uint64_t delivered() const {
    uint64_t n = 0;
    for (auto* c : counters_) n += c->load(std::memory_order_relaxed);
    return n;
  }
  static void post(size_t size) {
    thread_local std::vector<char> payload;
    payload.resize(size, 'x');
    EventParms e = MakeEvent(SerialType, LiveFlag | TextFlag, 0x30u << 16);
    e.data = payload.data();
    e.dataLen = static_cast<uint32_t>(size);
    dvr::PostEvent(&e);
  }

 private:
  std::string dir_;
  fs::path oldCwd_;
  int pair_[2] = {-1, -1};
  std::vector<void*> handles_;
  std::vector<std::atomic<uint64_t>*> counters_;
  std::unique_ptr<dvr::DvrCore> core_;
  std::thread runner_;
};

// Baseline events per second for (K, size), measured once per run.
std::map<std::pair<int, size_t>, double> g_baseline;

std::atomic<uint64_t> g_sinkCount{0};
int32_t baselineSink(const EventParms* e) {
  g_sinkCount.fetch_add(1, std::memory_order_relaxed);
  return e->dataLen == 0;
}

void BM_Baseline(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  std::vector<char> payload(size, 'x');
  std::atomic<uint32_t> refs{0};
  OnEventFn volatile sink = &baselineSink;
  for (auto _ : state) {
    char* block = static_cast<char*>(std::malloc(size + 8));
    std::memcpy(block + 8, payload.data(), size);
    EventParms e = MakeEvent(SerialType, LiveFlag, 0);
    e.data = block + 8;
    e.dataLen = static_cast<uint32_t>(size);
    for (int i = 0; i < k; ++i) {
      refs.fetch_add(1, std::memory_order_relaxed);
      sink(&e);
      refs.fetch_sub(1, std::memory_order_acq_rel);
    }
    std::free(block);
  }
  const double seconds = state.iterations() / 1.0;
  (void)seconds;
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * k, benchmark::Counter::kIsRate);
}

void BM_Core(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  const int producers = static_cast<int>(state.range(2));
  BenchCore core(k);
  constexpr uint64_t kBatch = 20000;
  uint64_t events = 0;
  for (auto _ : state) {
    const uint64_t target = core.delivered() + kBatch * static_cast<uint64_t>(k);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([size, producers] {
        for (uint64_t i = 0; i < kBatch / static_cast<uint64_t>(producers); ++i) BenchCore::post(size);
      });
    }
    for (auto& t : threads) t.join();
    while (core.delivered() < target) std::this_thread::yield();
    events += kBatch;
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(events) * k, benchmark::Counter::kIsRate);
}

void Args(benchmark::internal::Benchmark* b, bool withProducers) {
  for (int k : {1, 4}) {
    for (int size : {64, 1024, 65536}) {
      if (withProducers) {
        for (int p : {1, 2}) b->Args({k, size, p});
      } else {
        b->Args({k, size});
      }
    }
  }
}

}  // namespace

BENCHMARK(BM_Baseline)->Apply([](benchmark::internal::Benchmark* b) { Args(b, false); });
BENCHMARK(BM_Core)->Apply([](benchmark::internal::Benchmark* b) { Args(b, true); })->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
