// A search provider for the search benchmark: answers each request whose
// payload is "N:SIZE" with N stored results of SIZE bytes for the reply
// address. Its plugin id comes from its file name (providerN.so -> 0x60 + N).

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dvrcore/plugin_api.h"

using namespace lm::core;

namespace {
PostEventFn g_post = nullptr;
uint32_t g_address = 0;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t Load(const LoadParms* in, PluginInfo* info) {
  Dl_info self{};
  dladdr(reinterpret_cast<void*>(&Load), &self);
  const char* name = self.dli_fname != nullptr ? strrchr(self.dli_fname, '/') : nullptr;
  const unsigned n = name != nullptr ? static_cast<unsigned>(atoi(name + 9)) : 0;  // "/providerN.so"
  g_post = in->callback;
  g_address = (0x60u + n) << 16;
  info->moduleAddress = g_address;
  return 0;
}
__attribute__((visibility("default"))) int32_t Unload(const ParmsHeader*, ResultParms*) { return 0; }
__attribute__((visibility("default"))) int32_t Open(const OpenParms*, OpenParms*) { return 0; }
__attribute__((visibility("default"))) int32_t Close(const ResultParms*, ResultParms*) { return 0; }

__attribute__((visibility("default"))) int32_t OnSearch(const EventParms* request) {
  const std::string query(static_cast<const char*>(request->data), request->dataLen);
  const long count = strtol(query.c_str(), nullptr, 10);
  const size_t colon = query.find(':');
  const size_t size = colon == std::string::npos ? 0 : strtoul(query.c_str() + colon + 1, nullptr, 10);
  std::vector<char> payload(size, 'r');
  for (long i = 0; i < count; ++i) {
    EventParms e = MakeEvent(AlarmType, StoredFlag | XmlFlag, g_address);
    e.target = request->target;
    e.data = payload.data();
    e.dataLen = static_cast<uint32_t>(size);
    if (g_post(&e) != 0) break;
  }
  return 0;
}

}  // extern "C"
