// The texts the motion plugin posts and answers:
//
// - an episode's alarms (the payload of a version 1 alarm frame, frame.h):
//     <Alarm Stream="1" Type="motion" State="on" Start="1765800000000000" Score="0.42" Zone="door"/>
//     <Alarm Stream="1" Type="motion" State="off" Start="1765800000000000" End="1765800012000000" Score="0.87" Zone="door"/>
//   times in µs since 1970 UTC; Score the highest so far, Zone the zone that
//   scored it ("all" without zones);
// - the answer to the alarm search "motion scores stream=N":
//     {"stream":1,"enabled":true,"threshold":0.2,"sensitivity":50,"samples":[[captureUs,score],...]}
//   the last 10 minutes, oldest first, at most one sample per 250 ms.
//
// Thread safety: pure functions; any thread.
#ifndef DVR_PLUGINS_MOTION_MOTION_ALARM_H_
#define DVR_PLUGINS_MOTION_MOTION_ALARM_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "motion_detector.h"

namespace dvr::motion {

constexpr int64_t kScoreEveryUs = 250'000;

std::string AlarmXml(uint32_t stream, const MotionEvent& event);

struct ScoreHistory {
  uint32_t stream = 0;
  bool enabled = false;
  double threshold = (101 - 50) / 510.0;
  int sensitivity = 50;
  std::vector<std::pair<int64_t, double>> samples;
};

std::string ScoresJson(const ScoreHistory& history);

// True for "motion scores stream=N" with N in 1..999 (`stream` set).
bool ParseScoresQuery(std::string_view query, uint32_t& stream);

}  // namespace dvr::motion

#endif  // DVR_PLUGINS_MOTION_MOTION_ALARM_H_
