// Events through the core: PostEvent from 1 or 2 producer threads to K
// subscribed plugins (real shared objects), against a floor measured in the
// same run that has exactly the shape the design allows: one producer thread
// copies the payload into a block taken from a free list of recycled blocks
// (malloc only when the list is empty), fills a 192-byte record and publishes
// it into a lock-free single-producer/single-consumer ring, releasing the
// tail in batches; one dispatcher thread takes everything published, makes K
// indirect calls with an atomic increment and decrement around each, and
// gives the block back to the free list, yielding when the ring is empty (no
// clock reads, no locks).
//
// Run: build/plain/bench/dispatch_bench   (the counters show events/s and
// deliveries/s; "x_floor" is the core's event rate over the floor's at the
// same K and size, 1 producer: the median of the floor's repetitions so far).
// BM_DeliveryTimes runs the core with and without the per-plugin delivery
// times (arg 3: 1 kept, 0 not) at the same K, size and producers, in turn,
// seven times over; "x_without" is the median event rate of the kept runs
// so far over the median of the runs without (the last one of each K sums
// the run up).

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_core.h"

using namespace lm::core;
using dvr::bench::BenchCore;

namespace {

constexpr uint64_t kBatch = 20000;  // events per timed iteration

std::atomic<uint64_t> g_sinkCount{0};
int32_t floorSink(const EventParms* e) {
  g_sinkCount.fetch_add(1, std::memory_order_relaxed);
  return e->dataLen == 0;
}

// A bounded single-producer/single-consumer ring of T.
template <typename T, size_t N>
class SpscRing {
 public:
  // Producer: room for one more, without publishing it.
  T* slot() {
    if (head_ - cachedTail_ == N) {
      cachedTail_ = tail_.load(std::memory_order_acquire);
      if (head_ - cachedTail_ == N) return nullptr;
    }
    return &items_[head_ % N];
  }
  void written() { ++head_; }
  void publish() { published_.store(head_, std::memory_order_release); }

  // Consumer: the number of published items not yet taken.
  size_t available() { return published_.load(std::memory_order_acquire) - next_; }
  T& front() { return items_[next_ % N]; }
  void taken(size_t n) {
    next_ += n;
    tail_.store(next_, std::memory_order_release);
  }

 private:
  T items_[N];
  alignas(64) size_t head_ = 0;  // producer only
  size_t cachedTail_ = 0;        // producer only
  alignas(64) std::atomic<size_t> published_{0};
  alignas(64) size_t next_ = 0;  // consumer only
  alignas(64) std::atomic<size_t> tail_{0};
};

struct FloorRecord {
  EventParms event;
  char pad[192 - sizeof(EventParms)];
};
static_assert(sizeof(FloorRecord) == 192, "the floor hands over 192-byte records");

// The floor's dispatcher thread and its free list, alive for one benchmark.
class Floor {
 public:
  explicit Floor(int k) : k_(k), dispatcher_([this] { run(); }) {}
  ~Floor() {
    done_.store(true);
    dispatcher_.join();
    while (freed_->available() != 0) {
      std::free(freed_->front());
      freed_->taken(1);
    }
  }

  // The producer side for `count` events of `size` bytes.
  void produce(uint64_t count, const std::vector<char>& payload) {
    const uint32_t size = static_cast<uint32_t>(payload.size());
    for (uint64_t i = 0; i < count; ++i) {
      char* block;
      if (freed_->available() != 0) {
        block = freed_->front();
        freed_->taken(1);
      } else {
        block = static_cast<char*>(std::malloc(size + 8));
      }
      std::memcpy(block + 8, payload.data(), size);
      FloorRecord* r;
      while ((r = records_->slot()) == nullptr) {
        records_->publish();
        std::this_thread::yield();
      }
      r->event = MakeEvent(SerialType, LiveFlag, 0x30u << 16);
      r->event.data = block + 8;
      r->event.dataLen = size;
      records_->written();
      if ((i & 31) == 31) records_->publish();
    }
    records_->publish();
  }

  uint64_t delivered() const { return delivered_.load(std::memory_order_acquire); }

 private:
  void run() {
    OnEventFn volatile sink = &floorSink;
    std::atomic<uint32_t> refs{0};
    while (!done_.load(std::memory_order_relaxed)) {
      const size_t n = records_->available();
      if (n == 0) {
        std::this_thread::yield();
        continue;
      }
      for (size_t i = 0; i < n; ++i) {
        const EventParms& e = records_->front().event;
        for (int c = 0; c < k_; ++c) {
          refs.fetch_add(1, std::memory_order_relaxed);
          sink(&e);
          refs.fetch_sub(1, std::memory_order_acq_rel);
        }
        char* block = static_cast<char*>(e.data) - 8;
        records_->taken(1);
        if (char** back = freed_->slot()) {
          *back = block;
          freed_->written();
          freed_->publish();
        } else {
          std::free(block);
        }
      }
      delivered_.fetch_add(n, std::memory_order_release);
    }
  }

  const int k_;
  std::unique_ptr<SpscRing<FloorRecord, 4096>> records_ = std::make_unique<SpscRing<FloorRecord, 4096>>();
  std::unique_ptr<SpscRing<char*, 8192>> freed_ = std::make_unique<SpscRing<char*, 8192>>();
  std::atomic<uint64_t> delivered_{0};
  std::atomic<bool> done_{false};
  std::thread dispatcher_;
};

// Events/s of the floor by {K, size}, every repetition of this run.
std::map<std::pair<int, size_t>, std::vector<double>>& floorRates() {
  static std::map<std::pair<int, size_t>, std::vector<double>> rates;
  return rates;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Floor(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  const std::vector<char> payload(size, 'x');
  Floor floor(k);
  uint64_t events = 0;
  double elapsed = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t target = floor.delivered() + kBatch;
    std::thread producer([&] { floor.produce(kBatch, payload); });
    producer.join();
    while (floor.delivered() < target) std::this_thread::yield();
    elapsed += since(t0);
    events += kBatch;
  }
  const double rate = static_cast<double>(events) / elapsed;
  floorRates()[{k, size}].push_back(rate);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(events) * k, benchmark::Counter::kIsRate);
}

// Posts kBatch events of `size` bytes from `producers` threads and waits
// until the core's `k` plugins took them all; the seconds that took.
double postBatch(BenchCore& core, int k, size_t size, int producers) {
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t target = core.delivered() + kBatch * static_cast<uint64_t>(k);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([size, producers] {
      for (uint64_t i = 0; i < kBatch / static_cast<uint64_t>(producers); ++i) BenchCore::postSerial(size);
    });
  }
  for (auto& t : threads) t.join();
  while (core.delivered() < target) std::this_thread::yield();
  return since(t0);
}

void BM_Core(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  const int producers = static_cast<int>(state.range(2));
  BenchCore core(k);
  uint64_t events = 0;
  double elapsed = 0;
  for (auto _ : state) {
    elapsed += postBatch(core, k, size, producers);
    events += kBatch;
  }
  if (auto it = floorRates().find({k, size}); it != floorRates().end() && elapsed > 0) {
    state.counters["x_floor"] = static_cast<double>(events) / elapsed / median(it->second);
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(events) * k, benchmark::Counter::kIsRate);
}

std::map<std::vector<int64_t>, std::vector<double>>& untimedRates() {
  static std::map<std::vector<int64_t>, std::vector<double>> rates;
  return rates;
}

void BM_DeliveryTimes(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  const int producers = static_cast<int>(state.range(2));
  const bool kept = state.range(3) != 0;
  BenchCore core(k, 0, {}, kept);
  uint64_t events = 0;
  double elapsed = 0;
  for (auto _ : state) {
    elapsed += postBatch(core, k, size, producers);
    events += kBatch;
  }
  const double rate = elapsed > 0 ? static_cast<double>(events) / elapsed : 0;
  const std::vector<int64_t> key = {k, static_cast<int64_t>(size), producers, kept ? 1 : 0};
  untimedRates()[key].push_back(rate);
  if (kept) {
    std::vector<int64_t> peer = key;
    peer.back() = 0;
    if (auto it = untimedRates().find(peer); it != untimedRates().end()) {
      state.counters["x_without"] = median(untimedRates()[key]) / median(it->second);
    }
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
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

BENCHMARK(BM_Floor)->Apply([](benchmark::internal::Benchmark* b) { Args(b, false); })->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Core)->Apply([](benchmark::internal::Benchmark* b) { Args(b, true); })->UseRealTime()->Unit(benchmark::kMillisecond);

// Without first, then with, seven times over, so that both see the same
// machine.
BENCHMARK(BM_DeliveryTimes)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int round = 0; round < 7; ++round) {
        for (int k : {1, 4}) {
          b->Args({k, 64, 1, 0});
          b->Args({k, 64, 1, 1});
        }
      }
    })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
