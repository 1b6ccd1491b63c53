// A plugin for tests that keeps every payload delivered to it, with a copy of
// its bytes, and gives them all back in Close, newest first, after checking
// that none of them changed while it held them.
//
// Configuration: "<its own path>.cfg", key=value lines: address=N, alarm=N,
// log=N (PluginInfo words; numbers take a 0x prefix), keep=0 (only count
// what arrives; the default keeps).
//
// Tests in the same process reach it through dlopen(RTLD_NOLOAD) of the same
// path:
//   int32_t holder_kept()          payloads held now
//   void* holder_payload(int32_t)  the i-th held payload, oldest first
//   int32_t holder_changed()       held payloads whose bytes had changed when
//                                  Close looked at them
//   int32_t holder_given_back()    decrefs Close posted and the core answered 0
//   int32_t holder_give_back(void* payload)
//                                  posts a decref for `payload` now (whether
//                                  held or not) and forgets it; returns the
//                                  post result
//   int32_t holder_delivered(const char* prefix)
//                                  payloads delivered whose first three bytes
//                                  (or all, when shorter) are `prefix`

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dvrcore/plugin_api.h"

#define HOLDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace lm::core;

struct Held {
  void* payload;
  std::string bytes;
};

std::mutex g_mu;
std::vector<Held> g_held;  // guarded by g_mu
int32_t g_changed = 0;     // guarded by g_mu
int32_t g_givenBack = 0;   // guarded by g_mu
std::map<std::string, int32_t> g_delivered;  // guarded by g_mu
PostEventFn g_post = nullptr;
uint32_t g_address = 0;
bool g_keep = true;

std::map<std::string, uint32_t> readConfig() {
  std::map<std::string, uint32_t> config;
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&readConfig), &self) == 0 || self.dli_fname == nullptr) {
    return config;
  }
  std::ifstream in(std::string(self.dli_fname) + ".cfg");
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    config[line.substr(0, eq)] =
        static_cast<uint32_t>(std::strtoul(line.c_str() + eq + 1, nullptr, 0));
  }
  return config;
}

}  // namespace

HOLDER_EXPORT int32_t Load(const LoadParms* in, PluginInfo* info) {
  auto config = readConfig();
  g_post = in->callback;
  g_address = config["address"];
  info->moduleAddress = g_address;
  info->alarmSubscription = config["alarm"];
  info->logSubscription = config["log"];
  g_keep = config.count("keep") == 0 || config["keep"] != 0;
  return 0;
}

HOLDER_EXPORT int32_t Unload(const ParmsHeader*, ResultParms*) { return 0; }
HOLDER_EXPORT int32_t Open(const OpenParms*, OpenParms*) { return 0; }

HOLDER_EXPORT int32_t Close(const ResultParms*, ResultParms*) {
  std::vector<Held> held;
  {
    std::lock_guard<std::mutex> hold(g_mu);
    held.swap(g_held);
    for (const Held& h : held) {
      g_changed += h.bytes != std::string(static_cast<const char*>(h.payload), h.bytes.size());
    }
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    EventParms decref = MakeEvent(DecrefType, 0, g_address);
    decref.data = it->payload;
    const int32_t result = g_post(&decref);
    std::lock_guard<std::mutex> hold(g_mu);
    g_givenBack += result == 0;
  }
  return 0;
}

HOLDER_EXPORT int32_t OnEvent(const EventParms* e) {
  if (e->data == nullptr) return 0;
  const auto* bytes = static_cast<const char*>(e->data);
  std::lock_guard<std::mutex> hold(g_mu);
  ++g_delivered[std::string(bytes, e->dataLen < 3 ? e->dataLen : 3)];
  if (!g_keep) return 0;
  g_held.push_back({e->data, std::string(bytes, e->dataLen)});
  return 1;
}

HOLDER_EXPORT int32_t holder_kept() {
  std::lock_guard<std::mutex> hold(g_mu);
  return static_cast<int32_t>(g_held.size());
}

HOLDER_EXPORT void* holder_payload(int32_t i) {
  std::lock_guard<std::mutex> hold(g_mu);
  return i >= 0 && static_cast<size_t>(i) < g_held.size() ? g_held[static_cast<size_t>(i)].payload
                                                          : nullptr;
}

HOLDER_EXPORT int32_t holder_changed() {
  std::lock_guard<std::mutex> hold(g_mu);
  return g_changed;
}

HOLDER_EXPORT int32_t holder_given_back() {
  std::lock_guard<std::mutex> hold(g_mu);
  return g_givenBack;
}

HOLDER_EXPORT int32_t holder_delivered(const char* prefix) {
  std::lock_guard<std::mutex> hold(g_mu);
  const auto it = g_delivered.find(prefix);
  return it == g_delivered.end() ? 0 : it->second;
}

HOLDER_EXPORT int32_t holder_give_back(void* payload) {
  {
    std::lock_guard<std::mutex> hold(g_mu);
    for (auto it = g_held.begin(); it != g_held.end(); ++it) {
      if (it->payload == payload) {
        g_held.erase(it);
        break;
      }
    }
  }
  EventParms decref = MakeEvent(DecrefType, 0, g_address);
  decref.data = payload;
  return g_post(&decref);
}
