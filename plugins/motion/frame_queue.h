// What the motion plugin keeps of a camera's frames for its detector, and
// the bounded queue between the dispatcher and the detector's thread.
//
// A frame that finds the queue full is not kept (counted): the detector
// falls behind by losing its own work, never by holding up the video. The
// next frame kept is marked as after a gap, so that the detector does not
// compare across it.
//
// Thread safety: distinct objects safe, a shared one unsafe (the plugin
// holds its lock around every call).
#ifndef DVR_PLUGINS_MOTION_FRAME_QUEUE_H_
#define DVR_PLUGINS_MOTION_FRAME_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace dvr::motion {

struct FrameWork {
  int64_t us = 0;        // capture time
  uint32_t bytes = 0;    // compressed size
  uint8_t flags = 0;     // the frame's media flags (frame.h)
  uint16_t codec = 0;
  bool afterGap = false;  // frames before it were not kept
  bool decode = false;    // a key frame to compare: params and unit hold it
  std::string params, unit;
};

class FrameQueue {
 public:
  FrameQueue(size_t maxFrames, size_t maxBytes) : maxFrames_(maxFrames), maxBytes_(maxBytes) {}

  // Keeps `w` unless that would pass either bound; false (counted) then.
  bool Push(FrameWork&& w) {
    const size_t bytes = w.params.size() + w.unit.size();
    if (frames_.size() >= maxFrames_ || bytes_ + bytes > maxBytes_) {
      ++dropped_;
      gap_ = true;
      return false;
    }
    w.afterGap = std::exchange(gap_, false);
    bytes_ += bytes;
    frames_.push_back(std::move(w));
    return true;
  }

  // Moves everything queued to the end of `out`.
  void TakeAll(std::vector<FrameWork>& out) {
    for (FrameWork& w : frames_) out.push_back(std::move(w));
    frames_.clear();
    bytes_ = 0;
  }

  bool empty() const { return frames_.empty(); }
  uint64_t dropped() const { return dropped_; }

 private:
  const size_t maxFrames_, maxBytes_;
  std::deque<FrameWork> frames_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
  bool gap_ = false;
};

}  // namespace dvr::motion

#endif  // DVR_PLUGINS_MOTION_FRAME_QUEUE_H_
