// The event queue: first in, first out, no length limit, whole records by
// value. Producers append one record at a time; the dispatcher takes every
// waiting record at once (one lock acquisition per batch, order kept), so a
// busy dispatcher does not pay a wake-up per event.
//
// Thread safety: push(), size() and wake() from any thread; takeAll() from the
// dispatcher only.

#ifndef DVR_EVENTS_EVENT_QUEUE_H_
#define DVR_EVENTS_EVENT_QUEUE_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dvrcore/plugin_api.h"
#include "events/brief_mutex.h"

namespace dvr {

class EventQueue {
 public:
  EventQueue() { pending_.reserve(256); }
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Appends a copy of the record and wakes the dispatcher if it sleeps,
  // unless `stop` is set: the flag is read under the queue mutex, where the
  // dispatcher decides to return, so a record is either refused here or
  // taken by the dispatcher before it returns. `behind` (optional) is set
  // when the payloads waiting for the dispatcher exceed kBacklogBytes.
  bool push(const lm::core::EventParms& record, const std::atomic<bool>& stop, bool* behind = nullptr) {
    bool wake;
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (stop.load()) return false;
      pending_.push_back(record);
      pendingBytes_ += record.dataLen;
      if (behind != nullptr) *behind = pendingBytes_ > kBacklogBytes;
      queued_.store(true, std::memory_order_relaxed);
      wake = sleeping_;
    }
    if (wake) cv_.notify_one();
    return true;
  }

  // Payload bytes queued beyond which a poster is told the dispatcher is
  // behind.
  static constexpr size_t kBacklogBytes = 2 << 20;

  enum class Take { Records, Idle, Stopped };

  // Waits until records are queued, `stop` is set or `timeout` passes, then
  // moves every queued record into `batch` (which must be empty): Records.
  // Idle: nothing was queued in time. Stopped: `stop` is set and the queue is
  // empty; from then on every push() is refused. `waited` is set when the
  // call did not find records at once (it looked again or slept).
  Take takeAll(std::vector<lm::core::EventParms>& batch, const std::atomic<bool>& stop,
               std::chrono::steady_clock::duration timeout, bool* waited) {
    // A busy producer usually queues the next record within microseconds;
    // looking again a few times first saves a sleep and a wake-up per record.
    // How often is learnt: looking that found nothing halves the next
    // attempt, looking that found a record doubles it, so a steady trickle
    // (a recorder's frames a few hundred microseconds apart) costs almost no
    // spinning and a burst almost no sleeping.
    bool spun = false;
    for (int i = 0; i < spins_ && !queued_.load(std::memory_order_relaxed) && !stop.load(); ++i) {
      std::this_thread::yield();
      spun = true;
    }
    std::unique_lock<std::mutex> hold(mu_);
    bool slept = false;
    std::chrono::steady_clock::time_point deadline;
    while (pending_.empty() && !stop.load()) {
      if (!slept) deadline = std::chrono::steady_clock::now() + timeout;
      sleeping_ = true;
      slept = true;
      const std::cv_status woke = cv_.wait_until(hold, deadline);
      sleeping_ = false;
      if (woke == std::cv_status::timeout) break;
    }
    *waited = spun || slept;
    if (slept) {
      spins_ = std::max(kMinSpins, spins_ / 2);
    } else if (spun) {
      spins_ = std::min(kMaxSpins, spins_ * 2);
    }
    if (pending_.empty()) return stop.load() ? Take::Stopped : Take::Idle;
    batch.swap(pending_);
    pendingBytes_ = 0;
    queued_.store(false, std::memory_order_relaxed);
    return Take::Records;
  }

  // Records queued and not taken yet.
  size_t size() {
    std::lock_guard<std::mutex> hold(mu_);
    return pending_.size();
  }

  // Wakes a waiting dispatcher (shut-down request, after `stop` was set).
  // Taking the mutex first means a dispatcher that has just found `stop`
  // clear is either asleep already or reads it again before sleeping.
  void wake() {
    { std::lock_guard<std::mutex> hold(mu_); }
    cv_.notify_all();
  }

 private:
  static constexpr int kMinSpins = 2;
  static constexpr int kMaxSpins = 64;

  BriefMutex mu_;
  std::condition_variable cv_;
  std::vector<lm::core::EventParms> pending_;  // guarded by mu_
  size_t pendingBytes_ = 0;                    // guarded by mu_: payload bytes in pending_
  bool sleeping_ = false;                      // guarded by mu_: the dispatcher waits on cv_
  int spins_ = kMaxSpins;                      // dispatcher only: looks before sleeping
  // A hint that records are queued, read by the dispatcher without the lock
  // while it looks again before sleeping; the queue itself is under mu_.
  std::atomic<bool> queued_{false};
};

}  // namespace dvr

#endif  // DVR_EVENTS_EVENT_QUEUE_H_
