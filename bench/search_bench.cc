// Search results through the core: one provider answering one requester that
// gives every result back at once, for 1 KiB and 64 KiB results, next to the
// live-event throughput of the dispatcher at the same size (K = 1, one
// producer) measured in the same run; and the cost of starting a search
// that 8 providers answer.
//
// Run: build/plain/bench/search_bench   ("x_live" is the result rate over
// the live-event rate of the same size in this run)

#include <chrono>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_core.h"

using dvr::bench::BenchCore;

namespace {

// Live events/s by size, this run.
std::map<size_t, double>& liveRates() {
  static std::map<size_t, double> rates;
  return rates;
}

// Waits for the core's threads without competing with them for a processor:
// a result is a hand-off between the provider's thread and the dispatcher, so
// a third thread spinning on a 2-core machine would set the pace.
template <typename Done>
void awaitQuietly(Done done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(20));
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_LiveEvents(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  BenchCore core(1);
  constexpr uint64_t kBatch = 5000;
  uint64_t events = 0;
  double elapsed = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t target = core.delivered() + kBatch;
    for (uint64_t i = 0; i < kBatch; ++i) BenchCore::postSerial(size);
    while (core.delivered() < target) std::this_thread::yield();
    elapsed += since(t0);
    events += kBatch;
  }
  liveRates()[size] = static_cast<double>(events) / elapsed;
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

void BM_SearchResults(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  BenchCore core(1, 1);
  constexpr long kBatch = 5000;
  uint64_t results = 0;
  uint32_t search = 1;
  double elapsed = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t target = core.results() + kBatch;
    BenchCore::postSearch(search++, kBatch, size);
    awaitQuietly([&] { return core.results() >= target; });
    elapsed += since(t0);
    results += kBatch;
  }
  if (auto it = liveRates().find(size); it != liveRates().end() && elapsed > 0) {
    state.counters["x_live"] = static_cast<double>(results) / elapsed / it->second;
  }
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(results), benchmark::Counter::kIsRate);
}

void BM_StartSearch8Providers(benchmark::State& state) {
  BenchCore core(1, 8);
  uint32_t search = 1;
  for (auto _ : state) {
    const uint64_t target = core.results() + 8;
    BenchCore::postSearch(search++, 1, 16);
    awaitQuietly([&] { return core.results() >= target; });
  }
  state.counters["searches/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_LiveEvents)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchResults)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartSearch8Providers)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
