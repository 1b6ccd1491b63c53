// Replays a clip file through a motion detector as the plugin feeds it (the
// sizes of all frames, key frames decoded at most about once a second), and
// reads the clips' labels (make_clips.sh). For the tests and the quality
// benchmark.
//
// Thread safety: pure functions; any thread.
#ifndef DVR_PLUGINS_MOTION_CLIP_REPLAY_H_
#define DVR_PLUGINS_MOTION_CLIP_REPLAY_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "motion_config.h"
#include "motion_detector.h"

namespace dvr::motion {

// Capture times of a replayed clip: this base plus its presentation time.
constexpr int64_t kReplayBaseUs = 1'765'800'000'000'000;

struct Replay {
  std::vector<MotionEvent> events;
  uint64_t frames = 0, decoded = 0;
  double maxScore = 0;  // the highest key frame score
  std::string error;  // empty when the clip was read to its end
};

Replay ReplayClip(const std::string& path, const MotionConfig& config);

struct ClipLabels {
  std::string zones;
  std::vector<std::pair<double, double>> events;  // seconds from the clip's start
};

bool ReadLabels(const std::string& path, ClipLabels& out, std::string& why);

}  // namespace dvr::motion

#endif  // DVR_PLUGINS_MOTION_CLIP_REPLAY_H_
