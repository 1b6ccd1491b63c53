/*
 * Drives StatusReporter with made-up times, reference counts and a target that stores what is
 * posted, then checks the text, the timing and the resets. Time is passed in as nanoseconds, so no
 * test waits. The counters are the process-wide ones and outlive each test; a report zeroes them
 * except memoryInUse, which the fixture clears.
 */
#include "log/status_report.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/status_counters.h"

namespace dvr {
namespace {

// Keeps posted texts and lets a test move the threshold, answering the same for every plugin id.
struct CapturingTarget : LogTarget {
  int32_t threshold = 25;
  std::vector<std::string> posted;
  int32_t logThreshold(uint32_t) const override { return threshold; }
  int32_t postLog(int32_t level, size_t n, const char* t) override {
    EXPECT_EQ(level, Info);
    posted.emplace_back(t, n);
    return 0;
  }
};

class StatusReportTest : public ::testing::Test {
 protected:
  StatusReportTest()
      : reporter_(target_, [](uint32_t id) { return id == 0 ? std::string("Core") : "p" + std::to_string(id); },
                  [this](uint32_t id) { return refs_[id]; }, [] { return 3u; },
                  [] { return 204800u; }) {
    statusCounters().memoryInUse = 0;
  }
  CapturingTarget target_;
  std::array<int32_t, 256> refs_{};
  StatusReporter reporter_;
  static constexpr int64_t kMinute = StatusReporter::kPeriodNs;
};

TEST_F(StatusReportTest, ReportsOncePerMinute) {
  DispatchStats stats;
  reporter_.start(1000);
  EXPECT_TRUE(reporter_.maybeReport(stats, 1000));
  // 59 s is short of the period; exactly 60 s already counts as due.
  EXPECT_FALSE(reporter_.maybeReport(stats, 1000 + 59'000'000'000));
  EXPECT_TRUE(reporter_.maybeReport(stats, 1000 + kMinute));
  EXPECT_EQ(target_.posted.size(), 2u);
}

TEST_F(StatusReportTest, TextAndResets) {
  StatusCounters& c = statusCounters();
  c.ipcSent = 64;
  c.ipcRouted = 60;
  // 5120 is under 102400, so it prints as digits, while the 1536000 bytes of search results turn
  // into MiB.
  c.ipcRoutedBytes = 5120;
  c.searchRequests = 1;
  c.searchResults = 300;
  c.searchResultBytes = 1536000;
  // The first report compares with a previous reading of 0, hence "200KiB +200KiB" below.
  c.memoryInUse = 204800;
  DispatchStats stats{7, 12, 41, 1870};
  reporter_.start(0);
  reporter_.maybeReport(stats, 0);
  ASSERT_EQ(target_.posted.size(), 1u);
  const bool grouped = logLocale().name() == "en_US.UTF-8";
  EXPECT_EQ(target_.posted[0],
            std::string("InQ:7 events:12 idle:41s throttled[v:0 a:0]\n") +
                (grouped ? "ltm:1,870us ipc[r:64 p:60 d:5,120] srch[r:1 c:0 p:300 d:1.47MiB]\n"
                         : "ltm:1870us ipc[r:64 p:60 d:5120] srch[r:1 c:0 p:300 d:1.47MiB]\n") +
                "memory[inuse:200KiB +200KiB] refblks:3(200KiB) top: ");
  EXPECT_EQ(stats.events, 0u);
  EXPECT_EQ(stats.idleSeconds, 0u);
  EXPECT_EQ(stats.logDeliveryUs, 0u);
  EXPECT_EQ(stats.inQueue, 7u);
  EXPECT_EQ(c.ipcSent.load(), 0u);
  EXPECT_EQ(c.searchResultBytes.load(), 0u);

  // Unchanged memory prints no change; a decrease prints a negative size.
  reporter_.maybeReport(stats, kMinute);
  c.memoryInUse = 102400;
  reporter_.maybeReport(stats, 2 * kMinute);
  EXPECT_NE(target_.posted[1].find("memory[inuse:200KiB] "), std::string::npos);
  EXPECT_NE(target_.posted[2].find("memory[inuse:100KiB -100KiB] "), std::string::npos);
}

TEST_F(StatusReportTest, TopListKeepsFiveLargestLowerIdFirst) {
  // Seven slots hold references: ids 1 to 6, and id 0 with 2. The smallest two, ids 0 and 6, fall
  // out, and p2 stays ahead of p3 at 7 each.
  const int32_t counts[] = {9, 7, 7, 5, 3, 1};
  for (uint32_t i = 0; i < 6; ++i) refs_[i + 1] = counts[i];
  refs_[0] = 2;
  DispatchStats stats;
  reporter_.start(0);
  reporter_.maybeReport(stats, 0);
  const std::string& text = target_.posted.at(0);
  EXPECT_EQ(text.substr(text.find("top: ")), "top: p1 9, p2 7, p3 7, p4 5, p5 3");
}

TEST_F(StatusReportTest, SuppressedReportStillResets) {
  // One above Info (25), so the text is held back while the return value and the resets stay the
  // same.
  target_.threshold = 26;
  statusCounters().ipcSent = 5;
  DispatchStats stats{0, 4, 4, 4};
  reporter_.start(0);
  EXPECT_TRUE(reporter_.maybeReport(stats, 0));
  EXPECT_TRUE(target_.posted.empty());
  EXPECT_EQ(stats.events, 0u);
  EXPECT_EQ(statusCounters().ipcSent.load(), 0u);
}

}  // namespace
}  // namespace dvr
