#include "events/payload_block.h"

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dvr {
namespace {

struct FreedLog {
  std::mutex mu;
  std::vector<const void*> freed;
  static void hook(void* ctx, const void* payload) {
    auto* self = static_cast<FreedLog*>(ctx);
    std::lock_guard<std::mutex> hold(self->mu);
    self->freed.push_back(payload);
  }
};

class PayloadBlockTest : public ::testing::Test {
 protected:
  void SetUp() override { setBlockFreedHook(&FreedLog::hook, &log_); }
  void TearDown() override {
    setBlockFreedHook(nullptr, nullptr);
    EXPECT_EQ(blockCounters().liveBlocks.load(), 0u);
    EXPECT_EQ(blockCounters().liveBytes.load(), 0u);
  }
  FreedLog log_;
};

TEST_F(PayloadBlockTest, HeaderAndCountersFollowTheBlock) {
  const char text[] = "hello";
  void* p = allocateBlock(text, 5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, text, 5), 0);
  uint32_t header[2];
  std::memcpy(header, static_cast<char*>(p) - 8, 8);
  EXPECT_EQ(header[0], 13u);
  EXPECT_EQ(header[1], 0u);
  EXPECT_EQ(blockCounters().liveBlocks.load(), 1u);
  EXPECT_EQ(blockCounters().liveBytes.load(), 13u);
  discardBlock(p);
  EXPECT_TRUE(log_.freed.empty());  // discarding is not a release
}

TEST_F(PayloadBlockTest, BlockOutlivesCoreWhileRetainedByPlugins) {
  void* p = allocateBlock("x", 1);
  addRef(p, 0);     // queued
  addRef(p, 0x12);  // kept by plugin 0x12
  addRef(p, 0x13);  // kept by plugin 0x13
  addRef(p, 0x14);  // offered to 0x14, declined
  release(p, 0x14);
  release(p, 0x13);  // an early decref, before the core is done
  release(p, 0);     // core done
  EXPECT_TRUE(log_.freed.empty());
  EXPECT_EQ(blockCounters().moduleRefs[0x12].load(), 1);
  release(p, 0x12);  // last holder
  ASSERT_EQ(log_.freed.size(), 1u);
  EXPECT_EQ(log_.freed[0], p);
  for (int slot : {0, 0x12, 0x13, 0x14}) EXPECT_EQ(blockCounters().moduleRefs[slot].load(), 0);
}

TEST_F(PayloadBlockTest, NullIsIgnored) {
  addRef(nullptr, 3);
  release(nullptr, 3);
  discardBlock(nullptr);
  EXPECT_EQ(blockCounters().moduleRefs[3].load(), 0);
}

TEST_F(PayloadBlockTest, ConcurrentReleasesFreeOnce) {
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i) {
    void* p = allocateBlock("abcd", 4);
    for (int r = 0; r < 4; ++r) addRef(p, r + 1);
    blocks.push_back(p);
  }
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&blocks, r] {
      for (void* p : blocks) release(p, r + 1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(log_.freed.size(), 200u);
}

}  // namespace
}  // namespace dvr
