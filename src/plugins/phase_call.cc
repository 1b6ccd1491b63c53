#include "plugins/phase_call.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "plugins/running_call.h"

namespace dvr {
namespace {

using Clock = std::chrono::steady_clock;

// The end of one call, shared by the calling and the waiting thread.
struct Completion {
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;  // guarded by mutex

  void finish() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      done = true;
    }
    returned.notify_all();
  }
  // Waits until `deadline`; true when the call has returned.
  bool waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
    return returned.wait_until(lock, deadline, [this] { return done; });
  }
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void reportStuck(const std::string& what, Clock::time_point start) {
  logMessage(Warning, "Plugin {} has not returned for {:.1f} s", what, secondsSince(start));
}

void reportReturned(const std::string& what, Clock::time_point start, int64_t thresholdNs) {
  if (Clock::now() - start >= std::chrono::nanoseconds(thresholdNs)) {
    logMessage(Warning, "Plugin {} returned after {:.1f} s", what, secondsSince(start));
  }
}

}  // namespace

void runWatchedCall(const std::string& what, int64_t thresholdNs,
                    const std::function<void()>& call) {
  const Clock::time_point start = Clock::now();
  Completion completion;
  std::thread watcher([&] {
    std::unique_lock<std::mutex> lock(completion.mutex);
    if (completion.waitUntil(lock, start + std::chrono::nanoseconds(thresholdNs))) return;
    lock.unlock();
    reportStuck(what, start);
    lock.lock();
    completion.returned.wait(lock, [&] { return completion.done; });
  });
  call();
  completion.finish();
  watcher.join();
  reportReturned(what, start, thresholdNs);
}

ShutdownSteps::ShutdownSteps(int64_t thresholdNs, int64_t limitNs)
    : thresholdNs_(thresholdNs), limitNs_(limitNs < thresholdNs ? thresholdNs : limitNs) {}

void ShutdownSteps::add(Step step) { entries_.push_back(Entry{std::string(), std::move(step), {}}); }

void ShutdownSteps::addCall(std::string what, Step call, Step leftBehind) {
  entries_.push_back(Entry{std::move(what), std::move(call), std::move(leftBehind)});
}

namespace {

// A list as run() hands it over: read-only from then on, shared by the
// threads that make its steps.
struct StepPlan {
  int64_t thresholdNs;
  int64_t limitNs;
  std::vector<ShutdownSteps::Entry> entries;
  ShutdownSteps::Step end;
};

constexpr size_t kNoCall = static_cast<size_t>(-1);

// Shared by the thread making the steps and its watcher.
struct StepWatch {
  std::mutex mutex;
  std::condition_variable changed;
  size_t call = kNoCall;      // the watched call in progress; guarded by mutex
  Clock::time_point start;    // its start; guarded by mutex
  bool finished = false;      // every step made; guarded by mutex
  bool givenUp = false;       // the watcher took over; guarded by mutex
};

bool makeSteps(const std::shared_ptr<const StepPlan>& plan, size_t first);

// The watcher of one thread making steps: reports a call past the threshold;
// past the limit it takes the list over.
void watchSteps(const std::shared_ptr<const StepPlan>& plan, const std::shared_ptr<StepWatch>& w) {
  const SignalStack signalStack;  // it may come to call plugins itself
  std::unique_lock<std::mutex> lock(w->mutex);
  for (;;) {
    w->changed.wait(lock, [&] { return w->finished || w->call != kNoCall; });
    if (w->finished) return;
    const size_t call = w->call;
    const Clock::time_point start = w->start;
    const auto moved = [&] { return w->finished || w->call != call; };
    if (w->changed.wait_until(lock, start + std::chrono::nanoseconds(plan->thresholdNs), moved)) {
      continue;
    }
    lock.unlock();
    reportStuck(plan->entries[call].what, start);
    lock.lock();
    if (w->changed.wait_until(lock, start + std::chrono::nanoseconds(plan->limitNs), moved)) {
      continue;
    }
    w->givenUp = true;
    lock.unlock();
    if (plan->entries[call].leftBehind) plan->entries[call].leftBehind();
    if (makeSteps(plan, call + 1) && plan->end) plan->end();
    return;
  }
}

// Makes the steps from `first` on the calling thread; false when a call was
// given up on (the watcher made the rest).
bool makeSteps(const std::shared_ptr<const StepPlan>& plan, size_t first) {
  const auto w = std::make_shared<StepWatch>();
  std::thread watcher;  // started with the first watched call
  for (size_t i = first; i < plan->entries.size(); ++i) {
    const ShutdownSteps::Entry& e = plan->entries[i];
    if (e.what.empty()) {
      e.step();
      continue;
    }
    if (!watcher.joinable()) watcher = std::thread(watchSteps, plan, w);
    const Clock::time_point start = Clock::now();
    {
      std::lock_guard<std::mutex> hold(w->mutex);
      w->call = i;
      w->start = start;
    }
    w->changed.notify_all();
    e.step();
    {
      std::lock_guard<std::mutex> hold(w->mutex);
      if (w->givenUp) {
        // The watcher owns the list now; it ends on its own.
        watcher.detach();
        return false;
      }
      w->call = kNoCall;
    }
    w->changed.notify_all();
    reportReturned(e.what, start, plan->thresholdNs);
  }
  if (watcher.joinable()) {
    {
      std::lock_guard<std::mutex> hold(w->mutex);
      w->finished = true;
    }
    w->changed.notify_all();
    watcher.join();
  }
  return true;
}

}  // namespace

bool ShutdownSteps::run(Step end) {
  auto plan = std::make_shared<StepPlan>();
  plan->thresholdNs = thresholdNs_;
  plan->limitNs = limitNs_;
  plan->entries = std::move(entries_);
  plan->end = std::move(end);
  entries_.clear();
  return makeSteps(plan, 0);
}

}  // namespace dvr
