#include "plugins/phase_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace dvr {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMs = 1'000'000;

// What the steps did, on which thread, and the log lines; shared with the
// steps, which may outlive the test's frame on a thread left stuck.
struct Trail : LogTarget {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> steps;
  std::vector<std::thread::id> threads;
  std::vector<std::string> lines;
  bool open = false;  // the gate the stuck calls wait at

  int32_t logThreshold(uint32_t) const override { return Debug; }
  int32_t postLog(int32_t level, size_t length, const char* text) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(std::to_string(level) + " " + std::string(text, length));
    changed.notify_all();
    return 0;
  }
  void note(const std::string& step) {
    std::lock_guard<std::mutex> lock(mutex);
    steps.push_back(step);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  void waitAtGate() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return open; });
  }
  void openGate() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Waits up to ten seconds for `done`, under the lock.
  template <typename Pred>
  bool waitFor(Pred done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, done);
  }
  size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

class ShutdownStepsTest : public ::testing::Test {
 protected:
  void SetUp() override { setLogTarget(trail_.get()); }
  void TearDown() override { setLogTarget(nullptr); }

  // A watched call that notes itself and, when `stuck`, waits at the gate.
  void addCall(ShutdownSteps& steps, const std::string& name, bool stuck) {
    const std::shared_ptr<Trail> t = trail_;
    steps.addCall(
        name + " in Close",
        [t, name, stuck] {
          t->note(name);
          if (stuck) t->waitAtGate();
        },
        [t, name] { t->note("left " + name); });
  }
  void addStep(ShutdownSteps& steps, const std::string& name) {
    const std::shared_ptr<Trail> t = trail_;
    steps.add([t, name] { t->note(name); });
  }

  std::shared_ptr<Trail> trail_ = std::make_shared<Trail>();
};

// Two calls stuck one after the other: each is reported and left behind, and
// the watcher that gave up on it makes the rest, then the end step. The
// thread that called run() gets false once its call returns.
TEST_F(ShutdownStepsTest, StuckCallsAreLeftBehindAndTheWatcherGoesOn) {
  ShutdownSteps steps(20 * kMs, 500 * kMs);
  addStep(steps, "core 1");
  addCall(steps, "a", true);
  addCall(steps, "b", false);
  addCall(steps, "c", true);
  addStep(steps, "core 2");
  const std::shared_ptr<Trail> t = trail_;
  bool madeAll = true;
  std::thread::id caller;
  std::thread run([&] {
    caller = std::this_thread::get_id();
    madeAll = steps.run([t] { t->note("end"); });
  });
  ASSERT_TRUE(trail_->waitFor([&] { return trail_->steps.size() == 8; })) << trail_->steps.size();
  trail_->openGate();
  run.join();
  EXPECT_FALSE(madeAll);
  EXPECT_EQ(trail_->count("50 Plugin a in Close has not returned for "), 1u);
  EXPECT_EQ(trail_->count("50 Plugin c in Close has not returned for "), 1u);
  EXPECT_EQ(trail_->count("50 Plugin a in Close returned after "), 0u);
  EXPECT_EQ(trail_->count("50 Plugin c in Close returned after "), 0u);

  std::lock_guard<std::mutex> lock(trail_->mutex);
  ASSERT_EQ(trail_->steps, (std::vector<std::string>{"core 1", "a", "left a", "b", "c", "left c",
                                                     "core 2", "end"}));
  const auto& on = trail_->threads;
  EXPECT_EQ(on[0], caller);
  EXPECT_EQ(on[1], caller);
  // The first watcher makes b and c; the second one, watching it, the rest.
  EXPECT_NE(on[2], caller);
  EXPECT_EQ(on[3], on[2]);
  EXPECT_EQ(on[4], on[2]);
  EXPECT_NE(on[5], caller);
  EXPECT_NE(on[5], on[2]);
  EXPECT_EQ(on[6], on[5]);
  EXPECT_EQ(on[7], on[5]);
}

// A call past the threshold but within the limit is reported twice and
// waited for; everything stays on the calling thread and the end step is
// not made.
TEST_F(ShutdownStepsTest, SlowCallIsReportedAndWaitedFor) {
  ShutdownSteps steps(20 * kMs, 600'000 * kMs);
  addCall(steps, "a", true);
  addStep(steps, "core");
  const std::shared_ptr<Trail> t = trail_;
  bool madeAll = false;
  std::thread run([&] { madeAll = steps.run([t] { t->note("end"); }); });
  ASSERT_TRUE(trail_->waitFor([&] { return !trail_->lines.empty(); }));
  trail_->openGate();
  run.join();
  EXPECT_TRUE(madeAll);
  EXPECT_EQ(trail_->count("50 Plugin a in Close has not returned for "), 1u);
  EXPECT_EQ(trail_->count("50 Plugin a in Close returned after "), 1u);
  std::lock_guard<std::mutex> lock(trail_->mutex);
  EXPECT_EQ(trail_->steps, (std::vector<std::string>{"a", "core"}));
  EXPECT_EQ(trail_->threads[0], trail_->threads[1]);
}

}  // namespace
}  // namespace dvr
