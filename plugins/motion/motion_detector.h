// One camera's motion detector, fed the facts of its video frames in order.
//
// Two signals, the cheap one first:
// - every frame's compressed size against the frame at the same place in
//   the group of pictures before: motion makes predicted frames larger, so
//   the first of three frames together 8 % larger than their peers marks
//   the moment motion may have started (no decoding);
// - the key frames, which decode alone (key_frame_grid.h): each is reduced to
//   a 32x18 grid of mean luma, and compared with the previous one. A cell
//   has changed when its difference, less the picture's median difference
//   (light that changes everywhere, as at dusk), is over 8 levels. Cells
//   that changed at most key frames lately (a waving tree, a camera's own
//   clock) are left out until they calm down. A zone's score is the square
//   root of the part of its cells that changed (0..1); cells in excluded
//   zones never count; without zones the whole picture is one zone, "all".
//
// An episode starts at a key frame whose best zone scores at or over the
// threshold; its start is the size signal's moment in the group of pictures
// before it, or else the middle between the previous key frame and this one. It lasts while key
// frames keep scoring over the threshold and ends when none did for cooldown; the end is the last
// key frame that scored. Episodes shorter than min_s are not reported. A connection's first frame,
// a change of picture size, a dark picture (mean luma under 20) or a change of light over 40 levels
// at once make no event: the next key frame starts the comparison again.
//
// Thread safety: one thread per object.
#ifndef DVR_PLUGINS_MOTION_MOTION_DETECTOR_H_
#define DVR_PLUGINS_MOTION_MOTION_DETECTOR_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "motion_config.h"

namespace dvr::motion {

constexpr int kGridWidth = 32;
constexpr int kGridHeight = 18;

// A decoded key frame reduced to the grid: the picture's size and the mean
// luma of each cell, row by row.
struct LumaGrid {
  int width = 0, height = 0;
  std::vector<float> cells;  // kGridWidth * kGridHeight
};

struct MotionEvent {
  bool on = true;       // start, or end
  int64_t startUs = 0;  // the episode's start
  int64_t endUs = 0;    // its end (an end event only)
  int64_t atUs = 0;     // the capture time the alarm frame carries
  double score = 0;     // highest so far
  std::string zone;     // the zone that scored it
};

// Key frames are compared at most about once a second: a key frame closer
// than this to the last one decoded counts by its size only (a camera that
// sends only key frames costs no more than one with a key frame a second).
constexpr int64_t kDecodeEveryUs = 900'000;
constexpr int64_t kNeverDecoded = INT64_MIN;
inline bool ShouldDecode(bool key, int64_t lastDecodeUs, int64_t us) {
  return key && (lastDecodeUs == kNeverDecoded || us - lastDecodeUs >= kDecodeEveryUs ||
                 us < lastDecodeUs);
}

class MotionDetector {
 public:
  explicit MotionDetector(const MotionConfig& config);

  // The first frame of a new connection: an open episode ends at its last
  // motion and the comparison starts again at the next key frame.
  void OnConnection(int64_t us);
  // Frames before the next one were lost (the detector fell behind): the
  // comparison starts again at the next key frame; an open episode goes on.
  void OnGap();
  // A frame that was not decoded (a predicted frame, or a key frame that was
  // not compared) of `bytes` compressed bytes.
  void OnFrame(int64_t us, size_t bytes);
  // A key frame; `grid` null when it did not decode.
  void OnKeyFrame(int64_t us, const LumaGrid* grid);
  // No frame came lately: an episode whose last frame is older than the
  // cooldown at `nowUs` (the wall clock) ends.
  void OnIdle(int64_t nowUs);
  // The end of watching (the plugin closes): an open episode ends.
  void Finish();

  // Events, notes for the log (Info) and score samples since the last call.
  std::vector<MotionEvent> TakeEvents() { return std::exchange(events_, {}); }
  std::vector<std::string> TakeNotes() { return std::exchange(notes_, {}); }
  std::vector<std::pair<int64_t, double>> TakeScores() { return std::exchange(scores_, {}); }

  double threshold() const { return config_.Threshold(); }

 private:
  void EndEpisode();
  void Restart(const std::string& note);
  void CheckCooldown(int64_t us);
  void NewGop(int64_t us);

  MotionConfig config_;
  // Per zone scored (the included ones, or "all"), which cells count.
  struct ZoneCells {
    std::string name;
    std::vector<uint8_t> in;
    int count = 0;
  };
  std::vector<ZoneCells> zones_;
  std::vector<uint8_t> excluded_;

  bool haveRef_ = false, dark_ = false;
  LumaGrid ref_;
  int64_t refUs_ = 0;
  std::vector<float> busy_;  // per cell, how often it changed lately (0..1)
  // Compressed sizes of the frames after the key frame, in this group of
  // pictures and the one before.
  std::vector<uint32_t> gop_, previousGop_;
  std::vector<int64_t> gopUs_;  // capture times of gop_
  int64_t onsetUs_ = -1;        // since the last key frame

  bool active_ = false, posted_ = false;
  int64_t startUs_ = 0, lastMotionUs_ = 0, lastFrameUs_ = 0;
  double maxScore_ = 0;
  std::string maxZone_;

  std::vector<MotionEvent> events_;
  std::vector<std::string> notes_;
  std::vector<std::pair<int64_t, double>> scores_;
};

}  // namespace dvr::motion

#endif  // DVR_PLUGINS_MOTION_MOTION_DETECTOR_H_
