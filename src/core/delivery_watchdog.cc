/*
 * Turns what the dispatcher publishes about its deliveries into report lines on the watching
 * thread. A running delivery is read from the atomics, a finished slow one from a slot under a
 * mutex. The start time identifies a delivery across ticks, which is how tick() avoids reporting
 * the same stuck delivery twice.
 */
#include "core/delivery_watchdog.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace dvr {
namespace {

constexpr int64_t kMinThresholdMs = 100;
constexpr int64_t kMaxThresholdMs = 3'600'000;

double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

DeliveryWatchdog::DeliveryWatchdog(Describe describe, Report report)
    : describe_(std::move(describe)), report_(std::move(report)) {}

std::optional<int64_t> DeliveryWatchdog::thresholdFromEnvironment(const char* value) {
  if (value == nullptr) return kDefaultThresholdNs;
  // strtoll would skip leading blanks and accept a sign, so " 500" and "-500" are turned away
  // here, as is an empty value.
  if (*value < '0' || *value > '9') return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const long long ms = std::strtoll(value, &end, 10);
  if (errno != 0 || *end != '\0' || ms < kMinThresholdMs || ms > kMaxThresholdMs) {
    return std::nullopt;
  }
  return static_cast<int64_t>(ms) * 1'000'000;
}

std::optional<DeliveryWatchdog::Delivery> DeliveryWatchdog::running() const {
  const int64_t start = start_.load(std::memory_order_acquire);
  if (start == 0) return std::nullopt;
  const uint64_t what = what_.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  // A changed start means the dispatcher moved on while `what` was read.
  if (start_.load(std::memory_order_relaxed) != start) return std::nullopt;
  Delivery d;
  d.startNs = start;
  d.pluginId = static_cast<uint32_t>(what >> 32);
  d.type = static_cast<uint32_t>(what);
  return d;
}

void DeliveryWatchdog::recordSlow(int64_t endNs) {
  Delivery d;
  // The dispatcher's own copies are used because end() has already set start_ to 0.
  d.startNs = dispatcherStart_;
  d.pluginId = static_cast<uint32_t>(dispatcherWhat_ >> 32);
  d.type = static_cast<uint32_t>(dispatcherWhat_);
  d.durationNs = endNs - dispatcherStart_;
  std::lock_guard<std::mutex> hold(slowMutex_);
  slow_ = d;
}

// Empties the slot and lets go of the mutex before the callbacks run, so a slow report cannot hold
// up the dispatcher in recordSlow().
std::optional<DeliveryWatchdog::Delivery> DeliveryWatchdog::takeSlow() {
  std::lock_guard<std::mutex> hold(slowMutex_);
  std::optional<Delivery> d = slow_;
  slow_.reset();
  return d;
}

void DeliveryWatchdog::tick(int64_t nowNs) {
  // The finished delivery comes first, so its return is reported before a later delivery that is
  // already stuck.
  if (const std::optional<Delivery> slow = takeSlow()) {
    reportReturned(describe_(slow->pluginId, slow->type), slow->durationNs);
    if (slow->startNs == reportedStart_) reportedStart_ = 0;
  }
  const std::optional<Delivery> now = running();
  if (!now || now->startNs == reportedStart_ || nowNs - now->startNs < thresholdNs_) return;
  reportedStart_ = now->startNs;
  report_(fmt::format("Plugin {} has not returned for {:.1f} s", describe_(now->pluginId, now->type),
                      seconds(nowNs - now->startNs)));
}

void DeliveryWatchdog::reportReturned(const std::string& what, int64_t durationNs) {
  report_(fmt::format("Plugin {} returned after {:.1f} s", what, seconds(durationNs)));
}

}  // namespace dvr
