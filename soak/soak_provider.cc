// Soak search provider: answers each alarm search ("count=N") with N stored
// results of mixed sizes (64 B .. 16 KiB, or `result_bytes` of the settings),
// numbered 1..N, and stops at the
// first result the core refuses (cancelled search, or the core stopping).
//
// Threads: onSearch on a search thread per request, several at a time; the
// counters are atomics (relaxed: read after every search thread has ended).

#include <atomic>
#include <cstdlib>
#include <string>

#include "dvrcore/plugin.hpp"
#include "soak_common.h"

namespace {

using namespace lm::core;

class Provider : public dvrcore::Plugin {
  int32_t onLoad(PluginInfo& info) override {
    info.moduleAddress = dvrcore::PluginAddress(SOAK_ID);
    info.alarmSubscription = provides;
    const soak::Settings s = soak::readSettings(soak::kSettingsFile);
    result_bytes_ = static_cast<uint32_t>(soak::setting(s, "result_bytes", 0));
    return 0;
  }

  void onSearch(const EventParms& request) override {
    const std::string query(static_cast<const char*>(request.data), request.dataLen);
    const size_t at = query.find("count=");
    const uint32_t count = at == std::string::npos
                               ? 0
                               : static_cast<uint32_t>(std::strtoul(query.c_str() + at + 6, nullptr, 10));
    ++searches_;
    soak::Rng rng(request.target * 2654435761u + SOAK_ID);
    std::vector<uint8_t> payload;
    for (uint32_t i = 1; i <= count; ++i) {
      const uint32_t length =
          result_bytes_ != 0 ? result_bytes_ : rng.logSize(soak::kMinPayload, 16384);
      soak::fillPayload(payload, length, address(), i);
      if (postResult(request, AlarmType, XmlFlag, payload.data(),
                     static_cast<uint32_t>(payload.size())) != 0) {
        ++stopped_;
        return;
      }
      ++results_;
    }
    ++completed_;
  }

  void onUnload() override {
    soak::writeSummary(SOAK_NAME, {{"searches", searches_.load()},
                                   {"results", results_.load()},
                                   {"completed", completed_.load()},
                                   {"stopped", stopped_.load()}});
  }

  uint32_t result_bytes_ = 0;  // set in onLoad; 0: 64 B .. 16 KiB at random
  std::atomic<uint64_t> searches_{0}, results_{0}, completed_{0}, stopped_{0};
};

}  // namespace

DVRCORE_PROVIDER_PLUGIN(Provider)
