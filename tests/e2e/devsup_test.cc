// The development supervisor with the core and the echo sample: a packet
// goes to the plugin and its answer comes back, then the core stops cleanly;
// a packet that finds no plugin makes devsup give up in time instead of
// waiting forever; a scratch runtime folder runs an author's plugin beside
// the installed ones; the core's colour codes reach a terminal only.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core_harness.h"

namespace dvr::test {
namespace {

using namespace std::chrono_literals;

class DevSupervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* emu = std::getenv("DVR_EMULATOR"); emu != nullptr && *emu != '\0') {
      GTEST_SKIP() << "devsup starts the core directly; it is a tool of the build machine";
    }
    std::filesystem::copy_file(buildDir() + "/src/devsup", dir_.path() + "/devsup");
    dir_.addPlugin("LogPI");
    dir_.addPlugin("echo");
  }

  // Runs devsup with `args`; its exit status (-1: it did not end in time).
  int devsup(std::vector<std::string> args) {
    args.insert(args.begin(), "./devsup");
    return runCommand(args, dir_.path(), dir_.path() + "/out.txt", 120s);
  }
  std::string output() const { return dir_.readFile("out.txt"); }

  RuntimeDir dir_;
};

// The first packets reach the core while a slow plugin still loads ahead of
// echo, so they find no plugin and are dropped: devsup sends again until the
// answer comes.
TEST_F(DevSupervisor, PacketRoundTripAndCleanStopDespiteASlowStart) {
  dir_.addPlugin("slow_start", "a_slow_start.so");
  const int status = devsup({"--send", "32:hello", "--send-delay", "0", "--exit-after-reply"});
  const std::string out = output();
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("no reply from plugin 0x20 yet, sending again"), std::string::npos) << out;
  EXPECT_NE(out.find("\"echo: hello\""), std::string::npos) << out;
  EXPECT_NE(out.find("echo: got 21 bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("replies complete, sending stop"), std::string::npos) << out;
  EXPECT_NE(out.find("Unloading 20:echo"), std::string::npos) << out;
  EXPECT_NE(out.find("core exited with status 0"), std::string::npos) << out;
  // The output is a file: the core's lines come without colour codes.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

// On a terminal (script(1) gives devsup one) the colours stay.
TEST_F(DevSupervisor, ColoursOnlyOnATerminal) {
  const int status = runCommand({"script", "-qec", "./devsup --stop-after 0", "/dev/null"},
                                dir_.path(), dir_.path() + "/tty.txt", 120s);
  const std::string out = dir_.readFile("tty.txt");
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\x1b[36m core\x1b[0m"), std::string::npos) << out;
}

// The folder of the fixture stands for an installed core (dvrcore with
// plugins/ beside it, and the echo sample in samples/, where the core does
// not look); --scratch copies it, its plugins, the samples and an author's
// plugin into a folder of its own and runs the core there.
TEST_F(DevSupervisor, ScratchFolderRunsAnAuthorsPluginBesideTheInstalledOnes) {
  std::filesystem::create_directory(dir_.path() + "/samples");
  std::filesystem::rename(dir_.path() + "/plugins/echo.so", dir_.path() + "/samples/echo.so");
  const std::string scratch = dir_.path() + "/try";
  const std::string mine = pluginBuildDir() + "/search_provider.so";
  for (int run = 1; run <= 2; ++run) {  // the second run lays the folder out again
    SCOPED_TRACE(run);
    const int status = devsup({"--scratch", scratch, "--plugin", mine, "--send", "32:hi",
                               "--exit-after-reply"});
    const std::string out = output();
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("runtime folder " + scratch + ": dvrcore and 2 installed plugin(s)"),
              std::string::npos) << out;
    EXPECT_NE(out.find("Loaded plugin 21:search_provider"), std::string::npos) << out;
    EXPECT_NE(out.find("\"echo: hi\""), std::string::npos) << out;
  }
  EXPECT_FALSE(std::filesystem::is_symlink(scratch + "/dvrcore"));
  EXPECT_TRUE(std::filesystem::exists(scratch + "/core.xml"));
  EXPECT_TRUE(std::filesystem::exists(scratch + "/dvrcore.log"));
  // The installed folder is left as it was.
  EXPECT_FALSE(dir_.exists("core.xml"));
  EXPECT_FALSE(dir_.exists("plugins/search_provider.so"));
  EXPECT_FALSE(dir_.exists("plugins/echo.so"));

  // A folder that is not devsup's is refused, and so is a file that is not a plugin.
  dir_.writeFile("other/notes.txt", "mine\n");
  EXPECT_EQ(devsup({"--scratch", dir_.path() + "/other"}), 2);
  EXPECT_NE(output().find("was not laid out by devsup --scratch"), std::string::npos) << output();
  EXPECT_EQ(devsup({"--scratch", scratch, "--plugin", dir_.path() + "/other/notes.txt"}), 2);
  EXPECT_TRUE(dir_.exists("other/notes.txt"));
}

TEST_F(DevSupervisor, GivesUpOnAPluginThatNeverAnswers) {
  // 0x30 is no plugin; echo answers, but that does not count for 0x30.
  const int status = devsup({"--send", "32:hi", "--send", "0x30:anyone?", "--timeout", "5",
                             "--exit-after-reply"});
  const std::string out = output();
  EXPECT_EQ(status, 3) << out;
  EXPECT_NE(out.find("\"echo: hi\""), std::string::npos) << out;
  EXPECT_NE(out.find("no reply from plugin 0x30 within 5 s"), std::string::npos) << out;
  EXPECT_EQ(out.find("no reply from plugin 0x20 within"), std::string::npos) << out;
  EXPECT_NE(out.find("gave up waiting for replies, sending stop"), std::string::npos) << out;
  // The core itself was stopped cleanly.
  EXPECT_NE(out.find("Unloading 20:echo"), std::string::npos) << out;
  EXPECT_NE(out.find("core exited with status 0"), std::string::npos) << out;
}

}  // namespace
}  // namespace dvr::test
