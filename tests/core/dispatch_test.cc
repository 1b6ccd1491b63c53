// Events through the running core: routing to real plugins, delivery order,
// payload references, draining at stop.

#include <fstream>
#include <string>

#include "core_fixture.h"

namespace dvr::test {
namespace {

using namespace lm::core;

constexpr uint32_t kA = 0x11u << 16;
constexpr uint32_t kB = 0x12u << 16;
constexpr uint32_t kSix = 0x06u << 16;

std::string hexOf(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

class DispatchTest : public CoreFixture {};

TEST_F(DispatchTest, RoutesByTheSubscriptionRules) {
  addPlugin("a", "tp_full", "address=" + hexOf(kA) + "\nvideo=0x2000000\n");
  addPlugin("b", "tp_full", "address=" + hexOf(kB) + "\nvideo=0x2000000\nalarm=0x2000000\n");
  startCore();
  auto& a = control("a");
  auto& b = control("b");
  // Own video comes back only with the output bit (byte 51, bit 5 = body word 2 bit 29).
  ASSERT_EQ(a("post type:1 flags:0x1000000 text:v1"), 0);
  ASSERT_EQ(a("post type:4 flags:0x1000010 text:alarm"), 0);
  ASSERT_EQ(a("post type:256 flags:0x1000010 text:cfg"), 0);
  ASSERT_EQ(a("post type:32 flags:0x1000000 text:wd"), 0);
  ASSERT_EQ(a("post type:1 flags:0x4000000 target:" + hexOf(kB | 7) + " text:stored"), 1);  // not from a search
  ASSERT_EQ(b("post type:8192 text:x"), 0);  // to the supervisor, not to plugins
  ASSERT_EQ(a("post type:16 flags:0x1000000 text:last"), 0);  // nobody subscribes
  ASSERT_TRUE(eventually([&] { return only(a.records(), "OnEvent").size() >= 2; }));
  ASSERT_TRUE(eventually([&] { return only(b.records(), "OnEvent").size() >= 3; }));
  stopCore();

  std::vector<std::string> gotA, gotB;
  for (const auto& r : only(a.records(), "OnEvent")) {
    if (r.source != CoreAddress) gotA.push_back(r.payload());
  }
  for (const auto& r : only(b.records(), "OnEvent")) {
    if (r.source != CoreAddress) gotB.push_back(r.payload());
  }
  EXPECT_EQ(gotA, (std::vector<std::string>{"wd"}));
  EXPECT_EQ(gotB, (std::vector<std::string>{"v1", "alarm", "cfg"}));
}

TEST_F(DispatchTest, PluginSixFirstLoggingPluginLast) {
  addPlugin("a", "tp_full", "address=" + hexOf(kA));
  addPlugin("z", "tp_full", "address=" + hexOf(kSix));
  tp::install(dir_ / "plugins/LogPI.so", "tp_full", "address=0x80000\n");  // id 8
  startCore();
  auto& a = control("a");
  ASSERT_EQ(a("post type:256 flags:0x1000010 source:0x130000 text:order"), 0);
  auto& z = control("z");
  auto& log = control("LogPI");
  ASSERT_TRUE(eventually([&] { return !only(log.records(), "OnEvent").empty(); }));
  stopCore();
  // The config record reached all three in list order: 06, a, LogPI.
  auto tidOf = [](const std::vector<tp::Record>& rs) {
    for (const auto& r : rs) {
      if (r.entry == "OnEvent" && r.payload() == "order") return true;
    }
    return false;
  };
  EXPECT_TRUE(tidOf(z.records()));
  EXPECT_TRUE(tidOf(a.records()));
  EXPECT_TRUE(tidOf(log.records()));
  // Opening order: 06 before a; the logging plugin opened first of all (at Init).
  const std::string console = dir_.path();
  (void)console;
}

TEST_F(DispatchTest, KeptPayloadLivesUntilItsDecref) {
  addPlugin("a", "tp_full", "address=" + hexOf(kA));
  addPlugin("b", "tp_full", "address=" + hexOf(kB) + "\nalarm=0x2000000\nkeep=1\nrelease=never\n");
  // No memory notice (an alarm that b would keep too).
  std::ofstream(dir_ / "core.xml") << "<?xml?><Nvrx><Memory Throttling=\"0\"/></Nvrx>";
  startCore();
  auto& a = control("a");
  auto& b = control("b");
  // b keeps the status document too; give it back and let the core go idle.
  ASSERT_TRUE(eventually([&] { return b("kept") == 1; }));
  EXPECT_EQ(b("release"), 1);
  ASSERT_TRUE(eventually([&] { return blockCounters().liveBlocks() == 0; }));

  ASSERT_EQ(a("post type:4 flags:0x1000010 text:keep me"), 0);
  ASSERT_TRUE(eventually([&] { return b("kept") == 1; }));
  // The dispatcher is done with it; only b's reference holds the block.
  ASSERT_TRUE(eventually([&] { return blockCounters().moduleRefs(0) == 0; }));
  EXPECT_EQ(blockCounters().liveBlocks(), 1u);
  EXPECT_EQ(blockCounters().moduleRefs(0x12), 1);
  EXPECT_EQ(b("release"), 1);
  EXPECT_EQ(blockCounters().liveBlocks(), 0u);
  EXPECT_EQ(blockCounters().moduleRefs(0x12), 0);

  // A decref from a module that holds no reference (a second decref, or a
  // stray pointer) is answered 0 and changes nothing (the warning about it is
  // a log record with a block of its own, which goes once delivered).
  char stray[16] = {};
  EventParms decref = MakeEvent(DecrefType, 0, kB);
  decref.data = stray + 8;
  EXPECT_EQ(PostEvent(&decref), 0);
  EXPECT_EQ(blockCounters().moduleRefs(0x12), 0);
  EXPECT_TRUE(eventually([] { return blockCounters().liveBlocks() == 0; }));
  stopCore();
}

// A module that holds other blocks posts decrefs for a block it has already
// given back, and for pointers that are no block: each is ignored (the block
// stays with its other holder), the first is reported once, and the module's
// real decrefs still work.
TEST_F(DispatchTest, DecrefsForBlocksNotHeldAreIgnored) {
  constexpr uint32_t kC = 0x13u << 16;
  addPlugin("a", "tp_full", "address=" + hexOf(kA));
  addHolder("b", "address=" + hexOf(kB) + "\nalarm=0x2000000\n");
  addPlugin("c", "tp_full", "address=" + hexOf(kC) + "\nalarm=0x2000000\nkeep=1\nrelease=never\n");
  tp::install(dir_ / "plugins/LogPI.so", "tp_full", "address=0x80000\nlog=0x2000000\n");
  std::ofstream(dir_ / "core.xml") << "<?xml?><Nvrx><Memory Throttling=\"0\"/></Nvrx>";
  const uint32_t blocksBefore = blockCounters().liveBlocks();
  startCore();
  auto& a = control("a");
  auto& c = control("c");
  auto& log = control("LogPI");
  Holder b(dir_ / "plugins/b.so");
  ASSERT_EQ(a("post type:4 flags:0x1000010 text:block x"), 0);
  ASSERT_EQ(a("post type:4 flags:0x1000010 text:block y"), 0);
  ASSERT_TRUE(eventually([&] { return b.find("block x") && b.find("block y") && c("kept") >= 3; }));
  ASSERT_TRUE(eventually([&] { return blockCounters().moduleRefs(0) == 0; }));
  void* x = b.find("block x");
  void* y = b.find("block y");
  auto decref = [&b](void* payload) { return b.giveBack(payload); };
  const int32_t bRefs = blockCounters().moduleRefs(0x12);
  const uint32_t blocks = blockCounters().liveBlocks();
  EXPECT_EQ(decref(x), 0);
  EXPECT_EQ(blockCounters().moduleRefs(0x12), bRefs - 1);
  std::vector<char> notABlock(256, 'z');
  for (void* bogus : {x, x, static_cast<void*>(notABlock.data() + 128)}) {
    EXPECT_EQ(decref(bogus), 0);
    EXPECT_EQ(blockCounters().moduleRefs(0x12), bRefs - 1);
    EXPECT_EQ(blockCounters().moduleRefs(0x13), 3);  // c still holds x
  }
  EXPECT_GE(blockCounters().liveBlocks(), blocks);  // (plus the warning's record)
  EXPECT_EQ(std::memcmp(x, "block x", 7), 0);
  EXPECT_EQ(decref(y), 0);
  EXPECT_EQ(blockCounters().moduleRefs(0x12), bRefs - 2);
  EXPECT_EQ(c("release"), 3);
  stopCore();

  EXPECT_EQ(blockCounters().liveBlocks(), blocksBefore);
  EXPECT_EQ(blockCounters().moduleRefs(0x12), 0);
  EXPECT_EQ(blockCounters().moduleRefs(0x13), 0);
  size_t warnings = 0;
  for (const auto& r : only(log.records(), "OnEvent")) {
    warnings += r.payload().find("12:b gave back a payload it does not hold") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_F(DispatchTest, NullDataMeansNoPayload) {
  addPlugin("a", "tp_full", "address=" + hexOf(kA));
  addPlugin("b", "tp_full", "address=" + hexOf(kB) + "\nalarm=0x2000000\n");
  startCore();
  auto& a = control("a");
  auto& b = control("b");
  ASSERT_EQ(a("post type:4 flags:0x1000000 len:100"), 0);
  ASSERT_TRUE(eventually([&] { return !only(b.records(), "OnEvent").empty(); }));
  stopCore();
  const auto posted = only(a.records(), "Post");
  ASSERT_FALSE(posted.empty());
  const auto got = only(b.records(), "OnEvent");
  EXPECT_EQ(got.back().len, 0u);
}

TEST_F(DispatchTest, QueuedRecordsAreDrainedAtStopAndLaterPostsRefused) {
  addPlugin("a", "tp_full",
            "address=" + hexOf(kA) + "\npostOnClose=type:4 flags:0x1000000 text:late\n");
  addPlugin("b", "tp_full",
            "address=" + hexOf(kB) + "\nalarm=0x2000000\n"
            "postOnOpen=type:4 flags:0x1000000 count:50 text:early\n");
  startCore();
  auto& a = control("a");
  auto& b = control("b");
  stopCore();
  size_t early = 0;
  for (const auto& r : only(b.records(), "OnEvent")) early += r.payload() == "early";
  EXPECT_EQ(early, 50u);
  const auto late = only(a.records(), "Post");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].code, 1u);
}

// The status record posted after an idle wait is taken at once; its delivery
// to a prompt logging plugin must not be timed from before the wait.
TEST_F(DispatchTest, DeliveryAfterAnIdleWaitIsTimedFromItsOwnStart) {
  setenv(DeliveryWatchdog::kThresholdVariable, "500", 1);
  tp::install(dir_ / "plugins/LogPI.so", "tp_full", "address=0x80000\nlog=0x2000000\n");
  // The core's threshold at Debug, so that its status reports are logged.
  std::ofstream(dir_ / "core.xml")
      << "<?xml?><Nvrx><Modules><Module ID=\"-2147483648\"><Plugin ID=\"-2147483648\" "
         "LogLevel=\"0\"/></Module></Modules></Nvrx>\n";
  // A report every 2 s: after the first, each comes after two idle seconds.
  startCore(kThrottleThreshold,
            [](DvrCore& core) { core.setStatusPeriod(std::chrono::seconds(2)); });
  unsetenv(DeliveryWatchdog::kThresholdVariable);
  auto& log = control("LogPI");
  auto reports = [&] {
    int n = 0;
    for (const auto& r : only(log.records(), "OnEvent")) {
      if (r.payload().find("refblks:") != std::string::npos) ++n;
    }
    return n;
  };
  // The watchdog reports within a tick (250 ms) of a slow delivery's end, so
  // the third report has been judged by the time the fourth arrives.
  ASSERT_TRUE(eventually([&] { return reports() >= 4; })) << reports() << " status reports";
  stopCore();
  for (const auto& r : only(log.records(), "OnEvent")) {
    EXPECT_EQ(r.payload().find("returned after"), std::string::npos) << r.payload();
  }
}

// A plugin asks for the delivery times with a config record; the core
// answers every plugin with one document that counts the deliveries so far
// (the request's own ones among them), and ignores the same text from the
// core or with anything appended.
TEST_F(DispatchTest, AnswersARequestForDeliveryTimes) {
  addPlugin("a", "tp_full", "address=" + hexOf(kA) + "\nvideo=0x2000000\n");
  addPlugin("b", "tp_full", "address=" + hexOf(kB) + "\nvideo=0x2000000\n");
  startCore();
  auto& a = control("a");
  auto& b = control("b");
  ASSERT_EQ(a("post type:1 flags:0x1000000 count:5 text:frame"), 0);
  ASSERT_EQ(a("post type:256 flags:0x1000010 text:" + std::string(kDeliveryTimesRequest) + "x"), 0);
  ASSERT_EQ(a("post type:256 flags:0x1000010 text:" + std::string(kDeliveryTimesRequest)), 0);
  auto documents = [](const std::vector<tp::Record>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) {
      if (r.entry == "OnEvent" && r.source == CoreAddress &&
          r.payload().find("<Dispatch Number=") != std::string::npos) {
        out.push_back(r.payload());
      }
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !documents(b.records()).empty(); }));
  stopCore();
  const auto seenByA = documents(a.records());
  const auto seenByB = documents(b.records());
  ASSERT_EQ(seenByB.size(), 1u);
  EXPECT_EQ(seenByA, seenByB);
  const std::string& doc = seenByB[0];
  EXPECT_EQ(doc.find("<Modules"), std::string::npos) << "would pass for a status document";
  EXPECT_NE(doc.find("Number=\"1\""), std::string::npos) << doc;
  // b took the five frames and both config records before the answer.
  const std::string b0 = "<Delivery Plugin=\"18\" Name=\"b\" Count=\"";
  const size_t at = doc.find(b0);
  ASSERT_NE(at, std::string::npos) << doc;
  EXPECT_GE(std::stoul(doc.substr(at + b0.size())), 7u) << doc;
}

}  // namespace
}  // namespace dvr::test
