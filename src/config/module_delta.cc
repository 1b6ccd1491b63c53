/*
 * Filters records by their fields and a bounded text search, then parses an accepted payload and
 * hands the tree to applyModuleThresholds(). The filter is only a guess from the bytes; the parser
 * decides whether they form a document.
 */
#include "config/module_delta.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "config/core_config.h"
#include "config/xml.h"

namespace dvr {
namespace {

constexpr std::string_view kDeltaMarker = "Delta=\"1\"";
constexpr std::string_view kModulesTag = "<Modules";
// The marker offset 13 plus the 9 characters of the marker: a shorter payload could not hold it.
constexpr size_t kMinLength = 22;
constexpr size_t kMarkerFrom = 13;    // after the declaration and <Nvrx>
constexpr size_t kMarkerWindow = 100;
constexpr size_t kModulesEndBy = 40;

}  // namespace

bool looksLikeModuleDelta(const lm::core::EventParms& e) {
  // The length test must precede the code below, where payload.size() - kMarkerFrom would wrap
  // around for fewer than 13 bytes.
  if (e.source == lm::core::CoreAddress || e.type != lm::core::ConfigType ||
      (e.flags & lm::core::XmlFlag) == 0 || e.dataLen < kMinLength || e.data == nullptr) {
    return false;
  }
  const std::string_view payload(static_cast<const char*>(e.data), e.dataLen);
  const std::string_view markerArea =
      payload.substr(kMarkerFrom, std::min<size_t>(payload.size() - kMarkerFrom, kMarkerWindow));
  if (markerArea.find(kDeltaMarker) == std::string_view::npos) return false;
  const std::string_view modulesArea = payload.substr(0, std::min(payload.size(), kModulesEndBy));
  return modulesArea.find(kModulesTag) != std::string_view::npos;
}

bool applyLogLevels(const void* data, size_t length, LogThresholds& thresholds) {
  if (data == nullptr) return false;
  XmlDocument doc;
  try {
    doc.parse(static_cast<const char*>(data), length);
  } catch (const std::exception&) {
    return false;  // not a document; plugins still receive it unchanged
  }
  return applyModuleThresholds(doc, thresholds);
}

}  // namespace dvr
