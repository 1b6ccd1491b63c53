// The routing rule: which plugin gets which queued record.
//
// Thread safety: pure function; any thread.

#ifndef DVR_EVENTS_ROUTING_H_
#define DVR_EVENTS_ROUTING_H_

#include <cstdint>

#include "dvrcore/plugin_api.h"

namespace dvr {

// Whether a plugin with module address `address` and load-time `info` is
// offered record `e`.
bool wantsEvent(uint32_t address, const lm::core::PluginInfo& info, const lm::core::EventParms& e);

}  // namespace dvr

#endif  // DVR_EVENTS_ROUTING_H_
