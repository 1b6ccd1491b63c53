/*
 * Merges stored alarm texts into episodes, writes them as JSON, and checks a motion score answer.
 * pairAlarms goes through the alarms by capture time, reads each text with parseFields and joins
 * it to the episode with the same key or starts a new one. The window is applied only after that,
 * so an `on` and its `off` still meet when one lies outside. alarmListJson then cuts the sorted
 * result, while motionScores stands apart. No state is kept between calls, and malformed input
 * becomes an instant, a missing field or no result.
 */
#include "alarm_list.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "rapidxml.hpp"

namespace admin {

using nlohmann::json;

namespace {

constexpr size_t kMaxKindBytes = 64;
constexpr size_t kMaxZoneBytes = 128;

struct AlarmFields {
  std::string stream;  // as written; pairs on/off only
  std::string type;
  std::string state;
  std::optional<int64_t> startUs, endUs;
  std::optional<double> score;
  std::optional<std::string> zone;
};

// Nineteen digits are as many as the largest int64 has. 9999999999999999999 passes the length
// check, but strtoll reports it as out of range. Signs, spaces and forms like 1e3 fail the digit
// check, and 0 is refused at the end.
std::optional<int64_t> positiveWhole(std::string_view s) {
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string copy(s);
  // strtoll sets errno on overflow but never clears it, so an old error would look like a new one.
  errno = 0;
  const long long v = std::strtoll(copy.c_str(), nullptr, 10);
  if (errno != 0 || v <= 0) return std::nullopt;
  return v;
}

std::optional<double> finiteNumber(std::string_view s) {
  if (s.empty() || s.size() > 32) return std::nullopt;
  const std::string copy(s);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  // The whole text must be a number. strtod also accepts nan and inf, which JSON can't express, so
  // they are refused here.
  if (end == nullptr || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Up to `max` bytes of `s`, cut at a character boundary.
std::string bounded(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut moves back to that
  // character's first byte. With max 2, "a" followed by a two-byte letter is cut to "a".
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

// The attributes of the text's root element; nothing when the text is not
// XML (a camera's plain text).
std::optional<AlarmFields> parseFields(const std::string& text) {
  // rapidxml parses in place: it needs a writable text with a final zero, and its names and values
  // point into this buffer. The fields are therefore copied out before it goes.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  rapidxml::xml_document<char> doc;
  try {
    doc.parse<0>(buffer.data());
  } catch (const rapidxml::parse_error&) {
    return std::nullopt;
  }
  const rapidxml::xml_node<char>* root = doc.first_node();
  if (root == nullptr) return std::nullopt;
  AlarmFields f;
  for (auto* a = root->first_attribute(); a != nullptr; a = a->next_attribute()) {
    const std::string_view name(a->name(), a->name_size());
    const std::string_view value(a->value(), a->value_size());
    if (name == "Stream") {
      f.stream = bounded(value, 16);
    } else if (name == "Type") {
      f.type = bounded(value, kMaxKindBytes);
    } else if (name == "State") {
      f.state = bounded(value, 16);
    } else if (name == "Start") {
      f.startUs = positiveWhole(value);
    } else if (name == "End") {
      f.endUs = positiveWhole(value);
    } else if (name == "Score") {
      f.score = finiteNumber(value);
    } else if (name == "Zone") {
      if (!value.empty()) f.zone = bounded(value, kMaxZoneBytes);
    }
  }
  return f;
}

}  // namespace

std::vector<AlarmEpisode> pairAlarms(const std::vector<StoredAlarm>& alarms, int64_t fromUs,
                                     int64_t toUs) {
  std::vector<const StoredAlarm*> ordered;
  ordered.reserve(alarms.size());
  for (const StoredAlarm& a : alarms) ordered.push_back(&a);
  // Alarms captured at the same time keep the order they came in.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const StoredAlarm* a, const StoredAlarm* b) { return a->captureUs < b->captureUs; });

  std::vector<AlarmEpisode> all;
  // Episodes by Stream, Type and Start: the index in `all`.
  std::map<std::tuple<std::string, std::string, int64_t>, size_t> episodes;
  for (const StoredAlarm* a : ordered) {
    const std::optional<AlarmFields> f = parseFields(a->text);
    AlarmEpisode e;
    e.kind = f && !f->type.empty() ? f->type : "alarm";
    if (f) {
      e.score = f->score;
      e.zone = f->zone;
    }
    if (!f || !f->startUs) {
      e.fromUs = a->captureUs;
      e.toUs = a->captureUs;
      all.push_back(std::move(e));
      continue;
    }
    e.fromUs = *f->startUs;
    // Any other state, even a missing one, counts as `on`.
    const bool off = f->state == "off";
    if (off) {
      // The end it names, else when it was posted; never before the start.
      e.toUs = std::max(e.fromUs, f->endUs.value_or(a->captureUs));
    }
    // The Stream is compared as text, so "1" and "01" are different streams here.
    const auto key = std::make_tuple(f->stream, e.kind, e.fromUs);
    const auto it = episodes.find(key);
    if (it == episodes.end()) {
      // The size before the push is the new episode's index. An index stays valid when the vector
      // grows, where a pointer would not.
      episodes.emplace(key, all.size());
      all.push_back(std::move(e));
      continue;
    }
    AlarmEpisode& known = all[it->second];
    if (off) {
      // The off's score and zone are the episode's (its highest).
      known.toUs = e.toUs;
      if (e.score) known.score = e.score;
      if (e.zone) known.zone = e.zone;
    } else if (!known.toUs) {
      // Another `on` of an episode that lasts: the higher score stands.
      if (e.score && (!known.score || *e.score > *known.score)) {
        // The zone goes with the score it came with, even when that alarm names none.
        known.score = e.score;
        known.zone = e.zone;
      }
    }
  }

  std::vector<AlarmEpisode> listed;
  for (AlarmEpisode& e : all) {
    // An episode that ends just at the window's start is still listed: 60 to 100 belongs to the
    // window from 100 to 200.
    const bool instant = e.toUs && *e.toUs == e.fromUs;
    const bool inside = instant ? e.fromUs >= fromUs && e.fromUs < toUs
                                : e.fromUs < toUs && (!e.toUs || *e.toUs >= fromUs);
    if (inside) listed.push_back(std::move(e));
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const AlarmEpisode& a, const AlarmEpisode& b) { return a.fromUs < b.fromUs; });
  return listed;
}

std::string alarmListJson(const std::vector<AlarmEpisode>& episodes, uint32_t stream, size_t cap,
                          bool& cut) {
  cut = episodes.size() > cap;
  json list = json::array();
  const size_t n = std::min(cap, episodes.size());
  for (size_t i = 0; i < n; ++i) {
    const AlarmEpisode& e = episodes[i];
    json o{{"kind", e.kind}, {"from", e.fromUs}};
    if (e.toUs) o["to"] = *e.toUs;
    if (e.score) o["score"] = *e.score;
    if (e.zone) o["zone"] = *e.zone;
    o["thumbnail"] = "/api/alarms/" + std::to_string(stream) + "/thumb.jpg?at=" + std::to_string(e.fromUs);
    list.push_back(std::move(o));
  }
  // Texts may hold invalid UTF-8, on which dump would throw by default. Such bytes are replaced
  // instead.
  return list.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<std::string> motionScores(std::string_view text, uint32_t stream) {
  if (text.size() > kMaxMotionAnswerBytes) return std::nullopt;
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto s = doc.find("stream");
  // Compared in 64 bits, so 4294967299 isn't shortened to 3 and taken for stream 3.
  if (s == doc.end() || !s->is_number_unsigned() || s->get<uint64_t>() != stream) return std::nullopt;
  const auto samples = doc.find("samples");
  if (samples == doc.end() || !samples->is_array()) return std::nullopt;
  for (const auto& sample : *samples) {
    if (!sample.is_array() || sample.size() != 2 || !sample[0].is_number_integer() ||
        !sample[1].is_number()) {
      return std::nullopt;
    }
  }
  // Well-formed JSON (UTF-8 checked by the parser): passed on as it came.
  return std::string(text);
}

}  // namespace admin
