// Log thresholds: one signed 32-bit entry per module slot (slot = plugin id,
// slot 0 the core). -1 means unset, which reads as 25 (Info).
//
// Thread safety: any thread. Entries are written by the main thread (settings,
// delta documents) and read by every logging thread; each entry is one
// relaxed atomic, so a reader sees the old or the new value, never a mix.

#ifndef DVR_LOG_LOG_THRESHOLDS_H_
#define DVR_LOG_LOG_THRESHOLDS_H_

#include <array>
#include <atomic>
#include <cstdint>

namespace dvr {

class LogThresholds {
 public:
  static constexpr int32_t kUnset = -1;
  static constexpr int32_t kDefault = 25;

  LogThresholds() {
    for (auto& e : entries_) e.store(kUnset, std::memory_order_relaxed);
  }
  LogThresholds(const LogThresholds&) = delete;
  LogThresholds& operator=(const LogThresholds&) = delete;

  // The stored value of a slot (-1 .. 100).
  int32_t raw(uint32_t slot) const { return entries_[slot & 0xFF].load(std::memory_order_relaxed); }
  void set(uint32_t slot, int32_t value) {
    entries_[slot & 0xFF].store(value, std::memory_order_relaxed);
  }
  // The threshold in force: the stored value when 0 or more, else 25.
  int32_t effective(uint32_t slot) const {
    const int32_t v = raw(slot);
    return v >= 0 ? v : kDefault;
  }

 private:
  std::array<std::atomic<int32_t>, 256> entries_;
};

// Clamps a threshold read from a document: below -1 is -1, above 99 is 100.
constexpr int32_t clampThreshold(int32_t v) { return v < -1 ? -1 : (v > 99 ? 100 : v); }

}  // namespace dvr

#endif  // DVR_LOG_LOG_THRESHOLDS_H_
