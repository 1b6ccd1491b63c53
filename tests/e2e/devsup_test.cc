// The development supervisor with the core and the echo sample: a packet
// goes to the plugin and its answer comes back, then the core stops cleanly.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core_harness.h"

namespace dvr::test {
namespace {

TEST(DevSupervisor, PacketRoundTripAndCleanStop) {
  if (const char* emu = std::getenv("DVR_EMULATOR"); emu != nullptr && *emu != '\0') {
    GTEST_SKIP() << "devsup starts the core directly; it is a tool of the build machine";
  }
  RuntimeDir dir;
  std::filesystem::copy_file(buildDir() + "/src/devsup", dir.path() + "/devsup");
  dir.addPlugin("LogPI");
  dir.addPlugin("echo");
  const std::string command = "cd " + dir.path() +
                              " && ./devsup --send 32:hello --send-delay 0.2 --exit-after-reply "
                              "> out.txt 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  const std::string out = stripColours(dir.readFile("out.txt"));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("\"echo: hello\""), std::string::npos) << out;
  EXPECT_NE(out.find("echo: got 21 bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("Unloading 20:echo"), std::string::npos) << out;
}

}  // namespace
}  // namespace dvr::test
