// LogPI: the logging plugin. Appends every log record it receives (the core's
// and the plugins', live and stored) to "dvrcore.log" in the working
// directory, one line per record: local time with milliseconds, level name,
// sender, text.
//
// The core loads it first, from plugins/LogPI.so, and closes it last. Live
// records arrive through OnEvent on the dispatcher; during shut-down they also
// arrive directly on whatever thread posts them. Either way the payload is a
// core block like any other: this plugin writes each record at once and keeps
// no reference, but a logging plugin may keep one and give it back later.

#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <mutex>

#include "dvrcore/plugin.hpp"

namespace {

using namespace lm::core;

const char* levelName(int32_t level) {
  if (level >= 100) return "CRIT";
  if (level >= 75) return "ERROR";
  if (level >= 50) return "WARN";
  if (level >= 25) return "INFO";
  return "DEBUG";
}

class LogPlugin : public dvrcore::Plugin {
  int32_t onLoad(PluginInfo& info) override {
    info.moduleAddress = dvrcore::PluginAddress(8);
    info.logSubscription = receives;
    return 0;
  }

  int32_t onOpen() override {
    std::lock_guard<std::mutex> hold(mu_);
    if (file_ == nullptr) file_ = fopen("dvrcore.log", "ae");
    return 0;
  }

  void onClose() override {
    std::lock_guard<std::mutex> hold(mu_);
    if (file_ != nullptr) fclose(file_);
    file_ = nullptr;
  }

  bool onEvent(const EventParms& e) override {
    if ((e.type & ~TypeModifier) == LogType && e.data != nullptr && e.dataLen > 0) writeRecord(e);
    return false;
  }

  void writeRecord(const EventParms& e) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const bool stored = (e.flags & StoredFlag) != 0;
    const int32_t level = stored ? 0 : e.level();
    uint32_t len = e.dataLen;
    const char* text = static_cast<const char*>(e.data);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == '\0')) --len;
    char sender[16];
    if (e.source == CoreAddress) {
      snprintf(sender, sizeof sender, "core");
    } else {
      snprintf(sender, sizeof sender, "PI%02x", PluginIdOf(e.source));
    }
    std::lock_guard<std::mutex> hold(mu_);
    if (file_ == nullptr) return;
    fprintf(file_, "%s.%03ld %-5s %s %s%.*s\n", stamp, static_cast<long>(tv.tv_usec / 1000),
            stored ? "STORE" : levelName(level), sender, stored ? "(stored) " : "",
            static_cast<int>(len), text);
    fflush(file_);
  }

  std::mutex mu_;
  FILE* file_ = nullptr;  // guarded by mu_
};

}  // namespace

DVRCORE_PLUGIN(LogPlugin)
