// camera.so (plugin id 0x34): network cameras. Each camera of plugins.conf
// (camera_config.h, README.md) runs on a thread of the plugin's own
// (rtsp_camera.h) that pulls its RTSP stream and posts every access unit as
// a live video or audio event whose payload is a version 2 frame (frame.h):
// H.264 or H.265 video and AAC, G.711 or L16 audio, passed through as they
// came. The recorder stores them like any frame.
//
// A camera with a live_url also pulls its live sub-stream, on a thread and
// connection of its own; those frames carry flag 8 (never recorded).
//
// State: a video search whose query is the text "cameras" is answered with
// one text result, the state of every camera as a JSON list (StateJson),
// cameras not started for bad settings included with their error;
// the same list is logged when the plugin closes.
//
// Threads: onLoad/onOpen/onClose on the main thread; the cameras on their
// own threads; onSearch on a search thread.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "camera_config.h"
#include "dvrcore/plugin.hpp"
#include "plugin_settings.h"
#include "rtsp_camera.h"

namespace {

using dvr::cam::CameraSettings;
using dvr::cam::RtspCamera;

constexpr char kStateQuery[] = "cameras";

class CameraPlugin : public dvrcore::Plugin {
 public:
  int32_t onLoad(lm::core::PluginInfo& info) override {
    settings_ = dvr::cam::ReadCameraSettings(dvr::plugins::Settings::Load());
    info.moduleAddress = dvrcore::PluginAddress(0x34);
    info.videoSubscription = lm::core::provides;
    info.audioSubscription = lm::core::provides;
    return 0;
  }

  int32_t onOpen() override {
    for (const std::string& e : settings_.errors) log(dvrcore::LogError, e);
    if (settings_.cameras.empty()) {
      log(dvrcore::LogInfo, "no cameras in plugins.conf (camera.<stream>.url=rtsp://...)");
    }
    std::lock_guard<std::mutex> hold(mu_);
    const auto make = [this](const dvr::cam::CameraConfig& c) {
      return std::make_unique<RtspCamera>(
          c, settings_.backoffMinMs, settings_.backoffMaxMs,
          [this](uint16_t kind, std::string_view frame) {
            return postEvent(kind, lm::core::LiveFlag, frame.data(),
                             static_cast<uint32_t>(frame.size()));
          },
          [this](int level, const std::string& text) { log(level, text); });
    };
    for (const dvr::cam::CameraConfig& c : settings_.cameras) {
      cameras_.push_back(make(c));
      // The live sub-stream: a camera of its own (thread, connection,
      // backoff), whose failures leave the main stream alone.
      std::unique_ptr<RtspCamera> sub;
      if (!c.liveUrl.empty()) {
        dvr::cam::CameraConfig live = c;
        live.url = c.liveUrl;
        live.liveUrl.clear();
        live.subStream = true;
        sub = make(live);
      }
      subs_.push_back(std::move(sub));
    }
    rejected_.clear();
    for (const CameraSettings::Rejected& r : settings_.rejected) {
      dvr::cam::CameraState state;
      state.stream = r.stream;
      state.name = r.name;
      state.url = r.url;
      state.state = "not started";
      state.error = r.error;
      rejected_.push_back(state);
    }
    for (auto& c : cameras_) c->start();
    for (auto& c : subs_) {
      if (c) c->start();
    }
    log(dvrcore::LogInfo, std::to_string(cameras_.size()) + " cameras started");
    return 0;
  }

  void onClose() override {
    // Every camera is asked first, then each joined: they end together.
    std::lock_guard<std::mutex> hold(mu_);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> stoppers;
    for (auto& c : cameras_) stoppers.emplace_back([&c] { c->stop(); });
    for (auto& c : subs_) {
      if (c) stoppers.emplace_back([&c] { c->stop(); });
    }
    for (auto& t : stoppers) t.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    log(dvrcore::LogInfo, "cameras stopped in " + std::to_string(ms.count()) + " ms");
    log(dvrcore::LogInfo, "camera state: " + stateJsonLocked());
  }

  void onUnload() override {
    std::lock_guard<std::mutex> hold(mu_);
    subs_.clear();
    cameras_.clear();
  }

  void onSearch(const lm::core::EventParms& request) override {
    const std::string_view query(static_cast<const char*>(request.data),
                                 request.data == nullptr ? 0 : request.dataLen);
    if (query != kStateQuery) return;
    const std::string json = stateJson();
    postResult(request, lm::core::VideoType, lm::core::TextFlag, json.data(),
               static_cast<uint32_t>(json.size()));
  }

 private:
  std::string stateJson() const {
    std::lock_guard<std::mutex> hold(mu_);
    return stateJsonLocked();
  }
  std::string stateJsonLocked() const {
    // Started or not, by stream number.
    std::vector<dvr::cam::CameraState> states = rejected_;
    for (size_t i = 0; i < cameras_.size(); ++i) {
      dvr::cam::CameraState state = cameras_[i]->state();
      if (subs_[i]) state.sub = std::make_shared<const dvr::cam::CameraState>(subs_[i]->state());
      states.push_back(std::move(state));
    }
    std::stable_sort(states.begin(), states.end(),
                     [](const auto& a, const auto& b) { return a.stream < b.stream; });
    return dvr::cam::StateJson(states);
  }

  CameraSettings settings_;  // set in onLoad
  mutable std::mutex mu_;  // guards cameras_ (the cameras lock their own state)
  std::vector<std::unique_ptr<RtspCamera>> cameras_;
  std::vector<std::unique_ptr<RtspCamera>> subs_;  // per camera its live sub-stream, or null
  std::vector<dvr::cam::CameraState> rejected_;  // cameras whose settings are bad
};

}  // namespace

DVRCORE_PROVIDER_PLUGIN(CameraPlugin)
