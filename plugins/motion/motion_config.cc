/*
 * Turns the plugin's text settings into one checked configuration per watched camera.
 * ReadMotionSettings first gathers stream numbers from the setting names, then reads each stream's
 * values and hands its zones text to ParseZones. A failure there drops that camera and the loop
 * goes on with the next. Zone::Contains is the geometry test that the detector later runs on its
 * grid cells.
 */
#include "motion_config.h"

#include <charconv>
#include <map>
#include <set>

namespace dvr::motion {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be a number, so "0.5x" fails on the end check. A NaN fails too, because both
// comparisons with it are false.
bool ParseCoordinate(std::string_view s, double& v) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v >= 0 && v <= 1;
}

// Twice the signed area: 0 for points on one line.
double Area2(const std::vector<Point>& p) {
  double a = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const Point& u = p[i];
    const Point& v = p[(i + 1) % p.size()];
    // For 0,0 1,0 1,1 the terms are 0, 1 and 0: the sum 1 is twice the triangle's area of 0.5.
    a += u.x * v.y - v.x * u.y;
  }
  return a;
}

}  // namespace

bool Zone::Contains(double x, double y) const {
  bool inside = false;
  for (size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
    const Point& a = points[i];
    const Point& b = points[j];
    // An edge counts when its ends lie on different sides of y and it crosses to the right of x. A
    // level edge fails the first test, which also keeps the division from being by zero. In a
    // square from 0.1 to 0.5, the point 0.3,0.3 has one such edge, the right one, so it is inside.
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) {
      inside = !inside;
    }
  }
  return inside;
}

// Empty text succeeds with no zones. On failure `out` still holds the zones before the bad one, so
// the caller must not use it.
bool ParseZones(std::string_view text, std::vector<Zone>& out, std::string& why) {
  out.clear();
  std::set<std::string> names;
  while (!Trim(text).empty()) {
    const size_t semi = text.find(';');
    const std::string_view item = Trim(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    // Lets a trailing or doubled ';' pass without an error.
    if (item.empty()) continue;
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) {
      why = "zone \"" + std::string(item) + "\" has no name (name:x,y x,y x,y)";
      return false;
    }
    Zone z;
    std::string_view name = Trim(item.substr(0, colon));
    if (!name.empty() && name.front() == '-') {
      z.excluded = true;
      name = Trim(name.substr(1));
    }
    if (name.empty()) {
      why = "a zone has an empty name";
      return false;
    }
    // The name is written into the Zone attribute of the alarm XML, where these characters would
    // break the markup.
    for (char c : name) {
      if (c == '"' || c == '<' || c == '>' || c == '&' || c == '\'' ||
          static_cast<unsigned char>(c) < 0x20) {
        why = "zone name \"" + std::string(name) + "\" has a character that is not allowed";
        return false;
      }
    }
    z.name = std::string(name);
    // The '-' is already gone here, so "door" and "-door" count as the same name.
    if (!names.insert(z.name).second) {
      why = "zone \"" + z.name + "\" is named twice";
      return false;
    }
    std::string_view points = item.substr(colon + 1);
    while (!Trim(points).empty()) {
      points = Trim(points);
      const size_t space = points.find_first_of(" \t");
      const std::string_view pair = points.substr(0, space);
      points = space == std::string_view::npos ? std::string_view() : points.substr(space);
      const size_t comma = pair.find(',');
      Point p;
      // A space ends a pair, so "0.1, 0.2" is refused: its first pair is "0.1," with an empty y.
      if (comma == std::string_view::npos || !ParseCoordinate(pair.substr(0, comma), p.x) ||
          !ParseCoordinate(pair.substr(comma + 1), p.y)) {
        why = "zone \"" + z.name + "\": \"" + std::string(pair) +
              "\" is not a point x,y with both from 0 to 1";
        return false;
      }
      z.points.push_back(p);
    }
    if (z.points.size() < 3 || Area2(z.points) == 0) {
      why = "zone \"" + z.name + "\" is not a polygon (3 points at least, not on one line)";
      return false;
    }
    out.push_back(std::move(z));
  }
  return true;
}

MotionSettings ReadMotionSettings(const dvr::plugins::Settings& s) {
  MotionSettings out;
  std::set<uint32_t> streams;
  for (const std::string& name : s.Names("motion.")) {
    const std::string_view key = std::string_view(name).substr(7);
    const size_t dot = key.find('.');
    const std::string_view number = key.substr(0, dot);
    uint32_t stream = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), stream);
    static const std::set<std::string_view> kKeys = {"enabled", "sensitivity", "zones",
                                                     "min_s",   "cooldown_s",  "sub"};
    if (dot == std::string_view::npos || ec != std::errc() ||
        end != number.data() + number.size() || stream < 1 || stream > 999 ||
        kKeys.count(key.substr(dot + 1)) == 0) {
      s.Reject(name, "is not a motion setting (motion.<stream 1..999>.enabled, .sensitivity, "
                     ".zones, .min_s, .cooldown_s or .sub); ignored");
      continue;
    }
    // Several settings of one camera collapse into one entry, and the set's order puts the cameras
    // out by stream number.
    streams.insert(stream);
  }
  std::map<uint32_t, std::string> zoneErrors;
  for (uint32_t stream : streams) {
    const std::string p = "motion." + std::to_string(stream) + ".";
    MotionConfig c;
    c.stream = stream;
    const bool enabled = s.Number(p + "enabled", 0, 0, 1) != 0;
    c.sensitivity = static_cast<int>(s.Number(p + "sensitivity", 50, 1, 100));
    c.minUs = s.Number(p + "min_s", 1, 0, 600) * 1'000'000;
    c.cooldownUs = s.Number(p + "cooldown_s", 5, 1, 600) * 1'000'000;
    c.subStream = s.Number(p + "sub", 0, 0, 1) != 0;
    std::string why;
    // Zones are parsed before `enabled` is looked at, so a mistake is reported for a disabled
    // camera too.
    if (!ParseZones(s.Text(p + "zones", ""), c.zones, why)) {
      s.Reject(p + "zones", why + "; motion detection of stream " + std::to_string(stream) +
                                " is off");
      continue;
    }
    if (enabled) out.cameras.push_back(std::move(c));
  }
  out.problems = s.Problems("motion.");
  return out;
}

}  // namespace dvr::motion
