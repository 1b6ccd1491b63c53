#include "events/payload_block.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace dvr {
namespace {

// A waiter that counts how often it is told, and checks that the block it
// waits for is still intact when it is.
struct GoneLog : BlockWaiter {
  GoneLog() : BlockWaiter{&GoneLog::gone} {}
  static void gone(BlockWaiter* self) {
    auto* log = static_cast<GoneLog*>(self);
    std::lock_guard<std::mutex> hold(log->mu);
    ++log->told;
  }
  int count() {
    std::lock_guard<std::mutex> hold(mu);
    return told;
  }
  std::mutex mu;
  int told = 0;
};

class PayloadBlockTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(blockCounters().liveBlocks(), 0u);
    EXPECT_EQ(blockCounters().liveBytes(), 0u);
    for (int slot = 0; slot < 256; ++slot) EXPECT_EQ(blockCounters().moduleRefs(slot), 0) << slot;
  }
};

TEST_F(PayloadBlockTest, HeaderAndCountersFollowTheBlock) {
  const char text[] = "hello";
  void* p = allocateBlock(text, 5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, text, 5), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  uint32_t header[2];
  std::memcpy(header, static_cast<char*>(p) - 8, 8);
  EXPECT_EQ(header[0], 13u);
  EXPECT_EQ(header[1], 0u);
  EXPECT_EQ(blockCounters().liveBlocks(), 1u);
  EXPECT_EQ(blockCounters().liveBytes(), 13u);
  GoneLog log;
  setBlockWaiter(p, &log);
  discardBlock(p);
  EXPECT_EQ(log.count(), 1);  // a discarded block goes too
}

TEST_F(PayloadBlockTest, BlockOutlivesCoreWhileRetainedByPlugins) {
  GoneLog log;
  void* p = allocateBlock("x", 1);
  setBlockWaiter(p, &log);
  addRef(p, 0);           // queued
  addHolderRef(p, 0x12);  // kept by plugin 0x12
  addHolderRef(p, 0x13);  // kept by plugin 0x13
  addHolderRef(p, 0x14);  // offered to 0x14, declined
  EXPECT_TRUE(releaseHolderRef(p, 0x14));
  EXPECT_TRUE(releaseHolderRef(p, 0x13));  // an early decref, before the core is done
  release(p, 0);                           // core done
  EXPECT_EQ(log.count(), 0);
  EXPECT_EQ(blockCounters().moduleRefs(0x12), 1);
  EXPECT_TRUE(releaseHolderRef(p, 0x12));  // last holder
  EXPECT_EQ(log.count(), 1);
}

TEST_F(PayloadBlockTest, NullIsIgnored) {
  addRef(nullptr, 3);
  release(nullptr, 3);
  addHolderRef(nullptr, 3);
  EXPECT_TRUE(releaseHolderRef(nullptr, 3));
  discardBlock(nullptr);
  setBlockWaiter(nullptr, nullptr);
}

// Decrefs that name something the slot does not hold change nothing, while
// the slot's real references keep working.
TEST_F(PayloadBlockTest, ReleasesOfReferencesNotHeldAreRefused) {
  void* x = allocateBlock("xxxxxxxxxxxxxxxx", 16);
  void* y = allocateBlock("yyyyyyyyyyyyyyyy", 16);
  addRef(x, 0);
  addRef(y, 0);
  addHolderRef(x, 0x12);
  addHolderRef(y, 0x12);
  addHolderRef(x, 0x13);
  std::vector<char> heap(256, 'z');
  struct Case {
    const char* what;
    void* payload;
    uint32_t slot;
  } refused[] = {
      {"a slot that holds nothing at all", x, 0x14},
      {"a block the slot never got", y, 0x13},
      {"not a block", heap.data() + 128, 0x12},
      {"inside a block's payload", static_cast<char*>(x) + 8, 0x12},
      {"not aligned like a payload", static_cast<char*>(x) + 1, 0x12},
  };
  for (const Case& c : refused) EXPECT_FALSE(releaseHolderRef(c.payload, c.slot)) << c.what;
  EXPECT_TRUE(releaseHolderRef(x, 0x12));
  EXPECT_FALSE(releaseHolderRef(x, 0x12)) << "a second decref";
  EXPECT_EQ(blockCounters().moduleRefs(0x12), 1);
  EXPECT_EQ(blockCounters().liveBlocks(), 2u);
  release(x, 0);
  release(y, 0);
  EXPECT_EQ(blockCounters().liveBlocks(), 2u);  // 0x13 holds x, 0x12 holds y
  EXPECT_TRUE(releaseHolderRef(y, 0x12));
  EXPECT_TRUE(releaseHolderRef(x, 0x13));
}

// Two plugins in one slot (the logging plugin may share a listed plugin's
// id) each hold a reference; slot 0 may have three holders.
TEST_F(PayloadBlockTest, OneSlotMayHoldSeveralReferences) {
  for (uint32_t slot : {0u, 8u, 255u}) {
    void* p = allocateBlock("abc", 3);
    addRef(p, 0);
    const int holders = slot == 0 ? 3 : 2;
    for (int i = 0; i < holders; ++i) addHolderRef(p, slot);
    release(p, 0);
    for (int i = 0; i < holders; ++i) EXPECT_TRUE(releaseHolderRef(p, slot)) << slot << " " << i;
    EXPECT_EQ(blockCounters().liveBlocks(), 0u) << slot;
  }
}

TEST_F(PayloadBlockTest, ConcurrentReleasesFreeOnce) {
  GoneLog log;
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i) {
    void* p = allocateBlock("abcd", 4);
    setBlockWaiter(p, &log);
    for (int r = 0; r < 4; ++r) addHolderRef(p, r + 1);
    blocks.push_back(p);
  }
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&blocks, r] {
      for (void* p : blocks) EXPECT_TRUE(releaseHolderRef(p, r + 1));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.count(), 200);
}

// Blocks that come back from the pool are counted, sized and checked like
// new ones, and the pool gives its memory back when trimmed.
TEST_F(PayloadBlockTest, RecycledBlocksAreCountedLikeNewOnes) {
  trimBlockPool();
  const uint32_t sizes[] = {1, 64, 65, 1000, 1024, 65536, 100000, kLargestPooledPayload,
                            kLargestPooledPayload + 1};
  for (int round = 0; round < 2; ++round) {
    std::vector<void*> blocks;
    uint32_t bytes = 0;
    for (uint32_t n : sizes) {
      std::vector<char> data(n, static_cast<char>('a' + round));
      void* p = allocateBlock(data.data(), n);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::memcmp(p, data.data(), n), 0) << n;
      uint32_t header[2];
      std::memcpy(header, static_cast<char*>(p) - 8, 8);
      EXPECT_EQ(header[0], n + 8) << n;
      EXPECT_EQ(header[1], 0u) << n;
      addRef(p, 0);
      addHolderRef(p, 0x12);
      blocks.push_back(p);
      bytes += n + 8;
    }
    EXPECT_EQ(blockCounters().liveBlocks(), std::size(sizes));
    EXPECT_EQ(blockCounters().liveBytes(), bytes);
    for (void* p : blocks) {
      release(p, 0);
      EXPECT_TRUE(releaseHolderRef(p, 0x12));
      EXPECT_FALSE(releaseHolderRef(p, 0x12)) << "a pooled block is not live";
    }
    EXPECT_EQ(blockCounters().liveBlocks(), 0u);
    EXPECT_EQ(blockCounters().liveBytes(), 0u);
    EXPECT_GT(pooledBlockBytes(), 0u);
  }
  trimBlockPool();
  EXPECT_EQ(pooledBlockBytes(), 0u);
}

TEST_F(PayloadBlockTest, PoolStaysWithinItsBound) {
  std::vector<char> data(kLargestPooledPayload, 'x');
  std::vector<void*> blocks;
  for (size_t i = 0; i < 2 * kPoolBytes / kLargestPooledPayload; ++i) {
    blocks.push_back(allocateBlock(data.data(), kLargestPooledPayload));
  }
  for (void* p : blocks) discardBlock(p);
  EXPECT_LE(pooledBlockBytes(), kPoolBytes);
  EXPECT_GT(pooledBlockBytes(), kPoolBytes / 2);
  trimBlockPool();
}

// Threads allocate and fill blocks of mixed sizes and hand them to the next
// thread, which checks and releases them, all through the one pool (so
// blocks keep moving from the thread that frees them to another that
// allocates them); a block handed to two owners at once would show another
// owner's bytes.
// A short-lived thread without a cache takes one block off a shelf (the rest
// of the chain stays there), frees straight to the shelves, and leaves
// nothing of its own behind when it ends.
TEST_F(PayloadBlockTest, ThreadWithoutCacheKeepsNothingOfItsOwn) {
  trimBlockPool();
  const char data[512] = {};
  std::thread([&] {  // a thread with a cache fills the shelf with chains
    std::vector<void*> blocks;
    for (int i = 0; i < 40; ++i) blocks.push_back(allocateBlock(data, sizeof data));
    for (void* b : blocks) discardBlock(b);
  }).join();
  const size_t shelved = pooledBlockBytes();
  ASSERT_GT(shelved, 0u);
  size_t whileHeld = 0, afterDiscard = 0, ownAfterDiscard = 1;
  std::thread([&] {
    bypassBlockCache();
    void* b = allocateBlock(data, sizeof data);
    whileHeld = pooledBlockBytes();
    discardBlock(b);
    afterDiscard = pooledBlockBytes();
    void* again = allocateBlock(data, sizeof data);
    discardBlock(again);
    ownAfterDiscard = pooledBlockBytes() - afterDiscard;
  }).join();
  EXPECT_EQ(whileHeld, shelved - shelved / 40);  // one block of 40 taken, the chain's rest kept
  EXPECT_EQ(afterDiscard, shelved);
  EXPECT_EQ(ownAfterDiscard, 0u);
  EXPECT_EQ(pooledBlockBytes(), shelved);  // nothing more came back when it ended
  trimBlockPool();
}

TEST_F(PayloadBlockTest, RecycledBlockNeverHasTwoOwners) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  struct Inbox {
    std::mutex mu;
    std::vector<std::pair<void*, uint32_t>> blocks;
  };
  Inbox inbox[kThreads];
  std::atomic<int> torn{0};
  auto check = [&torn](void* q, uint32_t mark) {
    uint32_t first;
    std::memcpy(&first, q, 4);
    if (first != mark) torn.fetch_add(1);
    release(q, 0);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &inbox, &check] {
      uint32_t seed = static_cast<uint32_t>(t) * 2654435761u + 1;
      for (int i = 0; i < kRounds; ++i) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t n = 8 + (seed >> 8) % 3000;
        const uint32_t mark = static_cast<uint32_t>(t << 24 | i);
        std::vector<uint32_t> words(n / 4 + 1, mark);
        void* p = allocateBlock(words.data(), n);
        addRef(p, 0);
        {
          Inbox& next = inbox[(t + 1) % kThreads];
          std::lock_guard<std::mutex> hold(next.mu);
          next.blocks.emplace_back(p, mark);
        }
        std::vector<std::pair<void*, uint32_t>> mine;
        {
          std::lock_guard<std::mutex> hold(inbox[t].mu);
          mine.swap(inbox[t].blocks);
        }
        for (auto [q, m] : mine) check(q, m);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (Inbox& box : inbox) {
    for (auto [q, m] : box.blocks) check(q, m);
  }
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(blockCounters().liveBlocks(), 0u);
  trimBlockPool();
}

}  // namespace
}  // namespace dvr
