/*
 * Turns timer ticks into log messages, a memory counter and the gate flag. tick() measures the
 * steady time since the last full check and leaves early until a second has gathered. It then
 * compares the clocks, stores the resident memory and passes the threshold result to
 * reportMemory(), which sets the flag and decides on announcements. The clocks and readings come
 * through sources_, whose real versions are the free functions at the top.
 */
#include "core/system_monitor.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "log/format_size.h"
#include "log/log.h"
#include "log/status_counters.h"

namespace dvr {
namespace {

constexpr int64_t kMillisecond = 1000000;
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kDay = 86400 * kSecond;

// ID of the notice: the core's module address read as a signed number.
constexpr const char* kCoreId = "-2147483648";

int64_t pageSize() {
  // Asked once, since the page size stays the same while the process runs.
  static const int64_t size = sysconf(_SC_PAGESIZE);
  return size;
}

template <typename Clock>
int64_t nanosecondsNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

int64_t getHeapAlloc() { return getHeapAlloc("/proc/self/statm"); }

int64_t getHeapAlloc(const char* statmPath) {
  const int64_t page = pageSize();
  FILE* file = std::fopen(statmPath, "r");
  if (file == nullptr) return 0;
  unsigned long total = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(file, "%lu %lu", &total, &resident);
  std::fclose(file);
  // An empty file makes fscanf return EOF, which is negative and so also lands here.
  if (read < 2) return 0;
  return static_cast<int64_t>(resident) * page;
}

int64_t stackSizeLimit() {
  rlimit64 limit{};
  if (getrlimit64(RLIMIT_STACK, &limit) != 0) return 0;
  // Both cases saturate, because casting the all-ones unlimited value to int64_t would give -1.
  if (limit.rlim_cur == RLIM64_INFINITY ||
      limit.rlim_cur > static_cast<rlim64_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(limit.rlim_cur);
}

SystemMonitor::Sources SystemMonitor::systemSources() {
  // getHeapAlloc is overloaded, so a lambda picks the version without arguments.
  return Sources{nanosecondsNow<std::chrono::steady_clock>,
                 nanosecondsNow<std::chrono::system_clock>, [] { return getHeapAlloc(); },
                 stackSizeLimit};
}

SystemMonitor::SystemMonitor(const std::atomic<bool>& throttlingEnabled,
                             std::atomic<bool>& throttlingActive,
                             std::function<void(const std::string&)> postNotice, Sources sources,
                             int64_t threshold)
    : enabled_(throttlingEnabled),
      active_(throttlingActive),
      postNotice_(std::move(postNotice)),
      sources_(std::move(sources)),
      threshold_(threshold) {}

void SystemMonitor::tick() {
  const bool first = !started_;
  if (first) {
    started_ = true;
    // The baselines are taken here and not in the constructor, so a delay before the first tick
    // does not count as elapsed time.
    stackLimit_ = sources_.stackLimit();
    lastSteadyCheck_ = sources_.steadyNow();
    lastSystemCheck_ = sources_.systemNow();
  }

  const int64_t now = sources_.steadyNow();
  const int64_t elapsed = now - lastSteadyCheck_;

  // The first tick sees (almost) no time since the last check. It logs the
  // limits even when the thread was held up between the two clock reads
  // (a busy or emulated machine), so the message is never lost.
  if (first || elapsed >= kDay || (elapsed > -kMillisecond && elapsed < kMillisecond)) {
    logMessage(Info, "memory limits, throttling:{} stack:{}", formatSize(threshold_),
               formatSize(stackLimit_));
  }

  // The baselines stay untouched here, so 250 ms ticks add up: 250, 500 and 750 ms return, 1000 ms
  // goes on.
  if (elapsed < kSecond) return;

  // A wall clock that moved a second more than the steady clock was set.
  const int64_t system = sources_.systemNow();
  const int64_t systemMs = (system - lastSystemCheck_) / kMillisecond;
  const int64_t steadyMs = elapsed / kMillisecond;
  if (std::llabs(systemMs) > steadyMs + 999) {
    logMessage(Warning, "system time changed by {:.2f}seconds",
               static_cast<double>(systemMs) / 1000.0);
  }
  // Moving the baseline past a step makes sure that it is reported once.
  lastSystemCheck_ = system;

  const int64_t memory = sources_.heapAlloc();
  // Stored before reportMemory(), which returns early when throttling is disabled, so the counter
  // is kept up to date either way.
  statusCounters().memoryInUse.store(memory, std::memory_order_relaxed);
  reportMemory(memory > threshold_);
  lastSteadyCheck_ = now;
}

void SystemMonitor::reportMemory(bool low) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  const int64_t now = sources_.steadyNow();
  // Must come before postMemoryNotice(), whose text reads this flag.
  active_.store(low, std::memory_order_relaxed);
  if (low) {
    if (lastLowReport_ == kNoLowPeriod) {
      logMessage(Warning, "available system memory is low, throttling audio/video");
      postMemoryNotice();
    }
    // Each low reading restarts the minute, which therefore runs from the last one.
    lastLowReport_ = now;
    return;
  }
  // Recovery is announced after a minute without a low reading.
  if (now - kMinute < lastLowReport_) return;
  // Reached only in an open low period: kNoLowPeriod is the largest int64_t, so the comparison
  // above returns while it is stored. Adding the minute to that value instead would overflow.
  logMessage(Warning, "available system memory ok, not throttling audio/video");
  postMemoryNotice();
  lastLowReport_ = kNoLowPeriod;
}

std::string SystemMonitor::memoryNoticeText() const {
  // Steady time, not wall time, and both divisions truncate.
  const int64_t now = sources_.steadyNow();
  return fmt::format(
      "<?xml?><Nvrx><Memory ID=\"{}\" Throttling=\"{}\" Time=\"{}\" mseTime=\"{}\"/></Nvrx>",
      kCoreId, active_.load(std::memory_order_relaxed) ? "1" : "0", now / kSecond,
      now / kMillisecond);
}

void SystemMonitor::postMemoryNotice() { postNotice_(memoryNoticeText()); }

}  // namespace dvr
