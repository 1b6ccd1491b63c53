// Searches through the running core: fan-out to real provider plugins, flow
// control of results, cancellation, and shut-down with searches running.

#include <fstream>
#include <string>
#include <thread>

#include "core_fixture.h"

namespace dvr::test {
namespace {

using namespace lm::core;

constexpr uint32_t kConsumer = 0x12u << 16;

std::string hexOf(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// A provider answering every request with `count` stored alarm results.
std::string provider(uint32_t address, int count) {
  return "address=" + hexOf(address) + "\npostOnSearch=type:4 flags:0x4000010 target:@target count:" +
         std::to_string(count) + " text:result\n";
}

std::string request(uint32_t search) {
  return "post type:4 flags:0x1000010 source:0 target:" + hexOf(kConsumer | search) + " text:find";
}

size_t resultsFor(const std::vector<tp::Record>& records, uint32_t target) {
  size_t n = 0;
  for (const auto& r : records) n += r.entry == "OnEvent" && r.target == target && (r.flags & StoredFlag);
  return n;
}

class SearchTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // No memory notice: the consumers below keep what they get.
    std::ofstream(dir_ / "core.xml") << "<?xml?><Nvrx><Memory Throttling=\"0\"/></Nvrx>";
  }

  // Installs the consumer "c", which keeps every result it gets until it is
  // told to give one back ("release").
  void addHoldingConsumer() {
    addPlugin("c", "tp_full", "address=" + hexOf(kConsumer) + "\nkeep=1\nrelease=never\n");
  }

  // Installs "c", starts the core and has "c" give back the status document
  // it keeps first, so that it holds nothing when the test begins.
  void startWithHoldingConsumer() {
    addHoldingConsumer();
    startCore();
    auto& c = control("c");
    ASSERT_TRUE(eventually([&] { return c("kept") == 1; }));  // the status document
    c("release");
  }
};

TEST_F(SearchTest, SecondResultWaitsUntilTheFirstIsReleased) {
  addPlugin("p", "tp_full", provider(0x21u << 16, 3));
  ASSERT_NO_FATAL_FAILURE(startWithHoldingConsumer());
  auto& c = control("c");
  auto& p = control("p");
  ASSERT_EQ(c(request(1)), 0);
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(eventually([&] { return resultsFor(c.records(), kConsumer | 1) == n; })) << n;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(resultsFor(c.records(), kConsumer | 1), n);  // the next one waits
    EXPECT_EQ(only(p.records(), "Post").size(), n);  // the n-th post has returned, no more
    c("release");
  }
  ASSERT_TRUE(eventually([&] { return only(p.records(), "Post").size() == 3; }));
  for (const auto& r : only(p.records(), "Post")) EXPECT_EQ(r.code, 0u);
}

// The flow control of a search ends with it, also when its last result
// outlives the search thread.
TEST_F(SearchTest, FlowControlEndsWhenTheLastResultGoes) {
  addPlugin("p", "tp_full", provider(0x21u << 16, 2));
  ASSERT_NO_FATAL_FAILURE(startWithHoldingConsumer());
  auto& c = control("c");
  auto& p = control("p");
  EXPECT_EQ(core_->pendingSearchResults(), 0);
  for (uint32_t search = 1; search <= 2; ++search) {
    ASSERT_EQ(c(request(search)), 0);
    ASSERT_TRUE(eventually([&] { return resultsFor(c.records(), kConsumer | search) == 1; }));
    c("release");
    ASSERT_TRUE(eventually([&] { return resultsFor(c.records(), kConsumer | search) == 2; }));
    ASSERT_TRUE(eventually([&] { return only(p.records(), "Post").size() == 2 * search; }));
    EXPECT_EQ(core_->pendingSearchResults(), 1);  // c keeps the last one
    c("release");
    EXPECT_TRUE(eventually([&] { return core_->pendingSearchResults() == 0; })) << search;
  }
}

TEST_F(SearchTest, CancelStopsEveryProviderWithinOneResult) {
  addPlugin("p1", "tp_full", provider(0x21u << 16, 200));
  addPlugin("p2", "tp_full", provider(0x22u << 16, 200));
  ASSERT_NO_FATAL_FAILURE(startWithHoldingConsumer());
  auto& c = control("c");
  auto& p1 = control("p1");
  auto& p2 = control("p2");
  ASSERT_EQ(c(request(2)), 0);
  ASSERT_TRUE(eventually([&] { return resultsFor(c.records(), kConsumer | 2) == 2; }));
  ASSERT_EQ(c("post type:4096 target:" + hexOf(kConsumer | 2)), 0);
  EXPECT_EQ(c("post type:4096 flags:1 target:" + hexOf(kConsumer | 2)), 1);
  EXPECT_EQ(c("post type:4096 flags:1 target:" + hexOf(kConsumer | 3)), 0);
  c("set release=next");
  c("release");
  for (auto* p : {&p1, &p2}) {
    ASSERT_TRUE(eventually([&] { return only(p->records(), "Post").size() == 200; }));
    size_t accepted = 0;
    for (const auto& r : only(p->records(), "Post")) accepted += r.code == 0;
    EXPECT_LE(accepted, 2u);  // the one in flight, and the one waiting for it
  }
  EXPECT_LE(resultsFor(c.records(), kConsumer | 2), 4u);

  // The same reply address in a new request starts uncancelled.
  EXPECT_EQ(c(request(2)), 0);
  EXPECT_EQ(c("post type:4096 flags:1 target:" + hexOf(kConsumer | 2)), 0);
  ASSERT_TRUE(eventually([&] { return only(p1.records(), "Post").size() == 400; }));
  size_t accepted = 0;
  for (const auto& r : only(p1.records(), "Post")) accepted += r.code == 0;
  EXPECT_GT(accepted, 100u);
}

// A provider waiting for its previous result to go stops waiting when its
// search is cancelled, although the consumer still holds that result.
TEST_F(SearchTest, CancelWakesAProviderWaitingForItsPreviousResult) {
  addPlugin("p", "tp_full", provider(0x21u << 16, 3));
  ASSERT_NO_FATAL_FAILURE(startWithHoldingConsumer());
  auto& c = control("c");
  auto& p = control("p");
  ASSERT_EQ(c(request(4)), 0);
  ASSERT_TRUE(eventually([&] { return resultsFor(c.records(), kConsumer | 4) == 1; }));
  ASSERT_EQ(c("post type:4096 target:" + hexOf(kConsumer | 4)), 0);
  ASSERT_TRUE(eventually([&] { return only(p.records(), "Post").size() == 3; }))
      << "the provider still waits for a result of a cancelled search";
  const auto posts = only(p.records(), "Post");
  EXPECT_EQ(posts[0].code, 0u);
  EXPECT_EQ(posts[1].code, 1u);
  EXPECT_EQ(posts[2].code, 1u);
  EXPECT_EQ(resultsFor(c.records(), kConsumer | 4), 1u);
  c("release");
}

TEST_F(SearchTest, RequestsThatStartNothing) {
  addPlugin("p", "tp_full",
            provider(0x21u << 16, 1) +
                "postOnSearch=type:4 flags:0x4000010 target:@target text:r;"
                "type:4 flags:0x1000010 source:0 target:0x120009 text:nested\n");
  addPlugin("c", "tp_full", "address=" + hexOf(kConsumer));
  startCore();
  auto& c = control("c");
  auto& p = control("p");
  // Without payload: taken, nothing starts.
  EXPECT_EQ(c("post type:4 flags:0x1000010 source:0 target:" + hexOf(kConsumer | 4)), 0);
  // From a module (nonzero plugin id) with a target: a result from no search, dropped.
  EXPECT_EQ(c("post type:4 flags:0x4000010 target:" + hexOf(kConsumer | 4) + " text:x"), 1);
  ASSERT_EQ(c(request(5)), 0);
  ASSERT_TRUE(eventually([&] { return only(p.records(), "Post").size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto posts = only(p.records(), "Post");
  EXPECT_EQ(posts[1].code, 0u);  // the nested request is taken ...
  EXPECT_EQ(only(p.records(), "OnSearch").size(), 1u);  // ... and starts nothing
}

TEST_F(SearchTest, StopWithBlockedProvidersIsClean) {
  addPlugin("p", "tp_full", provider(0x21u << 16, 1000));
  addHoldingConsumer();
  startCore();
  auto& c = control("c");
  ASSERT_EQ(c(request(6)), 0);
  ASSERT_TRUE(eventually([&] { return resultsFor(c.records(), kConsumer | 6) == 1; }));
  stopCore();  // the provider waits for a result nobody gives back
  SUCCEED();
}

TEST_F(SearchTest, ConcurrentSearchesWithRetainingConsumersLeaveNoBlock) {
  addPlugin("p1", "tp_full", provider(0x21u << 16, 40));
  addPlugin("p2", "tp_full", provider(0x22u << 16, 40));
  addPlugin("c", "tp_full", "address=" + hexOf(kConsumer) + "\nkeep=1\nrelease=next\n");
  addPlugin("d", "tp_full", "address=0x130000\nkeep=1\nrelease=next\n");
  // Earlier tests leave what their plugins never gave back.
  const uint32_t blocksBefore = blockCounters().liveBlocks();
  const uint32_t bytesBefore = blockCounters().liveBytes();
  const int32_t refsBefore = blockCounters().moduleRefs(0x12);
  startCore();
  auto& c = control("c");
  auto& d = control("d");
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t s = 1; s <= 4; ++s) {
        const uint32_t search = static_cast<uint32_t>(t * 10) + s;
        if (t == 2) {
          d("post type:4 flags:0x1000010 source:0 target:" + hexOf(0x130000 | search) + " text:q");
          d("post type:4096 target:" + hexOf(0x130000 | search));
        } else {
          c(request(search));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // A consumer that keeps its last result until the next delivery would hold
  // the last provider still running forever; give back from here too.
  ASSERT_TRUE(eventually([&] {
    c("release");
    d("release");
    return resultsFor(c.records(), kConsumer | 1) == 80;
  }));
  // Whatever they still keep, they give back when they are closed.
  c("set release=close");
  d("set release=close");
  stopCore();
  EXPECT_EQ(blockCounters().liveBlocks(), blocksBefore);
  EXPECT_EQ(blockCounters().liveBytes(), bytesBefore);
  EXPECT_EQ(blockCounters().moduleRefs(0x12), refsBefore);
  EXPECT_EQ(blockCounters().moduleRefs(0x13), 0);
}

}  // namespace
}  // namespace dvr::test
