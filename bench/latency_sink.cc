// A plugin for the recorder-load benchmark: subscribes to live video and
// audio and records, per delivery, the time from the post to the delivery.
// The poster writes the steady-clock time (ns) into the first 8 bytes of each
// payload. Its plugin id comes from its file name (latN.so -> 0x50 + N), so
// one library copied K times gives K plugins.
//
// The histogram has 1 µs buckets up to 65.535 ms; OnEvent runs on the
// dispatcher thread only, so it needs no lock. The benchmark reads it
// (dlsym "latency_histogram") after the core stopped.

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dvrcore/plugin.hpp"

namespace {

int64_t steadyNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

struct LatencyHistogram {
  static constexpr int kBuckets = 65536;  // 1 µs each; the last one holds the rest
  uint32_t bucket[kBuckets];
  uint64_t count;
  int64_t maxNs;
};

extern "C" {
__attribute__((visibility("default"))) LatencyHistogram latency_histogram;
}

class LatencySink : public dvrcore::Plugin {
  int32_t onLoad(lm::core::PluginInfo& info) override {
    Dl_info self{};
    dladdr(reinterpret_cast<void*>(&latency_histogram), &self);
    const char* name = self.dli_fname != nullptr ? strrchr(self.dli_fname, '/') : nullptr;
    const unsigned n = name != nullptr ? static_cast<unsigned>(atoi(name + 4)) : 0;  // "/latN.so"
    info.moduleAddress = dvrcore::PluginAddress(0x50u + n);
    info.videoSubscription = lm::core::receives;
    info.audioSubscription = lm::core::receives;
    return 0;
  }

  bool onEvent(const lm::core::EventParms& e) override {
    const uint32_t type = e.type & ~lm::core::TypeModifier;
    if (type != lm::core::VideoType && type != lm::core::AudioType) return false;
    if (e.dataLen < sizeof(int64_t) || (e.flags & lm::core::LiveFlag) == 0) return false;
    int64_t posted;
    memcpy(&posted, e.data, sizeof posted);
    const int64_t ns = steadyNs() - posted;
    LatencyHistogram& h = latency_histogram;
    int64_t us = ns / 1000;
    if (us < 0) us = 0;
    if (us >= LatencyHistogram::kBuckets) us = LatencyHistogram::kBuckets - 1;
    ++h.bucket[us];
    ++h.count;
    if (ns > h.maxNs) h.maxNs = ns;
    return false;
  }
};

DVRCORE_PLUGIN(LatencySink)
