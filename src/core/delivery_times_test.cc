/*
 * Feeds known times into DeliveryTimes and compares the document it writes, then tries isRequest()
 * on records that each differ from a valid request in one respect. Times are passed in as plain
 * numbers, so no clock is involved.
 */
#include "core/delivery_times.h"

#include <gtest/gtest.h>

namespace dvr {
namespace {

// The bucket of a time is the first bound at or above it; a time above
// the last bound, or below zero, still counts.
TEST(DeliveryTimesTest, BucketsCountSumAndNames) {
  DeliveryTimes t;
  t.resize(3);
  const struct {
    int64_t ns;
    const char* buckets;
  } cases[] = {
      {0, "1 0 0 0 0 0 0 0 0 0 0 0"},
      {10'000, "1 0 0 0 0 0 0 0 0 0 0 0"},
      {10'001, "0 1 0 0 0 0 0 0 0 0 0 0"},
      {1'000'000'000, "0 0 0 0 0 0 0 0 0 0 1 0"},
      {1'000'000'001, "0 0 0 0 0 0 0 0 0 0 0 1"},
      {-5, "1 0 0 0 0 0 0 0 0 0 0 0"},
  };
  for (const auto& c : cases) {
    // A fresh object for each case leaves exactly one delivery in the histogram, so a single 1
    // marks the bucket chosen.
    DeliveryTimes one;
    one.resize(1);
    one.add(0, c.ns);
    const std::string doc = one.document(0, {{0x30, "admin"}});
    EXPECT_NE(doc.find(std::string("Buckets=\"") + c.buckets + "\""), std::string::npos)
        << c.ns << ": " << doc;
  }

  // 20'000 is above the first bound and within the second, so it lands in bucket 1; 30'000 lands
  // in bucket 2. Together they give SumNs 50000.
  t.add(1, 20'000);
  t.add(1, 30'000);
  t.add(7, 1);  // no such plugin: ignored
  t.taken();
  // The first and third plugins have no deliveries and are left out; id 0 does not exclude the
  // second.
  const std::string doc = t.document(4, {{0x30, "a\"<&>"}, {0, "second"}, {0x31, "third"}});
  EXPECT_EQ(doc,
            "<?xml?><Nvrx><Dispatch Number=\"1\" Queued=\"4\" Taken=\"1\" BoundsNs=\"10000 25000 "
            "50000 100000 250000 500000 1000000 2500000 10000000 100000000 1000000000\">"
            "<Delivery Plugin=\"0\" Name=\"second\" Count=\"2\" SumNs=\"50000\" "
            "Buckets=\"0 1 1 0 0 0 0 0 0 0 0 0\"/></Dispatch></Nvrx>");
  // Number rises with each document, while Taken stays 1 because add() does not advance it.
  t.add(0, 1);
  EXPECT_NE(t.document(0, {{0x30, "a\"<&>"}, {0, "second"}, {0x31, "third"}})
                .find("Number=\"2\" Queued=\"0\" Taken=\"1\" BoundsNs=\"10000"),
            std::string::npos);
  // With a single name given, the document ends after the first plugin.
  EXPECT_NE(t.document(0, {{0x30, "a\"<&>"}}).find("Name=\"a&quot;&lt;&amp;&gt;\""),
            std::string::npos);
}

TEST(DeliveryTimesTest, RecognisesOnlyTheExactRequestFromAPlugin) {
  using namespace lm::core;
  const std::string request = kDeliveryTimesRequest;
  const std::string longer = request + " ";
  const std::string shorter = request.substr(0, request.size() - 1);
  // The record points into the caller's string without copying it, so the string must outlive the
  // record.
  auto record = [](uint32_t type, uint32_t source, const std::string& text) {
    EventParms e = MakeEvent(type, LiveFlag | XmlFlag, source);
    e.data = const_cast<char*>(text.data());
    e.dataLen = static_cast<uint32_t>(text.size());
    return e;
  };
  EXPECT_TRUE(DeliveryTimes::isRequest(record(ConfigType, 0x300000, request)));
  EXPECT_FALSE(DeliveryTimes::isRequest(record(ConfigType, CoreAddress, request)));
  EXPECT_FALSE(DeliveryTimes::isRequest(record(ConfigType | TypeModifier, 0x300000, request)));
  EXPECT_FALSE(DeliveryTimes::isRequest(record(AlarmType, 0x300000, request)));
  EXPECT_FALSE(DeliveryTimes::isRequest(record(ConfigType, 0x300000, longer)));
  EXPECT_FALSE(DeliveryTimes::isRequest(record(ConfigType, 0x300000, shorter)));
  EventParms empty = record(ConfigType, 0x300000, request);
  // dataLen still matches, so the null check alone rejects this record.
  empty.data = nullptr;
  EXPECT_FALSE(DeliveryTimes::isRequest(empty));
}

}  // namespace
}  // namespace dvr
