/*
 * Drives PluginHost through its phases with real test libraries installed in a temporary
 * directory. Two records are compared with exact expectations: the log lines caught by CaptureLog,
 * and a report file shared by the plugins of a test, which shows the order of calls across them.
 * The tests cover loading with duplicates and failures, the open, close and unload order, a
 * logging plugin that cannot be loaded, and a thread that walks snapshots while the phases run.
 */
#include "plugins/plugin_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "log/log.h"
#include "test_plugin_client.h"

namespace dvr {
namespace {

using namespace lm::core;

// Stores a line as the numeric level, a space and the text, for example "25 Opening 01:A". The
// threshold is Debug so that lower-level lines would show up in the exact comparisons too.
class CaptureLog : public LogTarget {
 public:
  int32_t logThreshold(uint32_t) const override { return Debug; }
  int32_t postLog(int32_t level, size_t length, const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::to_string(level) + " " + std::string(text, length));
    return 0;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Empties the store as it returns it, so a check sees only what was logged since the previous
    // take().
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

int32_t acceptAll(EventParms*) { return 0; }

std::vector<std::string> names(const PluginHost::PluginList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Filename());
  return out;
}

class PluginHostTest : public ::testing::Test {
 protected:
  void SetUp() override { setLogTarget(&log_); }
  // The target is a member of the fixture, so it must be unset before the fixture is destroyed.
  void TearDown() override { setLogTarget(nullptr); }

  // Installs a variant under the base directory, reporting to the shared file.
  void add(const std::string& relative, const std::string& config,
           const std::string& variant = "tp_full") {
    // The report path is the same for the plugins added here, which is what makes the order of
    // calls between different plugins visible.
    tp::install(base_ + "/" + relative, variant, "report=" + report_ + "\n" + config);
  }
  // "name:Entry" of every record whose entry is one of `which`.
  std::vector<std::string> calls(const std::vector<std::string>& which) {
    // Keeps the order of the report and drops the other entries, so a test can state just the
    // calls it is about.
    std::vector<std::string> out;
    for (const tp::Record& r : tp::readReport(report_)) {
      if (std::find(which.begin(), which.end(), r.entry) != which.end()) {
        out.push_back(r.name + ":" + r.entry);
      }
    }
    return out;
  }

  CaptureLog log_;
  // Must stay ahead of base_ and report_, which are built from it: members are initialised in
  // order of declaration.
  tp::TempDir dir_;
  const std::string base_ = dir_ / "base";
  const std::string report_ = dir_ / "report";
  // A fixture member because the host requires the identity string to outlive the plugins; a host
  // local to a test body is gone before it.
  const std::string identity_ = "identity";
};

TEST_F(PluginHostTest, LoadPhase) {
  // a.so and b.so share an address, so the second is a duplicate. d.so and e.so differ in the low
  // digits only and still count as the same module. e.so loses although it lies in the protected
  // directory, because load order goes by name.
  add("plugins/a.so", "address=0x80000000");
  add("plugins/b.so", "address=0x80000000");
  add("plugins/broken.so", "", "tp_bad");
  add("plugins/d.so", "address=0x00110000");
  add("protected-plugins/e.so", "address=0x00110005");
  add("plugins/failing.so", "address=0x00440000\nloadResult=-5");
  add("plugins/Mixed.Name.so", "address=0x00220000");
  add("plugins/n.so", "");  // plugin id 0, but not the CoreAddress of a.so
  add("plugins/z6.so", "address=0x00060000\nprovideWorker=1");

  std::vector<std::pair<uint32_t, std::string>> registry;
  // Held by pointer so that the test can destroy the host midway and then read what its destructor
  // did from the report.
  auto owner = std::make_unique<PluginHost>();
  PluginHost& host = *owner;
  host.loadPlugins(base_, acceptAll, identity_, [&](uint32_t id, const std::string& name) {
    registry.emplace_back(id, name);
  });

  std::vector<std::string> lines = log_.take();
  // Fatal on a mismatch because lines[2] is indexed next.
  ASSERT_EQ(lines.size(), 9u);
  // The rest of this line is the loader's own error text, which is not fixed. Its start is checked
  // here, then the line is replaced by a placeholder so that the whole list can be compared at
  // once.
  EXPECT_EQ(lines[2].rfind("75 Failed to load plugin broken.so: ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("broken.so: "), std::string::npos);
  lines[2] = "(broken)";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "25 Loaded plugin 00:a",
                       "50 pluginId 00 already loaded from a.so trying to load b.so",
                       "(broken)",
                       "25 Loaded plugin 11:d",
                       "50 pluginId 11 already loaded from d.so trying to load e.so",
                       "75 Failed to load plugin failing.so: load code -5",
                       "25 Loaded plugin 22:Mixed",
                       "25 Loaded plugin 00:n",
                       "25 Loaded plugin 06:z6",
                   }));
  // Entries come in load order, with none for duplicates or failed plugins. Id 0 appears twice,
  // since a.so and n.so are different modules with the same id. The registry has "mixed.name"
  // where the log shows "Mixed".
  EXPECT_EQ(registry, (std::vector<std::pair<uint32_t, std::string>>{
                          {0, "a"}, {0x11, "d"}, {0x22, "mixed.name"}, {0, "n"}, {6, "z6"}}));
  // z6.so is loaded last, but its id 6 puts it at the front; the others keep their load order.
  const std::vector<std::string> listed = {"z6.so", "a.so", "d.so", "Mixed.Name.so", "n.so"};
  EXPECT_EQ(names(host.plugins()), listed);
  EXPECT_EQ(names(*host.snapshot()), listed);
  EXPECT_EQ(names(host.failedPlugins()), (std::vector<std::string>{"broken.so", "failing.so"}));

  // Duplicates were loaded and unloaded at once; the failed Load saw no
  // Unload; the worker started only after every Load. Destroying the host
  // unloads the rest in list order.
  owner.reset();
  EXPECT_EQ(calls({"Load", "Unload", "IOCTL"}),
            (std::vector<std::string>{
                "a.so:Load", "b.so:Load", "b.so:Unload", "d.so:Load", "e.so:Load", "e.so:Unload",
                "failing.so:Load", "Mixed.Name.so:Load", "n.so:Load", "z6.so:Load", "z6.so:IOCTL",
                "z6.so:Unload", "a.so:Unload", "d.so:Unload", "Mixed.Name.so:Unload",
                "n.so:Unload"}));
}

// Follows four plugins and the logging plugin from load to release, checking the log, the list and
// its snapshot after the phases, and at the end the calls the plugins reported.
TEST_F(PluginHostTest, OpenCloseUnloadPhases) {
  add("plugins/b.so", "address=0x00020000\ncloseOrder=5");
  add("plugins/A.so", "address=0x00010000\ncloseOrder=5");
  add("plugins/c.so", "address=0x00030000\ncloseOrder=9");
  add("plugins/eight.so", "address=0x00080000\ncloseOrder=100");
  // Has the same address as eight.so, yet both load: the duplicate check looks at the list, and
  // the logging plugin joins that only after the open phase.
  const std::string logging = tp::install(dir_ / "logdir/LogPI.so", "tp_full",
                                          "report=" + report_ + "\naddress=0x00080000\n");

  PluginHost host;
  host.loadLoggingPlugin(logging, acceptAll, identity_);
  ASSERT_TRUE(host.loggingPlugin()->hasHandle());
  host.loadPlugins(base_, acceptAll, identity_, nullptr);
  // Discards the lines of the load phase, which another test checks.
  log_.take();

  host.openPlugins();
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"25 Opening 01:A", "25 Opening 02:b",
                                                   "25 Opening 03:c", "25 Opening 08:eight"}));
  EXPECT_EQ(names(host.plugins()),
            (std::vector<std::string>{"A.so", "b.so", "c.so", "eight.so", "LogPI.so"}));
  EXPECT_EQ(names(*host.snapshot()), names(host.plugins()));

  // Expected order is c with closeOrder 9, then A and b with 5, by name. eight.so would lead with
  // 100, but its id 8 takes it out of the list beforehand without a "Closing" line. LogPI.so has
  // the same id and leaves the list too, while the host keeps its own reference.
  host.closePlugins();
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"25 Closing 03:c", "25 Closing 01:A",
                                                   "25 Closing 02:b"}));
  EXPECT_EQ(names(host.plugins()), (std::vector<std::string>{"c.so", "A.so", "b.so"}));
  EXPECT_EQ(names(*host.snapshot()), names(host.plugins()));

  host.unloadPlugins();
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"25 Unloading 03:c", "25 Unloading 01:A",
                                                   "25 Unloading 02:b"}));
  // The logging plugin is closed and unloaded here without a log line, so the capture must stay
  // empty.
  host.clear();
  EXPECT_TRUE(log_.take().empty());
  EXPECT_EQ(host.loggingPlugin(), nullptr);
  EXPECT_TRUE(host.snapshot()->empty());

  // eight.so went on the spot at the start of the close phase; the logging
  // plugin was opened first and closes last.
  EXPECT_EQ(calls({"Open"}).front(), "LogPI.so:Open");
  EXPECT_EQ(calls({"Close", "Unload"}),
            (std::vector<std::string>{"eight.so:Close", "eight.so:Unload", "c.so:Close",
                                      "A.so:Close", "b.so:Close", "c.so:Unload", "A.so:Unload",
                                      "b.so:Unload", "LogPI.so:Close", "LogPI.so:Unload"}));
}

TEST_F(PluginHostTest, LoggingPluginThatFailsToLoadStillJoinsTheList) {
  PluginHost host;
  // The file does not exist, but the host still keeps a Plugin object, whose load and open codes
  // and error text describe the failure.
  host.loadLoggingPlugin(dir_ / "missing/LogPI.so", acceptAll, identity_);
  const std::shared_ptr<Plugin> logging = host.loggingPlugin();
  EXPECT_EQ(logging->LoadCode(), 79);
  EXPECT_EQ(logging->OpenCode(), -102);
  EXPECT_EQ(logging->ErrorText(), "missing Open()/Close()");
  host.loadPlugins(base_, acceptAll, identity_, nullptr);
  host.openPlugins();
  // Nothing is logged: loading the logging plugin is silent, there are no plugin directories to
  // search, and the "Opening" line is written only for plugins listed before the logging plugin is
  // appended.
  EXPECT_TRUE(log_.take().empty());
  ASSERT_EQ(host.plugins().size(), 1u);
  EXPECT_EQ(host.plugins()[0], logging);
  // Delivery to a plugin without a library must return false instead of calling into it.
  EXPECT_FALSE(logging->DeliverEvent(MakeEvent(LogType, LiveFlag, CoreAddress)));
}

// The I/O thread routes supervisor packets through snapshots while the main
// thread runs every phase.
TEST_F(PluginHostTest, RoutingThroughSnapshotsDuringPhases) {
  for (const char* spec : {"plugins/p1.so:0x00010000", "plugins/p6.so:0x00060000",
                           "plugins/p8.so:0x00080000", "protected-plugins/p9.so:0x00090000"}) {
    // "plugins/p1.so:0x00010000" gives the path plugins/p1.so and the setting address=0x00010000.
    const std::string s = spec;
    const size_t colon = s.find(':');
    tp::install(base_ + "/" + s.substr(0, colon), "tp_full",
                "address=" + s.substr(colon + 1) + "\nprovideWorker=1\nworkerUntilClose=1\n");
  }
  const std::string logging =
      tp::install(dir_ / "logdir/LogPI.so", "tp_full", "address=0x00080000\n");
  const IpcHeader packet{sizeof(IpcHeader), 0, 42, 0};

  PluginHost host;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  // Started before the first load so that it sees the list grow as well as shrink. It captures the
  // host by reference and is joined before the host goes out of scope.
  std::thread io([&] {
    for (int i = 0; i < 20000 && !stop.load(); ++i) {
      // Held for the whole walk: the shared references keep the listed plugins alive even if the
      // main thread drops them meanwhile.
      const PluginHost::Snapshot snapshot = host.snapshot();
      for (const auto& p : *snapshot) {
        if (p->moduleAddress() != CoreAddress) p->DeliverIpcResult(&packet, sizeof(packet));
      }
      rounds.fetch_add(1);
      std::this_thread::yield();
    }
  });
  host.loadLoggingPlugin(logging, acceptAll, identity_);
  host.loadPlugins(base_, acceptAll, identity_, nullptr);
  host.openPlugins();
  while (rounds.load() < 20) std::this_thread::yield();
  // At least 20 walks have finished by now, so the routing thread is known to have run before the
  // shut-down starts.
  host.closePlugins();
  host.unloadPlugins();
  host.clear();
  // Set only after clear(), so that routing can overlap the close, unload and release steps, up to
  // its limit of 20000 rounds.
  stop = true;
  io.join();
  EXPECT_TRUE(host.snapshot()->empty());
}

}  // namespace
}  // namespace dvr
