// camera_state_probe.so (plugin id 0x35, tests only): asks for the cameras'
// state the way a console does, a video search whose query is "cameras",
// every 300 ms once the core runs, and logs each answer as
// "camera state answer: <JSON>".
//
// Threads: the worker thread searches; onEvent (dispatcher) logs answers.

#include <chrono>
#include <string>

#include "dvrcore/plugin.hpp"

namespace {

class CameraStateProbe : public dvrcore::Plugin {
 public:
  int32_t onLoad(lm::core::PluginInfo& info) override {
    info.moduleAddress = dvrcore::PluginAddress(0x35);
    info.provideWorker = 1;
    return 0;
  }

  void runWorker() override {
    if (!waitForOpen(std::chrono::hours(1))) return;
    while (!waitForClose(std::chrono::milliseconds(300))) {
      search(lm::core::VideoType, address() | 1u, "cameras");
    }
  }

  bool onEvent(const lm::core::EventParms& e) override {
    if ((e.flags & lm::core::StoredFlag) != 0 && e.target == (address() | 1u) &&
        (e.flags & lm::core::TextFlag) != 0 && e.data != nullptr) {
      log(dvrcore::LogInfo, "camera state answer: " +
                                std::string(static_cast<const char*>(e.data), e.dataLen));
    }
    return false;
  }
};

}  // namespace

DVRCORE_PLUGIN(CameraStateProbe)
