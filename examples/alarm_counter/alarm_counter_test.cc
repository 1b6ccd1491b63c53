// alarm_counter under the dvrcore plugin harness.

#include <string>

#include <gtest/gtest.h>

#include "dvrcore/plugin.hpp"
#include "dvrcore/testing/plugin_harness.h"

namespace {

using dvrcore::testing::PluginHarness;
using namespace lm::core;

TEST(AlarmCounterTest, CountsAlarmsKeepsTheLatestAndAnswersTheSupervisor) {
  PluginHarness h(ALARM_COUNTER_PLUGIN);
  ASSERT_EQ(h.load(), 0) << h.error();
  EXPECT_EQ(PluginIdOf(h.info().moduleAddress), 0xa0u);
  ASSERT_EQ(h.open(), 0);

  // Alarms from the test camera (plugin id 0x31), and the core's memory
  // notice, which every alarm subscriber gets too and which is not counted.
  const EventParms alarm = MakeEvent(AlarmType, LiveFlag | XmlFlag, dvrcore::PluginAddress(0x31));
  const EventParms notice = MakeEvent(AlarmType, LiveFlag | XmlFlag, CoreAddress);
  EXPECT_FALSE(h.deliver(notice, "<?xml?><Nvrx><Memory ID=\"-2147483648\" Throttling=\"0\" "
                                 "Time=\"5\" mseTime=\"5000\"/></Nvrx>"));
  EXPECT_TRUE(h.deliver(alarm, "<Alarm Input=\"1\"/>"));
  EXPECT_TRUE(h.deliver(alarm, "<Alarm Input=\"2\"/>"));
  // Only the latest is still held.
  EXPECT_EQ(h.heldPayloads(), std::vector<std::string>{"<Alarm Input=\"2\"/>"});
  EXPECT_EQ(h.logs(), (std::vector<std::string>{"alarm 1: <Alarm Input=\"1\"/>",
                                                "alarm 2: <Alarm Input=\"2\"/>"}));

  h.deliverPacket(PluginHarness::packet(IpcRouteTo(0xa0), 9, 0, ""));
  const auto packets = h.posted(IpcType);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].payload, PluginHarness::packet(0, 9, 0, "count=2"));

  h.close();
  h.unload();
  EXPECT_EQ(h.faults(), "");  // every kept alarm was given back
}

}  // namespace
