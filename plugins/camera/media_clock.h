// Frame times of one camera connection. The wall clock is read once, when
// the connection's first frame arrives; from then on a frame's time is that
// anchor advanced on the monotonic clock, so a wall-clock step while
// recording neither reorders nor tears a stream. Each media stream follows
// the source's own clock (the RTP times, as presentation times in µs): a
// frame is stamped as much after the one before as its presentation time
// says, however the frames arrive, so two frames are never stored closer
// together than the camera's clock puts them. Frames that arrive late (a
// busy machine, a camera that paused and then sent what it held) keep
// their spacing and are stamped before their arrival; frames that arrive
// together at the start of a connection keep it too, and so may be stamped
// after their arrival by up to the span of that burst.
//
// Only a real step of the source's clock re-anchors a stream on the
// monotonic clock: its time going back more than kMaxBackUs (a source that
// restarted its RTP clock), a frame that would be stamped more than
// kMaxAheadUs after its arrival (the clock jumped ahead), or more than
// kMaxLateUs before it (no plausible delay: the clock runs slow or jumped
// back less than kMaxBackUs at a time). The frame is then stamped at its
// arrival, but never closer to the one before than the stream's last frame
// interval. Times of one stream always go forward.
//
// A wall-clock step is seen by the wall clock moving against the monotonic
// clock (the two read together), never by a frame's arrival against the
// source's clock; it is reported once and not followed.
//
// Thread safety: one per connection, used by the camera's thread only.

#ifndef DVR_PLUGINS_CAMERA_MEDIA_CLOCK_H_
#define DVR_PLUGINS_CAMERA_MEDIA_CLOCK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dvr::cam {

// The monotonic and the wall clock (µs), read one right after the other.
struct ClockReading {
  int64_t monoUs = 0;
  int64_t wallUs = 0;
};
ClockReading ReadClocks();

class MediaClock {
 public:
  static constexpr int64_t kStepUs = 1'000'000;
  static constexpr int64_t kMaxBackUs = 1'000'000;
  static constexpr int64_t kMaxAheadUs = 2'000'000;
  static constexpr int64_t kMaxLateUs = 10'000'000;

  explicit MediaClock(size_t streams) : streams_(streams) {}

  // The capture time (µs since 1970) of a frame of media stream `index` with
  // presentation time `ptsUs` that arrived at `arrivalMonoUs` (monotonic);
  // `now` is both clocks read as it is stamped.
  int64_t CaptureUs(size_t index, int64_t ptsUs, int64_t arrivalMonoUs, ClockReading now);

  // The presentation time from the connection's first frame.
  int64_t RelativePtsUs(size_t index, int64_t ptsUs) const;

  // The wall clock stepped by this much (µs) against the monotonic clock
  // since the anchor; nonzero once, after the first frame that saw a step.
  int64_t TakeStep() {
    const int64_t s = step_;
    step_ = 0;
    return s;
  }
  uint64_t Rebases() const { return rebases_; }

 private:
  struct Stream {
    bool started = false;
    int64_t maxPts = 0;    // the latest presentation time so far
    int64_t last = 0;      // the last stamp
    int64_t interval = 0;  // the last step forward of the presentation time
  };
  bool anchored_ = false;
  int64_t wallAnchor_ = 0, monoAnchor_ = 0, wallMinusMono_ = 0, firstPts_ = 0;
  bool stepSeen_ = false;
  int64_t step_ = 0;
  uint64_t rebases_ = 0;
  std::vector<Stream> streams_;
};

int64_t MonotonicUs();
int64_t WallUs();

}  // namespace dvr::cam

#endif  // DVR_PLUGINS_CAMERA_MEDIA_CLOCK_H_
