// motion.so (plugin id 0x36): motion detection on the cameras' live video
// (README.md). Every camera with motion.<stream>.enabled=1 gets a detector
// (motion_detector.h) that reads the sizes of its frames and decodes only
// its key frames (key_frame_grid.h).
//
// OnEvent (dispatcher) keeps only what a detector needs in a bounded queue
// per camera (a frame's time, size and flags; the data of a key frame that
// is to be decoded, at most one a second) and returns; one worker thread
// runs the detectors. A camera whose queue is full drops that frame's work,
// counted, and the video is never held up.
//
// Each episode is posted as two live alarm events, a version 1 alarm frame
// (frame.h) with an XML text, at its start and at its end (motion_alarm.h).
// An alarm search whose query is "motion scores stream=N" is answered with
// one text result: the stream's scores of the last 10 minutes as JSON.

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dvrcore/plugin.hpp"
#include "frame.h"
#include "frame_queue.h"
#include "key_frame_grid.h"
#include "motion_alarm.h"
#include "motion_config.h"
#include "motion_detector.h"
#include "plugin_settings.h"

namespace {

using namespace dvr::motion;
using namespace dvr::rec;

constexpr size_t kQueueFrames = 512;          // per camera
constexpr size_t kQueueBytes = 8u << 20;      // key frame data per camera
constexpr int64_t kScoreWindowUs = 600'000'000;
constexpr uint32_t kOnlyKeyFrames = 50;  // key frames in a row that make a key-frame-only camera

int64_t NowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

struct Camera {
  explicit Camera(const MotionConfig& c)
      : config(c), queue(kQueueFrames, kQueueBytes), detector(c) {}
  MotionConfig config;
  // Guarded by the plugin's mu_.
  FrameQueue queue;
  std::string params;  // the stream's latest parameter sets
  int64_t lastDecodeUs = kNeverDecoded;
  bool dropWarned = false;
  std::deque<std::pair<int64_t, double>> scores;
  // Worker thread only.
  MotionDetector detector;
  KeyFrameGrid decoder;
  uint32_t alarmSeq = 0;
  int64_t lastFrameUs = 0;
  bool decodeProblemLogged = false;
  uint32_t keyRun = 0;  // key frames in a row
  uint64_t decoded = 0, frames = 0, posted = 0;
};

class MotionPlugin : public dvrcore::Plugin {
 public:
  int32_t onLoad(lm::core::PluginInfo& info) override {
    const MotionSettings settings = ReadMotionSettings(dvr::plugins::Settings::Load());
    problems_ = settings.problems;
    for (const MotionConfig& c : settings.cameras) {
      cameras_[c.stream] = std::make_unique<Camera>(c);
    }
    info.moduleAddress = dvrcore::PluginAddress(0x36);
    info.videoSubscription = lm::core::receives;
    info.alarmSubscription = lm::core::provides;
    return 0;
  }

  int32_t onOpen() override {
    for (const std::string& p : problems_) log(dvrcore::LogWarning, p);
    std::string watched;
    for (const auto& [stream, c] : cameras_) {
      watched += (watched.empty() ? "" : ", ") + std::to_string(stream);
    }
    log(dvrcore::LogInfo, cameras_.empty()
                              ? std::string("no camera is watched (motion.<stream>.enabled=1)")
                              : "watching stream " + watched + " for motion");
    {
      std::lock_guard<std::mutex> hold(mu_);
      accepting_ = true;
    }
    worker_ = std::thread(&MotionPlugin::WorkerLoop, this);
    pthread_setname_np(worker_.native_handle(), "motion");  // for the cost benchmark
    return 0;
  }

  void onClose() override {
    {
      std::lock_guard<std::mutex> hold(mu_);
      accepting_ = false;
      stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    for (auto& [stream, c] : cameras_) {
      // The core takes no events while plugins close: an open episode's end
      // cannot be posted any more, only said.
      c->detector.Finish();
      for (const MotionEvent& m : c->detector.TakeEvents()) {
        log(dvrcore::LogInfo, "stream " + std::to_string(stream) +
                                  ": motion went on until the close; its end is not posted: " +
                                  AlarmXml(stream, m));
      }
      std::lock_guard<std::mutex> hold(mu_);
      log(dvrcore::LogInfo, "stream " + std::to_string(stream) + ": " +
                                std::to_string(c->frames) + " frames, " +
                                std::to_string(c->decoded) + " key frames compared, " +
                                std::to_string(c->posted) + " motion alarms, " +
                                std::to_string(c->queue.dropped()) + " frames not looked at (behind)");
    }
  }

  bool onEvent(const lm::core::EventParms& e) override {
    if ((e.type & ~lm::core::TypeModifier) != lm::core::VideoType ||
        (e.flags & lm::core::StoredFlag) != 0 || e.data == nullptr || cameras_.empty()) {
      return false;
    }
    MediaFrame f;
    if (!ParseMediaFrame(e.data, e.dataLen, f)) return false;  // not a camera's frame
    const auto it = cameras_.find(f.frame.stream);
    if (it == cameras_.end()) return false;
    Camera& c = *it->second;
    if (((f.media.flags & kSubStream) != 0) != c.config.subStream) return false;
    FrameWork w;
    w.us = f.frame.captureUs;
    w.bytes = static_cast<uint32_t>(f.data.size());
    w.flags = f.media.flags;
    w.codec = f.media.codec;
    std::string warning;
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (!accepting_) return false;
      if ((f.media.flags & kHasParams) != 0) c.params.assign(f.params);
      if ((f.media.flags & kFirstOfConnection) != 0) c.lastDecodeUs = kNeverDecoded;
      if (ShouldDecode((f.media.flags & kKeyFrame) != 0, c.lastDecodeUs, w.us)) {
        w.decode = true;
        w.params = c.params;
        w.unit.assign(f.data);
      }
      const bool decode = w.decode;
      if (c.queue.Push(std::move(w))) {
        if (decode) c.lastDecodeUs = f.frame.captureUs;
        wake_.notify_one();
      } else if (!c.dropWarned) {
        c.dropWarned = true;
        warning = "stream " + std::to_string(c.config.stream) +
                  ": the detector is behind, frames are not looked at (counted)";
      }
    }
    if (!warning.empty()) log(dvrcore::LogWarning, warning);
    return false;
  }

  void onSearch(const lm::core::EventParms& request) override {
    if ((request.type & ~lm::core::TypeModifier) != lm::core::AlarmType ||
        request.data == nullptr) {
      return;
    }
    uint32_t stream = 0;
    if (!ParseScoresQuery(
            std::string_view(static_cast<const char*>(request.data), request.dataLen), stream)) {
      return;
    }
    ScoreHistory h;
    h.stream = stream;
    {
      std::lock_guard<std::mutex> hold(mu_);
      const auto it = cameras_.find(stream);
      if (it != cameras_.end()) {
        const Camera& c = *it->second;
        h.enabled = true;
        h.sensitivity = c.config.sensitivity;
        h.threshold = c.config.Threshold();
        const int64_t from = NowUs() - kScoreWindowUs;
        for (const auto& s : c.scores) {
          if (s.first >= from) h.samples.push_back(s);
        }
      }
    }
    const std::string json = ScoresJson(h);
    postResult(request, lm::core::AlarmType, lm::core::TextFlag, json.data(),
               static_cast<uint32_t>(json.size()));
  }

 private:
  void WorkerLoop() {
    std::vector<FrameWork> batch;
    for (;;) {
      std::vector<Camera*> ready;
      {
        std::unique_lock<std::mutex> hold(mu_);
        wake_.wait_for(hold, std::chrono::seconds(1), [this] {
          if (stopping_) return true;
          for (auto& [s, c] : cameras_) {
            if (!c->queue.empty()) return true;
          }
          return false;
        });
        if (stopping_) return;
      }
      for (auto& [stream, c] : cameras_) {
        batch.clear();
        {
          std::lock_guard<std::mutex> hold(mu_);
          c->queue.TakeAll(batch);
        }
        for (const FrameWork& w : batch) Process(*c, w);
        c->detector.OnIdle(NowUs());
        Publish(*c);
      }
    }
  }

  void Process(Camera& c, const FrameWork& w) {
    ++c.frames;
    c.lastFrameUs = w.us;
    if (w.afterGap) c.detector.OnGap();
    if ((w.flags & kFirstOfConnection) != 0) {
      c.detector.OnConnection(w.us);
      c.keyRun = 0;
    }
    // A camera that sends only key frames: said once a connection.
    c.keyRun = (w.flags & kKeyFrame) != 0 ? c.keyRun + 1 : 0;
    if (c.keyRun == kOnlyKeyFrames) {
      log(dvrcore::LogInfo, "stream " + std::to_string(c.config.stream) +
                                ": only key frames; one a second is compared, the others "
                                "count by their size");
    }
    if (!w.decode) {
      c.detector.OnFrame(w.us, w.bytes);
      return;
    }
    LumaGrid grid;
    std::string why;
    if (c.decoder.Decode(w.codec, w.params, w.unit, grid, why)) {
      ++c.decoded;
      c.decodeProblemLogged = false;
      c.detector.OnKeyFrame(w.us, &grid);
    } else {
      if (!c.decodeProblemLogged) {
        c.decodeProblemLogged = true;
        log(dvrcore::LogInfo, "stream " + std::to_string(c.config.stream) + ": " + why);
      }
      c.detector.OnKeyFrame(w.us, nullptr);
    }
  }

  // Posts the detector's events, logs its notes and keeps its scores.
  void Publish(Camera& c) {
    for (const std::string& note : c.detector.TakeNotes()) {
      log(dvrcore::LogInfo, "stream " + std::to_string(c.config.stream) + ": " + note);
    }
    for (const MotionEvent& m : c.detector.TakeEvents()) {
      const std::string xml = AlarmXml(c.config.stream, m);
      const std::string frame =
          MakeFrame(kAlarm, c.config.stream, c.alarmSeq++, m.atUs, xml.data(), xml.size());
      if (postEvent(lm::core::AlarmType, lm::core::LiveFlag, frame.data(),
                    static_cast<uint32_t>(frame.size())) == 0) {
        ++c.posted;
        log(dvrcore::LogInfo, "motion: " + xml);
      } else {
        log(dvrcore::LogWarning, "stream " + std::to_string(c.config.stream) +
                                     ": the core refused a motion alarm: " + xml);
      }
    }
    const auto scores = c.detector.TakeScores();
    if (scores.empty()) return;
    std::lock_guard<std::mutex> hold(mu_);
    for (const auto& s : scores) {
      if (!c.scores.empty() && s.first - c.scores.back().first < kScoreEveryUs) continue;
      c.scores.push_back(s);
    }
    while (!c.scores.empty() && c.scores.front().first < c.scores.back().first - kScoreWindowUs) {
      c.scores.pop_front();
    }
  }

  std::vector<std::string> problems_;                  // set in onLoad
  std::map<uint32_t, std::unique_ptr<Camera>> cameras_;  // the map is constant after onLoad
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool accepting_ = false, stopping_ = false;  // guarded by mu_
};

}  // namespace

DVRCORE_PROVIDER_PLUGIN(MotionPlugin)
