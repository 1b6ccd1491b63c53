// The core's logging operation.
//
// logMessage(level, "format {}", args...) checks the core's own threshold
// before anything is formatted, formats into a thread-local buffer with the
// log locale and posts the text as a live log record of the core. The record
// then takes the path of every log record: the threshold filter, the console
// line (and syslog at Critical), and the logging plugin.
//
// Messages reach the process-wide log target (the DvrCore, installed by
// main). Without a target, messages are dropped; tests install their own.
//
// Thread safety: any thread.

#ifndef DVR_LOG_LOG_H_
#define DVR_LOG_LOG_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "log/log_locale.h"

namespace dvr {

enum LogLevel : int32_t {
  Debug = 0,
  Info = 25,
  Warning = 50,
  Error = 75,
  Critical = 100,
};

// What logMessage talks to.
class LogTarget {
 public:
  virtual ~LogTarget() = default;
  // Effective threshold of a plugin id (slot 0 is the core).
  virtual int32_t logThreshold(uint32_t pluginId) const = 0;
  // Posts a core log record; an empty text posts nothing.
  virtual int32_t postLog(int32_t level, size_t length, const char* text) = 0;
};

// The process-wide target. Set once before other threads start; never reset
// while they run.
LogTarget* logTarget();
void setLogTarget(LogTarget* target);

namespace detail {
// Thread-local message buffer, 2048 characters reserved on first use.
std::string& messageBuffer();
}  // namespace detail

template <typename... Args>
void logMessage(int32_t level, fmt::format_string<Args...> format, Args&&... args) {
  LogTarget* target = logTarget();
  if (target == nullptr || target->logThreshold(0) > level) return;
  std::string& buffer = detail::messageBuffer();
  buffer.clear();
  fmt::format_to(std::back_inserter(buffer), logLocale(), format,
                 std::forward<Args>(args)...);
  target->postLog(level, buffer.size(), buffer.data());
}

}  // namespace dvr

#endif  // DVR_LOG_LOG_H_
