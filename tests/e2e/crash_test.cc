// A plugin that crashes or hangs, seen from the outside: the core dies by the
// plugin's signal with a report on standard error that names the plugin, or
// warns while a delivery is stuck and once more when it returns.

#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_harness.h"

namespace dvr::test {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for the cores started in its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_.empty()) {
      unsetenv(name_);
    } else {
      setenv(name_, old_.c_str(), 1);
    }
  }

 private:
  const char* name_;
  std::string old_;
};

std::string withSanitizerOptions() {
  const char* old = std::getenv("ASAN_OPTIONS");
  // The address sanitizer would take SIGSEGV for itself and report it its
  // own way; the core's handler is what is tested.
  return std::string(old != nullptr ? old : "") + ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
}

void addCrashPlugin(RuntimeDir& dir, const std::string& settings) {
  dir.addPlugin("tp_crash");
  dir.writeFile("plugins/tp_crash.so.cfg", settings);
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(CrashReport, NamesThePluginAndEntryPoint) {
  const ScopedEnv asan("ASAN_OPTIONS", withSanitizerOptions());
  struct Case {
    const char* crash;
    const char* fault;
    const char* where;
    bool onMainThread;
  };
  // A stack overflow leaves the handler no room on the thread's own stack;
  // its fault address is the guard page, not 0.
  const Case cases[] = {
      {"dlopen", "null", "in plugin tp_crash (dlopen) on thread ", true},
      {"event", "null", "in plugin tp_crash (OnEvent, video event) on thread ", true},
      {"worker", "null", "in plugin tp_crash (IOCTL code 1) on thread ", false},
      {"search", "null", "in plugin tp_crash (OnSearch, video search) on thread ", false},
      {"worker", "overflow", "in plugin tp_crash (IOCTL code 1) on thread ", false},
      {"search", "overflow", "in plugin tp_crash (OnSearch, video search) on thread ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.crash) + ", " + c.fault);
    const bool overflow = std::string(c.fault) == "overflow";
    RuntimeDir dir;
    addCrashPlugin(dir, std::string("crash=") + c.crash + "\nfault=" + c.fault + "\n");
    CoreProcess core(dir);
    EXPECT_EQ(core.wait(), 128 + SIGSEGV) << c.crash;
    const std::string err = core.stderrText();
    const std::string head =
        std::string("dvrcore: fatal signal SIGSEGV (address ") + (overflow ? "0x" : "0x0)");
    const size_t at = err.find(head);
    ASSERT_NE(at, std::string::npos) << c.crash << "\n" << err;
    const std::string line = err.substr(at, err.find(") ", at) + 2 - at) + c.where;
    ASSERT_EQ(err.compare(at, line.size(), line), 0) << c.crash << "\n" << err;
    // The dispatcher is the main thread, whose id is the process id.
    const std::string mainThread = line + std::to_string(core.pid()) + " ";
    EXPECT_EQ(err.find(mainThread) != std::string::npos, c.onMainThread) << c.crash << "\n" << err;
    // The backtrace follows, and runs through the plugin's library. On
    // 32-bit ARM the unwinder stops at the signal return trampoline, which
    // has no unwind entries, so only the handler's own frames are listed.
    const size_t trace = err.find("dvrcore: backtrace:\n", at);
    ASSERT_NE(trace, std::string::npos) << c.crash << "\n" << err;
#if !defined(__arm__)
    EXPECT_NE(err.find("tp_crash.so", trace), std::string::npos) << c.crash << "\n" << err;
#endif
    EXPECT_EQ(count(err, "dvrcore: fatal signal"), 1u) << c.crash << "\n" << err;
  }
}

TEST(CrashReport, SignalOutsidePluginsIsInTheCoreAndKeepsItsStatus) {
  const ScopedEnv asan("ASAN_OPTIONS", withSanitizerOptions());
  for (int sig : {SIGSEGV, SIGABRT}) {
    RuntimeDir dir;
    CoreProcess core(dir);
    ASSERT_TRUE(core.waitForConsole("memory limits")) << sig;
    core.signal(sig);
    EXPECT_EQ(core.wait(), 128 + sig) << sig;
    const std::string err = core.stderrText();
    // A signal sent by another process carries no fault address.
    const std::string line = std::string("dvrcore: fatal signal ") +
                             (sig == SIGSEGV ? "SIGSEGV" : "SIGABRT") + " in the core on thread ";
    EXPECT_NE(err.find(line), std::string::npos) << sig << "\n" << err;
    EXPECT_NE(err.find("dvrcore: backtrace:\n"), std::string::npos) << sig << "\n" << err;
  }
}

TEST(StuckPlugin, WarnedWhileStuckAndOnceMoreWhenItReturns) {
  const ScopedEnv threshold("DVRCORE_STUCK_PLUGIN_MS", "500");
  RuntimeDir dir;
  dir.addPlugin("LogPI");
  addCrashPlugin(dir, "sleepMs=3000\n");
  CoreProcess core(dir);
  const std::string returned = "Plugin 30:tp_crash in OnEvent (video event) returned after ";
  ASSERT_TRUE(core.waitForConsole(returned)) << core.console();
  const std::string out = core.console();
  const size_t stuck = out.find("Plugin 30:tp_crash in OnEvent (video event) has not returned for ");
  const size_t sleeping = out.find("tp_crash sleeping");
  const size_t woke = out.find("tp_crash woke up");
  ASSERT_NE(stuck, std::string::npos) << out;
  ASSERT_NE(woke, std::string::npos) << out;
  EXPECT_LT(sleeping, stuck) << out;
  EXPECT_LT(stuck, woke) << out;  // reported while the plugin still slept
  EXPECT_LT(woke, out.find(returned)) << out;
  EXPECT_EQ(count(out, "has not returned"), 1u) << out;
  EXPECT_EQ(count(out, "returned after"), 1u) << out;
  // The time is the plugin's own: three seconds and a little.
  const double seconds = std::strtod(out.c_str() + out.find(returned) + returned.size(), nullptr);
  EXPECT_GE(seconds, 3.0) << out;
  EXPECT_LT(seconds, 4.0) << out;
  // The warnings reached the log file through the logging plugin too, and
  // the core still shuts down normally.
  core.sendStop();
  EXPECT_EQ(core.wait(), 0);
  const std::string log = dir.readFile("dvrcore.log");
  EXPECT_NE(log.find("has not returned for"), std::string::npos) << log;
  EXPECT_NE(log.find("returned after"), std::string::npos) << log;
}

TEST(StuckPlugin, UnusableThresholdIsReportedAndTheDefaultKept) {
  const ScopedEnv threshold("DVRCORE_STUCK_PLUGIN_MS", "2s");
  RuntimeDir dir;
  addCrashPlugin(dir, "sleepMs=1000\n");
  CoreProcess core(dir);
  ASSERT_TRUE(core.waitForConsole("tp_crash woke up")) << core.console();
  core.sendStop();
  EXPECT_EQ(core.wait(), 0);
  const std::string out = core.console();
  EXPECT_NE(out.find("DVRCORE_STUCK_PLUGIN_MS=2s ignored"), std::string::npos) << out;
  // One second is below the default of two.
  EXPECT_EQ(out.find("has not returned"), std::string::npos) << out;
  EXPECT_EQ(out.find("returned after"), std::string::npos) << out;
}

TEST(StuckPlugin, PhaseCallsAreReportedAndAStuckCloseIsLeftBehind) {
  const ScopedEnv threshold("DVRCORE_STUCK_PLUGIN_MS", "300");  // gives up after 1.5 s
  struct Case {
    const char* settings;
    std::vector<std::string> inOrder;  // console lines, in this order
    bool givenUp;  // the core went on without it
    const char* logging = nullptr;  // the logging plugin a tp_crash with these settings
  };
  const Case cases[] = {
      {"sleepIn=Close\n",
       {"Closing 30:tp_crash", "tp_crash 30 closing", "Plugin 30:tp_crash in Close has not returned for ",
        "Plugin 30:tp_crash in Close has not returned for 1.5 s: going on without it",
        "Closing 31:tp_crash2", "tp_crash 31 closing", "Unloading 31:tp_crash2"},
       true},
      {"sleepIn=Open\nphaseSleepMs=1200\n",
       {"Opening 30:tp_crash", "Plugin 30:tp_crash in Open has not returned for ",
        "Plugin 30:tp_crash in Open returned after ", "Opening 31:tp_crash2",
        "Closing 30:tp_crash", "Closing 31:tp_crash2", "tp_crash 31 closing",
        "Unloading 30:tp_crash", "Unloading 31:tp_crash2"},
       false},
      {"sleepIn=Unload\n",
       {"Closing 30:tp_crash", "Closing 31:tp_crash2", "tp_crash 31 closing", "Unloading 30:tp_crash",
        "Plugin 30:tp_crash in Unload has not returned for ",
        "Plugin 30:tp_crash in Unload has not returned for 1.5 s: going on without it",
        "Unloading 31:tp_crash2"},
       true},
      // The logging plugin closes last, when the core object goes.
      {"",
       {"Closing 30:tp_crash", "Closing 31:tp_crash2", "Unloading 30:tp_crash",
        "Unloading 31:tp_crash2", "tp_crash 08 closing",
        "Plugin 08:LogPI in Close has not returned for ",
        "Plugin 08:LogPI in Close has not returned for 1.5 s: going on without it"},
       true, "address=0x80000\nsleepIn=Close\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + (c.logging != nullptr ? c.logging : ""));
    RuntimeDir dir;
    if (c.logging != nullptr) {
      dir.addPlugin("tp_crash", "LogPI.so");
      dir.writeFile("plugins/LogPI.so.cfg", c.logging);
    } else {
      dir.addPlugin("LogPI");
    }
    addCrashPlugin(dir, c.settings);
    // A second copy after it, in both open and close order.
    dir.addPlugin("tp_crash", "tp_crash2.so");
    dir.writeFile("plugins/tp_crash2.so.cfg", "address=0x310000\n");
    CoreProcess core(dir);
    ASSERT_TRUE(core.waitForConsole("Opening 31:tp_crash2")) << core.console();
    core.sendStop();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(core.wait(), 0) << core.console() << core.stderrText();
    // Well before the plugin's 60 s sleep ends.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << core.console();
    const std::string out = core.console();
    size_t at = 0;
    for (const std::string& line : c.inOrder) {
      const size_t found = out.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << " (in order)\n" << out;
      at = found + line.size();
    }
    EXPECT_EQ(count(out, "has not returned"), c.givenUp ? 2u : 1u) << out;
    // Given up in Close: never unloaded.
    EXPECT_EQ(out.find("Unloading 30:tp_crash\n") == std::string::npos,
              std::string(c.settings) == "sleepIn=Close\n")
        << out;
  }
}

}  // namespace
}  // namespace dvr::test
