// motion_scores_probe.so (plugin id 0xa6, tests only): asks for stream 1's
// motion scores the way a console does, an alarm search whose query is
// "motion scores stream=1", every 500 ms once the core runs, and logs each
// answer as "motion scores answer: <JSON>".

#include <chrono>
#include <string>

#include "dvrcore/plugin.hpp"

namespace {

class MotionScoresProbe : public dvrcore::Plugin {
 public:
  int32_t onLoad(lm::core::PluginInfo& info) override {
    info.moduleAddress = dvrcore::PluginAddress(0xa6);
    info.provideWorker = 1;
    return 0;
  }

  void runWorker() override {
    if (!waitForOpen(std::chrono::hours(1))) return;
    while (!waitForClose(std::chrono::milliseconds(500))) {
      search(lm::core::AlarmType, address() | 1u, "motion scores stream=1");
    }
  }

  bool onEvent(const lm::core::EventParms& e) override {
    if ((e.flags & lm::core::StoredFlag) != 0 && e.target == (address() | 1u) &&
        e.data != nullptr) {
      log(dvrcore::LogInfo,
          std::string((e.flags & lm::core::TextFlag) != 0 ? "motion scores answer: "
                                                          : "motion scores other answer: ") +
              std::string(static_cast<const char*>(e.data),
                          (e.flags & lm::core::TextFlag) != 0 ? e.dataLen : 0));
    }
    return false;
  }
};

}  // namespace

DVRCORE_PLUGIN(MotionScoresProbe)
