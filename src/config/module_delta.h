// Module delta documents: config events in which a plugin asks for new log
// thresholds. Recognition looks only at bytes of the record, so every
// dispatched record can be checked for a few comparisons; applying parses a
// private copy, so the payload that plugins receive next stays unchanged.
//
// Thread safety: any thread; the thresholds are atomics.

#ifndef DVR_CONFIG_MODULE_DELTA_H_
#define DVR_CONFIG_MODULE_DELTA_H_

#include <cstddef>

#include <dvrcore/plugin_api.h>

#include "log/log_thresholds.h"

namespace dvr {

// Whether a record is a module delta: not from the core, type exactly
// "config" (no modifier bit), an XML payload of at least 22 bytes with
// Delta="1" within the 100 bytes after offset 13 and "<Modules" ending by
// offset 40. Never allocates. (The caller checks its stop flag.)
bool looksLikeModuleDelta(const lm::core::EventParms& e);

// Applies the thresholds of a delta payload (see applyModuleThresholds).
// Returns whether a threshold changed; a payload that does not parse
// returns false without a message.
bool applyLogLevels(const void* data, size_t length, LogThresholds& thresholds);

}  // namespace dvr

#endif  // DVR_CONFIG_MODULE_DELTA_H_
