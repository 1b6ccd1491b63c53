// testcam.so (plugin id 0x31): a test camera. On its worker thread it posts,
// for each of its streams, live video frames (a JPEG test pattern with the
// stream number and the capture time burned in), audio packets (20 ms of an
// 8 kHz 16-bit PCM tone) and now and then a motion alarm (an XML text), each
// payload a frame (frame.h): the header, then the data.
//
// Settings (plugins.conf): testcam.streams (4; 0 posts nothing),
// testcam.fps (25), testcam.width (320), testcam.height (240),
// testcam.quality (70), testcam.audio (1 = on), testcam.alarm_s (mean
// seconds between motion alarms of a stream, 10; 0 = none).
//
// When the core throttles live media (post result 5) the frame is dropped
// (its sequence number stays used, so the gap shows), and one line per
// throttling period reports how many were dropped.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "dvrcore/plugin.hpp"
#include "frame.h"
#include "plugin_settings.h"
#include "test_pattern.h"

namespace {

using namespace dvr::rec;
using dvr::plugins::Settings;
using Clock = std::chrono::steady_clock;

int64_t NowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// "S<stream> HH:MM:SS.mmm" in local time.
std::string Caption(uint32_t stream, int64_t us) {
  const time_t s = static_cast<time_t>(us / 1'000'000);
  struct tm t;
  localtime_r(&s, &t);
  char text[48];
  snprintf(text, sizeof text, "S%u %02d:%02d:%02d.%03d", stream, t.tm_hour, t.tm_min, t.tm_sec,
           static_cast<int>(us / 1000 % 1000));
  return text;
}

class TestCam : public dvrcore::Plugin {
 public:
  int32_t onLoad(lm::core::PluginInfo& info) override {
    const Settings s = Settings::Load();
    streams_ = static_cast<uint32_t>(s.Number("testcam.streams", 4, 0, 64));
    fps_ = static_cast<int>(s.Number("testcam.fps", 25, 1, 60));
    width_ = static_cast<int>(s.Number("testcam.width", 320, 16, 4096));
    height_ = static_cast<int>(s.Number("testcam.height", 240, 16, 4096));
    quality_ = static_cast<int>(s.Number("testcam.quality", 70, 1, 100));
    audio_ = s.Number("testcam.audio", 1, 0, 1) != 0;
    alarmSeconds_ = static_cast<int>(s.Number("testcam.alarm_s", 10, 0, 86400));
    for (const std::string& p : s.Problems("testcam.")) log(dvrcore::LogWarning, p);
    info.moduleAddress = dvrcore::PluginAddress(0x31);
    info.provideWorker = 1;
    return 0;
  }

  void runWorker() override {
    if (!waitForOpen(std::chrono::hours(24)) || streams_ == 0) return;
    TestPattern pattern(width_, height_, quality_);
    if (!pattern.ok()) {
      log(dvrcore::LogError, "no JPEG encoder: the camera stays dark");
      return;
    }
    log(dvrcore::LogInfo, "camera: " + std::to_string(streams_) + " streams of " +
                              std::to_string(width_) + "x" + std::to_string(height_) + " at " +
                              std::to_string(fps_) + " frames/s");
    Run(pattern);
    EndThrottling();
    log(dvrcore::LogInfo, "camera: posted " + std::to_string(posted_[0]) + " video frames, " +
                              std::to_string(posted_[1]) + " audio packets, " +
                              std::to_string(posted_[2]) + " alarms; " +
                              std::to_string(droppedTotal_) + " dropped while throttled");
  }

 private:
  struct Stream {
    uint32_t number = 0;
    Clock::time_point nextVideo, nextAudio, nextAlarm;
    uint32_t videoSeq = 0, audioSeq = 0, alarmSeq = 0;
    double phase = 0;
  };

  void Run(TestPattern& pattern) {
    const auto videoPeriod = std::chrono::microseconds(1'000'000 / fps_);
    const auto audioPeriod = std::chrono::milliseconds(20);
    std::mt19937 random(static_cast<uint32_t>(NowUs()));
    std::exponential_distribution<double> alarmGap(alarmSeconds_ > 0 ? 1.0 / alarmSeconds_ : 1.0);
    auto nextAlarm = [&](Clock::time_point from) {
      return from + std::chrono::milliseconds(static_cast<int64_t>(alarmGap(random) * 1000) + 1);
    };
    std::vector<Stream> streams(streams_);
    const Clock::time_point start = Clock::now();
    for (uint32_t i = 0; i < streams_; ++i) {
      streams[i].number = i + 1;
      streams[i].nextVideo = start + videoPeriod * i / streams_;  // spread over a period
      streams[i].nextAudio = start + audioPeriod * i / streams_;
      streams[i].nextAlarm = nextAlarm(start);
    }
    std::string jpeg, error;
    uint64_t frameNumber = 0;
    for (;;) {
      Clock::time_point due = Clock::time_point::max();
      for (const Stream& s : streams) {
        due = std::min(due, s.nextVideo);
        if (audio_) due = std::min(due, s.nextAudio);
        if (alarmSeconds_ > 0) due = std::min(due, s.nextAlarm);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
      if (wait.count() > 0 ? waitForClose(wait) : closing()) return;
      const Clock::time_point now = Clock::now();
      for (Stream& s : streams) {
        if (s.nextVideo <= now) {
          const int64_t us = NowUs();
          if (pattern.Encode(frameNumber++ + s.number * 97, Caption(s.number, us), jpeg, error)) {
            Post(kVideo, s.number, s.videoSeq++, us, jpeg);
          } else if (encodeFailures_++ == 0) {
            log(dvrcore::LogError, "JPEG encoding failed: " + error);
          }
          // Behind by more than a period (a slow machine): skip, do not burst.
          s.nextVideo = std::max(s.nextVideo + videoPeriod, now);
        }
        if (audio_ && s.nextAudio <= now) {
          Post(kAudio, s.number, s.audioSeq++, NowUs(), Tone(s));
          s.nextAudio = std::max(s.nextAudio + audioPeriod, now);
        }
        if (alarmSeconds_ > 0 && s.nextAlarm <= now) {
          const std::string xml = "<Alarm Stream=\"" + std::to_string(s.number) +
                                  "\" Type=\"motion\" State=\"on\"/>";
          Post(kAlarm, s.number, s.alarmSeq++, NowUs(), xml);
          s.nextAlarm = nextAlarm(now);
        }
      }
    }
  }

  // 20 ms of a tone (440 Hz + 110 Hz per stream), 160 samples.
  std::string Tone(Stream& s) {
    std::string pcm(320, '\0');
    const double step = 2 * M_PI * (440.0 + 110.0 * (s.number - 1)) / 8000.0;
    for (int i = 0; i < 160; ++i) {
      const auto v = static_cast<int16_t>(8000 * std::sin(s.phase));
      s.phase += step;
      pcm[2 * i] = static_cast<char>(v & 0xFF);
      pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
    }
    s.phase = std::fmod(s.phase, 2 * M_PI);
    return pcm;
  }

  void Post(Kind kind, uint32_t stream, uint32_t seq, int64_t us, const std::string& data) {
    const std::string frame = MakeFrame(kind, stream, seq, us, data.data(), data.size());
    const int32_t r = postEvent(kind, lm::core::LiveFlag, frame.data(),
                                static_cast<uint32_t>(frame.size()));
    if (r == 5) {
      if (!throttled_) {
        throttled_ = true;
        throttleStart_ = Clock::now();
      }
      ++dropped_;
      ++droppedTotal_;
      return;
    }
    if (r == 0) {
      if (kind != kAlarm) EndThrottling();
      ++posted_[kind == kVideo ? 0 : kind == kAudio ? 1 : 2];
    }
  }

  // Closes a throttling period with its one log line.
  void EndThrottling() {
    if (!throttled_) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                          throttleStart_);
    log(dvrcore::LogWarning, "camera: throttled by the core for " + std::to_string(ms.count()) +
                                 " ms, " + std::to_string(dropped_) + " frames dropped");
    throttled_ = false;
    dropped_ = 0;
  }

  // Constant after onLoad.
  uint32_t streams_ = 4;
  int fps_ = 25, width_ = 320, height_ = 240, quality_ = 70, alarmSeconds_ = 10;
  bool audio_ = true;
  // Worker thread only.
  bool throttled_ = false;
  Clock::time_point throttleStart_;
  uint64_t dropped_ = 0, droppedTotal_ = 0, encodeFailures_ = 0;
  uint64_t posted_[3] = {0, 0, 0};
};

}  // namespace

DVRCORE_PLUGIN(TestCam)
