// The motion plugin's settings per camera (plugins.conf), checked:
//
//   motion.<stream>.enabled=1            0/1 (default 0: a camera is watched
//                                        only when asked)
//   motion.<stream>.sensitivity=50       1..100; the score threshold is
//                                        (101 - sensitivity) / 510
//   motion.<stream>.zones=door:0.1,0.2 0.5,0.2 0.5,0.9 0.1,0.9; -rain:0.8,0 1,0 1,0.3
//                                        polygons in relative coordinates
//                                        (0..1, x right, y down), separated
//                                        by ';', each "name:x,y x,y x,y ..."
//                                        (3 points at least); a name starting
//                                        with '-' marks an excluded area
//   motion.<stream>.min_s=1              shortest episode reported, seconds
//                                        (0..600)
//   motion.<stream>.cooldown_s=5         quiet time that ends an episode,
//                                        seconds (1..600)
//   motion.<stream>.sub=0                1: watch the camera's live
//                                        sub-stream instead of the main one
//
// A camera whose zones are not polygons within 0..1 is not watched (an
// error naming the setting's line); the other cameras are.
//
// Thread safety: pure functions; any thread.
#ifndef DVR_PLUGINS_MOTION_MOTION_CONFIG_H_
#define DVR_PLUGINS_MOTION_MOTION_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_settings.h"

namespace dvr::motion {

struct Point {
  double x = 0, y = 0;
};

struct Zone {
  std::string name;
  bool excluded = false;
  std::vector<Point> points;
  bool Contains(double x, double y) const;  // even-odd rule
};

struct MotionConfig {
  uint32_t stream = 0;
  int sensitivity = 50;
  std::vector<Zone> zones;
  int64_t minUs = 1'000'000;
  int64_t cooldownUs = 5'000'000;
  bool subStream = false;
  double Threshold() const { return (101 - sensitivity) / 510.0; }
};

struct MotionSettings {
  std::vector<MotionConfig> cameras;  // enabled and valid, by stream number
  std::vector<std::string> problems;  // "plugins.conf line N: ..." texts
};

// Parses a zones value; false with the reason in `why`.
bool ParseZones(std::string_view text, std::vector<Zone>& out, std::string& why);

MotionSettings ReadMotionSettings(const dvr::plugins::Settings& s);

}  // namespace dvr::motion

#endif  // DVR_PLUGINS_MOTION_MOTION_CONFIG_H_
