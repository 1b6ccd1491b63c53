#include "plugins/phase_call.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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

bool runBoundedCall(const std::string& what, int64_t thresholdNs, int64_t limitNs,
                    std::function<void()> call) {
  const Clock::time_point start = Clock::now();
  auto completion = std::make_shared<Completion>();
  std::thread caller([completion, call = std::move(call)] {
    const SignalStack signalStack;  // for the fatal-signal report
    call();
    completion->finish();
  });
  std::unique_lock<std::mutex> lock(completion->mutex);
  bool done = completion->waitUntil(lock, start + std::chrono::nanoseconds(thresholdNs));
  if (!done) {
    lock.unlock();
    reportStuck(what, start);
    lock.lock();
    done = completion->waitUntil(lock, start + std::chrono::nanoseconds(limitNs));
  }
  lock.unlock();
  if (!done) {
    caller.detach();
    return false;
  }
  caller.join();
  reportReturned(what, start, thresholdNs);
  return true;
}

}  // namespace dvr
