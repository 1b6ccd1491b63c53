/*
 * Filters log records and writes the accepted ones as coloured console lines. accept() works out
 * level and sender, compares the level with that sender's threshold and hands text records to
 * writeLogLine(), which trims the text, passes critical ones to the syslog sink and then formats
 * and writes the line. The name map supplies the tag of a line and shares one mutex with the
 * console write. Direct calls of writeLogLine() skip the threshold.
 */
#include "log/logger.h"

#include <syslog.h>
#include <time.h>

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace dvr {
namespace {

constexpr const char* kLevelColours[] = {
    "\x1b[38;5;248m",              // 0..24 debug, grey
    "\x1b[32m",                    // 25..49 info, green
    "\x1b[38;5;227m",              // 50..74 warning, yellow
    "\x1b[38;5;196m",              // 75..99 error, red
    "\x1b[38;5;37m\x1b[38;5;1m",   // 100 and above, critical
};
constexpr const char* kTagColour = "\x1b[36m";
constexpr const char* kReset = "\x1b[0m";

void systemSyslog(const char* text, size_t length) {
  // The precision bounds the read, as the text need not end in a NUL, and a '%' in it stays
  // literal.
  syslog(LOG_CRIT, "%.*s", static_cast<int>(length), text);
}

int64_t systemClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Fills in just the sinks left empty, so either can be replaced alone and the later calls need no
// check.
Logger::Sinks withDefaults(Logger::Sinks s) {
  if (!s.critical) s.critical = systemSyslog;
  if (!s.wallClockMs) s.wallClockMs = systemClockMs;
  return s;
}

std::string& tagBuffer() {
  thread_local std::string tag;
  return tag;
}

std::string& lineBuffer() {
  thread_local std::string line = [] {
    std::string s;
    s.reserve(2048);
    return s;
  }();
  return line;
}

}  // namespace

Logger::Logger() : Logger(Sinks{}) {}

Logger::Logger(Sinks sinks) : sinks_(withDefaults(std::move(sinks))) { names_[0] = "core"; }

void Logger::setModuleName(uint32_t pluginId, std::string name) {
  std::lock_guard<std::mutex> hold(lock_);
  names_[pluginId] = std::move(name);
}

std::string Logger::moduleName(uint32_t pluginId, const char* fallback) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = names_.find(pluginId);
  return it != names_.end() ? it->second : std::string(fallback);
}

void Logger::clearModuleNames() {
  std::lock_guard<std::mutex> hold(lock_);
  names_.clear();
}

bool Logger::accept(const lm::core::EventParms& record) {
  using namespace lm::core;
  if ((record.flags & LiveFlag) == 0) return true;
  if (record.dataLen == 0) return false;
  // The comparison is exact: a log type with a modifier bit added counts as level 0.
  const int32_t level = (record.type == LogType) ? record.level() : 0;
  const uint32_t id = PluginIdOf(record.source);
  // A level equal to the threshold passes: with 25 in force, 25 is kept and 24 dropped.
  if (logThreshold(id) > level) return false;
  if ((record.flags & TextFlag) != 0) {
    writeLogLine(id, level, record.dataLen, static_cast<const char*>(record.data));
  }
  return true;
}

void Logger::writeLogLine(uint32_t pluginId, int32_t level, size_t length, const char* text) {
  // The line format adds its own newline, so trailing ones go first; text made of nothing else
  // reaches neither the console nor syslog.
  while (length > 0 && (text[length - 1] == '\0' || text[length - 1] == '\r' ||
                        text[length - 1] == '\n')) {
    --length;
  }
  if (length == 0) return;
  // Syslog comes before the background check, so critical text gets there in both modes. Capping
  // at 100 keeps the colour index in range: 250 becomes 100, and 100 / 25 = 4 is the last entry.
  if (level > 99) {
    sinks_.critical(text, length);
    level = 100;
  }
  if (background()) return;

  const int64_t ms = sinks_.wallClockMs();
  const time_t seconds = static_cast<time_t>(ms / 1000);
  const int millis = static_cast<int>(ms % 1000);
  const char* colour = kLevelColours[level < 0 ? 0 : level / 25];

  std::lock_guard<std::mutex> hold(lock_);
  std::string& tag = tagBuffer();
  tag.clear();
  auto it = names_.find(pluginId);
  if (it != names_.end()) {
    tag = it->second;
  } else {
    fmt::format_to(std::back_inserter(tag), "PI{:02x}", pluginId);
  }
  struct tm local {};
  localtime_r(&seconds, &local);
  std::string& line = lineBuffer();
  line.clear();
  fmt::format_to(std::back_inserter(line), "{}{:%T}.{:03}{} {}{} {}\n", colour, local, millis,
                 kTagColour, tag, kReset, std::string_view(text, length));
  // A console that is gone (closed, reader exited) must not stop the core:
  // the line is lost and the error is cleared for the next one.
  if (std::fwrite(line.data(), 1, line.size(), sinks_.out) != line.size()) {
    std::clearerr(sinks_.out);
  }
}

}  // namespace dvr
