// Events while the core shuts down: posts racing the stop request, and log
// records handed straight to the logging plugin.

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"

namespace dvr::test {
namespace {

using namespace lm::core;

constexpr uint32_t kA = 0x11u << 16;

class ShutdownTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // No memory notice: nothing but what the test posts.
    std::ofstream(dir_ / "core.xml") << "<?xml?><Nvrx><Memory Throttling=\"0\"/></Nvrx>";
  }
};

// A logging plugin that keeps every record, including those handed to it
// directly during shut-down, and gives them back newest first when it is
// closed: each is a block of its own that nobody changes under it.
TEST_F(ShutdownTest, LoggingPluginMayKeepRecordsDeliveredDuringShutDown) {
  addHolder("LogPI", "address=0x80000\nlog=0x2000000\n");
  addPlugin("a", "tp_full",
            "address=0x110000\n"
            "postOnClose=type:64 flags:0x1000002 level:50 count:20 text:closing a\n");
  const uint32_t blocksBefore = blockCounters().liveBlocks();
  startCore();
  Holder log(dir_ / "plugins/LogPI.so");
  ASSERT_TRUE(eventually([&] { return log.kept() > 0; }));  // the load and open lines
  const int32_t keptWhileRunning = log.kept();
  stopCore();
  // The 20 records of a's Close, and the core's own lines of the close and
  // unload phases, all came directly.
  EXPECT_GE(log.givenBack(), keptWhileRunning + 20);
  EXPECT_EQ(log.changed(), 0);
  EXPECT_EQ(log.kept(), 0);
  EXPECT_EQ(blockCounters().liveBlocks(), blocksBefore);
  EXPECT_EQ(blockCounters().moduleRefs(8), 0);
}

// Worker threads post while the stop request comes: every post answered 0 is
// delivered exactly once and every refused one not at all; every log record
// the logger accepts reaches the logging plugin exactly once; and no block is
// left behind. The posters: plugin events, log records, and the core's own
// queueing (as the memory monitor uses it). The recipients only count, so
// that the dispatcher keeps up and the stop often finds it idle.
TEST_F(ShutdownTest, EveryAcceptedPostIsDeliveredWhenTheStopComesMidway) {
  addPlugin("a", "tp_full", "address=0x110000\n");
  addHolder("b", "address=0x120000\nalarm=0x2000000\nkeep=0\n");
  addHolder("LogPI", "address=0x80000\nlog=0x2000000\nkeep=0\n");
  const uint32_t blocksBefore = blockCounters().liveBlocks();
  constexpr int kRounds = 6;
  constexpr uint64_t kMaxPosts = 100000;
  enum { kAlarm, kLog, kQueued, kPosters };
  const std::string prefix[kPosters] = {"p0 ", "p1 ", "p2 "};
  for (int round = 0; round < kRounds; ++round) {
    startCore();
    Holder b(dir_ / "plugins/b.so");
    Holder log(dir_ / "plugins/LogPI.so");
    Holder* recipient[kPosters] = {&b, &log, &b};
    int32_t before[kPosters];
    for (int kind = 0; kind < kPosters; ++kind) before[kind] = recipient[kind]->delivered(prefix[kind]);
    const uint32_t roundBlocks = blockCounters().liveBlocks();
    std::atomic<uint64_t> accepted[kPosters] = {};
    std::atomic<uint64_t> posted[kPosters] = {};
    std::vector<std::thread> workers;
    for (int kind = 0; kind < kPosters; ++kind) {
      workers.emplace_back([&, kind] {
        // 64 KiB alarms widen the time between the stop check and the queue.
        std::string payload(kind == kAlarm ? 65536 : 32, '.');
        payload.replace(0, 3, prefix[kind]);
        for (uint64_t i = 0; i < kMaxPosts; ++i) {
          // A short backlog, however slowly the dispatcher runs.
          const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (blockCounters().liveBlocks() > roundBlocks + 16) {
            if (std::chrono::steady_clock::now() > giveUp) return;
            std::this_thread::yield();
          }
          EventParms e = MakeEvent(kind == kLog ? LogType : AlarmType, LiveFlag | TextFlag,
                                   kind == kQueued ? CoreAddress : kA);
          e.setLevel(Warning);
          e.data = payload.data();
          e.dataLen = static_cast<uint32_t>(payload.size());
          const int32_t result = kind == kQueued ? core_->queueEvent(e) : PostEvent(&e);
          posted[kind].fetch_add(1);
          if (result != 0) return;
          accepted[kind].fetch_add(1);
        }
      });
    }
    EXPECT_TRUE(eventually([&] { return accepted[kAlarm].load() >= 50 && accepted[kLog].load() >= 50; }));
    core_->requestStop();
    for (auto& w : workers) w.join();
    stopCore();

    uint64_t delivered[kPosters];
    for (int kind = 0; kind < kPosters; ++kind) {
      delivered[kind] = static_cast<uint64_t>(recipient[kind]->delivered(prefix[kind]) - before[kind]);
    }
    EXPECT_EQ(delivered[kAlarm], accepted[kAlarm].load()) << "round " << round;
    EXPECT_EQ(delivered[kQueued], accepted[kQueued].load()) << "round " << round;
    // The logger accepts every one of these records, whatever the answer:
    // those answered 1 came directly.
    EXPECT_EQ(delivered[kLog], posted[kLog].load()) << "round " << round;
    EXPECT_EQ(blockCounters().liveBlocks(), blocksBefore) << "round " << round;
  }
}

}  // namespace
}  // namespace dvr::test
