// Stored-data searches: fan-out of a request to every plugin that can answer
// it, each on a thread of its own, cancellation, and flow control of the
// results (one result payload in flight per search thread).
//
// Flow control: each search thread has a provider record. Admitting a result
// with a payload makes the provider the waiter of that payload block; when
// the block goes (its last reference released, or the block discarded) the
// block tells exactly that provider, without the search mutex and whatever
// address the memory gets next. The block holds a reference on the provider,
// so a search thread may end while its last result is still in flight.
//
// Lock order: the search mutex, then a provider's mutex. Admission never holds
// the search mutex while it waits on a provider.
//
// Lifetime: search threads are detached but counted; waitForThreads() returns
// once every one of them has finished, so the handler (and the core that owns
// it) is never destroyed under a running search. After stop(), waiting
// providers are woken and every further result is refused, so well-behaved
// providers return. Result blocks still held by plugins refer to the handler
// until they go: the owner lets every plugin go before the handler.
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
#include <unordered_set>
#include <vector>

#include "dvrcore/plugin_api.h"
#include "events/payload_block.h"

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
  // payload block (or null), not yet seen by any other thread. False: drop it
  // (cancelled search, not posted from a search thread, or shutting down).
  // True: the record may be queued; when it has a payload this returned only
  // after the thread's previous result payload went, and the block now
  // carries this thread's flow control.
  bool admitResult(const lm::core::EventParms& record, void* payload);

  void cancel(uint32_t target);
  bool isCancelled(uint32_t target);

  // Shut-down: refuse results from now on and wake every waiting provider.
  void stop();
  // Blocks until no search thread runs.
  void waitForThreads();

  // Whether the calling thread is a search thread of this handler.
  bool onSearchThread() const;

  // Result payloads admitted whose block has not gone yet.
  int pendingResults() const { return pending_.load(); }

 private:
  struct Provider;

  static constexpr int kSpins = 64;

  void runSearch(std::shared_ptr<AsyncEvent> request, std::shared_ptr<Plugin> plugin);
  // Whether a result for `target` from this provider is refused (cancelled).
  bool refused(const Provider& provider, uint32_t target);
  static void resultGone(BlockWaiter* waiter);

  std::mutex mu_;  // the search mutex
  std::unordered_set<uint32_t> cancelled_;    // guarded by mu_
  std::unordered_set<Provider*> registry_;    // guarded by mu_: running search threads
  size_t running_ = 0;                // guarded by mu_: started and not yet finished threads
  std::condition_variable allDone_;  // signalled when running_ drops to 0

  std::atomic<int> pending_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace dvr

#endif  // DVR_EVENTS_SEARCH_HANDLER_H_
