// A plugin for the crash and hang tests: it dereferences a null pointer, or
// sleeps, in the entry point its settings name.
//
// Settings: "<its own path>.cfg", one key=value a line.
//   address=N    PluginInfo.moduleAddress (default 0x300000, plugin id 0x30)
//   crash=dlopen|event|worker|search|none
//                where to dereference null: in its library constructor, in
//                OnEvent (a video event it posts to itself), in its worker
//                thread (IOCTL code 1, at once), or in OnSearch (a search
//                request it posts); none (the default) crashes nowhere
//   fault=null|overflow
//                how: a null store (the default), or a stack overflow (a
//                recursion with no end in reach)
//   sleepMs=N    OnEvent sleeps N ms on that video event, logging
//                "tp_crash sleeping" before and "tp_crash woke up" after
//   sleepIn=Open|Close|Unload
//                that entry point sleeps phaseSleepMs (default 60000) ms
//
// Close always logs "tp_crash NN closing" first (NN: its plugin id, hex).
//
// It starts its video event or search request when the core's first module
// status document arrives, that is once every plugin is open.

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "dvrcore/plugin_api.h"

#define TP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace lm::core;

PostEventFn g_post = nullptr;
uint32_t g_address = 0x30u << 16;
std::atomic<bool> g_started{false};

// Null, but not provably so: the compiler must emit a real store.
int* volatile g_nowhere = nullptr;

// The settings file, read on first use (from Load, before any other thread).
const std::map<std::string, std::string>& settings() {
  static const std::map<std::string, std::string> values = [] {
    std::map<std::string, std::string> read;
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&settings), &self) == 0 || self.dli_fname == nullptr) {
      return read;
    }
    std::ifstream in(std::string(self.dli_fname) + ".cfg");
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) read[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return read;
  }();
  return values;
}

std::string setting(const std::string& key) {
  const auto it = settings().find(key);
  return it == settings().end() ? std::string() : it->second;
}

// The undefined-behaviour sanitizer would turn the store into an abort; the
// tests want the fault itself.
__attribute__((noinline, no_sanitize("undefined"))) void nullStore() { *g_nowhere = 1; }

// Recurses `depth` times, far more than any stack holds.
__attribute__((noinline)) int overflow(const volatile char* previous, long long depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(previous != nullptr ? previous[0] + 1 : 0);
  if (depth <= 0) return frame[0];
  return overflow(frame, depth - 1) + frame[1];
}

void crash() {
  if (setting("fault") == "overflow") {
    overflow(nullptr, 1LL << 40);
  } else {
    nullStore();
  }
}

void post(uint32_t type, uint32_t flags, uint32_t source, uint32_t target, const std::string& text,
          bool output = false) {
  EventParms e = MakeEvent(type, flags, source);
  e.target = target;
  e.setOutput(output);
  if (type == LogType) e.setLevel(25);
  e.data = const_cast<char*>(text.data());
  e.dataLen = static_cast<uint32_t>(text.size());
  g_post(&e);
}

void log(const std::string& text) { post(LogType, LiveFlag | TextFlag, g_address, 0, text); }

}  // namespace

__attribute__((constructor)) void onDlopen() {
  if (setting("crash") == "dlopen") crash();
}

// Settings read in Load into plain values: a thread left sleeping in Open,
// Close or Unload reads nothing that the library's exit-time destructors
// release.
static char g_sleepIn[8] = "";
static long g_phaseSleepMs = 60'000;

static void sleepIf(const char* entry) {
  if (std::strcmp(g_sleepIn, entry) != 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(g_phaseSleepMs));
}

TP_EXPORT int32_t Load(const LoadParms* in, PluginInfo* info) {
  g_post = in->callback;
  if (!setting("address").empty()) g_address = std::strtoul(setting("address").c_str(), nullptr, 0);
  info->moduleAddress = g_address;
  info->provideWorker = setting("crash") == "worker" ? 1 : 0;
  std::snprintf(g_sleepIn, sizeof g_sleepIn, "%s", setting("sleepIn").c_str());
  if (const long ms = std::strtol(setting("phaseSleepMs").c_str(), nullptr, 10); ms > 0) {
    g_phaseSleepMs = ms;
  }
  return 0;
}

TP_EXPORT int32_t Unload(const ParmsHeader*, ResultParms*) {
  sleepIf("Unload");
  return 0;
}

TP_EXPORT int32_t Open(const OpenParms*, OpenParms*) {
  sleepIf("Open");
  return 0;
}

TP_EXPORT int32_t Close(const ResultParms*, ResultParms*) {
  char text[32];
  std::snprintf(text, sizeof text, "tp_crash %02x closing", PluginIdOf(g_address));
  log(text);
  sleepIf("Close");
  return 0;
}

TP_EXPORT int32_t IOCTL(const IoctlParms* in, IoctlParms*) {
  if (in->code == IoctlRunWorker && setting("crash") == "worker") crash();
  return 0;
}

TP_EXPORT int32_t OnEvent(const EventParms* e) {
  const uint32_t type = e->type & ~TypeModifier;
  if (type == ConfigType && e->source == CoreAddress && !g_started.exchange(true)) {
    if (setting("crash") == "search") {
      // A search request comes from plugin id 0; the reply goes to us.
      post(VideoType, 0, 0, g_address | 1u, "search");
    } else {
      post(VideoType, LiveFlag, g_address, 0, "frame", true);
    }
    return 0;
  }
  if (type != VideoType || !SameModule(e->source, g_address)) return 0;
  if (setting("crash") == "event") crash();
  if (const long ms = std::strtol(setting("sleepMs").c_str(), nullptr, 10); ms > 0) {
    log("tp_crash sleeping");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    log("tp_crash woke up");
  }
  return 0;
}

TP_EXPORT int32_t OnSearch(const EventParms*) {
  if (setting("crash") == "search") crash();
  return 0;
}
