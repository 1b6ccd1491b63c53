/*
 * Drives the monitor with clocks and a memory reading held in fixture fields, so that minutes of
 * ticks pass without waiting. A test calls monitor(), sets the clock baselines with tickAfter(0),
 * then changes memory_ or system_ and ticks again. Results show up in the captured log, notices_,
 * active_ and the status counters. Apart from the fixture, the statm reader is run on temporary
 * files, and a forked child lets real memory growth cross a limit.
 */
#include "core/system_monitor.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidxml.hpp>
#include <rapidxml_print.hpp>

#include "log/format_size.h"
#include "log/log.h"
#include "log/status_counters.h"

namespace dvr {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000 * kMs;

struct Message {
  int32_t level;
  std::string text;
};

class CapturedLog : public LogTarget {
 public:
  int32_t logThreshold(uint32_t) const override { return 0; }
  int32_t postLog(int32_t level, size_t length, const char* text) override {
    // Copied by length, so the text need not be terminated or outlive the call.
    messages.push_back({level, std::string(text, length)});
    return 0;
  }
  std::vector<Message> messages;
};

// A monitor on fake clocks and a fake memory reading.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { setLogTarget(&log_); }
  // Detaches log_ before the fixture that owns it is destroyed.
  void TearDown() override { setLogTarget(nullptr); }

  // Replaces any earlier monitor. The new one has no baselines and no low period, so it needs its
  // own tickAfter(0), while clocks, flags, log and notices carry over from the fixture.
  SystemMonitor& monitor(int64_t threshold = kThrottleThreshold) {
    monitor_ = std::make_unique<SystemMonitor>(
        enabled_, active_, [this](const std::string& text) { notices_.push_back(text); },
        SystemMonitor::Sources{[this] { return steady_; }, [this] { return system_; },
                               [this] { return memory_; }, [] { return int64_t{8 << 20}; }},
        threshold);
    return *monitor_;
  }

  // Moves both clocks on and ticks.
  void tickAfter(int64_t ns) {
    // Equal movement means that no clock step is seen; a test that wants one changes system_
    // before the tick.
    steady_ += ns;
    system_ += ns;
    monitor_->tick();
  }

  // Filtering by level keeps the Info line about the limits out of the expectations on warnings.
  std::vector<std::string> texts(int32_t level) const {
    std::vector<std::string> out;
    for (const Message& m : log_.messages) {
      if (m.level == level) out.push_back(m.text);
    }
    return out;
  }

  CapturedLog log_;
  std::atomic<bool> enabled_{true};
  std::atomic<bool> active_{false};
  std::vector<std::string> notices_;
  int64_t steady_ = 5000 * kSec;
  int64_t system_ = 1700000000 * kSec;
  int64_t memory_ = 0;
  std::unique_ptr<SystemMonitor> monitor_;
};

const char kLow[] = "available system memory is low, throttling audio/video";
const char kOk[] = "available system memory ok, not throttling audio/video";

std::string throttlingOf(const std::string& notice) {
  const size_t at = notice.find("Throttling=\"");
  // 12 is the length of the searched text, so this is the first character of the value.
  return at == std::string::npos ? "?" : notice.substr(at + 12, 1);
}

TEST(GetHeapAlloc, ReadsResidentPagesOfStatmFile) {
  const long page = sysconf(_SC_PAGESIZE);
  struct Case {
    const char* content;  // nullptr: no file
    int64_t expected;
  } cases[] = {
      {"1000 250 30 4 0 80 0\n", 250 * int64_t{page}},
      {"1000 0 0 0 0 0 0\n", 0},
      {"4294967295 1048576\n", 1048576 * int64_t{page}},  // 4 GiB of pages would overflow 32 bits
      {"1000\n", 0},
      {"", 0},
      {"x y\n", 0},
      {nullptr, 0},
  };
  char dir[] = "/tmp/statmXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/statm";
  for (const Case& c : cases) {
    // Clears the previous case's file, so that the nullptr case really finds none.
    std::remove(path.c_str());
    if (c.content != nullptr) {
      FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(c.content, f);
      std::fclose(f);
    }
    EXPECT_EQ(getHeapAlloc(path.c_str()), c.expected) << (c.content ? c.content : "no file");
  }
  std::remove(path.c_str());
  rmdir(dir);
  EXPECT_GT(getHeapAlloc(), 0);
}

TEST_F(MonitorTest, OneByteOverThresholdIsLow) {
  struct Case {
    int64_t memory;
    bool low;
  } cases[] = {{0, false}, {kThrottleThreshold, false}, {kThrottleThreshold + 1, true}};
  for (const Case& c : cases) {
    notices_.clear();
    // The flag outlives each monitor, so a value left by one case must not pass for the result of
    // the next.
    active_ = false;
    monitor();
    memory_ = c.memory;
    // With no time elapsed this tick only sets the baselines; the memory is read in the next one.
    tickAfter(0);
    tickAfter(kSec);
    EXPECT_EQ(active_.load(), c.low) << c.memory;
    EXPECT_EQ(notices_.size(), c.low ? 1u : 0u) << c.memory;
    EXPECT_EQ(statusCounters().memoryInUse.load(), c.memory);
  }
  // The log is not cleared between cases, so a single message also proves that the two readings up
  // to the threshold logged nothing.
  EXPECT_EQ(texts(Warning), std::vector<std::string>{kLow});
}

TEST_F(MonitorTest, DipWithinMinuteOpensGateWithoutAnnouncement) {
  monitor();
  tickAfter(0);
  memory_ = kThrottleThreshold + 1;
  tickAfter(kSec);
  ASSERT_TRUE(active_);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(throttlingOf(notices_[0]), "1");

  memory_ = kThrottleThreshold;  // one reading below the limit
  // The gate opens at once, but the last low reading is only 1 s old, so no recovery is announced.
  tickAfter(kSec);
  EXPECT_FALSE(active_);
  memory_ = kThrottleThreshold + 1;
  // The low period was never closed, so this low reading, 11 s after the first, closes the gate
  // silently.
  tickAfter(10 * kSec);
  EXPECT_TRUE(active_);

  EXPECT_EQ(texts(Warning), std::vector<std::string>{kLow});
  EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(MonitorTest, RecoveryAnnouncedOnceAfterAMinuteWithoutLowReading) {
  monitor();
  tickAfter(0);
  memory_ = kThrottleThreshold + 1;
  tickAfter(kSec);  // the last low reading
  memory_ = 1;
  // After 59 s, now minus a minute is still earlier than the last low reading. One second later
  // the two are equal, which is enough for the announcement.
  for (int i = 0; i < 59; ++i) tickAfter(kSec);
  EXPECT_FALSE(active_);
  EXPECT_EQ(texts(Warning), std::vector<std::string>{kLow});

  tickAfter(kSec);  // 60 s after the last low reading
  EXPECT_EQ(texts(Warning), (std::vector<std::string>{kLow, kOk}));
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(throttlingOf(notices_[1]), "0");

  // The announcement ended the low period, so another 70 good readings stay silent.
  for (int i = 0; i < 70; ++i) tickAfter(kSec);
  EXPECT_EQ(texts(Warning).size(), 2u);
  EXPECT_EQ(notices_.size(), 2u);

  memory_ = kThrottleThreshold + 1;  // a new low period is announced again
  tickAfter(kSec);
  EXPECT_EQ(texts(Warning).back(), kLow);
  EXPECT_EQ(notices_.size(), 3u);
}

TEST_F(MonitorTest, DisabledThrottlingStillLogsLimitsAndClockSteps) {
  enabled_ = false;
  monitor();
  memory_ = 2 * kThrottleThreshold;
  tickAfter(0);
  tickAfter(kSec);
  // The tick below adds its own second to both clocks, so the wall clock moves 31 s against 1 s.
  system_ += 30 * kSec;
  tickAfter(kSec);
  for (int i = 0; i < 70; ++i) tickAfter(kSec);

  EXPECT_FALSE(active_);
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(texts(Info).size(), 1u);
  // A single warning shows that the step is not reported again by the later ticks, and that memory
  // at twice the threshold causes none while throttling is disabled.
  EXPECT_EQ(texts(Warning), std::vector<std::string>{"system time changed by 31.00seconds"});
  EXPECT_EQ(statusCounters().memoryInUse.load(), 2 * kThrottleThreshold);
}

TEST_F(MonitorTest, WallClockStepsAreLogged) {
  struct Case {
    int64_t step;  // extra wall-clock movement during one second
    const char* message;
  } cases[] = {
      {30 * kSec, "system time changed by 31.00seconds"},
      {-30 * kSec, "system time changed by -29.00seconds"},
      {-4 * kSec, "system time changed by -3.00seconds"},
      {999 * kMs, ""},  // 1999 ms against 1000 ms: not more than 999 ms beyond
      {1000 * kMs, "system time changed by 2.00seconds"},
      {-2999 * kMs, ""},  // -1999 ms: not more than 999 ms beyond either
      {-3000 * kMs - 999999, "system time changed by -2.00seconds"},  // truncated to -2000 ms
  };
  for (const Case& c : cases) {
    log_.messages.clear();
    monitor();
    tickAfter(0);
    // The movement compared is this step plus the tick's second: -30 s becomes -29000 ms, whose
    // size is above the 1999 ms allowed for one steady second.
    system_ += c.step;
    tickAfter(kSec);
    // An empty message in the table stands for no warning.
    const std::vector<std::string> expected =
        *c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{};
    EXPECT_EQ(texts(Warning), expected) << c.step;
  }
}

TEST_F(MonitorTest, ClockCheckWaitsForMoreThanASecond) {
  monitor();
  tickAfter(0);
  system_ += 30 * kSec;
  memory_ = kThrottleThreshold + 1;
  // One nanosecond short of a second, so neither the clock step nor the high memory is looked at.
  tickAfter(999999999);
  EXPECT_TRUE(texts(Warning).empty());
  EXPECT_FALSE(active_);
  // Elapsed is now exactly one second, which is enough. The short tick left the baselines alone,
  // so the earlier 30 s step is still found, and its warning comes before the memory one.
  tickAfter(1);
  EXPECT_EQ(texts(Warning),
            (std::vector<std::string>{"system time changed by 31.00seconds", kLow}));
}

TEST_F(MonitorTest, LimitsLoggedOnFirstTickOnly) {
  monitor();
  // The 19 later ticks cover 4.75 s and several full checks, yet elapsed never comes within a
  // millisecond of zero, so the limits are not logged again.
  for (int i = 0; i < 20; ++i) tickAfter(i == 0 ? 0 : 250 * kMs);
  EXPECT_EQ(texts(Info),
            std::vector<std::string>{"memory limits, throttling:" + formatSize(kThrottleThreshold) +
                                     " stack:" + formatSize(8 << 20)});
  // The expectation above calls formatSize itself; this one fixes the literal text: 199229440 /
  // 1048576 = 190.
  EXPECT_EQ(texts(Info)[0], "memory limits, throttling:190MiB stack:8MiB");
}

TEST_F(MonitorTest, LimitsLoggedOnFirstTickEvenWhenHeldUpBetweenClockReads) {
  // A steady clock that moves 5 ms per read, as on a busy or emulated machine.
  monitor_ = std::make_unique<SystemMonitor>(
      enabled_, active_, [](const std::string&) {},
      SystemMonitor::Sources{[this] { return steady_ += 5 * kMs; }, [this] { return system_; },
                             [this] { return memory_; }, [] { return int64_t{8 << 20}; }});
  // The baseline and the current time are read 5 ms apart, outside the 1 ms window, so only the
  // first-tick condition gets the message logged.
  monitor_->tick();
  // Elapsed is 10 ms here and the tick is no longer the first, so nothing is added.
  monitor_->tick();
  EXPECT_EQ(texts(Info).size(), 1u);
}

// What the XML library prints for the notice, to pin the text byte for byte.
std::string printedByXmlLibrary(const char* throttling, const char* time, const char* ms) {
  // The document keeps pointers to the strings passed in and does not copy them; the arguments
  // stay valid until print is done.
  rapidxml::xml_document<> doc;
  // A declaration without attributes prints as the bare <?xml?> that the notice starts with.
  doc.append_node(doc.allocate_node(rapidxml::node_declaration));
  rapidxml::xml_node<>* root = doc.allocate_node(rapidxml::node_element, "Nvrx");
  doc.append_node(root);
  rapidxml::xml_node<>* memory = doc.allocate_node(rapidxml::node_element, "Memory");
  root->append_node(memory);
  memory->append_attribute(doc.allocate_attribute("ID", "-2147483648"));
  memory->append_attribute(doc.allocate_attribute("Throttling", throttling));
  memory->append_attribute(doc.allocate_attribute("Time", time));
  memory->append_attribute(doc.allocate_attribute("mseTime", ms));
  std::string out;
  rapidxml::print(std::back_inserter(out), doc, rapidxml::print_no_indenting);
  return out;
}

TEST_F(MonitorTest, MemoryNoticeIsCompactXml) {
  SystemMonitor& m = monitor();
  // The text needs no tick, just the clock and the flag: 12345678901 ns truncates to 12 s and
  // 12345 ms.
  steady_ = 12345678901;
  EXPECT_EQ(m.memoryNoticeText(),
            "<?xml?><Nvrx><Memory ID=\"-2147483648\" Throttling=\"0\" Time=\"12\" "
            "mseTime=\"12345\"/></Nvrx>");
  EXPECT_EQ(m.memoryNoticeText(), printedByXmlLibrary("0", "12", "12345"));
  active_ = true;
  // Less than a millisecond, so both times are printed as 0.
  steady_ = 999;
  m.postMemoryNotice();
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0], printedByXmlLibrary("1", "0", "0"));
}

// Real memory: a child process touches memory past a lowered limit.
TEST(SystemMonitorReal, GrowingResidentMemoryClosesGate) {
  // The growth happens in a child, which keeps it out of the test process. The child reports
  // through its exit code and leaves with _exit, so it never runs the rest of the test program.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<bool> enabled{true};
    std::atomic<bool> active{false};
    int64_t steady = 0;
    SystemMonitor::Sources sources = SystemMonitor::systemSources();
    // Only the steady clock is faked, to pass the one-second wait at once; the memory reading
    // stays real.
    sources.steadyNow = [&steady] { return steady; };
    // Relative to what the child already uses: 32 MiB of room keeps the check before the growth
    // below the limit, and the 96 MiB block goes well beyond it.
    const int64_t limit = getHeapAlloc() + (32 << 20);
    SystemMonitor m(
        enabled, active, [](const std::string&) {}, sources, limit);
    m.tick();
    steady += 2 * kSec;
    m.tick();
    if (active) _exit(2);
    const size_t size = 96 << 20;
    char* block = static_cast<char*>(std::malloc(size));
    if (block == nullptr) _exit(3);
    // Writing to the pages makes them resident; malloc alone may only reserve addresses.
    std::memset(block, 1, size);
    steady += 2 * kSec;
    m.tick();
    const bool closed = active;
    std::free(block);
    _exit(closed ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to read, so this comes first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: low before growing, 3: no memory, 4: gate stayed open";
}

}  // namespace
}  // namespace dvr
