#include "camera_list.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "plugin_settings.h"

namespace admin {

using json = nlohmann::ordered_json;  // the provider's member order

namespace {

// Every string in `value`, in objects and lists to a few levels down.
void maskStrings(json& value, int depth) {
  if (value.is_string()) {
    value = dvr::plugins::MaskPasswords(value.get<std::string>());
  } else if (value.is_structured()) {
    if (depth >= 8) {
      value = nullptr;  // deeper than a camera's state goes
      return;
    }
    for (auto& member : value.items()) maskStrings(member.value(), depth + 1);
  }
}

}  // namespace

std::optional<std::string> cameraList(std::string_view text) {
  if (text.size() > kMaxCameraListBytes) return std::nullopt;
  json list = json::parse(text, nullptr, false);
  if (!list.is_array() || list.size() > kMaxCameras) return std::nullopt;
  for (json& camera : list) {
    if (!camera.is_object()) return std::nullopt;
    maskStrings(camera, 0);
  }
  return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

bool validStream(const json& j) {
  return j.is_number_unsigned() && j.get<uint64_t>() >= 1 && j.get<uint64_t>() <= kMaxCameras;
}

std::string text(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t number(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

bool flag(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::vector<CameraLink> cameraLinks(std::string_view list) {
  std::vector<CameraLink> links;
  const json all = json::parse(list, nullptr, false);
  if (!all.is_array()) return links;
  for (const json& c : all) {
    if (!c.is_object() || !validStream(c.value("stream", json()))) continue;
    const uint32_t n = c["stream"].get<uint32_t>();
    if (text(c, "state") == "not started") continue;  // never had a connection
    links.push_back({n, false, flag(c, "connected"), text(c, "error")});
    const auto sub = c.find("sub");
    if (sub != c.end() && sub->is_object()) links.push_back({n, true, flag(*sub, "connected"), text(*sub, "error")});
  }
  return links;
}

std::string viewerCameras(std::string_view list, const std::vector<std::pair<uint32_t, int64_t>>& recordedLastUs,
                          int64_t nowUs) {
  constexpr int64_t kRecordingUs = 10'000'000;
  std::map<uint32_t, json> byStream;
  const json all = list.empty() ? json::array() : json::parse(list, nullptr, false);
  if (all.is_array()) {
    for (const json& c : all) {
      if (!c.is_object() || !validStream(c.value("stream", json()))) continue;
      const uint32_t n = c["stream"].get<uint32_t>();
      const auto sub = c.find("sub");
      const bool hasSub = sub != c.end() && sub->is_object();
      byStream[n] = json{{"stream", n},
                         {"name", text(c, "name")},
                         {"state", text(c, "state")},
                         {"connected", flag(c, "connected")},
                         {"codec", text(c, "codec")},
                         {"width", number(c, "width")},
                         {"height", number(c, "height")},
                         {"sub", hasSub},
                         {"subWidth", hasSub ? number(*sub, "width") : 0},
                         {"subHeight", hasSub ? number(*sub, "height") : 0},
                         {"recording", false}};
    }
  }
  for (const auto& [n, lastUs] : recordedLastUs) {
    if (n < 1 || n > kMaxCameras) continue;
    json& j = byStream[n];
    if (j.is_null()) {
      // Recorded, but no camera of the camera plugin (another source).
      j = json{{"stream", n}, {"name", ""},  {"state", ""},   {"connected", false},  {"codec", ""},
               {"width", 0},  {"height", 0}, {"sub", false}, {"subWidth", 0}, {"subHeight", 0}};
    }
    j["recording"] = nowUs - lastUs < kRecordingUs && lastUs > 0;
  }
  json out = json::array();
  for (auto& [n, j] : byStream) out.push_back(std::move(j));
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace admin
