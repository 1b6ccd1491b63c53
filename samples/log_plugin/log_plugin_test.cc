// The logging plugin under the plugin harness: the file it writes stays below
// its size limit, the record that passes the limit is kept whole, and the
// previous file is kept as dvrcore.log.1.

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "dvrcore/testing/plugin_harness.h"

namespace {

using dvrcore::testing::PluginHarness;
using namespace lm::core;
namespace fs = std::filesystem;

std::string pluginPath() {
  const char* dir = std::getenv("DVR_TEST_PLUGIN_DIR");
  return fs::absolute(std::string(dir != nullptr ? dir : "testplugins") + "/LogPI.so").string();
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LogPluginTest, TheFileStaysBelowItsLimitAndTheLastOneIsKept) {
  char pattern[] = "/tmp/logpi.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  setenv("DVRCORE_LOG_MAX_BYTES", "8192", 1);
  {
    PluginHarness h(pluginPath());
    ASSERT_EQ(h.load(), 0) << h.error();
    ASSERT_EQ(h.open(), 0);
    // 400 records of about 100 bytes: some 40 KB through an 8 KiB limit.
    for (int i = 0; i < 400; ++i) {
      EventParms e = MakeEvent(LogType, LiveFlag | TextFlag, CoreAddress);
      e.setLevel(25);
      h.deliver(e, "record " + std::to_string(i) + " " + std::string(80, 'x'));
    }
    h.close();
    h.unload();
    EXPECT_EQ(h.faults(), "");
  }
  unsetenv("DVRCORE_LOG_MAX_BYTES");
  fs::current_path(before);

  ASSERT_TRUE(fs::exists(dir / "dvrcore.log.1"));
  const std::string current = readFile(dir / "dvrcore.log");
  const std::string previous = readFile(dir / "dvrcore.log.1");
  EXPECT_LE(fs::file_size(dir / "dvrcore.log"), 8192u + 200u);
  EXPECT_GT(fs::file_size(dir / "dvrcore.log.1"), 8192u);
  EXPECT_LE(fs::file_size(dir / "dvrcore.log.1"), 8192u + 200u);
  // The newest record is in the current file, each file holds whole lines,
  // and the two files follow each other without a gap.
  EXPECT_NE(current.find("record 399 "), std::string::npos);
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(previous.empty());
  EXPECT_EQ(current.back(), '\n');
  EXPECT_EQ(previous.back(), '\n');
  const size_t firstCurrent = current.find("record ");
  const size_t lastPrevious = previous.rfind("record ");
  ASSERT_NE(firstCurrent, std::string::npos);
  ASSERT_NE(lastPrevious, std::string::npos);
  EXPECT_EQ(std::stoi(current.substr(firstCurrent + 7)), std::stoi(previous.substr(lastPrevious + 7)) + 1);
  fs::remove_all(dir);
}

}  // namespace
