// Process-wide counters of the once-a-minute status report. Incremented by
// any thread with relaxed atomics; read and zeroed by the report on the
// dispatcher thread (an increment that meets the reset counts in one minute or
// the next).

#ifndef DVR_LOG_STATUS_COUNTERS_H_
#define DVR_LOG_STATUS_COUNTERS_H_

#include <atomic>
#include <cstdint>

namespace dvr {

struct StatusCounters {
  std::atomic<uint32_t> throttledVideo{0};  // live video refused under memory pressure
  std::atomic<uint32_t> throttledAudio{0};  // live audio refused under memory pressure
  std::atomic<uint32_t> ipcSent{0};         // ipc r: packets accepted for the supervisor
  std::atomic<uint32_t> ipcRouted{0};       // ipc p: supervisor packets handed to a plugin
  std::atomic<uint32_t> ipcRoutedBytes{0};  // ipc d: bytes of those packets
  std::atomic<uint32_t> searchRequests{0};  // srch r
  std::atomic<uint32_t> searchCancels{0};   // srch c
  std::atomic<uint32_t> searchResults{0};   // srch p
  std::atomic<uint32_t> searchResultBytes{0};  // srch d
  std::atomic<int64_t> memoryInUse{0};      // last resident-memory reading, bytes

  static void bump(std::atomic<uint32_t>& c, uint32_t n = 1) {
    c.fetch_add(n, std::memory_order_relaxed);
  }
};

StatusCounters& statusCounters();

}  // namespace dvr

#endif  // DVR_LOG_STATUS_COUNTERS_H_
