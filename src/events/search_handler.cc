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
struct SearchHandler::Provider : BlockWaiter {
  explicit Provider(SearchHandler* h) : BlockWaiter{&SearchHandler::resultGone}, handler(h) {}

  void unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  SearchHandler* const handler;
  std::atomic<int> refs{1};
  std::mutex mu;
  std::condition_variable cv;
  // Set at admission, cleared when the result block goes; changed under mu.
  bool inFlight = false;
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
  auto* self = new Provider(this);
  {
    std::lock_guard<std::mutex> hold(mu_);
    registry_.insert(self);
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
  if (isCancelled(record.target)) return false;
  if (payload != nullptr) {
    {
      std::unique_lock<std::mutex> hold(provider->mu);
      while (provider->inFlight && !stopping_.load()) provider->cv.wait(hold);
      if (stopping_.load()) return false;
      provider->inFlight = true;
    }
    provider->refs.fetch_add(1, std::memory_order_relaxed);
    pending_.fetch_add(1);
    setBlockWaiter(payload, provider);
  }
  StatusCounters& c = statusCounters();
  StatusCounters::bump(c.searchResults);
  StatusCounters::bump(c.searchResultBytes, record.dataLen);
  return true;
}

void SearchHandler::resultGone(BlockWaiter* waiter) {
  auto* provider = static_cast<Provider*>(waiter);
  SearchHandler* handler = provider->handler;
  {
    std::lock_guard<std::mutex> hold(provider->mu);
    provider->inFlight = false;
    provider->cv.notify_one();
  }
  handler->pending_.fetch_sub(1);
  provider->unref();
}

void SearchHandler::cancel(uint32_t target) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    cancelled_.insert(target);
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
