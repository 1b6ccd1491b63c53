// A stream's alarms as the console lists them (GET /api/alarms/{n}): the
// stored alarm texts of a window paired into episodes, and the motion
// plugin's score answer checked before it is passed on (GET /api/motion/{n}).
//
// An alarm text is read as one XML element with the attributes Stream, Type,
// State, Start, End, Score and Zone, e.g.
//   <Alarm Stream="1" Type="motion" State="on" Start="1765800000000000" Score="0.42" Zone="door"/>
//   <Alarm Stream="1" Type="motion" State="off" Start="1765800000000000" End="1765800012000000" .../>
// An `off` closes the `on` of the same Stream, Type and Start; an alarm
// without a (whole, positive) Start, or whose text is no such element, is an
// instant at its capture time; an `on` without its `off` lasts (no end). The
// kind is the Type, `alarm` when there is none. Score and Zone of an episode
// are those of its `off` when there is one (the episode's highest).
//
// No Beast here: plain functions, any thread.

#ifndef DVR_SAMPLES_ADMIN_ALARM_LIST_H_
#define DVR_SAMPLES_ADMIN_ALARM_LIST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace admin {

// A stored alarm frame: its capture time and text.
struct StoredAlarm {
  int64_t captureUs = 0;
  std::string text;
};

struct AlarmEpisode {
  std::string kind;
  int64_t fromUs = 0;
  std::optional<int64_t> toUs;  // none while it lasts
  std::optional<double> score;
  std::optional<std::string> zone;
};

// The episodes and instants of `alarms` (any order) that overlap the window
// [fromUs, toUs): an episode that began before fromUs and ends in the window
// (or lasts) is one of them; an instant counts when fromUs <= at < toUs.
// Oldest start first.
std::vector<AlarmEpisode> pairAlarms(const std::vector<StoredAlarm>& alarms, int64_t fromUs,
                                     int64_t toUs);

// The JSON list GET /api/alarms/{stream} answers: at most `cap` episodes of
// `episodes` (the oldest), each {kind, from, [to], [score], [zone],
// thumbnail}; `cut` is set when some were left out.
std::string alarmListJson(const std::vector<AlarmEpisode>& episodes, uint32_t stream, size_t cap,
                          bool& cut);

constexpr size_t kMaxMotionAnswerBytes = 1 << 20;

// The motion plugin's score answer for `stream` as compact JSON when `text`
// is a JSON object (at most kMaxMotionAnswerBytes) whose "stream" is `stream`
// and whose "samples" is a list of [captureUs, score] pairs; nothing
// otherwise (another provider's result, or a damaged one).
std::optional<std::string> motionScores(std::string_view text, uint32_t stream);

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_ALARM_LIST_H_
