// LogPI: the logging plugin. Appends every log record it receives (the core's
// and the plugins', live and stored) to "dvrcore.log" in the working
// directory, one line per record: local time with milliseconds, level name,
// sender, text.
//
// The core loads it first, from plugins/LogPI.so, and closes it last. Live
// records arrive through OnEvent on the dispatcher; during shut-down they also
// arrive directly on whatever thread posts them, with a payload that is not a
// core block, so the plugin never keeps a reference: it copies what it
// writes and returns 0.

#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <mutex>

#include "dvrcore/plugin_api.h"

using namespace lm::core;

namespace {

std::mutex g_mu;
FILE* g_file = nullptr;  // guarded by g_mu

const char* levelName(int32_t level) {
  if (level >= 100) return "CRIT";
  if (level >= 75) return "ERROR";
  if (level >= 50) return "WARN";
  if (level >= 25) return "INFO";
  return "DEBUG";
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
  std::lock_guard<std::mutex> hold(g_mu);
  if (g_file == nullptr) return;
  fprintf(g_file, "%s.%03ld %-5s %s %s%.*s\n", stamp, static_cast<long>(tv.tv_usec / 1000),
          stored ? "STORE" : levelName(level), sender, stored ? "(stored) " : "",
          static_cast<int>(len), text);
  fflush(g_file);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t Load(const LoadParms*, PluginInfo* info) {
  info->moduleAddress = 8u << 16;
  info->logSubscription = receives;
  return 0;
}

__attribute__((visibility("default"))) int32_t Unload(const ParmsHeader*, ResultParms*) {
  return 0;
}

__attribute__((visibility("default"))) int32_t Open(const OpenParms*, OpenParms*) {
  std::lock_guard<std::mutex> hold(g_mu);
  if (g_file == nullptr) g_file = fopen("dvrcore.log", "ae");
  return 0;
}

__attribute__((visibility("default"))) int32_t Close(const ResultParms*, ResultParms*) {
  std::lock_guard<std::mutex> hold(g_mu);
  if (g_file != nullptr) fclose(g_file);
  g_file = nullptr;
  return 0;
}

__attribute__((visibility("default"))) int32_t OnEvent(const EventParms* e) {
  if ((e->type & ~TypeModifier) == LogType && e->data != nullptr && e->dataLen > 0) writeRecord(*e);
  return 0;
}

}  // extern "C"
