// A stand-in for the motion plugin in the console's tests (plugin id 0x3D):
// it answers an alarm search `motion scores stream=N` the way the motion
// plugin does, with one text result, for the streams of
// `standin.motion_streams` (e.g. "1,4"): scores of the last seconds against a
// threshold of 0.2. Stream 2 gets damaged answers only (a list, another
// stream's, text that is no JSON), which a reader must not take for one.
// Other queries and types get nothing.

#include <time.h>

#include <set>
#include <sstream>
#include <string>

#include "dvrcore/plugin.hpp"
#include "plugin_settings.h"

namespace {

int64_t NowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

class MotionStandIn : public dvrcore::Plugin {
 public:
  int32_t onLoad(lm::core::PluginInfo& info) override {
    std::stringstream list(dvr::plugins::Settings::Load().Text("standin.motion_streams", "1"));
    for (std::string n; std::getline(list, n, ',');) streams_.insert(n);
    info.moduleAddress = dvrcore::PluginAddress(0x3D);
    info.alarmSubscription = lm::core::provides;
    return 0;
  }

  void onSearch(const lm::core::EventParms& request) override {
    if ((request.type & ~lm::core::TypeModifier) != lm::core::AlarmType || request.data == nullptr) return;
    const std::string query(static_cast<const char*>(request.data), request.dataLen);
    constexpr char kHead[] = "motion scores stream=";
    if (query.rfind(kHead, 0) != 0) return;
    const std::string n = query.substr(sizeof kHead - 1);
    if (n == "2") {
      for (const char* bad : {"[1,2]", "{\"stream\":3,\"samples\":[]}", "{\"stream\":2,\"samples\":[[1]]}",
                              "no json"}) {
        if (answer(request, bad) != 0) return;
      }
      return;
    }
    if (streams_.count(n) == 0) return;
    const int64_t now = NowUs();
    const std::string json = "{\"stream\":" + n +
                             ",\"enabled\":true,\"threshold\":0.2,\"sensitivity\":50,\"samples\":[[" +
                             std::to_string(now - 500'000) + ",0.05],[" + std::to_string(now - 250'000) +
                             ",0.35]]}";
    answer(request, json);
  }

 private:
  int32_t answer(const lm::core::EventParms& request, std::string_view text) {
    return postResult(request, lm::core::AlarmType, lm::core::TextFlag, text.data(),
                      static_cast<uint32_t>(text.size()));
  }

  std::set<std::string> streams_;
};

}  // namespace

DVRCORE_PROVIDER_PLUGIN(MotionStandIn)
