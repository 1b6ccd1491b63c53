// The C++ plugin layer at its boundary, and the harness's reference
// accounting, driven through layer_plugin.so / layer_provider.so.

#include <string.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "dvrcore/plugin.hpp"
#include "dvrcore/testing/plugin_harness.h"

namespace {

using dvrcore::testing::PluginHarness;
using dvrcore::testing::Posted;
using namespace lm::core;

constexpr auto kWait = std::chrono::seconds(10);

std::string built(const char* name) {
  const char* dir = std::getenv("DVR_TEST_PLUGIN_DIR");
  return std::string(dir != nullptr ? dir : "testplugins") + "/" + name + ".so";
}

// Names the entry point of the loaded library that throws.
void throwIn(const PluginHarness& h, const char* entry) {
  char* slot = static_cast<char*>(h.symbol("layer_throw_in"));
  ASSERT_NE(slot, nullptr);
  strncpy(slot, entry, 31);
}

int liveInstances(const PluginHarness& h) {
  return static_cast<std::atomic<int>*>(h.symbol("layer_instances"))->load();
}

std::vector<Posted> errors(const PluginHarness& h) {
  std::vector<Posted> out;
  for (const Posted& p : h.posted(LogType)) {
    if (p.level() == dvrcore::LogError) out.push_back(p);
  }
  return out;
}

TEST(PluginLayerTest, ExceptionInAnEntryPointBecomesAnErrorRecordAndAFailureResult) {
  struct Case {
    const char* entry;  // where the plugin throws
    const char* logged;  // the entry point the record names
  };
  const Case cases[] = {
      {"ctor", "Load"},       {"onLoad", "Load"},         {"onOpen", "Open"},
      {"onEvent", "OnEvent"}, {"onIpcPacket", "OnIpcResult"}, {"onSearch", "OnSearch"},
      {"onClose", "Close"},   {"onUnload", "Unload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    PluginHarness h(built("layer_provider"));
    ASSERT_EQ(h.error(), "");
    throwIn(h, c.entry);
    const std::string entry = c.entry;
    const int32_t loaded = h.load();
    if (entry == "ctor" || entry == "onLoad") {
      EXPECT_EQ(loaded, -1);
      EXPECT_EQ(liveInstances(h), 0);
    } else {
      ASSERT_EQ(loaded, 0);
      EXPECT_EQ(h.open(), entry == "onOpen" ? -1 : 0);
      // A throwing OnEvent keeps nothing.
      const EventParms alarm = MakeEvent(AlarmType, LiveFlag, CoreAddress);
      EXPECT_EQ(h.deliver(alarm, "keep"), entry != "onEvent");
      h.deliverPacket(PluginHarness::packet(IpcRouteTo(0x31), 3, 0, "x"));
      EXPECT_EQ(h.search(AlarmType, "q").size(), entry == "onSearch" ? 0u : 3u);
      h.close();
      if (entry != "onEvent") h.deliver(alarm, "give back");
      h.unload();
      EXPECT_EQ(h.faults(), "");
      EXPECT_EQ(liveInstances(h), 0);
    }
    const auto errs = errors(h);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].payload, std::string(c.logged) + " failed: boom in " + c.entry);
    // From the plugin's own address once onLoad has set it.
    EXPECT_EQ(errs[0].event.source, entry == "ctor" ? CoreAddress : dvrcore::PluginAddress(0x31));
  }
}

TEST(PluginLayerTest, FailedLoadDestroysTheInstanceAndNeedsNoUnload) {
  PluginHarness h(built("layer_plugin"));
  throwIn(h, "fail");
  EXPECT_EQ(h.load(), 7);
  EXPECT_EQ(liveInstances(h), 0);
  // With no instance the entry points answer without touching one.
  const auto unload = reinterpret_cast<UnloadFn>(h.symbol("Unload"));
  const auto onEvent = reinterpret_cast<OnEventFn>(h.symbol("OnEvent"));
  ParmsHeader in{sizeof in, 1};
  ResultParms out{sizeof out, 1, 0};
  EXPECT_EQ(unload(&in, &out), 0);
  const EventParms e = MakeEvent(AlarmType, LiveFlag, CoreAddress);
  EXPECT_EQ(onEvent(&e), 0);
  EXPECT_TRUE(h.logs().empty());

  // The library loads again afterwards with a fresh instance.
  throwIn(h, "");
  EXPECT_EQ(h.load(), 0);
  EXPECT_EQ(liveInstances(h), 1);
}

TEST(PluginLayerTest, ProviderMacroAloneExportsOnSearch) {
  const char* always[] = {"Load", "Unload", "Open", "Close", "OnEvent", "OnIpcResult", "IOCTL"};
  PluginHarness plain(built("layer_plugin"));
  for (const char* entry : always) EXPECT_TRUE(plain.exports(entry)) << entry;
  EXPECT_FALSE(plain.exports("OnSearch"));
  EXPECT_FALSE(plain.exports("Read"));
  EXPECT_FALSE(plain.exports("Write"));
}

TEST(PluginLayerTest, ProviderResultsGoToTheRequesterUntilRefused) {
  PluginHarness h(built("layer_provider"));
  ASSERT_TRUE(h.exports("OnSearch"));
  ASSERT_EQ(h.load(), 0);
  ASSERT_EQ(h.open(), 0);
  const auto all = h.search(AlarmType, "q", 0x00220005);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].payload, "<r i=\"2\"/>");
  EXPECT_EQ(all[2].event.target, 0x00220005u);
  EXPECT_EQ(all[2].event.flags, StoredFlag | XmlFlag);
  EXPECT_EQ(all[2].event.source, dvrcore::PluginAddress(0x31));
  // The second result is refused: the provider stops there.
  EXPECT_EQ(h.search(AlarmType, "q", 0x00220006, 1).size(), 1u);
  EXPECT_EQ(h.posted(AlarmType).size(), 5u);
  h.cancel(0x00220007);
  EXPECT_TRUE(h.search(AlarmType, "q", 0x00220007).empty());
}

TEST(PluginLayerTest, WorkerRunsBetweenOpenAndClose) {
  PluginHarness h(built("layer_plugin"));
  ASSERT_EQ(h.load(), 0);
  ASSERT_EQ(h.open(), 0);
  ASSERT_TRUE(h.waitFor(
      [](const std::vector<Posted>& all) {
        return !all.empty() && all.back().payload == "worker saw open";
      },
      kWait))
      << "the worker never saw the plugin open";
  h.close();
  h.unload();  // joins the worker, which returned on close
  EXPECT_EQ(h.faults(), "");
}

// The core's memory notice is a live alarm from CoreAddress; alarms of the
// same shape from cameras, stored results and look-alike documents are not.
TEST(PluginLayerTest, MemoryNoticeToldApartFromCameraAlarms) {
  const std::string notice =
      "<?xml?><Nvrx><Memory ID=\"-2147483648\" Throttling=\"1\" Time=\"3\" mseTime=\"3007\"/></Nvrx>";
  struct Case {
    uint32_t type, flags, source;
    std::string payload;
    bool isNotice;
  } cases[] = {
      {AlarmType, LiveFlag | XmlFlag, CoreAddress, notice, true},
      {AlarmType | TypeModifier, LiveFlag | XmlFlag, CoreAddress, notice, true},
      {AlarmType, LiveFlag | XmlFlag, dvrcore::PluginAddress(0x31), notice, false},
      {AlarmType, StoredFlag | XmlFlag, CoreAddress, notice, false},
      {ConfigType, LiveFlag | XmlFlag, CoreAddress, notice, false},
      {AlarmType, LiveFlag | XmlFlag, CoreAddress, "<Alarm Input=\"1\"/>", false},
      {AlarmType, LiveFlag | XmlFlag, CoreAddress, "<Nvrx><MemoryCard Slot=\"1\"/></Nvrx>", false},
      {AlarmType, LiveFlag | XmlFlag, CoreAddress, "<Memory", false},
      {AlarmType, LiveFlag | XmlFlag, CoreAddress, "", false},
  };
  for (const Case& c : cases) {
    EventParms e = MakeEvent(c.type, c.flags, c.source);
    e.data = c.payload.empty() ? nullptr : const_cast<char*>(c.payload.data());
    e.dataLen = static_cast<uint32_t>(c.payload.size());
    EXPECT_EQ(dvrcore::isMemoryNotice(e), c.isNotice) << c.type << " " << c.source << " " << c.payload;
  }
}

TEST(PluginHarnessTest, ReportsReferencesNotGivenBackAndStrayDecrefs) {
  const EventParms alarm = MakeEvent(AlarmType, LiveFlag, CoreAddress);
  {
    PluginHarness leaky(built("layer_plugin"));
    ASSERT_EQ(leaky.load(), 0);
    leaky.deliver(alarm, "keep");
    leaky.unload();
    EXPECT_EQ(leaky.faults(), "payload of 4 bytes not given back: \"keep\"\n");
  }
  PluginHarness h(built("layer_plugin"));
  ASSERT_EQ(h.load(), 0);
  EXPECT_TRUE(h.deliver(alarm, "keep"));
  EXPECT_TRUE(h.deliver(alarm, "keep"));
  EXPECT_FALSE(h.deliver(alarm, "other"));
  EXPECT_EQ(h.heldReferences(), 2u);
  h.deliver(alarm, "give back");
  EXPECT_EQ(h.heldPayloads(), std::vector<std::string>{"keep"});
  h.deliver(alarm, "give back twice");
  h.close();
  h.unload();
  EXPECT_EQ(h.heldReferences(), 0u);
  EXPECT_EQ(h.faults(), "1 decref(s) of payloads the plugin did not hold\n");
}

TEST(PluginHarnessTest, OnlyOneHarnessAtATime) {
  {
    PluginHarness first(built("layer_plugin"));
    EXPECT_THROW(PluginHarness second(built("layer_plugin")), std::logic_error);
  }
  PluginHarness missing("/nonexistent/plugin.so");
  EXPECT_NE(missing.error().find("/nonexistent/plugin.so"), std::string::npos);
  EXPECT_EQ(missing.load(), -100);
}

}  // namespace
