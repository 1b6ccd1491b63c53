// The echo plugin under the plugin harness.

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "dvrcore/testing/plugin_harness.h"

namespace {

using dvrcore::testing::PluginHarness;
using namespace lm::core;

std::string echoPath() {
  const char* dir = std::getenv("DVR_TEST_PLUGIN_DIR");
  return std::string(dir != nullptr ? dir : "testplugins") + "/echo.so";
}

class EchoPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h_.load(), 0) << h_.error();
    EXPECT_EQ(PluginIdOf(h_.info().moduleAddress), 0x20u);
    ASSERT_EQ(h_.open(), 0);
  }
  void TearDown() override {
    h_.close();
    h_.unload();
    // Checked after unload, so that faults noted during close and unload count too.
    EXPECT_EQ(h_.faults(), "");
  }

  PluginHarness h_{echoPath()};
};

TEST_F(EchoPluginTest, AnswersWithPrefixedPacketAndLogs) {
  // The low bits make the route more than a bare plugin id, so the payload comparison below shows
  // that the plugin returns it whole.
  const uint32_t route = IpcRouteTo(0x20) | 0x1234;
  h_.deliverPacket(PluginHarness::packet(route, 3, 77, "hello"));
  const auto posted = h_.posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].type(), IpcType);
  EXPECT_EQ(posted[0].event.flags, 0u);
  EXPECT_EQ(PluginIdOf(posted[0].event.source), 0x20u);
  EXPECT_EQ(posted[0].payload, PluginHarness::packet(route, 3, 77, "echo: hello"));
  EXPECT_EQ(posted[1].type(), LogType);
  EXPECT_EQ(posted[1].level(), 25);
  // Counts the incoming packet, not the reply: 16 header bytes plus 5 for "hello".
  EXPECT_EQ(posted[1].payload, "echo: got 21 bytes");
}

TEST_F(EchoPluginTest, ReplyStaysWithinThePacketLimit) {
  // This payload fills the packet exactly to the limit, so the 6-byte prefix has to push out the
  // last 6 'x' bytes.
  h_.deliverPacket(PluginHarness::packet(IpcRouteTo(0x20), 1, 0, std::string(IpcMaxPacket - 16, 'x')));
  const auto ipc = h_.posted(IpcType);
  ASSERT_EQ(ipc.size(), 1u);
  const std::string& reply = ipc[0].payload;
  ASSERT_EQ(reply.size(), IpcMaxPacket);
  uint32_t length;
  std::memcpy(&length, reply.data(), 4);
  EXPECT_EQ(length, IpcMaxPacket);
  // Skips the 16-byte header; the 8 bytes compared are the prefix and the first two payload bytes.
  EXPECT_EQ(reply.substr(16, 8), "echo: xx");

  h_.clearPosted();
  h_.deliverPacket(std::string(10, '\0'));  // shorter than a header: ignored
  EXPECT_TRUE(h_.posted().empty());
}

}  // namespace
