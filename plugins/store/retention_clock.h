// The time age retention measures against, made safe from clock steps.
//
// Ages are capture times against the wall clock, and a wall clock can step:
// NTP correcting a clock that was a day behind, an operator's typo, a
// recorder that boots at 1970 until NTP answers. A step must not cost
// recordings at once. The writer asks Pass() before each age retention pass
// with the wall clock and a monotonic clock, and compares how far each went
// since the last pass:
//
//   | the wall clock ...                  | age retention uses                          |
//   |-------------------------------------|---------------------------------------------|
//   | agrees (within kStepUs)             | the wall clock                              |
//   | went back more than kStepUs         | the wall clock (Warning): nothing looks      |
//   |                                     | older for it; recordings stamped before the |
//   |                                     | step stay until the clock passes them again |
//   | jumped forward more than kStepUs    | the wall clock less the jump (Warning), for  |
//   |                                     | one age limit of monotonic time; then the   |
//   |                                     | wall clock again                            |
//   | is before 2000 (not set)            | nothing: age retention waits (Warning once)  |
//
// After a forward jump, what was recorded before it ages on the clock it was
// stamped with, so nothing goes sooner than its age limit in real time; once
// the age limit has passed in monotonic time since the jump, everything from
// before it is that old in truth, and retention follows the wall clock
// again. Frames recorded during that time with the new clock's stamps look
// younger meanwhile and stay a little longer (the size limit still holds).
// A backward step after a forward one takes back as much of the jump. Time
// setting from 1970 to the right date is a forward jump like any other.
//
// Thread safety: none; the writer thread owns it.

#ifndef DVR_STORE_RETENTION_CLOCK_H_
#define DVR_STORE_RETENTION_CLOCK_H_

#include <cstdint>
#include <string>

namespace dvr::rec {

// 2000-01-01 00:00:00 UTC: a clock (or a frame's stamp) before it is not set.
constexpr int64_t kYear2000Us = 946'684'800'000'000;

struct RetentionTime {
  bool run = false;     // age retention may run
  int64_t nowUs = 0;    // the time it measures ages against
  std::string warning;  // for the log at Warning; empty: none
};

class RetentionClock {
 public:
  static constexpr int64_t kStepUs = 300'000'000;  // 5 minutes

  explicit RetentionClock(int64_t maxAgeUs) : maxAgeUs_(maxAgeUs) {}
  RetentionTime Pass(int64_t wallUs, int64_t monoUs);

 private:
  const int64_t maxAgeUs_;
  bool anchored_ = false;
  int64_t wallUs_ = 0, monoUs_ = 0;  // at the last pass
  int64_t offsetUs_ = 0;             // of forward jumps, taken off the wall clock
  int64_t graceEndUs_ = 0;           // monotonic: offsetUs_ goes then
  bool unsetWarned_ = false;
};

// "1 d 2 h", "3 h 5 min", "4 min 10 s", "12 s": a length of time for the log
// (either sign), to the nearest second.
std::string DescribeSpan(int64_t us);

}  // namespace dvr::rec

#endif  // DVR_STORE_RETENTION_CLOCK_H_
