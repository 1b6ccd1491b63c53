#include "events/search_handler.h"

#include <cstring>
#include <exception>
#include <new>

#include "log/log.h"
#include "log/status_counters.h"
#include "plugins/plugin.h"

namespace dvr {

using namespace lm::core;

AsyncEvent::AsyncEvent(const EventParms& request) : record_(request) {
  record_.data = nullptr;
  if (request.dataLen > 0 && request.data != nullptr) {
    payload_.reset(new (std::nothrow) uint8_t[request.dataLen]);
  }
  if (payload_) {
    std::memcpy(payload_.get(), request.data, request.dataLen);
    record_.data = payload_.get();
  } else {
    record_.dataLen = 0;
  }
}

// One search thread's flow-control state, shared by the thread and by its
// result block in flight (each holds a reference).
//
// The hand-off of a result costs no lock when nobody sleeps: the provider
// looks at `inFlight` a few times before it sleeps, and the thread that lets
// the block go takes the mutex only when the provider said it sleeps. Both
// flags are sequentially consistent: the provider sets `sleeping` and then
// reads `inFlight`, the releasing thread clears `inFlight` and then reads
// `sleeping`, so at least one of them sees the other.
struct SearchHandler::Provider : BlockWaiter {
  Provider(SearchHandler* h, uint32_t t)
      : BlockWaiter{&SearchHandler::resultGone}, handler(h), target(t) {}

  void unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Wakes the provider if it sleeps (result gone, cancel or stop).
  void wake() {
    if (!sleeping.load()) return;
    std::lock_guard<std::mutex> hold(mu);
    cv.notify_one();
  }

  SearchHandler* const handler;
  const uint32_t target;  // of the request this thread answers
  std::atomic<int> refs{1};
  std::mutex mu;
  std::condition_variable cv;
  // Set at admission, cleared when the result block goes.
  std::atomic<bool> inFlight{false};
  std::atomic<bool> sleeping{false};
  // Set by a cancel of `target` while this thread runs (under the search
  // mutex, like the cancelled set); read without it.
  std::atomic<bool> cancelled{false};
};

namespace {

// The provider of the search thread running on this thread, if any.
thread_local void* t_provider = nullptr;

}  // namespace

SearchHandler::~SearchHandler() { waitForThreads(); }

bool SearchHandler::searchRequest(const EventParms& request, const PluginList& plugins) {
  if (request.source == CoreAddress || PluginIdOf(request.source) != 0 || request.target == 0) {
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(mu_);
    cancelled_.erase(request.target);
  }
  if (request.dataLen == 0) return true;  // nothing to search for
  if (onSearchThread()) return true;  // no nested searches
  auto copy = std::make_shared<AsyncEvent>(request);
  for (const auto& plugin : plugins) {
    if (!plugin->answersSearches()) continue;
    {
      std::lock_guard<std::mutex> hold(mu_);
      ++running_;
    }
    try {
      std::thread(&SearchHandler::runSearch, this, copy, plugin).detach();
    } catch (const std::system_error& e) {
      std::lock_guard<std::mutex> hold(mu_);
      --running_;
      logMessage(Error, "search thread for {} not started: {}", plugin->Filename(), e.what());
    }
  }
  StatusCounters::bump(statusCounters().searchRequests);
  return true;
}

void SearchHandler::runSearch(std::shared_ptr<AsyncEvent> request, std::shared_ptr<Plugin> plugin) {
  bypassBlockCache();
  auto* self = new Provider(this, request->record().target);
  {
    std::lock_guard<std::mutex> hold(mu_);
    registry_.insert(self);
    if (cancelled_.count(self->target) != 0) self->cancelled.store(true);
  }
  t_provider = self;
  try {
    plugin->DeliverSearch(request->record());
  } catch (const std::exception& e) {
    logMessage(Error, "search in {} ended by an exception: {}", plugin->Filename(), e.what());
  } catch (...) {
    logMessage(Error, "search in {} ended by an exception", plugin->Filename());
  }
  t_provider = nullptr;
  {
    std::lock_guard<std::mutex> hold(mu_);
    registry_.erase(self);
  }
  // The last result may still be in flight; its block keeps the provider.
  self->unref();
  // Drop the references first: the plugin may be freed (closed and unloaded)
  // here, which must happen before the core can consider this search over.
  request.reset();
  plugin.reset();
  std::lock_guard<std::mutex> hold(mu_);
  if (--running_ == 0) allDone_.notify_all();
}

bool SearchHandler::admitResult(const EventParms& record, void* payload) {
  auto* provider = static_cast<Provider*>(t_provider);
  if (provider == nullptr || provider->handler != this) return false;
  if (refused(*provider, record.target)) return false;
  if (payload != nullptr) {
    // The previous result usually goes within microseconds of delivery.
    for (int i = 0; i < kSpins && provider->inFlight.load() && !stopping_.load(); ++i) {
      std::this_thread::yield();
    }
    if (provider->inFlight.load()) {
      std::unique_lock<std::mutex> hold(provider->mu);
      provider->sleeping.store(true);
      while (provider->inFlight.load() && !stopping_.load() && !provider->cancelled.load()) {
        provider->cv.wait(hold);
      }
      provider->sleeping.store(false);
    }
    if (stopping_.load() || refused(*provider, record.target)) return false;
    provider->inFlight.store(true);
    provider->refs.fetch_add(1, std::memory_order_relaxed);
    pending_.fetch_add(1);
    setBlockWaiter(payload, provider);
  }
  StatusCounters& c = statusCounters();
  StatusCounters::bump(c.searchResults);
  StatusCounters::bump(c.searchResultBytes, record.dataLen);
  return true;
}

bool SearchHandler::refused(const Provider& provider, uint32_t target) {
  if (target == provider.target) return provider.cancelled.load();
  return isCancelled(target);
}

void SearchHandler::resultGone(BlockWaiter* waiter) {
  auto* provider = static_cast<Provider*>(waiter);
  SearchHandler* handler = provider->handler;
  // The count first: once inFlight is clear the provider may admit its next
  // result at once.
  handler->pending_.fetch_sub(1);
  provider->inFlight.store(false);
  provider->wake();
  provider->unref();
}

void SearchHandler::cancel(uint32_t target) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    cancelled_.insert(target);
    // A provider waiting for its previous result to go stops waiting: its
    // next result is refused anyway.
    for (Provider* p : registry_) {
      if (p->target != target) continue;
      p->cancelled.store(true);
      p->wake();
    }
  }
  StatusCounters::bump(statusCounters().searchCancels);
}

bool SearchHandler::isCancelled(uint32_t target) {
  std::lock_guard<std::mutex> hold(mu_);
  return cancelled_.count(target) != 0;
}

void SearchHandler::stop() {
  stopping_.store(true);
  std::lock_guard<std::mutex> hold(mu_);
  for (Provider* p : registry_) {
    std::lock_guard<std::mutex> holdProvider(p->mu);
    p->cv.notify_all();
  }
}

void SearchHandler::waitForThreads() {
  std::unique_lock<std::mutex> hold(mu_);
  allDone_.wait(hold, [this] { return running_ == 0; });
}

bool SearchHandler::onSearchThread() const {
  const auto* provider = static_cast<const Provider*>(t_provider);
  return provider != nullptr && provider->handler == this;
}

}  // namespace dvr
