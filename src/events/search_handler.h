// Stored-data searches: fan-out of a request to every plugin that can answer
// it, each on a thread of its own, cancellation, and flow control of the
// results (one result payload in flight per search thread).
//
// Lock order: the search mutex, then a provider's mutex. Admission never holds
// the search mutex while it waits on a provider.
//
// Lifetime: search threads are detached but counted; waitForThreads() returns
// once every one of them has finished, so the handler (and the core that owns
// it) is never destroyed under a running search. After stop(), waiting
// providers are woken and every further result is refused, so well-behaved
// providers return.
//
// Thread safety: any thread.

#ifndef DVR_EVENTS_SEARCH_HANDLER_H_
#define DVR_EVENTS_SEARCH_HANDLER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dvrcore/plugin_api.h"

namespace dvr {

class Plugin;

// The shared copy of one search request, with a private copy of its payload.
class AsyncEvent {
 public:
  explicit AsyncEvent(const lm::core::EventParms& request);
  const lm::core::EventParms& record() const { return record_; }

 private:
  lm::core::EventParms record_;
  std::unique_ptr<uint8_t[]> payload_;
};

class SearchHandler {
 public:
  // One running search thread's flow-control state.
  struct StoredProvider {
    std::mutex mu;
    std::condition_variable cv;
    const void* pending = nullptr;  // guarded by mu: the result payload in flight
  };

  using PluginList = std::vector<std::shared_ptr<Plugin>>;

  SearchHandler() = default;
  SearchHandler(const SearchHandler&) = delete;
  SearchHandler& operator=(const SearchHandler&) = delete;
  ~SearchHandler();

  // A record from plugin id 0 (not the core) with a nonzero target is a
  // search request: returns true and starts one thread per plugin of
  // `plugins` that can answer it. Any other record: false.
  bool searchRequest(const lm::core::EventParms& request, const PluginList& plugins);

  // Result admission for a targeted record from a module, `payload` being its
  // payload block (or null). False: drop it (cancelled search, not posted
  // from a search thread, or shutting down). True: the record may be queued;
  // when it has a payload this returned only after the thread's previous
  // result payload was freed.
  bool admitResult(const lm::core::EventParms& record, const void* payload);

  // The freed hook of payload blocks: wakes the provider waiting on `payload`.
  void onBlockFreed(const void* payload);

  void cancel(uint32_t target);
  bool isCancelled(uint32_t target);

  // Shut-down: refuse results from now on and wake every waiting provider.
  void stop();
  // Blocks until no search thread runs.
  void waitForThreads();

  // Whether the calling thread is a search thread.
  bool onSearchThread();

 private:
  void runSearch(std::shared_ptr<AsyncEvent> request, std::shared_ptr<Plugin> plugin);

  std::mutex mu_;  // the search mutex
  std::unordered_set<uint32_t> cancelled_;  // guarded by mu_
  std::unordered_map<std::thread::id, std::shared_ptr<StoredProvider>> registry_;  // guarded by mu_
  size_t running_ = 0;                // guarded by mu_: started and not yet finished threads
  std::condition_variable allDone_;  // signalled when running_ drops to 0

  // Number of providers with a pending payload: lets the freed hook skip the
  // search mutex for the ordinary, unsearched block.
  std::atomic<int> pendingCount_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace dvr

#endif  // DVR_EVENTS_SEARCH_HANDLER_H_
