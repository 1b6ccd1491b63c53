// The heartbeat plugin under the plugin harness: a ping goes to the plugin
// itself as a watchdog event and only its delivery answers, with the same
// counter; what is not a ping is not answered and is logged once.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "dvrcore/testing/plugin_harness.h"

namespace {

using dvrcore::testing::PluginHarness;
using namespace lm::core;

constexpr uint32_t kPing = 0x100;

std::string pluginPath() {
  const char* dir = std::getenv("DVR_TEST_PLUGIN_DIR");
  return std::string(dir != nullptr ? dir : "testplugins") + "/heartbeat.so";
}

std::string counter(uint64_t c) {
  std::string s(8, '\0');
  std::memcpy(&s[0], &c, 8);
  return s;
}

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h_.load(), 0) << h_.error();
    EXPECT_EQ(PluginIdOf(h_.info().moduleAddress), 0x35u);
    ASSERT_EQ(h_.open(), 0);
  }
  void TearDown() override {
    h_.close();
    h_.unload();
    EXPECT_EQ(h_.faults(), "");
  }

  PluginHarness h_{pluginPath()};
};

TEST_F(HeartbeatTest, APingIsAnsweredOnlyWhenItsWatchdogEventIsDelivered) {
  const uint64_t c = 0x0123456789abcdefull;
  h_.deliverPacket(PluginHarness::packet(IpcRouteTo(0x35), kPing, 0, counter(c)));
  auto posted = h_.posted();
  ASSERT_EQ(posted.size(), 1u);  // no answer from the I/O thread itself
  EXPECT_EQ(posted[0].type(), WatchdogType);
  EXPECT_TRUE(SameModule(posted[0].event.source, h_.info().moduleAddress));
  EXPECT_EQ(posted[0].payload, counter(c));

  h_.clearPosted();
  EventParms e = posted[0].event;
  EXPECT_FALSE(h_.deliver(e, posted[0].payload));
  posted = h_.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].type(), IpcType);
  EXPECT_EQ(posted[0].payload, PluginHarness::packet(IpcRouteTo(0x35), kPing, 0, counter(c)));
}

TEST_F(HeartbeatTest, WhatIsNotAPingGetsNoAnswer) {
  const std::string bad[] = {
      PluginHarness::packet(IpcRouteTo(0x35), kPing, 0, "short"),
      PluginHarness::packet(IpcRouteTo(0x35), kPing, 0, counter(1) + "x"),
      PluginHarness::packet(IpcRouteTo(0x35), 1, 0, counter(1)),
      PluginHarness::packet(IpcRouteTo(0x35), kPing, 0, ""),
  };
  for (const std::string& p : bad) h_.deliverPacket(p);
  // A watchdog event of another module, or of the wrong size, is not a ping.
  EXPECT_FALSE(h_.deliver(MakeEvent(WatchdogType, LiveFlag, 0x36u << 16), counter(2)));
  EXPECT_FALSE(h_.deliver(MakeEvent(WatchdogType, LiveFlag, 0x35u << 16), "1234"));
  const auto posted = h_.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].type(), LogType);
  EXPECT_EQ(posted[0].level(), 50);
  EXPECT_NE(posted[0].payload.find("ignoring a packet of type 256 with 5 bytes"), std::string::npos)
      << posted[0].payload;
}

}  // namespace
