/*
 * Turns a wall clock and a monotonic clock into the time that ages are measured against, by
 * keeping one offset to take off the wall clock. Each pass measures the step since the pass
 * before, moves the anchors, adjusts the offset and last lets it lapse, so the passes have to come
 * in time order.
 */
#include "retention_clock.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace dvr::rec {

std::string DescribeSpan(int64_t us) {
  // Rounded before the unit is chosen, so 59.6 s becomes 60 and reads "1 min 0 s", not "60 s".
  const int64_t s = ((us < 0 ? -us : us) + 500'000) / 1'000'000;  // to the nearest second
  char text[64];
  if (s >= 86'400) {
    snprintf(text, sizeof text, "%lld d %lld h", static_cast<long long>(s / 86'400),
             static_cast<long long>(s % 86'400 / 3600));
  } else if (s >= 3600) {
    snprintf(text, sizeof text, "%lld h %lld min", static_cast<long long>(s / 3600),
             static_cast<long long>(s % 3600 / 60));
  } else if (s >= 60) {
    snprintf(text, sizeof text, "%lld min %lld s", static_cast<long long>(s / 60),
             static_cast<long long>(s % 60));
  } else {
    snprintf(text, sizeof text, "%lld s", static_cast<long long>(s));
  }
  return text;
}

RetentionTime RetentionClock::Pass(int64_t wallUs, int64_t monoUs) {
  RetentionTime r;
  const int64_t step = anchored_ ? (wallUs - wallUs_) - (monoUs - monoUs_) : 0;
  const bool wasAnchored = anchored_;
  anchored_ = true;
  wallUs_ = wallUs;
  monoUs_ = monoUs;
  if (wallUs < kYear2000Us) {
    // Not set: anchored all the same, so that setting it is a forward jump.
    if (!unsetWarned_) {
      r.warning = "the clock is not set (it is before 2000): age retention waits until it is";
      unsetWarned_ = true;
    }
    return r;
  }
  unsetWarned_ = false;
  if (wasAnchored && step > kStepUs) {
    offsetUs_ += step;
    // A further jump restarts the wait for the whole offset, earlier jumps included.
    graceEndUs_ = monoUs + maxAgeUs_;
    r.warning = "the clock jumped forward by " + DescribeSpan(step) +
                ": recordings from before the jump are aged on the clock they were stamped "
                "with until the age limit has passed, then on the clock again";
  } else if (wasAnchored && step < -kStepUs) {
    // Held at 0 because a negative offset would put nowUs ahead of the wall clock and make
    // recordings look older.
    offsetUs_ = std::max<int64_t>(0, offsetUs_ + step);
    r.warning = "the clock went back by " + DescribeSpan(step) +
                ": recordings stamped later than the clock now stay until it passes them";
  }
  if (offsetUs_ != 0 && monoUs >= graceEndUs_) offsetUs_ = 0;
  r.run = true;
  r.nowUs = wallUs - offsetUs_;
  return r;
}

}  // namespace dvr::rec
