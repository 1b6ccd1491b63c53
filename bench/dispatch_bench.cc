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

#include "bench_core.h"

using namespace lm::core;
using dvr::bench::BenchCore;

namespace {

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
        for (uint64_t i = 0; i < kBatch / static_cast<uint64_t>(producers); ++i) BenchCore::postSerial(size);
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
