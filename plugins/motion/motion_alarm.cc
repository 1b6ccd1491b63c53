/*
 * Writes motion events as alarm XML and score histories as JSON, and parses the text query that
 * names the stream whose scores are wanted.
 */
#include "motion_alarm.h"

#include <charconv>
#include <cstdio>

namespace dvr::motion {

namespace {

// Rounds to a fixed number of decimals: 0.456 with 2 digits gives 0.46. Text beyond 31 characters
// is cut.
std::string Fixed(double v, int digits) {
  char text[32];
  snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

}  // namespace

std::string AlarmXml(uint32_t stream, const MotionEvent& e) {
  // Zone names never hold quotes or markup (motion_config.cc checks them).
  std::string xml = "<Alarm Stream=\"" + std::to_string(stream) +
                    "\" Type=\"motion\" State=\"" + (e.on ? "on" : "off") + "\" Start=\"" +
                    std::to_string(e.startUs) + "\"";
  // Only an "off" event has an end time to report.
  if (!e.on) xml += " End=\"" + std::to_string(e.endUs) + "\"";
  xml += " Score=\"" + Fixed(e.score, 2) + "\" Zone=\"" + e.zone + "\"/>";
  return xml;
}

std::string ScoresJson(const ScoreHistory& h) {
  std::string json = "{\"stream\":" + std::to_string(h.stream) +
                     ",\"enabled\":" + (h.enabled ? "true" : "false") +
                     ",\"threshold\":" + Fixed(h.threshold, 3) +
                     ",\"sensitivity\":" + std::to_string(h.sensitivity) + ",\"samples\":[";
  // Samples 5 at 0.25 and 6 at 0.5 become [5,0.250],[6,0.500].
  for (size_t i = 0; i < h.samples.size(); ++i) {
    if (i > 0) json += ',';
    json += "[" + std::to_string(h.samples[i].first) + "," + Fixed(h.samples[i].second, 3) + "]";
  }
  return json + "]}";
}

// `stream` is written only on success.
bool ParseScoresQuery(std::string_view q, uint32_t& stream) {
  constexpr std::string_view kPrefix = "motion scores stream=";
  if (q.substr(0, kPrefix.size()) != kPrefix) return false;
  q.remove_prefix(kPrefix.size());
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), n);
  // The number must fill the rest of the query, so "12x" and a leading space are refused, as are
  // 0, 1000 and values that overflow.
  if (ec != std::errc() || end != q.data() + q.size() || n < 1 || n > 999) return false;
  stream = n;
  return true;
}

}  // namespace dvr::motion
