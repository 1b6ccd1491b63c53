// The watchdog of slow plugin deliveries. The dispatcher publishes each
// delivery it makes (start time, plugin id, event type) in a few atomics; a
// periodic tick on another thread (the I/O thread) reads them and reports, at
// Warning, a delivery that has been running longer than the threshold, while
// it is still running:
//
//   Plugin 30:tp_crash in OnEvent (video event) has not returned for 2.1 s
//
// and once more when a delivery over the threshold has returned:
//
//   Plugin 30:tp_crash in OnEvent (video event) returned after 3.0 s
//
// The dispatcher is never interrupted. A delivery on the watching thread
// itself (a supervisor packet on the I/O thread) cannot be seen while it runs;
// checkReturned() reports it once it has returned.
//
// The threshold is 2 s unless the environment sets DVRCORE_STUCK_PLUGIN_MS
// (milliseconds, 100 to 3600000).
//
// Thread safety: begin() and end() on the dispatcher thread only; tick() and
// checkReturned() on the watching thread only; setThreshold() before either
// runs. Distinct objects are independent.

#ifndef DVR_CORE_DELIVERY_WATCHDOG_H_
#define DVR_CORE_DELIVERY_WATCHDOG_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace dvr {

class DeliveryWatchdog {
 public:
  static constexpr int64_t kDefaultThresholdNs = 2'000'000'000;
  static constexpr const char* kThresholdVariable = "DVRCORE_STUCK_PLUGIN_MS";

  // "30:tp_crash in OnEvent (video event)" for a delivery to plugin id
  // `pluginId` of an event of `type`. Called on the watching thread.
  using Describe = std::function<std::string(uint32_t pluginId, uint32_t type)>;
  // Receives each report line. Called on the watching thread.
  using Report = std::function<void(const std::string& line)>;

  DeliveryWatchdog(Describe describe, Report report);
  DeliveryWatchdog(const DeliveryWatchdog&) = delete;
  DeliveryWatchdog& operator=(const DeliveryWatchdog&) = delete;

  // The threshold from the value of the environment variable (null: not
  // set). Nothing: the value is not a whole number of milliseconds in range.
  static std::optional<int64_t> thresholdFromEnvironment(const char* value);

  void setThreshold(int64_t ns) { thresholdNs_ = ns; }
  int64_t threshold() const { return thresholdNs_; }

  // Dispatcher: a delivery to `pluginId` of an event of `type` starts at
  // `startNs` (steady clock), and the delivery in progress ends at `endNs`.
  void begin(int64_t startNs, uint32_t pluginId, uint32_t type) {
    dispatcherStart_ = startNs;
    dispatcherWhat_ = pack(pluginId, type);
    // Release: a reader that sees the new `what_` also sees the end of the
    // previous delivery in `start_` (see running()).
    what_.store(dispatcherWhat_, std::memory_order_release);
    start_.store(startNs, std::memory_order_release);
  }
  void end(int64_t endNs) {
    start_.store(0, std::memory_order_relaxed);
    if (endNs - dispatcherStart_ >= thresholdNs_) recordSlow(endNs);
  }

  // Watching thread, every few hundred milliseconds.
  void tick(int64_t nowNs);
  // Watching thread, after a delivery it made itself ran from `startNs` to
  // `endNs`: reports it when it was over the threshold. `describe()` gives
  // the description, and is called only then.
  template <typename DescribeFn>
  void checkReturned(int64_t startNs, int64_t endNs, DescribeFn&& describe) {
    if (endNs - startNs >= thresholdNs_) reportReturned(describe(), endNs - startNs);
  }

 private:
  struct Delivery {
    int64_t startNs = 0;
    uint32_t pluginId = 0;
    uint32_t type = 0;
    int64_t durationNs = 0;
  };

  static uint64_t pack(uint32_t pluginId, uint32_t type) {
    return (static_cast<uint64_t>(pluginId) << 32) | type;
  }
  // The delivery in progress, read consistently, or nothing.
  std::optional<Delivery> running() const;
  void recordSlow(int64_t endNs);
  void reportReturned(const std::string& what, int64_t durationNs);
  std::optional<Delivery> takeSlow();

  // Constant after construction.
  const Describe describe_;
  const Report report_;
  // Set before the threads run.
  int64_t thresholdNs_ = kDefaultThresholdNs;

  // Published by the dispatcher, read by the watcher. start_: 0 while no
  // delivery runs, else its start time; what_: plugin id and type. Written
  // what_ first, start_ last (both release); read start_, what_, then start_
  // again after an acquire fence: equal start values mean a matching pair.
  std::atomic<int64_t> start_{0};
  std::atomic<uint64_t> what_{0};

  // Dispatcher thread only.
  int64_t dispatcherStart_ = 0;
  uint64_t dispatcherWhat_ = 0;

  // The last delivery over the threshold that returned: written by the
  // dispatcher only on that rare path, taken by the watcher.
  std::mutex slowMutex_;
  std::optional<Delivery> slow_;  // guarded by slowMutex_

  // Watching thread only: the start of the delivery reported as stuck.
  int64_t reportedStart_ = 0;
};

}  // namespace dvr

#endif  // DVR_CORE_DELIVERY_WATCHDOG_H_
