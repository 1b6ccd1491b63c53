#include "core/heap_trim.h"

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/system_monitor.h"
#include "events/payload_block.h"

namespace dvr {
namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kSec = HeapTrim::kSecond;

// One reading of the fake sources: at `t` seconds, resident and live MiB.
struct Step {
  double t;
  int64_t residentMiB;
  int64_t liveMiB;
  bool givesBack;  // expected result of check()
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// A give-back brings resident memory down to the live bytes plus 20 MiB.
TEST(HeapTrimTest, GivesBackOnlyWhenResidentMemoryOutgrowsTheDataHeld) {
  const Case cases[] = {
      {"freed memory kept after a peak",
       {{0, 40, 10, false}, {1, 100, 70, false}, {2, 100, 20, true}, {3, 40, 20, false}}},
      {"resident grows with the data held",
       {{0, 40, 10, false}, {1, 70, 40, false}, {2, 110, 80, false}, {3, 118, 80, false}}},
      {"a slow climb at constant data, measured from the lowest slack",
       {{0, 40, 10, false}, {1, 35, 10, false}, {2, 40, 10, false}, {3, 46, 10, true}}},
      {"within a second of the last check nothing is read",
       {{0, 40, 10, false}, {0.5, 90, 10, false}, {1, 90, 10, true}}},
      {"at most one give-back in two seconds",
       {{0, 40, 10, false}, {1, 60, 10, true}, {2, 60, 10, false}, {3, 60, 10, true},
        {3.5, 60, 10, false}, {4.2, 60, 10, false}, {5.2, 60, 10, true}}},
      {"no reading of resident memory",
       {{0, 40, 10, false}, {1, 0, 10, false}, {2, 0, 0, false}, {3, 60, 10, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t resident = 0, live = 0;
    bool after = false;  // resident reads as live + 20 MiB right after a give-back
    HeapTrim trim(HeapTrim::Sources{[&] { return after ? live + 20 * kMiB : resident; },
                                    [&] { return live; }, [&] { after = true; }});
    for (const Step& s : c.steps) {
      resident = s.residentMiB * kMiB;
      live = s.liveMiB * kMiB;
      after = false;
      EXPECT_EQ(trim.check(5000 * kSec + static_cast<int64_t>(s.t * kSec)), s.givesBack)
          << "at " << s.t << " s";
      EXPECT_EQ(after, s.givesBack) << "at " << s.t << " s";
    }
  }
}

// The real sources: payload blocks made on a thread of their own (so in an
// arena of its own, as a posting plugin's are), most of them freed while every
// sixteenth stays, so that no free memory sits at the top of the heap.
TEST(HeapTrimTest, GivesBackMemoryFreedBetweenLiveBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
#endif
  if (std::getenv("DVR_EMULATOR") != nullptr) GTEST_SKIP() << "the emulator keeps guest pages";
  constexpr int kBlocks = 1024;  // of 64 KiB: 64 MiB
  std::vector<char> data(64 << 10, 'x');
  std::vector<void*> blocks;
  std::thread([&] {
    for (int i = 0; i < kBlocks; ++i) blocks.push_back(allocateBlock(data.data(), data.size()));
  }).join();
  HeapTrim trim;
  trim.check(0);
  for (int i = 0; i < kBlocks; ++i) {
    if (i % 16 != 15) discardBlock(blocks[i]);
  }
  trimBlockPool();
  const int64_t before = getHeapAlloc();
  EXPECT_TRUE(trim.check(HeapTrim::kMinGap));
  const int64_t after = getHeapAlloc();
  EXPECT_LT(after, before - 32 * kMiB) << "resident " << before / kMiB << " MiB, then "
                                       << after / kMiB << " MiB";
  for (int i = 15; i < kBlocks; i += 16) discardBlock(blocks[i]);
  trimBlockPool();
}

}  // namespace
}  // namespace dvr
