// A plugin for the benchmarks: subscribes to serial events and counts what it
// receives, stored search results included. Its plugin id comes from its file name
// (sinkN.so -> 0x40 + N), so one library copied K times gives K plugins.

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "dvrcore/plugin.hpp"

using namespace lm::core;

extern "C" {
__attribute__((visibility("default"))) std::atomic<uint64_t> bench_delivered{0};
__attribute__((visibility("default"))) std::atomic<uint64_t> bench_results{0};
}

namespace {

class Sink : public dvrcore::Plugin {
  int32_t onLoad(PluginInfo& info) override {
    Dl_info self{};
    dladdr(reinterpret_cast<void*>(&bench_delivered), &self);
    const char* name = self.dli_fname != nullptr ? strrchr(self.dli_fname, '/') : nullptr;
    const unsigned n = name != nullptr ? static_cast<unsigned>(atoi(name + 5)) : 0;  // "/sinkN.so"
    info.moduleAddress = dvrcore::PluginAddress(0x40u + n);
    info.serialSubscription = receives;
    return 0;
  }
  bool onEvent(const EventParms& e) override {
    if ((e.type & ~TypeModifier) == SerialType) bench_delivered.fetch_add(1, std::memory_order_relaxed);
    if ((e.flags & StoredFlag) != 0) bench_results.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
};

}  // namespace

DVRCORE_PLUGIN(Sink)
