/*
 * Stamps frames by adding the source's presentation-time steps to a wall-clock anchor taken at the
 * first frame. Later wall-clock readings serve only to detect a step. CaptureUs keeps one Stream
 * per index while the streams share the anchor, and RelativePtsUs needs a CaptureUs call first,
 * since that sets firstPts_.
 */
#include "media_clock.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>

namespace dvr::cam {

namespace {
int64_t Read(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}
}  // namespace

int64_t MonotonicUs() { return Read(CLOCK_MONOTONIC); }
int64_t WallUs() { return Read(CLOCK_REALTIME); }

ClockReading ReadClocks() {
  ClockReading r;
  r.monoUs = MonotonicUs();
  r.wallUs = WallUs();
  return r;
}

int64_t MediaClock::CaptureUs(size_t index, int64_t ptsUs, int64_t arrivalMonoUs,
                              ClockReading now) {
  if (index >= streams_.size()) streams_.resize(index + 1);
  if (!anchored_) {
    anchored_ = true;
    monoAnchor_ = arrivalMonoUs;
    wallMinusMono_ = now.wallUs - now.monoUs;
    wallAnchor_ = arrivalMonoUs + wallMinusMono_;
    firstPts_ = ptsUs;
  } else if (!stepSeen_) {
    const int64_t drift = (now.wallUs - now.monoUs) - wallMinusMono_;
    if (std::llabs(drift) > kStepUs) {
      stepSeen_ = true;
      step_ = drift;
    }
  }
  const int64_t arrival = wallAnchor_ + (arrivalMonoUs - monoAnchor_);
  Stream& s = streams_[index];
  int64_t t = 0;
  bool rebase = false;
  if (!s.started) {
    s.started = true;
    s.maxPts = ptsUs;
    t = std::max(arrival, s.last + 1);
  } else if (const int64_t d = ptsUs - s.maxPts; d > 0) {
    t = s.last + d;
    // With last at 100.00 s and d at 0.04 s, t is 100.04 s; an arrival of 98.00 s would put it
    // 2.04 s ahead and force a rebase.
    rebase = t > arrival + kMaxAheadUs || t < arrival - kMaxLateUs;
    if (!rebase) s.interval = d;
  } else if (d >= -kMaxBackUs) {
    // Presented no later than a frame before it (a picture sent ahead of
    // the ones it is shown after): kept in arrival order.
    t = s.last + 1;
  } else {
    rebase = true;
  }
  if (rebase) {
    ++rebases_;
    t = std::max(arrival, s.last + std::max<int64_t>(s.interval, 1));
  }
  s.maxPts = std::max(s.maxPts, ptsUs);
  // A source clock that went back must also lower maxPts; otherwise the frames that follow would
  // look late again and keep rebasing.
  if (rebase) s.maxPts = ptsUs;
  s.last = t;
  return t;
}

int64_t MediaClock::RelativePtsUs(size_t, int64_t ptsUs) const { return ptsUs - firstPts_; }

}  // namespace dvr::cam
