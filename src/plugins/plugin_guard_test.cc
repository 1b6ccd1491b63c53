// Unloading a plugin while other threads call into it.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "plugins/plugin.h"
#include "test_plugin_client.h"

namespace dvr {
namespace {

using namespace lm::core;

// Holds every thread that posts a log record until the test opens it.
struct Gate {
  // Guards both flags. One condition variable serves both directions, plugin thread to test and
  // back, so waiters test their own flag in a predicate.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
} g_gate;

// Runs as the plugin's post callback, so blocking here keeps the plugin's own function on the
// stack of the calling thread. Events other than log records pass straight through.
int32_t holdLogPosts(EventParms* e) {
  if (e->type != LogType) return 0;
  std::unique_lock<std::mutex> lock(g_gate.mutex);
  g_gate.entered = true;
  g_gate.changed.notify_all();
  g_gate.changed.wait(lock, [] { return g_gate.open; });
  return 0;
}

// Parks a call inside the plugin by way of a log record it posts, starts the unload on another
// thread, and checks that the unload finishes only after the gate opens.
TEST(PluginGuard, UnloadWaitsForRunningCall) {
  const char request[] = "<Search/>";
  EventParms search = MakeEvent(VideoType, 0, 0x00070000);
  search.target = 0x55;
  search.data = const_cast<char*>(request);
  // The terminating zero is not part of the request: the array has 10 bytes, the length sent is 9.
  search.dataLen = sizeof(request) - 1;
  IpcHeader packet{sizeof(IpcHeader), IpcRouteTo(1), 42, 0};

  struct Case {
    const char* what;
    const char* variant;
    const char* config;
    std::function<void(Plugin&)> call;
  } cases[] = {
      {"OnSearch", "tp_full", "postOnSearch=type:64 text:searching",
       [&](Plugin& p) { p.DeliverSearch(search); }},
      {"Read search", "tp_records", "asyncReader=1\npostOnSearch=type:64 text:searching",
       [&](Plugin& p) { p.DeliverSearch(search); }},
      {"OnIpcResult", "tp_full", "postOnIpc=type:64 text:packet",
       [&](Plugin& p) { p.DeliverIpcResult(&packet, sizeof(packet)); }},
      {"IOCTL code 4", "tp_records", "postOnIpc=type:64 text:packet",
       [&](Plugin& p) { p.DeliverIpcResult(&packet, sizeof(packet)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tp::TempDir dir;
    const std::string report = dir / "report";
    // A copy of its own: when the Plugin closes it, the library is unmapped,
    // so a call still running in it would crash.
    const std::string path =
        tp::install(dir / "slow.so", c.variant, "report=" + report + "\n" + c.config);
    // The gate is global, so a case would otherwise find it open from the one before. The threads
    // of the previous case are joined by now, so no lock is needed.
    g_gate.entered = g_gate.open = false;
    std::shared_ptr<Plugin> p = Plugin::Load(path, holdLogPosts, "id");
    p->Open();

    std::thread caller([&] { c.call(*p); });
    {
      // Without this wait the unloader could finish before the call had entered the plugin, and
      // the case would prove nothing.
      std::unique_lock<std::mutex> lock(g_gate.mutex);
      g_gate.changed.wait(lock, [] { return g_gate.entered; });
    }
    std::atomic<bool> unloaded{false};
    // Needs a thread of its own: the unload is expected to block until the gate opens, and it is
    // the test thread that opens it.
    std::thread unloader([&] {
      p->Close();
      p->Unload();
      unloaded = true;
    });
    while (!p->released()) std::this_thread::yield();
    // The caller is still held at the gate here, so neither the flag nor the plugin's report may
    // show a finished unload.
    EXPECT_FALSE(unloaded.load());
    const std::vector<std::string> before = tp::entries(tp::readReport(report));
    EXPECT_EQ(std::count(before.begin(), before.end(), "Unload"), 0);
    {
      std::lock_guard<std::mutex> lock(g_gate.mutex);
      g_gate.open = true;
      g_gate.changed.notify_all();
    }
    caller.join();
    unloader.join();
    EXPECT_TRUE(unloaded.load());
    EXPECT_FALSE(p->hasHandle());
    const std::vector<std::string> after = tp::entries(tp::readReport(report));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), "Unload");
  }
}

// The logger delivers log records straight to the logging plugin on the
// posting thread, also when that thread is inside the same plugin.
std::shared_ptr<Plugin> g_echoTarget;

// g_echoTarget stays null until Plugin::Load has returned, so a record posted during the load is
// dropped instead of delivered.
int32_t deliverLogsBack(EventParms* e) {
  if (e->type == LogType && g_echoTarget) g_echoTarget->DeliverEvent(*e);
  return 0;
}

TEST(PluginGuard, ReentrantDeliveryOnOneThread) {
  tp::TempDir dir;
  const std::string path = tp::install(
      dir / "log.so", "tp_full", "postOnEvent=type:64 level:25 text:echo\npostOnEventType=256\n");
  g_echoTarget = Plugin::Load(path, deliverLogsBack, "id");
  g_echoTarget->Open();
  // The plugin answers this event by posting a log record, which deliverLogsBack hands to the same
  // plugin before the first call has returned. The expected report shows the nesting: the second
  // OnEvent comes ahead of Post.
  EXPECT_FALSE(g_echoTarget->DeliverEvent(MakeEvent(ConfigType, LiveFlag, CoreAddress)));
  {
    tp::Control control(path);
    std::vector<std::string> e = tp::entries(control.records());
    EXPECT_EQ(e, (std::vector<std::string>{"Load", "Open", "OnEvent", "OnEvent", "Post"}));
  }
  // The move leaves g_echoTarget null, so records posted during Close or Unload are no longer
  // delivered back to the plugin.
  std::shared_ptr<Plugin> p = std::move(g_echoTarget);
  p->Close();
  p->Unload();  // no call left in progress: returns
  EXPECT_FALSE(p->hasHandle());
}

// Races an unload against three threads, each using a different delivery call. Results of the
// calls are not checked: the test is that nothing crashes or hangs and the handle is gone at the
// end.
TEST(PluginGuard, UnloadWhileThreadsKeepCalling) {
  tp::TempDir dir;
  const std::string path = tp::install(dir / "busy.so", "tp_full", "asyncReader=1\n");
  std::shared_ptr<Plugin> p = Plugin::Load(path, [](EventParms*) { return 0; }, "id");
  p->Open();
  const IpcHeader packet{sizeof(IpcHeader), IpcRouteTo(1), 42, 0};
  const char request[] = "x";
  EventParms search = MakeEvent(VideoType, 0, 0x00070000);
  search.target = 1;
  search.data = const_cast<char*>(request);
  search.dataLen = 1;

  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      // The round limit bounds the test should the release be slow. The check and the call are not
      // atomic, so a call can start just after the release, which is part of what is tried.
      for (int i = 0; i < 5000 && !p->released(); ++i) {
        if (t == 0) p->DeliverIpcResult(&packet, sizeof(packet));
        if (t == 1) p->DeliverSearch(search);
        if (t == 2) p->DeliverEvent(MakeEvent(VideoType, LiveFlag, 0x00070000));
        calls.fetch_add(1);
      }
    });
  }
  while (calls.load() < 30) std::this_thread::yield();
  // At least 30 calls have returned by now, so the unload meets threads that are already busy. The
  // threads can make 15000 calls between them, so the wait above cannot starve.
  p->Close();
  p->Unload();
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(p->hasHandle());
}

}  // namespace
}  // namespace dvr
