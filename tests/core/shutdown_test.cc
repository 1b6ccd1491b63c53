// Events while the core shuts down: posts racing the stop request, and log
// records handed straight to the logging plugin.

#include <atomic>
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
  const uint32_t blocksBefore = blockCounters().liveBlocks.load();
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
  EXPECT_EQ(blockCounters().liveBlocks.load(), blocksBefore);
  EXPECT_EQ(blockCounters().moduleRefs[8].load(), 0);
}

// Worker threads post while the stop request comes: every post answered 0 is
// delivered exactly once and every refused one not at all; every log record
// the logger accepts reaches the logging plugin exactly once; and no block is
// left behind. The posters: plugin events, log records, and the core's own
// queueing (as the memory monitor uses it).
TEST_F(ShutdownTest, EveryAcceptedPostIsDeliveredWhenTheStopComesMidway) {
  addPlugin("a", "tp_full", "address=0x110000\n");
  addPlugin("b", "tp_full", "address=0x120000\nalarm=0x2000000\n");
  tp::install(dir_ / "plugins/LogPI.so", "tp_full", "address=0x80000\nlog=0x2000000\n");
  const uint32_t blocksBefore = blockCounters().liveBlocks.load();
  constexpr int kRounds = 8;
  constexpr uint64_t kMaxPosts = 100000;
  for (int round = 0; round < kRounds; ++round) {
    startCore();
    auto& b = control("b");
    auto& log = control("LogPI");
    b("clear");
    log("clear");
    enum { kAlarm, kLog, kQueued, kPosters };
    std::atomic<uint64_t> accepted[kPosters] = {};
    std::atomic<uint64_t> posted[kPosters] = {};
    std::vector<std::thread> workers;
    for (int kind = 0; kind < kPosters; ++kind) {
      workers.emplace_back([&, kind] {
        // 64 KiB alarms widen the time between the stop check and the queue.
        std::string payload(kind == kAlarm ? 65536 : 32, '.');
        for (uint64_t i = 0; i < kMaxPosts; ++i) {
          // A short backlog: the stop often finds the dispatcher idle, and
          // memory stays small however slowly the dispatcher runs.
          while (blockCounters().liveBlocks.load() > blocksBefore + 16) std::this_thread::yield();
          const std::string tag = "p" + std::to_string(kind) + " " + std::to_string(i) + ";";
          payload.replace(0, tag.size(), tag);
          EventParms e = MakeEvent(kind == kLog ? LogType : AlarmType, LiveFlag | TextFlag,
                                   kind == kQueued ? CoreAddress : kA);
          e.setLevel(Warning);
          e.data = payload.data();
          e.dataLen = static_cast<uint32_t>(payload.size());
          const int32_t result = kind == kQueued ? core_->queueEvent(e) : PostEvent(&e);
          posted[kind].fetch_add(1);
          if (result == 0) accepted[kind].fetch_add(1);
          if (result != 0) return;
        }
      });
    }
    EXPECT_TRUE(eventually([&] { return accepted[kAlarm].load() >= 50 && accepted[kLog].load() >= 50; }));
    core_->requestStop();
    for (auto& w : workers) w.join();
    stopCore();

    uint64_t delivered[kPosters] = {};
    for (const auto& r : only(b.records(), "OnEvent")) {
      const std::string text = r.payload();
      if (text.rfind("p0 ", 0) == 0) ++delivered[kAlarm];
      if (text.rfind("p2 ", 0) == 0) ++delivered[kQueued];
    }
    for (const auto& r : only(log.records(), "OnEvent")) delivered[kLog] += r.payload().rfind("p1 ", 0) == 0;
    EXPECT_EQ(delivered[kAlarm], accepted[kAlarm].load()) << "round " << round;
    EXPECT_EQ(delivered[kQueued], accepted[kQueued].load()) << "round " << round;
    // Log records are accepted by the logger whatever the answer: those
    // answered 1 came directly.
    EXPECT_EQ(delivered[kLog], posted[kLog].load()) << "round " << round;
    EXPECT_EQ(blockCounters().liveBlocks.load(), blocksBefore) << "round " << round;
    controls_.clear();
  }
}

}  // namespace
}  // namespace dvr::test
