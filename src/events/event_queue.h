// The event queue: first in, first out, no length limit, whole records by
// value. Producers append one record at a time; the dispatcher takes every
// waiting record at once (one lock acquisition per batch, order kept), so a
// busy dispatcher does not pay a wake-up per event.
//
// Thread safety: push() from any thread; takeAll() from the dispatcher only.

#ifndef DVR_EVENTS_EVENT_QUEUE_H_
#define DVR_EVENTS_EVENT_QUEUE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "dvrcore/plugin_api.h"

namespace dvr {

class EventQueue {
 public:
  EventQueue() { pending_.reserve(256); }
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Appends a copy of the record and wakes the dispatcher.
  void push(const lm::core::EventParms& record) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      pending_.push_back(record);
    }
    cv_.notify_one();
  }

  // Waits until records are queued, `stop` is set or `deadline` passes, then
  // moves every queued record into `batch` (which must be empty). Returns
  // false when nothing was queued.
  bool takeAll(std::vector<lm::core::EventParms>& batch, const std::atomic<bool>& stop,
               std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mu_);
    while (pending_.empty() && !stop.load()) {
      if (cv_.wait_until(hold, deadline) == std::cv_status::timeout) break;
    }
    if (pending_.empty()) return false;
    batch.swap(pending_);
    return true;
  }

  // Wakes a waiting dispatcher (shut-down request).
  void wake() { cv_.notify_one(); }

  // The queue mutex: held while a record is appended or taken, and by the
  // status publication while it stores its file, so that nothing is queued
  // meanwhile.
  std::mutex& mutex() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<lm::core::EventParms> pending_;  // guarded by mu_
};

}  // namespace dvr

#endif  // DVR_EVENTS_EVENT_QUEUE_H_
