// The core's log: per-module thresholds, the module name registry, and the
// console sink that writes one coloured, time-stamped line per record (and
// sends records of level 100 and above to syslog).
//
// Thread safety: any thread. The log lock serialises console lines and
// changes of the module name registry; thresholds and the background flag are
// atomics read without a lock.

#ifndef DVR_LOG_LOGGER_H_
#define DVR_LOG_LOGGER_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "dvrcore/plugin_api.h"
#include "log/log_thresholds.h"

namespace dvr {

class Logger {
 public:
  // Where lines go. The defaults are standard output, syslog(LOG_CRIT) and
  // the system clock; tests replace them.
  struct Sinks {
    FILE* out = stdout;
    std::function<void(const char* text, size_t length)> critical;  // syslog
    std::function<int64_t()> wallClockMs;
  };

  Logger();
  explicit Logger(Sinks sinks);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  LogThresholds& thresholds() { return thresholds_; }
  const LogThresholds& thresholds() const { return thresholds_; }
  int32_t logThreshold(uint32_t pluginId) const { return thresholds_.effective(pluginId); }

  // Module name registry: plugin id -> short name; starts with 0 = "core".
  void setModuleName(uint32_t pluginId, std::string name);
  // The registered name, or `fallback` when the id has none.
  std::string moduleName(uint32_t pluginId, const char* fallback) const;
  void clearModuleNames();

  // Background mode: nothing goes to the console (syslog still does).
  void setBackground() { background_.store(true, std::memory_order_relaxed); }
  bool background() const { return background_.load(std::memory_order_relaxed); }

  // The filter of a live log record: false = dropped (empty, or below the
  // sender's threshold). Accepted text records are written as a console line.
  // Records without the live flag are accepted untouched.
  bool accept(const lm::core::EventParms& record);

  // The console sink and syslog step for one record.
  void writeLogLine(uint32_t pluginId, int32_t level, size_t length, const char* text);

 private:
  const Sinks sinks_;

  LogThresholds thresholds_;
  std::atomic<bool> background_{false};

  mutable std::mutex lock_;  // the log lock
  std::unordered_map<uint32_t, std::string> names_;  // guarded by lock_
};

}  // namespace dvr

#endif  // DVR_LOG_LOGGER_H_
