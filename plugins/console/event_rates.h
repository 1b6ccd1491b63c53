// Event counts per type and second over the last minute.
//
// record() is what the dispatcher does for every delivered event, video and
// audio included: two relaxed atomic additions, and at the first event of a
// new second a few relaxed stores. No lock, no allocation, no system call.
//
// Thread safety: record() from one thread at a time (the dispatcher);
// snapshot() from any thread. A snapshot taken while a second rolls over may
// miss that second's first events; it never mixes two seconds in one count.

#ifndef DVR_SAMPLES_ADMIN_EVENT_RATES_H_
#define DVR_SAMPLES_ADMIN_EVENT_RATES_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace admin {

class EventRates {
 public:
  // Type columns: video audio alarm ptz serial watchdog log config pos
  // analytic other.
  static constexpr size_t kTypes = 11;
  // Whole seconds a snapshot covers.
  static constexpr uint32_t kSeconds = 60;

  static const char* typeName(size_t column);
  // The column of an event type code (the modifier bit ignored).
  static size_t columnOf(uint32_t type);

  // Counts one event of `type` in `second` (a steady count of seconds that
  // never goes back).
  void record(uint32_t type, uint32_t second);

  struct Snapshot {
    uint32_t first = 0;  // the second of perSecond[*][0]
    std::array<std::array<uint32_t, kSeconds>, kTypes> perSecond{};
    std::array<uint64_t, kTypes> totals{};  // since start
  };
  // The kSeconds whole seconds before `now` (the running second left out).
  Snapshot snapshot(uint32_t now) const;

 private:
  static constexpr uint32_t kSlots = 64;  // more than kSeconds + 1
  static constexpr uint32_t kNoSecond = UINT32_MAX;

  struct Slot {
    // The second the counts belong to; kNoSecond while they are reset.
    std::atomic<uint32_t> second{kNoSecond};
    std::array<std::atomic<uint32_t>, kTypes> counts{};
  };

  std::array<Slot, kSlots> slots_;
  std::array<std::atomic<uint64_t>, kTypes> totals_{};
};

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_EVENT_RATES_H_
