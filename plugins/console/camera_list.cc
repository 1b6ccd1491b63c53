#include "camera_list.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace admin {

using json = nlohmann::ordered_json;  // the provider's member order

std::string maskPasswords(std::string text) {
  size_t from = 0;
  for (;;) {
    const size_t scheme = text.find("://", from);
    if (scheme == std::string::npos) return text;
    // A URL ends at white space; its password at the URL's last '@', since
    // users type passwords with '"', '/', '?' or '#' in them.
    const size_t start = scheme + 3;
    const size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
    const size_t at = text.rfind('@', end - 1);  // start >= 3
    if (at != std::string::npos && at >= start && at < end) {
      const size_t colon = text.find(':', start);
      if (colon < at) {
        text.replace(colon + 1, at - colon - 1, "***");
        from = colon + 4 + (end - at);  // past the URL
        continue;
      }
    }
    from = end;
  }
}

std::optional<std::string> cameraList(std::string_view text) {
  if (text.size() > kMaxCameraListBytes) return std::nullopt;
  json list = json::parse(text, nullptr, false);
  if (!list.is_array() || list.size() > kMaxCameras) return std::nullopt;
  for (json& camera : list) {
    if (!camera.is_object()) return std::nullopt;
    for (auto& member : camera.items()) {
      json& value = member.value();
      if (value.is_string()) value = maskPasswords(value.get<std::string>());
    }
  }
  return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace admin
