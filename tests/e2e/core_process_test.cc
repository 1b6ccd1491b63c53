// The dvrcore executable from the outside: command line, start-up and
// shut-down, the plugin phases, the supervisor channel and the settings file.

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_harness.h"
#include "dvrcore/plugin_api.h"
#include "test_plugin_client.h"

namespace dvr::test {
namespace {

using namespace std::chrono_literals;

// Position of `needle` in `hay`, or npos, for order checks.
size_t at(const std::string& hay, const std::string& needle) { return hay.find(needle); }

TEST(CoreProcess, HelpGoesToStandardError) {
  RuntimeDir dir;
  CoreProcess core(dir, false, {"-help"});
  EXPECT_EQ(core.wait(), 0);
  EXPECT_EQ(core.console(), "");
  const std::string err = core.stderrText();
  EXPECT_EQ(err.substr(0, err.find('\n') + 1), "core version 23.09.9.0\n");
  EXPECT_NE(err.find("Usage: "), std::string::npos);
  EXPECT_NE(err.find("dvrcore <pipe>\n"), std::string::npos);
}

TEST(CoreProcess, BadDescriptorFailsInitialisation) {
  RuntimeDir dir;
  CoreProcess core(dir, false, {"77"});
  EXPECT_EQ(core.wait(), 2);
  EXPECT_NE(core.console().find("failed to open ipc pipe"), std::string::npos);
  EXPECT_EQ(core.stderrText().find("failed to initialize core\n") != std::string::npos, true);
}

TEST(CoreProcess, WithoutChannelRunsThePhasesAndExits) {
  RuntimeDir dir;
  dir.addPlugin("LogPI");
  dir.addPlugin("search_provider");
  CoreProcess core(dir, false);
  EXPECT_EQ(core.wait(), 0);
  const std::string out = core.console();
  EXPECT_NE(at(out, "lumetrad ipc pipe disconnected"), std::string::npos);
  const size_t loaded = at(out, "Loaded plugin 21:search_provider");
  const size_t opening = at(out, "Opening 21:search_provider");
  const size_t closing = at(out, "Closing 21:search_provider");
  const size_t unloading = at(out, "Unloading 21:search_provider");
  ASSERT_NE(unloading, std::string::npos) << out;
  EXPECT_LT(loaded, opening);
  EXPECT_LT(opening, closing);
  EXPECT_LT(closing, unloading);
  // The logging plugin got the core's records, the shut-down ones included.
  const std::string log = dir.readFile("dvrcore.log");
  EXPECT_NE(log.find("Opening 21:search_provider"), std::string::npos);
  EXPECT_NE(log.find("Unloading 21:search_provider"), std::string::npos);
}

// Load, Open, Close and Unload of every plugin, the logging plugin's
// included, run on the main thread (whose id is the process id), where a
// plugin may keep what only that thread can use. A log record posted from
// Close or Unload goes straight to the logging plugin on that thread, once.
TEST(CoreProcess, PhaseCallsRunOnTheMainThread) {
  RuntimeDir dir;
  const std::string report = dir.path() + "/report.txt";
  const std::string logRecord = "type:64 flags:0x1000002 level:50 text:";
  dir.addPlugin("tp_full", "LogPI.so");
  dir.writeFile("plugins/LogPI.so.cfg", "address=0x80000\nlog=0x2000000\nreport=" + report + "\n");
  dir.addPlugin("tp_full", "a.so");
  dir.writeFile("plugins/a.so.cfg", "address=0x110000\nprovideWorker=1\nworkerUntilClose=1\n"
                "postOnClose=" + logRecord + "a closing\npostOnUnload=" + logRecord +
                "a unloading\nreport=" + report + "\n");
  dir.addPlugin("tp_records", "b.so");
  dir.writeFile("plugins/b.so.cfg", "address=0x120000\nreport=" + report + "\n");
  CoreProcess core(dir, false);
  ASSERT_EQ(core.wait(), 0) << core.console() << core.stderrText();

  const std::vector<tp::Record> records = tp::readReport(report);
  std::vector<std::string> phases;
  for (const tp::Record& r : records) {
    if (r.entry != "Load" && r.entry != "Open" && r.entry != "Close" && r.entry != "Unload") continue;
    phases.push_back(r.name + ":" + r.entry);
    EXPECT_EQ(r.tid, core.pid()) << r.name << " " << r.entry;
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"LogPI.so:Load", "LogPI.so:Open", "a.so:Load",
                                              "b.so:Load", "a.so:Open", "b.so:Open", "a.so:Close",
                                              "b.so:Close", "a.so:Unload", "b.so:Unload",
                                              "LogPI.so:Close", "LogPI.so:Unload"}));
  for (const char* text : {"a closing", "a unloading"}) {
    int delivered = 0;
    for (const tp::Record& r : records) {
      if (r.name != "LogPI.so" || r.entry != "OnEvent" || r.payload() != text) continue;
      ++delivered;
      EXPECT_EQ(r.tid, core.pid()) << text;
    }
    EXPECT_EQ(delivered, 1) << text;
  }
}

TEST(CoreProcess, EachStopSignalEndsWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    RuntimeDir dir;
    dir.addPlugin("LogPI");
    CoreProcess core(dir);
    ASSERT_TRUE(core.waitForConsole("memory limits")) << sig;
    core.signal(sig);
    core.signal(sig);  // a second signal changes nothing
    EXPECT_EQ(core.wait(), 0) << sig << "\n" << core.console() << core.stderrText();
    EXPECT_EQ(core.console().find("lumetrad ipc pipe disconnected"), std::string::npos) << sig;
  }
}

TEST(CoreProcess, SupervisorStopAndDisconnect) {
  {
    RuntimeDir dir;
    CoreProcess core(dir);
    core.sendStartup(std::string("devsup\0" "1.0\0" "Background:true", 26));
    core.sendStop();
    EXPECT_EQ(core.wait(), 0);
    // Background mode: nothing but what came before the start-up packet.
    EXPECT_EQ(core.console().find("Closing"), std::string::npos);
  }
  {
    RuntimeDir dir;
    CoreProcess core(dir);
    ASSERT_TRUE(core.waitForConsole("memory limits"));
    core.closeChannel();
    EXPECT_EQ(core.wait(), 0);
    EXPECT_NE(core.console().find("lumetrad ipc pipe disconnected"), std::string::npos);
  }
}

// The identity script is the first process the core starts; it lists the
// descriptors it inherited. The supervisor channel must not be among them.
TEST(CoreProcess, ChildProcessesDoNotInheritTheSupervisorChannel) {
  RuntimeDir dir;
  dir.writeFile("scripts/get_id.sh",
                "#!/bin/sh\n"
                "for f in /proc/$$/fd/*; do echo \"$f $(readlink $f)\"; done > fds.txt\n"
                "echo test-machine-identity\n",
                0755);
  CoreProcess core(dir);
  ASSERT_TRUE(core.waitForConsole("memory limits"));
  core.sendStop();
  EXPECT_EQ(core.wait(), 0);
  const std::string fds = dir.readFile("fds.txt");
  ASSERT_NE(fds.find("/proc/"), std::string::npos) << "the identity script did not run";
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

TEST(CoreProcess, SettingsFileIsWrittenAndReadBack) {
  RuntimeDir dir;
  dir.addPlugin("LogPI");
  {
    CoreProcess core(dir, false);
    EXPECT_EQ(core.wait(), 0);
    EXPECT_NE(core.console().find("Failed to open core.xml - No such file or directory\nConfig defaulted"),
              std::string::npos);
  }
  ASSERT_TRUE(dir.exists("core.xml"));
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/core.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = dir.readFile("core.xml");
  EXPECT_EQ(first.rfind("<?xml?>\n<Nvrx>", 0), 0u) << first;
  EXPECT_EQ(first.find("<Product"), std::string::npos);

  // Hand-edited settings come back: throttling off, the core's threshold 0
  // (so the Debug lines of the exit report show: a plugin keeps a payload).
  std::string edited = first;
  edited.replace(edited.find("Throttling=\"1\""), 14, "Throttling=\"0\"");
  const size_t level = edited.find("LogLevel=\"-1\"");
  edited.replace(level, 13, "LogLevel=\"0\"");
  dir.writeFile("core.xml", edited);
  dir.addPlugin("tp_full", "keeper.so");
  // The keeper says when it has the status document; only then does the
  // supervisor stop the core (a stop that came before the document was
  // published would leave the keeper nothing to hold).
  dir.writeFile("plugins/keeper.so.cfg",
                "address=0x120000\nkeep=1\nrelease=never\n"
                "postOnEvent=type:64 flags:0x1000002 level:50 text:keeper holds the status\n");
  CoreProcess core(dir);
  ASSERT_TRUE(core.waitForConsole("keeper holds the status")) << core.console();
  core.sendStop();
  EXPECT_EQ(core.wait(), 0);
  const std::string out = core.console();
  EXPECT_EQ(out.find("Config defaulted"), std::string::npos);
  EXPECT_NE(out.find("refblks: 1("), std::string::npos) << out;
  EXPECT_NE(out.find("Plugin 12:keeper unloaded holding 1 event reference(s)."), std::string::npos) << out;
  const std::string second = dir.readFile("core.xml");
  EXPECT_NE(second.find("Throttling=\"0\""), std::string::npos);
  EXPECT_NE(second.find("LogLevel=\"0\""), std::string::npos);
}

TEST(CoreProcess, KilledDuringPublicationStartsWithValidSettings) {
  RuntimeDir dir;
  {
    CoreProcess core(dir, false);
    ASSERT_EQ(core.wait(), 0);
  }
  for (int round = 0; round < 8; ++round) {
    CoreProcess core(dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
    core.signal(SIGKILL);
    core.wait();
  }
  CoreProcess core(dir, false);
  EXPECT_EQ(core.wait(), 0);
  EXPECT_EQ(core.console().find("Config defaulted"), std::string::npos) << core.console();
}

}  // namespace
}  // namespace dvr::test
