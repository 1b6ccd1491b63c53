// Log levels of the dvrcore log, for plugins (dvrcore/plugin.hpp) and for
// plugin tests (dvrcore/testing/plugin_harness.h, whose logs() takes a
// minimum level). A level is the first body word of a LogType record; a
// record below its module's log threshold is dropped. Any value may be sent:
// these are the five the core names and colours.
//
// Thread safety: constants only.

#ifndef DVRCORE_LOG_LEVEL_H_
#define DVRCORE_LOG_LEVEL_H_

#include <stdint.h>

namespace dvrcore {

constexpr int32_t LogDebug = 0;
constexpr int32_t LogInfo = 25;      // the default threshold of every module
constexpr int32_t LogWarning = 50;
constexpr int32_t LogError = 75;
constexpr int32_t LogCritical = 100;  // also goes to syslog

}  // namespace dvrcore

#endif  // DVRCORE_LOG_LEVEL_H_
