/*
 * Writes the collected delivery figures as one XML document and recognises the record that asks
 * for it. document() pairs figures and names by index alone, so the caller's list must have the
 * order used for add().
 */
#include "core/delivery_times.h"

#include <cstring>

namespace dvr {

using namespace lm::core;

namespace {

// An apostrophe can stay as it is because the attributes are delimited by double quotes.
void appendAttributeText(std::string& out, const std::string& value) {
  for (const char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

}  // namespace

std::string DeliveryTimes::document(uint32_t queued, const std::vector<Named>& plugins) {
  std::string out = "<?xml?><Nvrx><Dispatch Number=\"" + std::to_string(++number_) +
                    "\" Queued=\"" + std::to_string(queued) + "\" Taken=\"" +
                    std::to_string(taken_) + "\" BoundsNs=\"";
  for (size_t b = 0; b < kBoundsNs.size(); ++b) {
    if (b > 0) out += ' ';
    out += std::to_string(kBoundsNs[b]);
  }
  out += "\">";
  for (size_t i = 0; i < plugins_.size() && i < plugins.size(); ++i) {
    const PerPlugin& p = plugins_[i];
    // Skipping a plugin does not shift the others, since the index still advances.
    if (p.count == 0) continue;
    out += "<Delivery Plugin=\"" + std::to_string(plugins[i].pluginId) + "\" Name=\"";
    appendAttributeText(out, plugins[i].name);
    out += "\" Count=\"" + std::to_string(p.count) + "\" SumNs=\"" + std::to_string(p.sumNs) +
           "\" Buckets=\"";
    for (size_t b = 0; b < p.buckets.size(); ++b) {
      if (b > 0) out += ' ';
      out += std::to_string(p.buckets[b]);
    }
    out += "\"/>";
  }
  out += "</Dispatch></Nvrx>";
  return out;
}

bool DeliveryTimes::isRequest(const EventParms& e) {
  // sizeof counts the terminating zero, which the payload does not carry.
  constexpr size_t kLength = sizeof kDeliveryTimesRequest - 1;
  // The type must be equal as a whole, so a record with TypeModifier set is no request. Length and
  // pointer are tested before memcmp reads.
  return e.type == ConfigType && e.source != CoreAddress && e.dataLen == kLength &&
         e.data != nullptr && std::memcmp(e.data, kDeliveryTimesRequest, kLength) == 0;
}

}  // namespace dvr
