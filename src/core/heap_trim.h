// Heap give-back: hands freed heap memory back to the system when the process
// keeps much more resident memory than its payload blocks hold.
//
// The allocator keeps what payload blocks leave behind: a peak of queued or
// kept payloads grows the heap (one arena per posting thread), and the memory
// freed after the peak stays resident, because only the top of a heap is ever
// given back by itself. Resident memory then follows the highest peak so far
// instead of the data held, climbs with every new peak, and may even close
// the throttling gate for live media while little is in use.
//
// Once a second the owner calls check(). The slack is resident memory less
// the live payload bytes; its lowest value since the last give-back is the
// floor. When the slack is more than kMargin plus an eighth of the live bytes
// above its floor (the eighth covers the size-class rounding of the blocks),
// and the last give-back is at least kMinGap (2 s) ago, the give-back seam runs
// (malloc_trim in the core: every free page of every arena goes back) and the
// floor starts again from the slack read after it. When the load stops, the
// dispatcher empties the block pool and gives the heap memory back itself,
// at its first idle second.
//
// Thread safety: distinct objects safe, shared objects unsafe (the core calls
// check() on the I/O thread only).

#ifndef DVR_CORE_HEAP_TRIM_H_
#define DVR_CORE_HEAP_TRIM_H_

#include <cstdint>
#include <functional>

namespace dvr {

class HeapTrim {
 public:
  // Seams; bytes.
  struct Sources {
    std::function<int64_t()> resident;   // resident memory of the process
    std::function<int64_t()> liveBytes;  // bytes held in live payload blocks
    std::function<void()> giveBack;      // hands free heap memory back
  };
  // getHeapAlloc(), the block counters and malloc_trim.
  static Sources systemSources();

  static constexpr int64_t kSecond = 1000000000;
  static constexpr int64_t kMargin = 8 << 20;
  static constexpr int64_t kMinGap = 2 * kSecond;

  explicit HeapTrim(Sources sources = systemSources());

  // `nowNs` on a steady clock; does nothing within a second of the last check.
  // Returns whether it gave memory back.
  bool check(int64_t nowNs);

  uint64_t giveBacks() const { return giveBacks_; }

 private:
  const Sources sources_;

  bool started_ = false;
  int64_t lastCheck_ = 0;
  int64_t lastGiveBack_ = 0;
  int64_t floor_ = 0;  // lowest slack since the last give-back
  uint64_t giveBacks_ = 0;
};

}  // namespace dvr

#endif  // DVR_CORE_HEAP_TRIM_H_
