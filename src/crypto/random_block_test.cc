#include "crypto/random_block.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dvr {
namespace {

using Block = std::array<uint8_t, 16>;

class RandomBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "random_block_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::remove((dir_ + "/short").c_str());
    ::rmdir((dir_ + "/dir").c_str());
    ::rmdir(dir_.c_str());
  }

  std::string dir_;
};

TEST_F(RandomBlockTest, FillsEveryCallAfresh) {
  Block a{}, b{};
  fillRandomBlock(a.data());
  fillRandomBlock(b.data());
  EXPECT_NE(a, b);  // equal by chance with probability 2^-128
  EXPECT_NE(a, Block{});
}

// Blocks come from a per-thread pool refilled in batches: across several
// refills and two threads, no block repeats and none is left zero.
TEST_F(RandomBlockTest, NoBlockRepeatsAcrossRefillsAndThreads) {
  constexpr int kBlocks = 100;  // several refills per thread
  std::vector<Block> a(kBlocks), b(kBlocks);
  std::thread other([&b] {
    for (Block& x : b) fillRandomBlock(x.data());
  });
  for (Block& x : a) fillRandomBlock(x.data());
  other.join();
  std::set<Block> seen(a.begin(), a.end());
  seen.insert(b.begin(), b.end());
  EXPECT_EQ(seen.size(), 2u * kBlocks);
  EXPECT_EQ(seen.count(Block{}), 0u);
}

// Each failure of the random source ends the process with status 74 and an
// err(3)-style message naming the file.
TEST_F(RandomBlockTest, FailuresEndTheProcess) {
  const std::string missing = dir_ + "/missing";
  const std::string directory = dir_ + "/dir";
  const std::string short_file = dir_ + "/short";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  std::ofstream(short_file) << "12345";

  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {missing, ": CoCreateGuid\\(\\): open: " + missing + ": No such file or directory"},
      {directory, ": CoCreateGuid\\(\\): read: " + directory + ": Is a directory"},
      {short_file,
       ": CoCreateGuid\\(\\): read: " + short_file + ": EOF, got 5 of 16 bytes requested"},
  };
  for (const Case& c : cases) {
    Block out{};
    EXPECT_EXIT(fillRandomBlockFrom(c.path.c_str(), out.data()),
                ::testing::ExitedWithCode(kRandomSourceExitStatus), c.message);
  }
}

}  // namespace
}  // namespace dvr
