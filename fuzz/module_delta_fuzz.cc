// Any bytes as the payload of a config event from a plugin: recognition,
// then the threshold update, which must leave the payload unchanged and
// every threshold within -1..100.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dvrcore/plugin_api.h>

#include "config/module_delta.h"
#include "log/log_thresholds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> payload(data, data + size);
  auto e = lm::core::MakeEvent(lm::core::ConfigType, lm::core::LiveFlag | lm::core::XmlFlag,
                               0x00050000u);
  e.data = payload.empty() ? nullptr : payload.data();
  e.dataLen = static_cast<uint32_t>(payload.size());
  (void)dvr::looksLikeModuleDelta(e);

  dvr::LogThresholds thresholds;
  dvr::applyLogLevels(payload.data(), payload.size(), thresholds);
  if (size != 0 && std::memcmp(payload.data(), data, size) != 0) std::abort();
  for (uint32_t slot = 0; slot < 256; ++slot) {
    const int32_t v = thresholds.raw(slot);
    if (v < -1 || v > 100 || (slot == 1 && v != -1)) std::abort();
  }
  return 0;
}
