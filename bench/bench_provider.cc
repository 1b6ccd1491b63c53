// A search provider for the search benchmark: answers each request whose
// payload is "N:SIZE" with N stored results of SIZE bytes for the reply
// address. Its plugin id comes from its file name (providerN.so -> 0x60 + N).

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dvrcore/plugin.hpp"

using namespace lm::core;

namespace {

int g_anchor;  // an address inside this library, for dladdr

class Provider : public dvrcore::Plugin {
  int32_t onLoad(PluginInfo& info) override {
    Dl_info self{};
    dladdr(&g_anchor, &self);
    const char* name = self.dli_fname != nullptr ? strrchr(self.dli_fname, '/') : nullptr;
    const unsigned n = name != nullptr ? static_cast<unsigned>(atoi(name + 9)) : 0;  // "/providerN.so"
    info.moduleAddress = dvrcore::PluginAddress(0x60u + n);
    return 0;
  }
  void onSearch(const EventParms& request) override {
    const std::string query(static_cast<const char*>(request.data), request.dataLen);
    const long count = strtol(query.c_str(), nullptr, 10);
    const size_t colon = query.find(':');
    const size_t size = colon == std::string::npos ? 0 : strtoul(query.c_str() + colon + 1, nullptr, 10);
    const std::vector<char> payload(size, 'r');
    for (long i = 0; i < count; ++i) {
      if (postResult(request, AlarmType, XmlFlag, payload.data(), static_cast<uint32_t>(size)) != 0) break;
    }
  }
};

}  // namespace

DVRCORE_PROVIDER_PLUGIN(Provider)
