// A search requester: once the core runs, starts two searches from its worker
// thread (search 1 for 20 results, search 2 for 1000), keeps every third
// result for a while before giving it back, cancels search 2 after its fifth
// result, and logs what it got.
//
// A search request comes from plugin id 0 with the reply address in
// `target`: this plugin's own address, the search number in the low 16 bits.
//
// The worker thread starts at the end of the load phase, before any plugin is
// open, and a provider answers searches only once it is open. The worker
// therefore waits for the core's first module status document (a config event
// from the core, published after the open phase) before it searches.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "dvrcore/plugin.hpp"

namespace {

using namespace lm::core;

constexpr uint32_t kAddress = dvrcore::PluginAddress(0x22);

long indexOf(const EventParms& e) {
  const std::string text(static_cast<const char*>(e.data), e.dataLen);
  const size_t at = text.find("Index=\"");
  return at == std::string::npos ? -1 : strtol(text.c_str() + at + 7, nullptr, 10);
}

class Requester : public dvrcore::Plugin {
  int32_t onLoad(PluginInfo& info) override {
    info.moduleAddress = kAddress;
    info.provideWorker = 1;
    return 0;
  }

  void onClose() override {
    std::lock_guard<std::mutex> hold(mu_);
    closing_ = true;
    cv_.notify_all();
    log(dvrcore::LogInfo, "search 1: " + std::to_string(received_[1]) + " results, " +
                              std::to_string(outOfOrder_) + " out of order; search 2: " +
                              std::to_string(received_[2]) +
                              " results before the cancel took effect");
  }

  // The core's status document (the sign that every plugin is open) and
  // stored results addressed to this module.
  bool onEvent(const EventParms& e) override {
    if ((e.type & ~TypeModifier) == ConfigType && e.source == CoreAddress) {
      std::lock_guard<std::mutex> hold(mu_);
      pluginsOpen_ = true;
      cv_.notify_all();
      return false;
    }
    if ((e.flags & StoredFlag) == 0 || e.data == nullptr) return false;
    const uint32_t search = e.target & 0xFFFFu;
    if (search < 1 || search > 2) return false;
    std::lock_guard<std::mutex> hold(mu_);
    const long n = received_[search]++;
    if (indexOf(e) != n) ++outOfOrder_;
    if (search == 2 && n == 4) cancel(kAddress | 2u);
    if (n % 3 == 0) {
      kept_.push_back(e.data);
      cv_.notify_all();
      return true;  // kept; given back by the worker
    }
    return false;
  }

  // The worker: once every plugin is open, starts the searches, then gives
  // kept results back after a while.
  void runWorker() override {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait(hold, [this] { return pluginsOpen_ || closing_; });
    if (closing_) return;
    hold.unlock();
    search(AlarmType, kAddress | 1u, "count=20", LiveFlag | XmlFlag);
    search(AlarmType, kAddress | 2u, "count=1000", LiveFlag | XmlFlag);
    hold.lock();
    for (;;) {
      cv_.wait_for(hold, std::chrono::milliseconds(20));
      while (!kept_.empty()) {
        decref(kept_.front());
        kept_.pop_front();
      }
      if (closing_) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;          // guarded by mu_
  bool pluginsOpen_ = false;      // guarded by mu_: the first status document came
  std::deque<const void*> kept_;  // guarded by mu_: payloads to give back
  long received_[3] = {0, 0, 0};  // guarded by mu_: results per search
  long outOfOrder_ = 0;           // guarded by mu_
};

}  // namespace

DVRCORE_PLUGIN(Requester)
