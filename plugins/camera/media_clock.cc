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

int64_t MediaClock::CaptureUs(size_t index, int64_t ptsUs, int64_t monoUs, int64_t wallUs) {
  if (index >= streams_.size()) streams_.resize(index + 1);
  if (!anchored_) {
    anchored_ = true;
    wallAnchor_ = wallUs;
    monoAnchor_ = monoUs;
    firstPts_ = ptsUs;
  } else if (!stepSeen_) {
    const int64_t drift = (wallUs - wallAnchor_) - (monoUs - monoAnchor_);
    if (std::llabs(drift) > kStepUs) {
      stepSeen_ = true;
      step_ = drift;
    }
  }
  Stream& s = streams_[index];
  const int64_t elapsedPts = ptsUs - s.firstPts;
  const int64_t elapsedMono = monoUs - s.firstMono;
  if (!s.started || std::llabs(elapsedPts - elapsedMono) > kMaxDriftUs) {
    if (s.started) ++rebases_;
    s.started = true;
    s.firstPts = ptsUs;
    s.firstMono = monoUs;
  }
  // A frame is never captured after it arrived: one that came sooner than
  // the anchor predicts (the first ones were held up) moves the anchor back.
  if (s.firstMono + (ptsUs - s.firstPts) > monoUs) s.firstMono = monoUs - (ptsUs - s.firstPts);
  int64_t t = wallAnchor_ + (s.firstMono - monoAnchor_) + (ptsUs - s.firstPts);
  if (s.last != 0 && t <= s.last) t = s.last + 1;
  s.last = t;
  return t;
}

int64_t MediaClock::RelativePtsUs(size_t, int64_t ptsUs) const { return ptsUs - firstPts_; }

}  // namespace dvr::cam
