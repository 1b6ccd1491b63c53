// Start-up settings: the product description (product.xml) and the core's
// own settings (core.xml), both read from the working directory through the
// recovering reader of the file store.
//
// Thread safety: loadConfig runs on the main thread before plugins load;
// the thresholds and the throttling flag it writes are atomics that other
// threads may already read.

#ifndef DVR_CONFIG_CORE_CONFIG_H_
#define DVR_CONFIG_CORE_CONFIG_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "config/xml.h"
#include "log/log_thresholds.h"

namespace dvr {

// What product.xml names; the initial values stand when it does not.
struct ProductInfo {
  std::string family = "Lumetra";
  std::string version = DVR_CORE_VERSION;  // the core's own version
};

// Reads product.xml (any problem is ignored silently) and core.xml (a
// problem is logged as "<reason>\nConfig defaulted" at Error and leaves the
// defaults). Never throws.
void loadConfig(ProductInfo& product, std::atomic<bool>& throttlingEnabled,
                LogThresholds& thresholds);

// The module slot named by an ID attribute: -2147483648 (the core's address)
// is slot 0, any other value the plugin id in bits 16..23. Plugin ids 0 and 1
// are not accepted.
std::optional<uint32_t> moduleSlotOfId(int32_t id);

// Applies the LogLevel of every Plugin element under "Nvrx/Modules/Module"
// (all Module siblings, all their Plugin children). Elements without a
// usable ID or LogLevel are skipped. A value that differs from the slot's
// stored one is clamped and stored. Returns whether anything was stored.
bool applyModuleThresholds(const XmlDocument& doc, LogThresholds& thresholds);

}  // namespace dvr

#endif  // DVR_CONFIG_CORE_CONFIG_H_
