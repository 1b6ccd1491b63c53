// Frame times of one camera connection. The wall clock is read once, when
// the connection delivers its first frame; from then on a frame's time is
// that anchor advanced by the source's own clock (the RTP time stamps, as
// presentation times in microseconds), checked against the monotonic clock:
// a wall-clock step while recording neither reorders nor tears a stream.
// When the source's clock runs away from the monotonic clock by more than
// kMaxDriftUs (a source that restarted its RTP clock), that media stream is
// re-anchored on the monotonic clock. A frame's time is never later than
// its arrival (frames held up at the start of a connection would otherwise
// shift the whole stream late), and times of one media stream never go
// backwards.
//
// Thread safety: one per connection, used by the camera's thread only.

#ifndef DVR_PLUGINS_CAMERA_MEDIA_CLOCK_H_
#define DVR_PLUGINS_CAMERA_MEDIA_CLOCK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dvr::cam {

class MediaClock {
 public:
  static constexpr int64_t kMaxDriftUs = 2'000'000;
  static constexpr int64_t kStepUs = 1'000'000;

  explicit MediaClock(size_t streams) : streams_(streams) {}

  // The capture time (µs since 1970) of a frame of media stream `index` with
  // presentation time `ptsUs`, seen at `monoUs` (monotonic) and `wallUs`
  // (wall clock, read for step detection only).
  int64_t CaptureUs(size_t index, int64_t ptsUs, int64_t monoUs, int64_t wallUs);

  // The presentation time from the connection's first frame.
  int64_t RelativePtsUs(size_t index, int64_t ptsUs) const;

  // The wall clock stepped by this much (µs) against the monotonic clock
  // since the anchor; nonzero only on the first frame that saw a step.
  int64_t TakeStep() {
    const int64_t s = step_;
    step_ = 0;
    return s;
  }
  uint64_t Rebases() const { return rebases_; }

 private:
  struct Stream {
    bool started = false;
    int64_t firstPts = 0, firstMono = 0, last = 0;
  };
  bool anchored_ = false;
  int64_t wallAnchor_ = 0, monoAnchor_ = 0, firstPts_ = 0;
  bool stepSeen_ = false;
  int64_t step_ = 0;
  uint64_t rebases_ = 0;
  std::vector<Stream> streams_;
};

int64_t MonotonicUs();
int64_t WallUs();

}  // namespace dvr::cam

#endif  // DVR_PLUGINS_CAMERA_MEDIA_CLOCK_H_
