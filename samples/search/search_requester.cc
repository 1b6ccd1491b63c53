// A search requester: once the core runs, starts two searches from its worker
// thread (search 1 for 20 results, search 2 for 1000), keeps every third
// result for a while before giving it back, cancels search 2 after its fifth
// result, and logs what it got.
//
// A search request comes from plugin id 0 with the reply address in
// `target`: this plugin's own address, the search number in the low 16 bits.

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "dvrcore/plugin_api.h"

using namespace lm::core;

namespace {

constexpr uint32_t kAddress = 0x22u << 16;
PostEventFn g_post = nullptr;

std::mutex g_mu;
std::condition_variable g_cv;
bool g_closing = false;              // guarded by g_mu
std::deque<void*> g_kept;            // guarded by g_mu: payloads to give back
long g_received[3] = {0, 0, 0};      // guarded by g_mu: results per search
long g_outOfOrder = 0;               // guarded by g_mu

void post(uint32_t type, uint32_t flags, uint32_t source, uint32_t target, const std::string& text,
          int32_t level = 0) {
  EventParms e = MakeEvent(type, flags, source);
  e.target = target;
  e.setLevel(level);
  e.data = text.empty() ? nullptr : const_cast<char*>(text.data());
  e.dataLen = static_cast<uint32_t>(text.size());
  g_post(&e);
}

void log(const std::string& text) { post(LogType, LiveFlag | TextFlag, kAddress, 0, text, 25); }

void giveBack(void* payload) {
  EventParms e = MakeEvent(DecrefType, 0, kAddress);
  e.data = payload;
  g_post(&e);
}

long indexOf(const EventParms& e) {
  const char* p = static_cast<const char*>(e.data);
  const std::string text(p, e.dataLen);
  const size_t at = text.find("Index=\"");
  return at == std::string::npos ? -1 : strtol(text.c_str() + at + 7, nullptr, 10);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t Load(const LoadParms* in, PluginInfo* info) {
  g_post = in->callback;
  info->moduleAddress = kAddress;
  info->provideWorker = 1;
  return 0;
}

__attribute__((visibility("default"))) int32_t Unload(const ParmsHeader*, ResultParms*) { return 0; }
__attribute__((visibility("default"))) int32_t Open(const OpenParms*, OpenParms*) { return 0; }

__attribute__((visibility("default"))) int32_t Close(const ResultParms*, ResultParms*) {
  std::unique_lock<std::mutex> hold(g_mu);
  g_closing = true;
  g_cv.notify_all();
  log("search 1: " + std::to_string(g_received[1]) + " results, " +
      std::to_string(g_outOfOrder) + " out of order; search 2: " + std::to_string(g_received[2]) +
      " results before the cancel took effect");
  return 0;
}

// Stored results addressed to this module.
__attribute__((visibility("default"))) int32_t OnEvent(const EventParms* e) {
  if ((e->flags & StoredFlag) == 0 || e->data == nullptr) return 0;
  const uint32_t search = e->target & 0xFFFFu;
  if (search < 1 || search > 2) return 0;
  std::lock_guard<std::mutex> hold(g_mu);
  const long n = g_received[search]++;
  if (indexOf(*e) != n) ++g_outOfOrder;
  if (search == 2 && n == 4) post(CancelType, 0, kAddress, kAddress | 2u, "");
  if (n % 3 == 0) {
    g_kept.push_back(e->data);
    g_cv.notify_all();
    return 1;  // kept; given back by the worker
  }
  return 0;
}

// The worker: starts the searches, then gives kept results back after a while.
__attribute__((visibility("default"))) int32_t IOCTL(const IoctlParms* in, IoctlParms*) {
  if (in->code != IoctlRunWorker) return 0;
  post(AlarmType, LiveFlag | XmlFlag, 0, kAddress | 1u, "count=20");
  post(AlarmType, LiveFlag | XmlFlag, 0, kAddress | 2u, "count=1000");
  std::unique_lock<std::mutex> hold(g_mu);
  for (;;) {
    g_cv.wait_for(hold, std::chrono::milliseconds(20));
    while (!g_kept.empty()) {
      void* p = g_kept.front();
      g_kept.pop_front();
      giveBack(p);
    }
    if (g_closing) return 0;
  }
}

}  // extern "C"
