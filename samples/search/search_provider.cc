// A stored-data provider: answers every search request with the number of
// stored alarm results the request asks for ("count=N", 5 when absent), each
// addressed to the requester, and stops as soon as the core refuses a result
// (the search was cancelled or the core is stopping).

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dvrcore/plugin_api.h"

using namespace lm::core;

namespace {

constexpr uint32_t kAddress = 0x21u << 16;
PostEventFn g_post = nullptr;

void log(int32_t level, const std::string& text) {
  EventParms e = MakeEvent(LogType, LiveFlag | TextFlag, kAddress);
  e.setLevel(level);
  e.data = const_cast<char*>(text.data());
  e.dataLen = static_cast<uint32_t>(text.size());
  g_post(&e);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t Load(const LoadParms* in, PluginInfo* info) {
  g_post = in->callback;
  info->moduleAddress = kAddress;
  info->alarmSubscription = provides;
  return 0;
}

__attribute__((visibility("default"))) int32_t Unload(const ParmsHeader*, ResultParms*) { return 0; }
__attribute__((visibility("default"))) int32_t Open(const OpenParms*, OpenParms*) { return 0; }
__attribute__((visibility("default"))) int32_t Close(const ResultParms*, ResultParms*) { return 0; }

__attribute__((visibility("default"))) int32_t OnSearch(const EventParms* request) {
  const std::string query(static_cast<const char*>(request->data), request->dataLen);
  long count = 5;
  const size_t at = query.find("count=");
  if (at != std::string::npos) count = strtol(query.c_str() + at + 6, nullptr, 10);
  long sent = 0;
  for (; sent < count; ++sent) {
    char text[160];
    const int n = snprintf(text, sizeof text,
                           "<?xml?><Nvrx><Result Search=\"%u\" Index=\"%ld\" Of=\"%ld\"/></Nvrx>",
                           request->target & 0xFFFFu, sent, count);
    EventParms result = MakeEvent(AlarmType, StoredFlag | XmlFlag, kAddress);
    result.target = request->target;
    result.data = text;
    result.dataLen = static_cast<uint32_t>(n);
    if (g_post(&result) != 0) break;
  }
  log(25, "search " + std::to_string(request->target & 0xFFFFu) + ": sent " +
              std::to_string(sent) + " of " + std::to_string(count) + " results");
  return 0;
}

}  // extern "C"
