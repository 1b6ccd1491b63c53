/*
 * Runs real shell scripts, written to a temporary directory for each test, and compares what the
 * identity functions return with what the scripts print. Tests of the built-in commands move the
 * working directory there, because those commands are relative paths, and move back before
 * TearDown deletes it. ScopedPath swaps PATH to decide whether sudo is found. Working directory
 * and PATH belong to the whole process, so these tests must not run beside others in the same
 * process.
 */
#include "crypto/machine_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dvr {
namespace {

namespace fs = std::filesystem;

// A temporary directory with shell scripts in it.
class MachineIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    std::string pattern = ::testing::TempDir() + "machine_identity_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes an executable script `name` with `body` and returns its path.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement; a script still open for writing
    // could not be executed.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  fs::path dir_;
};

TEST_F(MachineIdentityTest, CommandOutputIsStandardOutputOnly) {
  // The zero bytes become 10000 letters and echo adds the newline, so 10001 bytes arrive in reads
  // of 4096, 4096 and 1809.
  const std::string big = script("big", "head -c 10000 /dev/zero | tr '\\0' x; echo");
  struct Case {
    std::string command;
    std::string output;
  } cases[] = {
      {script("two_lines", "printf 'one\\ntwo\\n'; echo noise >&2"), "one\ntwo\n"},
      {script("no_newline", "printf id"), "id"},
      {script("fails_after_printing", "echo partial; exit 3"), "partial\n"},
      {script("silent_failure", "exit 1"), ""},
      {(dir_ / "missing").string() + " 2>/dev/null", ""},
      {big, std::string(10000, 'x') + "\n"},  // several 4096-byte reads
  };
  for (const Case& c : cases) EXPECT_EQ(getCommandOutput(c.command), c.output) << c.command;
}

TEST_F(MachineIdentityTest, FirstCommandThatPrintsWins) {
  const std::string first = script("first", "echo first-id");
  const std::string second = script("second", "echo second-id");
  const std::string fails = script("fails", "echo oops >&2; exit 1");
  // The redirection hides the shell's own complaint about the missing file.
  const std::string missing = (dir_ / "missing").string() + " 2>/dev/null";
  struct Case {
    std::vector<std::string> commands;
    std::string identity;
  } cases[] = {
      {{first, second}, "first-id\n"},  {{fails, second}, "second-id\n"},
      {{missing, first}, "first-id\n"}, {{fails, missing}, fallbackIdentity()},
      {{}, fallbackIdentity()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getMachineIdentity(c.commands), c.identity) << c.commands.size() << " commands";
  }
}

// The built-in commands run ./scripts/get_id.sh from the working directory,
// first through "sudo -n" (which fails where sudo is missing or would ask).
TEST_F(MachineIdentityTest, BuiltInCommandsUseTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  // No script exists yet, so both commands leave standard output empty and the fallback answers.
  const std::string without_script = getMachineIdentity();
  script("scripts/get_id.sh", "echo this-machine");
  const std::string with_script = getMachineIdentity();
  fs::current_path(previous);

  EXPECT_EQ(without_script, fallbackIdentity());
  EXPECT_EQ(with_script, "this-machine\n");
}

// Sets PATH for the life of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("PATH"); old != nullptr) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_ = "/usr/bin:/bin";
};

// The sudo try comes first when sudo is there, and prints nothing on the
// console (no "sudo: not found" from the shell) when it is not.
TEST_F(MachineIdentityTest, SudoTriedFirstAndQuietlySkippedWhereMissing) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  script("scripts/get_id.sh", "echo this-machine");
  fs::create_directories(dir_ / "no-sudo");
  // The shift drops the -n, and the printed prefix marks output that came through this sudo rather
  // than from the script run directly.
  script("with-sudo/sudo", "shift; printf 'sudo '; exec \"$@\"");

  std::string without_sudo, with_sudo;
  {
    const ScopedPath path((dir_ / "no-sudo").string());
    EXPECT_FALSE(programOnPath("sudo"));
    ::testing::internal::CaptureStderr();
    without_sudo = getMachineIdentity();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "");
  }
  {
    // The folder without sudo comes first, so the look-up has to go on to the second entry.
    const ScopedPath path((dir_ / "no-sudo").string() + ":" + (dir_ / "with-sudo").string());
    EXPECT_TRUE(programOnPath("sudo"));
    with_sudo = getMachineIdentity();
  }
  fs::current_path(previous);

  EXPECT_EQ(without_sudo, "this-machine\n");
  EXPECT_EQ(with_sudo, "sudo this-machine\n");
}

TEST(FallbackIdentity, IsSixtyFourLowerHexDigitsAndLf) {
  const std::string& id = fallbackIdentity();
  ASSERT_EQ(id.size(), 65u);
  EXPECT_EQ(id.back(), '\n');
  // Position 64 is the line feed, so the 64 characters before it are all lower-case hex digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), 64u);
}

TEST(FallbackIdentity, RecognisedAnywhereInAnIdentity) {
  const std::string digits = fallbackIdentity().substr(0, 64);
  EXPECT_TRUE(isFallbackIdentity(fallbackIdentity()));
  EXPECT_TRUE(isFallbackIdentity(digits));
  EXPECT_TRUE(isFallbackIdentity("id: " + digits + " (built in)"));
  // One digit short: 63 of the 64 do not count as a match.
  EXPECT_FALSE(isFallbackIdentity(digits.substr(1)));
  EXPECT_FALSE(isFallbackIdentity(""));
  EXPECT_FALSE(isFallbackIdentity("this-machine\n"));
}

}  // namespace
}  // namespace dvr
