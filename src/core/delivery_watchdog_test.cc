/*
 * Drives DeliveryWatchdog with invented times, so the reports can be checked without waiting. Most
 * tests play dispatcher and watcher in turn on one thread and compare the collected lines; the
 * last one runs both roles on real threads to exercise the atomics.
 */
#include "core/delivery_watchdog.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace dvr {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;

class DeliveryWatchdogTest : public ::testing::Test {
 protected:
  // The callback refers to lines_, which is constructed after watchdog_. That works because the
  // constructor merely stores the callbacks; none may be called before lines_ exists.
  DeliveryWatchdog watchdog_{
      [](uint32_t id, uint32_t type) { return fmt::format("{:02x} type {}", id, type); },
      [this](const std::string& line) { lines_.push_back(line); }};
  std::vector<std::string> lines_;
};

TEST_F(DeliveryWatchdogTest, StuckDeliveryIsReportedOnceWhileRunningAndOnceOnReturn) {
  watchdog_.begin(10 * kSecond, 0x30, 1);
  watchdog_.tick(11 * kSecond);  // below the 2 s default
  EXPECT_TRUE(lines_.empty());
  watchdog_.tick(12 * kSecond + 100 * kMs);
  watchdog_.tick(12 * kSecond + 350 * kMs);  // still the same delivery
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "Plugin 30 type 1 has not returned for 2.1 s");

  watchdog_.end(13 * kSecond);
  // By the next tick the atomics no longer describe the slow delivery, so its return line must
  // come from the slot filled by end().
  watchdog_.begin(13 * kSecond, 0x31, 4);  // the next one, fast
  watchdog_.end(13 * kSecond + kMs);
  watchdog_.tick(13 * kSecond + 200 * kMs);
  watchdog_.tick(13 * kSecond + 450 * kMs);
  ASSERT_EQ(lines_.size(), 2u);
  // The duration is the dispatcher's own measure, not the tick's.
  EXPECT_EQ(lines_[1], "Plugin 30 type 1 returned after 3.0 s");
}

TEST_F(DeliveryWatchdogTest, SlowDeliveryBetweenTicksIsReportedOnReturnOnly) {
  watchdog_.setThreshold(500 * kMs);
  watchdog_.begin(1 * kSecond, 0x22, 64);
  // The limit itself counts as slow: 499 ms leaves no record, 500 ms would.
  watchdog_.end(1 * kSecond + 499 * kMs);  // just below: never reported
  watchdog_.begin(2 * kSecond, 0x23, 2);
  watchdog_.end(2 * kSecond + 600 * kMs);
  watchdog_.tick(3 * kSecond);
  watchdog_.tick(4 * kSecond);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "Plugin 23 type 2 returned after 0.6 s");
}

TEST_F(DeliveryWatchdogTest, EachStuckDeliveryIsReportedOnItsOwn) {
  watchdog_.begin(1 * kSecond, 0x30, 1);
  watchdog_.tick(4 * kSecond);
  watchdog_.end(5 * kSecond);
  // Plugin and start of the second delivery follow directly on the first, but its start time of 5
  // s differs from 1 s, so it is reported anew. The tick at 8 s yields two lines, the return
  // first.
  watchdog_.begin(5 * kSecond, 0x30, 2);
  watchdog_.tick(8 * kSecond);
  EXPECT_EQ(lines_, (std::vector<std::string>{"Plugin 30 type 1 has not returned for 3.0 s",
                                              "Plugin 30 type 1 returned after 4.0 s",
                                              "Plugin 30 type 2 has not returned for 3.0 s"}));
}

TEST_F(DeliveryWatchdogTest, OwnDeliveryIsDescribedOnlyWhenOverTheThreshold) {
  int described = 0;
  const auto describe = [&] {
    ++described;
    return std::string("21 packet");
  };
  // One millisecond below the default of 2 s, so the description is not even built.
  watchdog_.checkReturned(0, 1999 * kMs, describe);
  EXPECT_EQ(described, 0);
  watchdog_.checkReturned(0, 2500 * kMs, describe);
  EXPECT_EQ(described, 1);
  EXPECT_EQ(lines_, std::vector<std::string>{"Plugin 21 packet returned after 2.5 s"});
}

TEST(DeliveryWatchdog, ThresholdFromEnvironment) {
  struct Case {
    const char* value;
    std::optional<int64_t> ns;
  };
  // Both ends of the range are accepted and their neighbours refused. "2s" fails on the text left
  // after the number, the last value on overflow.
  const Case cases[] = {
      {nullptr, DeliveryWatchdog::kDefaultThresholdNs},
      {"500", 500 * kMs},
      {"100", 100 * kMs},
      {"3600000", 3600 * kSecond},
      {"99", std::nullopt},
      {"3600001", std::nullopt},
      {"", std::nullopt},
      {"2s", std::nullopt},
      {"-500", std::nullopt},
      {" 500", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeliveryWatchdog::thresholdFromEnvironment(c.value), c.ns)
        << (c.value != nullptr ? c.value : "(unset)");
  }
}

// The watcher never pairs the plugin of one delivery with the type of
// another, however the two threads interleave.
TEST(DeliveryWatchdog, WatcherReadsConsistentDeliveries) {
  std::atomic<int> mismatched{0};
  std::atomic<int> reports{0};
  DeliveryWatchdog watchdog(
      [&](uint32_t id, uint32_t type) {
        // The type is derived from the id, so a mixed pair shows: id 3 belongs with type 21, and
        // 28 would betray the next delivery.
        if (type != id * 7) mismatched.fetch_add(1);
        return std::string();
      },
      [&](const std::string&) { reports.fetch_add(1); });
  // Each delivery below lasts 1 ns, which reaches this threshold, so end() also goes through the
  // slot and its mutex.
  watchdog.setThreshold(1);  // every delivery counts as stuck
  std::atomic<bool> done{false};
  std::thread dispatcher([&] {
    // Time starts at 1 because a start of 0 means that no delivery runs. It only grows, so no
    // start value repeats and an equal start really means the same delivery.
    int64_t t = 1;
    for (uint32_t i = 0; i < 200'000; ++i) {
      const uint32_t id = i % 250 + 1;
      watchdog.begin(t++, id, id * 7);
      watchdog.end(t++);
    }
    done.store(true);
  });
  while (!done.load()) watchdog.tick(int64_t{1} << 62);
  dispatcher.join();
  // Collects a slow delivery left after the loop, so there is at least one report even if the
  // dispatcher finished before the first tick.
  watchdog.tick(int64_t{1} << 62);
  EXPECT_EQ(mismatched.load(), 0);
  EXPECT_GT(reports.load(), 0);
}

}  // namespace
}  // namespace dvr
