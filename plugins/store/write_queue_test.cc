// The writer's queue: what a stream keeps and drops past its bound, and
// that streams do not share it.

#include "write_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frame.h"

namespace dvr::rec {
namespace {

// Arrivals as words: "<stream><type><bytes>" with type K (video key frame),
// P (video frame that needs the one before), V (version 1 video: whole
// picture), A (audio), L (alarm); "pop<n>": the writer takes n frames. The
// writer's view is every frame it took, by arrival number (frame words
// only, from 0), in the order it took them: the pops, then the rest.
struct Case {
  const char* name;
  int64_t bound;
  const char* arrivals;
  std::vector<int> written;
  std::map<uint32_t, uint64_t> droppedFrames;  // by stream
};

void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  WriteQueue queue(c.bound);
  std::istringstream words(c.arrivals);
  std::string word;
  int number = 0;
  std::vector<QueuedFrame> taken, dropped;
  std::map<uint32_t, uint64_t> droppedBytes;
  size_t pushed = 0;
  while (words >> word) {
    if (word.rfind("pop", 0) == 0) {
      queue.Pop(std::stoul(word.substr(3)), taken);
      continue;
    }
    size_t at = 0;
    QueuedFrame f;
    f.stream = static_cast<uint32_t>(std::stoul(word, &at));
    const char type = word[at];
    f.length = static_cast<uint32_t>(std::stoul(word.substr(at + 1)));
    f.kind = type == 'A' ? kAudio : type == 'L' ? kAlarm : kVideo;
    f.key = type != 'P';
    f.data = reinterpret_cast<const void*>(static_cast<uintptr_t>(++number));
    const size_t before = dropped.size();
    queue.Push(f, dropped);
    ++pushed;
    for (size_t i = before; i < dropped.size(); ++i) droppedBytes[dropped[i].stream] += dropped[i].length;
    // The bound holds to within the newest frame.
    EXPECT_LE(queue.Bytes(f.stream), c.bound + static_cast<int64_t>(f.length)) << word;
  }
  queue.Pop(SIZE_MAX, taken);
  EXPECT_TRUE(queue.Empty());
  std::vector<int> written;
  for (const QueuedFrame& f : taken) written.push_back(static_cast<int>(reinterpret_cast<uintptr_t>(f.data)) - 1);
  EXPECT_EQ(written, c.written);
  // Every frame leaves exactly once, and the counts are what was handed back.
  EXPECT_EQ(taken.size() + dropped.size(), pushed);
  std::map<uint32_t, uint64_t> frames;
  for (const auto& [stream, d] : queue.Drops()) {
    frames[stream] = d.frames;
    EXPECT_EQ(d.bytes, droppedBytes[stream]) << "stream " << stream;
  }
  EXPECT_EQ(frames, c.droppedFrames);
}

TEST(WriteQueue, DropsTheOldestWholeUnitsOfTheStreamThatIsBehind) {
  const Case cases[] = {
      {"under the bound: all of it, in arrival order across streams", 1000,
       "1K400 2A100 1P100 2A100 1P100", {0, 1, 2, 3, 4}, {}},
      {"the oldest GOP goes with the audio of its time span", 1000,
       "1K400 1A50 1P100 1A50 1P100 1K400 1P100", {5, 6}, {{1, 5}}},
      {"a key frame arriving while over the bound starts what is kept", 1000,
       "1K300 1P300 1P300 1K300 1P100 1P100 1K300", {3, 4, 5, 6}, {{1, 3}}},
      {"one GOP over the bound: all of it, and its frames until the next key frame", 1000,
       "1K400 1P300 1P300 1P300 1P100 1A50 1L10 1K200 1P100", {7, 8}, {{1, 7}}},
      {"the rest of a GOP whose key frame the writer took goes whole", 500,
       "1K200 1P100 pop2 1P200 1P200 1P200 1P100 1K100", {0, 1, 6}, {{1, 4}}},
      {"version 1 video: every frame stands alone", 1000,
       "1V300 1A50 1V300 1V300 1V300 1V300", {3, 4, 5}, {{1, 3}}},
      {"audio only: each frame is its own unit", 250,
       "3A100 3A100 3A100 3A100 3A100", {3, 4}, {{3, 3}}},
      {"a frame over the bound on its own is kept", 100, "1K400", {0}, {}},
      {"a slow stream does not make another drop", 1000,
       "1K600 2A100 1P300 2A100 1P300 2A100 1K600 2A100", {1, 3, 5, 6, 7}, {{1, 3}}},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(WriteQueue, PopTakesTheOldestFramesAcrossStreams) {
  WriteQueue queue(1 << 20);
  std::vector<QueuedFrame> dropped, out;
  for (uint32_t i = 0; i < 6; ++i) {
    QueuedFrame f;
    f.stream = 1 + i % 3;
    f.kind = kVideo;
    f.length = 10;
    f.data = reinterpret_cast<const void*>(static_cast<uintptr_t>(i + 1));
    queue.Push(f, dropped);
  }
  EXPECT_EQ(queue.Pop(4, out), 4u);
  ASSERT_EQ(out.size(), 4u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(out[i].data), i + 1);
  }
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_EQ(queue.Bytes(1), 0);
  EXPECT_EQ(queue.Bytes(2), 10);
  EXPECT_TRUE(dropped.empty());
}

}  // namespace
}  // namespace dvr::rec
