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
  auto copy = std::make_shared<AsyncEvent>(request);
  if (onSearchThread()) return true;  // no nested searches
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
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> hold(mu_);
    registry_.emplace(self, std::make_shared<StoredProvider>());
  }
  try {
    plugin->DeliverSearch(request->record());
  } catch (const std::exception& e) {
    logMessage(Error, "search in {} ended by an exception: {}", plugin->Filename(), e.what());
  } catch (...) {
    logMessage(Error, "search in {} ended by an exception", plugin->Filename());
  }
  {
    std::lock_guard<std::mutex> hold(mu_);
    registry_.erase(self);
  }
  // Drop the references first: the plugin may be freed (closed and unloaded)
  // here, which must happen before the core can consider this search over.
  request.reset();
  plugin.reset();
  std::lock_guard<std::mutex> hold(mu_);
  if (--running_ == 0) allDone_.notify_all();
}

bool SearchHandler::admitResult(const EventParms& record, const void* payload) {
  std::shared_ptr<StoredProvider> provider;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (cancelled_.count(record.target) != 0) return false;
    auto it = registry_.find(std::this_thread::get_id());
    if (it == registry_.end()) return false;
    provider = it->second;
  }
  if (payload != nullptr) {
    std::unique_lock<std::mutex> hold(provider->mu);
    while (provider->pending != nullptr && !stopping_.load()) provider->cv.wait(hold);
    if (stopping_.load()) return false;
    provider->pending = payload;
    pendingCount_.fetch_add(1);
  }
  StatusCounters& c = statusCounters();
  StatusCounters::bump(c.searchResults);
  StatusCounters::bump(c.searchResultBytes, record.dataLen);
  return true;
}

void SearchHandler::onBlockFreed(const void* payload) {
  if (pendingCount_.load() == 0) return;
  std::lock_guard<std::mutex> hold(mu_);
  for (auto& entry : registry_) {
    StoredProvider& p = *entry.second;
    std::lock_guard<std::mutex> holdProvider(p.mu);
    if (p.pending == payload) {
      p.pending = nullptr;
      pendingCount_.fetch_sub(1);
      p.cv.notify_one();
    }
  }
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
  for (auto& entry : registry_) {
    std::lock_guard<std::mutex> holdProvider(entry.second->mu);
    entry.second->cv.notify_all();
  }
}

void SearchHandler::waitForThreads() {
  std::unique_lock<std::mutex> hold(mu_);
  allDone_.wait(hold, [this] { return running_ == 0; });
}

bool SearchHandler::onSearchThread() {
  std::lock_guard<std::mutex> hold(mu_);
  return registry_.count(std::this_thread::get_id()) != 0;
}

}  // namespace dvr
