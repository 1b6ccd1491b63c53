/*
 * Tests the start-up settings through real files: the fixture tests put product.xml and core.xml
 * in place as needed, call load, and look at the product names, the throttling flag, the
 * thresholds and the recorded log. The slot mapping is tested on its own, without files.
 * Table-driven tests reuse one fixture for all their rows, so they set the value under test again
 * before each load.
 */
#include "config/core_config.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "config/config_test_log.h"
#include "config/test_work_dir.h"

namespace dvr {
namespace {

using Messages = std::vector<std::pair<int32_t, std::string>>;

// GoogleTest builds a new fixture for each test, so thresholds and messages start fresh there, but
// they accumulate over several load calls within one test. The log target is installed for as long
// as log_ lives.
class CoreConfigTest : public ::testing::Test {
 protected:
  void load() { loadConfig(product_, throttling_, thresholds_); }

  TestWorkDir dir_;
  RecordingLog log_;
  ProductInfo product_;
  std::atomic<bool> throttling_{true};
  LogThresholds thresholds_;
};

// The declaration is part of the text because the reader does not accept a file without one. The
// default Memory element has no Throttling, so loading it sets the flag to true; pass an empty
// string to leave the element out.
std::string coreXml(const std::string& modules, const std::string& memory = "<Memory/>") {
  return "<?xml?><Nvrx>" + memory + "<Modules>" + modules + "</Modules></Nvrx>";
}

TEST(ModuleSlotTest, SlotFromPluginIdBits) {
  struct Case {
    int32_t id;
    std::optional<uint32_t> slot;
  };
  // The rows cover the core's own address, low and high bits that must not affect the slot, both
  // ends of the accepted range (2 and 255), and the refused ids 0 and 1. Clearing bits 16..23 of
  // -1 leaves plugin id 0 although every other bit is set. INT32_MIN + 1 shows that only the exact
  // core address maps to slot 0.
  const Case cases[] = {
      {INT32_MIN, 0u},
      {5 << 16, 5u},
      {(7 << 16) | 0x1234, 7u},
      {static_cast<int32_t>(0xFF08ABCDu), 8u},
      {255 << 16, 255u},
      {2 << 16, 2u},
      {1 << 16, std::nullopt},
      {3, std::nullopt},
      {0, std::nullopt},
      {-1 & ~0x00FF0000, std::nullopt},
      {INT32_MIN + 1, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(moduleSlotOfId(c.id), c.slot) << c.id;
}

TEST_F(CoreConfigTest, FirstStartWithoutFilesKeepsDefaults) {
  load();
  EXPECT_EQ(product_.family, "Lumetra");
  EXPECT_EQ(product_.version, "23.09.9.0");
  EXPECT_TRUE(throttling_.load());
  // -1 is the raw value of a slot that was never set; the loop covers every slot an 8-bit plugin
  // id can name.
  for (uint32_t slot = 0; slot < 256; ++slot) ASSERT_EQ(thresholds_.raw(slot), -1) << slot;
  // Both files are absent, yet only core.xml is reported, since product.xml problems are dropped.
  EXPECT_EQ(log_.messages,
            (Messages{{Error, "Failed to open core.xml - No such file or directory\n"
                              "Config defaulted"}}));
}

TEST_F(CoreConfigTest, ProductDescription) {
  struct Case {
    const char* what;
    const char* productXml;  // null = no file
    const char* family;
    const char* version;
  };
  const Case cases[] = {
      {"both names", "<?xml?><Nvrx><Product Family='F' Version='1.2'/></Nvrx>", "F", "1.2"},
      {"any root name", "<?xml?><Root><Other/><Product Version='9' Family='G'/></Root>", "G", "9"},
      {"family only", "<?xml?><Nvrx><Product Family='F'/></Nvrx>", "F", ""},
      {"empty Product", "<?xml?><Nvrx><Product/></Nvrx>", "", ""},
      {"root is Product", "<?xml?><Product Family='F' Version='V'/>", "Lumetra", "23.09.9.0"},
      {"not well-formed", "<?xml?><Nvrx><Product Family='F'>", "Lumetra", "23.09.9.0"},
      {"no declaration", "<Nvrx><Product Family='F' Version='V'/></Nvrx>", "Lumetra",
       "23.09.9.0"},
      {"missing", nullptr, "Lumetra", "23.09.9.0"},
  };
  // A valid core.xml keeps its own load from logging, so the final check for no messages speaks
  // for product.xml alone.
  TestWorkDir::put("core.xml", coreXml(""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove("product.xml");
    if (c.productXml != nullptr) TestWorkDir::put("product.xml", c.productXml);
    // A failed load leaves the product untouched, so without this reset the names of an earlier
    // row would still be there.
    product_ = ProductInfo();
    load();
    EXPECT_EQ(product_.family, c.family);
    EXPECT_EQ(product_.version, c.version);
  }
  EXPECT_TRUE(log_.messages.empty());  // product.xml problems are silent
}

TEST_F(CoreConfigTest, ThrottlingSetting) {
  struct Case {
    const char* memory;
    bool before;
    bool after;
  };
  // The starting value differs from the expected one where a store must be seen. A bare Memory
  // element turns false into true, which shows that the default is written, and 'no' is not read
  // as false but falls back to true.
  const Case cases[] = {
      {"<Memory Throttling='false'/>", true, false},
      {"<Memory Throttling='0'/>", true, false},
      {"<Memory Throttling='no'/>", true, true},
      {"<Memory/>", false, true},
      {"", false, false},  // no Memory element: unchanged
  };
  for (const Case& c : cases) {
    TestWorkDir::put("core.xml", coreXml("", c.memory));
    throttling_ = c.before;
    load();
    EXPECT_EQ(throttling_.load(), c.after) << c.memory;
  }
}

TEST_F(CoreConfigTest, ThresholdsFromEveryModuleAndPlugin) {
  // The IDs are plugin numbers times 65536: 327680 is plugin 5, 524288 plugin 8, 589824 plugin 9
  // and 655360 plugin 10.
  TestWorkDir::put("core.xml",
                   coreXml("<Module ID='-2147483648'>"
                           "<Plugin ID='-2147483648' LogLevel='50'/>"
                           "<Plugin ID='327680' LogLevel='200'/>"       // plugin 5
                           "<Library Name='x'/>"
                           "<Plugin ID='393216' LogLevel='-5'/>"        // plugin 6
                           "<Plugin ID='458752' LogLevel='0'/>"         // plugin 7
                           "<Plugin ID='65536' LogLevel='10'/>"         // plugin 1: refused
                           "<Plugin ID='3' LogLevel='10'/>"             // plugin 0: refused
                           "<Plugin ID='524288'/>"                      // no level
                           "<Plugin ID='524288' LogLevel='high'/>"      // bad level
                           "<Plugin ID='x' LogLevel='10'/>"             // bad ID
                           "<Plugin LogLevel='10'/>"                    // no ID
                           "</Module>"
                           "<Other><Plugin ID='589824' LogLevel='10'/></Other>"  // not a Module
                           "<Module ID='1'><Plugin ID='655360' LogLevel='99'/></Module>"));
  // Starts slot 6 away from -1, so that the clamping of -5 to -1 shows as a change rather than as
  // an untouched slot.
  thresholds_.set(6, 30);
  load();
  EXPECT_TRUE(log_.messages.empty());
  EXPECT_EQ(thresholds_.raw(0), 50);
  // 200 is clamped to the upper limit.
  EXPECT_EQ(thresholds_.raw(5), 100);
  EXPECT_EQ(thresholds_.raw(6), -1);
  EXPECT_EQ(thresholds_.raw(7), 0);
  EXPECT_EQ(thresholds_.raw(1), -1);
  // Both entries for plugin 8 are skipped, one for its missing level and one for its unreadable
  // level, so the slot stays unset.
  EXPECT_EQ(thresholds_.raw(8), -1);
  EXPECT_EQ(thresholds_.raw(9), -1);
  // The second Module is reached as well, and its own ID plays no part.
  EXPECT_EQ(thresholds_.raw(10), 99);
}

TEST_F(CoreConfigTest, BrokenCoreXmlIsLoggedAndDefaulted) {
  // Throttling is '0' in the readable part, but the elements are never closed; parsing fails
  // before anything is stored, so the flag stays true.
  TestWorkDir::put("core.xml", "<?xml?><Nvrx><Memory Throttling='0'/><Modules>");
  load();
  EXPECT_TRUE(throttling_.load());
  EXPECT_EQ(log_.messages, (Messages{{Error, "unexpected end of data\nConfig defaulted"}}));
}

TEST_F(CoreConfigTest, CompletePendingFileIsUsedAndReplacesCoreXml) {
  // The two files differ only in Throttling, so the flag tells which one was read.
  TestWorkDir::put("core.xml", coreXml("", "<Memory Throttling='1'/>"));
  const std::string pending = coreXml("", "<Memory Throttling='0'/>");
  TestWorkDir::put("core.xml.pending", pending);
  load();
  EXPECT_FALSE(throttling_.load());
  EXPECT_EQ(TestWorkDir::get("core.xml"), pending);
  EXPECT_FALSE(TestWorkDir::exists("core.xml.pending"));
}

}  // namespace
}  // namespace dvr
