// A plugin that takes a second in Load and another in Open, standing for a
// slow start (a busy machine, a plugin that reads its settings): the plugins
// loaded and opened after it, and the packets and searches meant for them,
// wait that long. Does nothing else. Name its copy so that it sorts first.

#include <time.h>

#include "dvrcore/plugin_api.h"

using namespace lm::core;

namespace {

void pause() {
  timespec left{1, 0};
  while (nanosleep(&left, &left) != 0) {
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t Load(const LoadParms*, PluginInfo* info) {
  info->moduleAddress = 0x1Fu << 16;
  pause();
  return 0;
}

__attribute__((visibility("default"))) int32_t Unload(const ParmsHeader*, ResultParms*) { return 0; }

__attribute__((visibility("default"))) int32_t Open(const OpenParms*, OpenParms*) {
  pause();
  return 0;
}

__attribute__((visibility("default"))) int32_t Close(const ResultParms*, ResultParms*) { return 0; }

}  // extern "C"
