// Soak producer: from its worker thread, posts live video, audio and alarm
// events of mixed sizes (64 B .. 64 KiB) at the rate the settings ask for.
//
// Flow control: video and audio go out with the output bit set, so the core
// hands them back to this plugin as well; alarms come back through the alarm
// subscription. The worker keeps at most `window` of its own events between
// posting and delivery, so a slow dispatcher slows the producer instead of
// filling the queue. The worker starts once the soak program says so (the
// go file); with `load_ms` set it stops posting that long after and stays
// quiet until the plugin closes.
//
// Threads: runWorker on the worker thread, onEvent on the dispatcher; the
// counters they share are atomics, the wait uses mu_.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dvrcore/plugin.hpp"
#include "soak_common.h"

namespace {

using namespace lm::core;

class Producer : public dvrcore::Plugin {
  int32_t onLoad(PluginInfo& info) override {
    info.moduleAddress = dvrcore::PluginAddress(SOAK_ID);
    info.alarmSubscription = receives;
    info.provideWorker = 1;
    return 0;
  }

  int32_t onOpen() override {
    const soak::Settings s = soak::readSettings(soak::kSettingsFile);
    rate_ = soak::setting(s, "rate", 500);
    window_ = soak::setting(s, "window", 256);
    seed_ = soak::setting(s, "seed", 1) * 1000003u + SOAK_ID;
    loadMs_ = soak::setting(s, "load_ms", 0);
    return 0;
  }

  void runWorker() override {
    if (!waitForOpen(std::chrono::seconds(60))) return;
    if (!soak::waitForGo([this](auto limit) { return waitForClose(limit); })) return;
    soak::Rng rng(seed_);
    std::vector<uint8_t> payload;
    const auto period = std::chrono::nanoseconds(1000000000 / (rate_ == 0 ? 1 : rate_));
    auto next = std::chrono::steady_clock::now();
    const auto loadEnd = next + std::chrono::milliseconds(loadMs_);
    uint32_t sequence = 0;
    while (!closing()) {
      // Paced; a late worker does not make up for lost time in a burst.
      next += period;
      const auto now = std::chrono::steady_clock::now();
      if (loadMs_ != 0 && now >= loadEnd) {
        while (!waitForClose(std::chrono::seconds(1))) {
        }
        break;
      }
      if (next < now - std::chrono::milliseconds(100)) next = now;
      if (next > now) std::this_thread::sleep_until(next);
      if (!waitForRoom()) break;

      const uint32_t pick = rng.range(0, 9);
      const uint32_t type = pick < 5 ? VideoType : (pick < 8 ? AudioType : AlarmType);
      const uint32_t length = rng.logSize(soak::kMinPayload, soak::kMaxPayload);
      soak::fillPayload(payload, length, address(), ++sequence);
      EventParms e = MakeEvent(type, LiveFlag | (type == AlarmType ? XmlFlag : 0), address());
      if (type != AlarmType) e.setOutput(true);  // comes back to this plugin too
      e.data = payload.data();
      e.dataLen = length;
      inFlight_.fetch_add(1, std::memory_order_relaxed);
      const int32_t r = post(e);
      if (r == 0) {
        ++accepted_;
        bytes_ += length;
      } else {
        inFlight_.fetch_sub(1, std::memory_order_relaxed);
        (r == 5 ? throttled_ : refused_)++;
      }
    }
  }

  bool onEvent(const EventParms& e) override {
    if (e.source != address() || (e.flags & StoredFlag) != 0) return false;
    soak::Head h;
    if (!soak::checkPayload(e.data, e.dataLen, &h) || h.sender != address()) ++corrupt_;
    ++returned_;
    {
      std::lock_guard<std::mutex> hold(mu_);
      inFlight_.fetch_sub(1, std::memory_order_relaxed);
    }
    cv_.notify_one();
    return false;
  }

  void onUnload() override {
    soak::writeSummary(SOAK_NAME, {{"posted", accepted_},
                                   {"bytes", bytes_},
                                   {"throttled", throttled_},
                                   {"refused", refused_},
                                   {"returned", returned_.load()},
                                   {"corrupt", corrupt_.load()}});
  }

  // Waits until fewer than `window` events are on their way. False when the
  // plugin is closing.
  bool waitForRoom() {
    std::unique_lock<std::mutex> hold(mu_);
    while (inFlight_.load(std::memory_order_relaxed) >= static_cast<int64_t>(window_)) {
      if (closing()) return false;
      cv_.wait_for(hold, std::chrono::milliseconds(20));
    }
    return !closing();
  }

  // Set in onOpen, before the worker reads them (waitForOpen orders them).
  uint64_t rate_ = 500;
  uint64_t window_ = 256;
  uint64_t seed_ = 1;
  uint64_t loadMs_ = 0;  // 0: post until closing

  // Worker thread only; read by onUnload after the worker has returned.
  uint64_t accepted_ = 0;
  uint64_t bytes_ = 0;
  uint64_t throttled_ = 0;
  uint64_t refused_ = 0;

  // Relaxed: counters, plus the wait below under mu_ for the wake-up.
  std::atomic<int64_t> inFlight_{0};
  std::atomic<uint64_t> returned_{0};
  std::atomic<uint64_t> corrupt_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace

DVRCORE_PLUGIN(Producer)
