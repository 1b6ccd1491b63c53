// A test source with a wrong clock, for the recorder's end-to-end test: once
// open, it posts live video frames of stream 7 (1 KiB of data each, 10 ms
// apart): `wrongclock.ahead` frames (90) stamped `wrongclock.ahead_s`
// (86400) ahead of the clock, then `wrongclock.current` frames (250) with
// the right time, sequence numbers counting across both, and logs
// "wrong clock: posted N frames". Name its copy so that it sorts after
// recorder.so (zz_...): it then opens after the recorder, which takes frames
// from its own open on.

#include <time.h>

#include <string>
#include <thread>

#include "dvrcore/plugin.hpp"
#include "frame.h"
#include "plugin_settings.h"

namespace {

using dvr::plugins::Settings;

int64_t NowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

class WrongClock : public dvrcore::Plugin {
 public:
  int32_t onLoad(lm::core::PluginInfo& info) override {
    const Settings s = Settings::Load();
    ahead_ = static_cast<int>(s.Number("wrongclock.ahead", 90, 0, 100000));
    current_ = static_cast<int>(s.Number("wrongclock.current", 250, 0, 100000));
    aheadUs_ = s.Number("wrongclock.ahead_s", 86400, 0, int64_t{1} << 31) * 1'000'000;
    info.moduleAddress = dvrcore::PluginAddress(0x3E);
    info.provideWorker = 1;
    return 0;
  }

  void runWorker() override {
    if (!waitForOpen(std::chrono::hours(24))) return;
    const std::string data(1024, 'x');
    uint32_t posted = 0;
    for (int i = 0; i < ahead_ + current_ && !closing(); ++i) {
      const int64_t us = NowUs() + (i < ahead_ ? aheadUs_ : 0);
      const std::string frame = dvr::rec::MakeFrame(dvr::rec::kVideo, 7, static_cast<uint32_t>(i),
                                                    us, data.data(), data.size());
      if (postEvent(lm::core::VideoType, lm::core::LiveFlag, frame.data(),
                    static_cast<uint32_t>(frame.size())) == 0) {
        ++posted;
      }
      waitForClose(std::chrono::milliseconds(10));
    }
    log(dvrcore::LogInfo, "wrong clock: posted " + std::to_string(posted) + " frames");
    waitForClose(std::chrono::hours(24));
  }

 private:
  int ahead_ = 90, current_ = 250;
  int64_t aheadUs_ = 0;
};

}  // namespace

DVRCORE_PLUGIN(WrongClock)
