// Soak consumer: receives live video, audio and alarms, checks every soak
// payload (intact, and in posting order per producer), keeps some of them for
// a while and gives them back from its worker thread.
//
// SOAK_KEEP_EVERY and SOAK_HOLD_MS (the longest hold) differ between the
// consumers; kept payloads are capped at 8 MiB per consumer.
//
// Threads: onEvent on the dispatcher, runWorker on the worker thread,
// onClose on the main thread; the kept list and the counters are guarded by mu_.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "dvrcore/plugin.hpp"
#include "soak_common.h"

namespace {

using namespace lm::core;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMaxKeptBytes = 8u << 20;

class Consumer : public dvrcore::Plugin {
  int32_t onLoad(PluginInfo& info) override {
    info.moduleAddress = dvrcore::PluginAddress(SOAK_ID);
    info.videoSubscription = receives;
    info.audioSubscription = receives;
    info.alarmSubscription = receives;
    info.provideWorker = 1;
    return 0;
  }

  bool onEvent(const EventParms& e) override {
    if ((e.flags & StoredFlag) != 0) return false;
    const uint32_t type = e.type & ~TypeModifier;
    if (type != VideoType && type != AudioType && type != AlarmType) return false;
    if (PluginIdOf(e.source) < soak::kProducerIds[0] || PluginIdOf(e.source) > soak::kProducerIds[2]) {
      return false;  // the core's own alarms, for one
    }
    std::lock_guard<std::mutex> hold(mu_);
    ++received_;
    bytes_ += e.dataLen;
    soak::Head h;
    if (!soak::checkPayload(e.data, e.dataLen, &h) || h.sender != e.source) {
      ++corrupt_;
      return false;
    }
    // A producer numbers its posts in order; gaps are posts the core refused.
    uint32_t& last = lastSequence_[e.source];
    if (h.sequence <= last) ++outOfOrder_;
    last = h.sequence;

    if (received_ % SOAK_KEEP_EVERY != 0 || keptBytes_ + e.dataLen > kMaxKeptBytes) return false;
    const auto hold_for = std::chrono::milliseconds(rng_.range(1, SOAK_HOLD_MS));
    kept_.push_back({Clock::now() + hold_for, e.data, e.dataLen});
    keptBytes_ += e.dataLen;
    ++keptTotal_;
    return true;
  }

  void runWorker() override {
    std::unique_lock<std::mutex> hold(mu_);
    while (!closing()) {
      cv_.wait_for(hold, std::chrono::milliseconds(5));
      // Holds differ, so look at every entry, not just the oldest.
      const auto now = Clock::now();
      for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->until <= now) {
          giveBack(*it);
          it = kept_.erase(it);
        } else {
          ++it;
        }
      }
    }
    giveBackAll();
  }

  void onClose() override {
    std::lock_guard<std::mutex> hold(mu_);
    giveBackAll();
  }

  void onUnload() override {
    std::lock_guard<std::mutex> hold(mu_);
    soak::writeSummary(SOAK_NAME, {{"received", received_},
                                   {"bytes", bytes_},
                                   {"kept", keptTotal_},
                                   {"given_back", givenBack_},
                                   {"still_kept", kept_.size()},
                                   {"corrupt", corrupt_},
                                   {"out_of_order", outOfOrder_}});
  }

  struct Kept {
    Clock::time_point until;
    const void* payload;
    uint32_t length;
  };

  // REQUIRES: mu_ held.
  void giveBack(const Kept& k) {
    decref(k.payload);
    keptBytes_ -= k.length;
    ++givenBack_;
  }
  void giveBackAll() {
    for (const Kept& k : kept_) giveBack(k);
    kept_.clear();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Kept> kept_;                       // guarded by mu_
  std::map<uint32_t, uint32_t> lastSequence_;  // guarded by mu_: per producer
  soak::Rng rng_{SOAK_ID};                      // guarded by mu_
  uint64_t keptBytes_ = 0;                      // guarded by mu_
  uint64_t received_ = 0, bytes_ = 0, keptTotal_ = 0, givenBack_ = 0;  // guarded by mu_
  uint64_t corrupt_ = 0, outOfOrder_ = 0;                              // guarded by mu_
};

}  // namespace

DVRCORE_PLUGIN(Consumer)
