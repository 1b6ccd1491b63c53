// Soak search requester: from its worker thread keeps a few alarm searches
// running at all times (settings: searches, 3 by default), each for a random
// number of results (or `results`); about half of them (or every
// `cancel_every`th) are cancelled part-way (or when they run too long), the
// rest run to the end. Results arrive on the dispatcher: each is checked (intact, numbered
// in order per provider), every fourth is kept for a few milliseconds and
// given back by the worker. Searches start once the soak program says so
// (the go file); with `load_ms` set none starts after that long.
//
// A search that ran to the end must bring exactly count x providers results.
// Results of a search that already ended (queued before its cancel took
// effect) are counted as late, not checked against a search.
//
// Threads: runWorker on the worker thread, onEvent on the dispatcher, onClose
// on the main thread; all state is guarded by mu_.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "dvrcore/plugin.hpp"
#include "soak_common.h"

namespace {

using namespace lm::core;
using Clock = std::chrono::steady_clock;

constexpr auto kLongestSearch = std::chrono::seconds(5);

class Requester : public dvrcore::Plugin {
  int32_t onLoad(PluginInfo& info) override {
    info.moduleAddress = dvrcore::PluginAddress(SOAK_ID);
    info.provideWorker = 1;
    return 0;
  }

  int32_t onOpen() override {
    const soak::Settings s = soak::readSettings(soak::kSettingsFile);
    providers_ = static_cast<uint32_t>(soak::setting(s, "providers", 2));
    active_limit_ = static_cast<uint32_t>(soak::setting(s, "searches", 3));
    results_each_ = static_cast<uint32_t>(soak::setting(s, "results", 0));
    cancel_every_ = static_cast<uint32_t>(soak::setting(s, "cancel_every", 0));
    load_ms_ = soak::setting(s, "load_ms", 0);
    return 0;
  }

  void runWorker() override {
    if (!waitForOpen(std::chrono::seconds(60))) return;
    if (!soak::waitForGo([this](auto limit) { return waitForClose(limit); })) return;
    std::unique_lock<std::mutex> hold(mu_);
    const auto loadEnd = Clock::now() + std::chrono::milliseconds(load_ms_);
    while (!closing()) {
      const auto now = Clock::now();
      while (!kept_.empty() && kept_.front().first <= now) {
        decref(kept_.front().second);
        kept_.pop_front();
        ++givenBack_;
      }
      for (auto it = active_.begin(); it != active_.end();) {
        Search& s = it->second;
        const uint64_t expected = uint64_t{s.count} * providers_;
        if (s.received == expected) {
          ++completed_;
          it = active_.erase(it);
        } else if (s.received >= s.cancelAt || now > s.deadline) {
          cancel(address() | it->first);
          ++cancelled_;
          if (s.cancelAt == UINT64_MAX) ++overdue_;
          it = active_.erase(it);
        } else {
          ++it;
        }
      }
      while (active_.size() < active_limit_ && (load_ms_ == 0 || now < loadEnd)) startSearch();
      cv_.wait_for(hold, std::chrono::milliseconds(2));
    }
    giveBackAll();
  }

  bool onEvent(const EventParms& e) override {
    if ((e.flags & StoredFlag) == 0 || !SameModule(e.target, address())) return false;
    std::lock_guard<std::mutex> hold(mu_);
    ++results_;
    soak::Head h;
    if (!soak::checkPayload(e.data, e.dataLen, &h) || h.sender != e.source) {
      ++corrupt_;
      return false;
    }
    const auto it = active_.find(e.target & 0xFFFFu);
    if (it == active_.end()) {
      ++late_;
      return false;
    }
    Search& s = it->second;
    uint32_t& last = s.lastIndex[e.source];
    if (h.sequence != last + 1) ++outOfOrder_;
    last = h.sequence;
    ++s.received;
    if (results_ % 4 != 0) return false;
    kept_.emplace_back(Clock::now() + std::chrono::milliseconds(rng_.range(1, 20)), e.data);
    ++keptTotal_;
    return true;
  }

  void onClose() override {
    std::lock_guard<std::mutex> hold(mu_);
    giveBackAll();
  }

  void onUnload() override {
    std::lock_guard<std::mutex> hold(mu_);
    soak::writeSummary(SOAK_NAME, {{"searches", started_},
                                   {"completed", completed_},
                                   {"cancelled", cancelled_},
                                   {"overdue", overdue_},
                                   {"results", results_},
                                   {"late", late_},
                                   {"kept", keptTotal_},
                                   {"given_back", givenBack_},
                                   {"still_kept", kept_.size()},
                                   {"corrupt", corrupt_},
                                   {"out_of_order", outOfOrder_}});
  }

  struct Search {
    uint32_t count = 0;
    uint64_t cancelAt = UINT64_MAX;  // results after which to cancel; MAX = run to the end
    Clock::time_point deadline;
    uint64_t received = 0;
    std::map<uint32_t, uint32_t> lastIndex;  // per provider address
  };

  // REQUIRES: mu_ held.
  void startSearch() {
    // Search numbers 1..65535, in turn; a number comes back long after its
    // search ended.
    number_ = number_ % 0xFFFFu + 1;
    Search& s = active_[number_];
    s = Search{};
    s.count = results_each_ != 0 ? results_each_ : rng_.range(1, 200);
    const bool cancel = cancel_every_ != 0 ? started_ % cancel_every_ == 0 : rng_.range(0, 1) == 0;
    if (cancel) s.cancelAt = rng_.range(0, s.count * providers_);
    s.deadline = Clock::now() + kLongestSearch;
    ++started_;
    const std::string query = "count=" + std::to_string(s.count);
    search(AlarmType, address() | number_, query);
  }

  void giveBackAll() {
    for (const auto& k : kept_) decref(k.second);
    givenBack_ += kept_.size();
    kept_.clear();
  }

  // Set in onOpen, before the worker reads them.
  uint32_t providers_ = 2;
  uint32_t active_limit_ = 3;   // searches running at once
  uint32_t results_each_ = 0;   // results asked of each provider; 0: 1..200 at random
  uint32_t cancel_every_ = 0;   // cancel every Nth search part-way; 0: about half at random
  uint64_t load_ms_ = 0;        // no search starts after this long; 0: until closing

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, Search> active_;                          // guarded by mu_
  std::deque<std::pair<Clock::time_point, const void*>> kept_;  // guarded by mu_
  soak::Rng rng_{SOAK_ID};                                      // guarded by mu_
  uint32_t number_ = 0;                                         // guarded by mu_
  uint64_t started_ = 0, completed_ = 0, cancelled_ = 0, overdue_ = 0;  // guarded by mu_
  uint64_t results_ = 0, late_ = 0, keptTotal_ = 0, givenBack_ = 0;      // guarded by mu_
  uint64_t corrupt_ = 0, outOfOrder_ = 0;                               // guarded by mu_
};

}  // namespace

DVRCORE_PLUGIN(Requester)
