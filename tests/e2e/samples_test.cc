// The sample plugins of the run command in a real core, and LogPI's file.

#include <string>

#include <gtest/gtest.h>

#include "core_harness.h"

namespace dvr::test {
namespace {

// The requester's worker starts before the open phase; a slow plugin opened
// ahead of the provider makes sure the searches would find no open provider
// if the requester did not wait for the plugins to be open.
TEST(Samples, RequesterSearchesOnlyOncePluginsAreOpen) {
  RuntimeDir dir;
  dir.addPlugin("LogPI");
  dir.addPlugin("slow_start", "a_slow_start.so");
  dir.addPlugin("search_provider");
  dir.addPlugin("search_requester");
  CoreProcess core(dir);
  ASSERT_TRUE(core.waitForConsole("search 1: sent 20 of 20 results")) << core.console();
  core.sendStop();
  EXPECT_EQ(core.wait(), 0);
  const std::string out = core.console();
  EXPECT_NE(out.find("search 1: 20 results, 0 out of order; search 2: "), std::string::npos) << out;
  EXPECT_NE(out.find("results before the cancel took effect"), std::string::npos) << out;

  // LogPI's file names each sender as the console does, not by plugin id.
  const std::string log = dir.readFile("dvrcore.log");
  EXPECT_NE(log.find(" search_provider search 1: sent 20 of 20 results"), std::string::npos) << log;
  EXPECT_NE(log.find(" search_requester search 1: 20 results"), std::string::npos) << log;
  EXPECT_NE(log.find(" core Loaded plugin 21:search_provider"), std::string::npos) << log;
  EXPECT_EQ(log.find(" PI2"), std::string::npos) << log;
}

}  // namespace
}  // namespace dvr::test
