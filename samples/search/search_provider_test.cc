// The search samples under the plugin harness.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "dvrcore/testing/plugin_harness.h"

namespace {

using dvrcore::testing::PluginHarness;
using namespace lm::core;

constexpr auto kWait = std::chrono::seconds(10);

std::string built(const char* name) {
  const char* dir = std::getenv("DVR_TEST_PLUGIN_DIR");
  return std::string(dir != nullptr ? dir : "testplugins") + "/" + name + ".so";
}

TEST(SearchProviderTest, SendsTheAskedNumberOfResultsAndStopsWhenRefused) {
  PluginHarness h(built("search_provider"));
  ASSERT_EQ(h.load(), 0) << h.error();
  EXPECT_EQ(h.info().alarmSubscription, provides);
  ASSERT_EQ(h.open(), 0);

  struct Case {
    const char* query;
    size_t accept;      // results the harness takes before refusing one
    size_t results;
    const char* logged;
  };
  // SIZE_MAX means no refusal. In the last case results 0 and 1 are taken and the third is
  // refused, so the provider leaves its loop with sent still at 2.
  const Case cases[] = {
      {"count=3", SIZE_MAX, 3, "search 7: sent 3 of 3 results"},
      {"", SIZE_MAX, 5, "search 7: sent 5 of 5 results"},
      {"count=0", SIZE_MAX, 0, "search 7: sent 0 of 0 results"},
      {"count=9", 2, 2, "search 7: sent 2 of 9 results"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    h.clearPosted();
    // The reply address holds plugin id 0x22 in its high half and the search number, 7, in the low
    // 16 bits, which the provider logs.
    const auto results = h.search(AlarmType, c.query, 0x00220007, c.accept);
    ASSERT_EQ(results.size(), c.results);
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].event.target, 0x00220007u);
      EXPECT_EQ(results[i].event.flags, StoredFlag | XmlFlag);
      EXPECT_EQ(results[i].type(), AlarmType);
      EXPECT_NE(results[i].payload.find("Index=\"" + std::to_string(i) + "\""), std::string::npos);
    }
    // Compares with a one-entry list, so it relies on clearPosted above having dropped the
    // previous case's record.
    EXPECT_EQ(h.logs(), std::vector<std::string>{c.logged});
  }

  // Cancelled before the search begins, under a number the cases above did not use.
  h.cancel(0x00220008);
  EXPECT_TRUE(h.search(AlarmType, "count=4", 0x00220008).empty());
  h.close();
  h.unload();
  EXPECT_EQ(h.faults(), "");
}

TEST(SearchRequesterTest, SearchesOnceAllIsOpenCancelsTheSecondAndGivesEveryKeptResultBack) {
  PluginHarness h(built("search_requester"));
  ASSERT_EQ(h.load(), 0) << h.error();
  ASSERT_EQ(h.open(), 0);
  // No search before the core's status document says every plugin is open.
  EXPECT_TRUE(h.posted(AlarmType).empty());
  // The requester looks at the event's type and source, not at the document's content, so an empty
  // one is enough to wake its worker.
  h.deliverConfig("<?xml?><Nvrx/>");
  ASSERT_TRUE(h.waitForPosted(AlarmType, 2, kWait)) << "the worker started no searches";
  const auto requests = h.posted(AlarmType);
  EXPECT_EQ(requests[0].event.source, 0u);  // requests come from plugin id 0
  EXPECT_EQ(requests[0].event.target, 0x00220001u);
  EXPECT_EQ(requests[0].payload, "count=20");
  EXPECT_EQ(requests[1].event.target, 0x00220002u);

  auto result = [](uint32_t search) {
    EventParms e = MakeEvent(AlarmType, StoredFlag | XmlFlag, 0x00210000);
    e.target = 0x00220000 | search;
    return e;
  };
  // Each search counts its own results from 0 and keeps those where the count divides by 3: 0 and
  // 3. Two searches keep two each, which makes the 4 decrefs awaited below. Index matches the
  // count, so nothing is out of order.
  for (int i = 0; i < 6; ++i) {
    const std::string xml = "<Result Index=\"" + std::to_string(i) + "\"/>";
    EXPECT_EQ(h.deliver(result(1), xml), i % 3 == 0) << i;
    EXPECT_EQ(h.deliver(result(2), xml), i % 3 == 0) << i;
  }
  // The cancel goes out on search 2's fifth result (i = 4); the sixth is still counted but must
  // not cancel again.
  const auto cancels = h.posted(CancelType);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].event.target, 0x00220002u);

  // The worker gives kept results back while the plugin runs.
  ASSERT_TRUE(h.waitForPosted(DecrefType, 4, kWait)) << "kept results were not given back";
  h.close();
  h.unload();
  EXPECT_EQ(h.faults(), "");
  // onClose logs this summary, so it can be read only after close.
  EXPECT_EQ(h.logs().back(),
            "search 1: 6 results, 0 out of order; search 2: 6 results before the cancel took effect");
}

}  // namespace
