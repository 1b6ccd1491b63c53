/*
 * Checks the text that formatCrashLine() writes into a caller's buffer and the per-thread chain of
 * RunningCall records that the text describes. The line() helper makes one call and checks its
 * length and terminator, so the tests can compare whole strings. The formatting tests build their
 * records by hand; the last test builds the chain with nested Scope objects and reads it back
 * through RunningCall::current().
 */
#include "core/crash_report.h"

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dvrcore/plugin_api.h"

namespace dvr {
namespace {

using namespace lm::core;

// The buffer starts out full of 0x7f, so the check for '\0' at index n passes only if the
// terminator was really written. The length n excludes it.
std::string line(int signal, const siginfo_t* info, const RunningCall* call, size_t capacity = 512) {
  std::string out(capacity, '\x7f');
  const size_t n = formatCrashLine(out.data(), capacity, signal, info, call, 1234, "dvrcore");
  EXPECT_LT(n, capacity);
  EXPECT_EQ(out[n], '\0');
  out.resize(n);
  return out;
}

TEST(CrashReport, LineNamesTheRunningCall) {
  const RunningCall nothing{"tp_a", "IOCTL code 1", RunningCall::kNothing, 0, nullptr};
  // The modifier bit must not change the name: the expected text is still "video event".
  const RunningCall event{"tp_a", "OnEvent", RunningCall::kEvent, VideoType | TypeModifier, nullptr};
  const RunningCall search{"tp_b", "OnSearch", RunningCall::kSearch, AlarmType, nullptr};
  const RunningCall packet{"tp_c", "OnIpcResult", RunningCall::kPacket, 12, nullptr};
  const RunningCall nested{"LogPI", "OnEvent", RunningCall::kEvent, LogType, &event};
  struct Case {
    const RunningCall* call;
    const char* where;
  };
  const Case cases[] = {
      {nullptr, "in the core"},
      {&nothing, "in plugin tp_a (IOCTL code 1)"},
      {&event, "in plugin tp_a (OnEvent, video event)"},
      {&search, "in plugin tp_b (OnSearch, alarm search)"},
      {&packet, "in plugin tp_c (OnIpcResult, supervisor packet type 12)"},
      {&nested, "in plugin LogPI (OnEvent, log event), called from plugin tp_a (OnEvent, video event)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line(SIGABRT, nullptr, c.call),
              std::string("dvrcore: fatal signal SIGABRT ") + c.where + " on thread 1234 (dvrcore)\n");
  }
}

TEST(CrashReport, FaultAddressOnlyForProcessorFaults) {
  siginfo_t fault{};
  fault.si_code = SEGV_MAPERR;
  fault.si_addr = reinterpret_cast<void*>(0x10);
  siginfo_t sent{};
  // A signal sent by a process has no fault address, so the line leaves it out even for SIGSEGV.
  sent.si_code = SI_USER;
  EXPECT_EQ(line(SIGSEGV, &fault, nullptr),
            "dvrcore: fatal signal SIGSEGV (address 0x10) in the core on thread 1234 (dvrcore)\n");
  EXPECT_EQ(line(SIGSEGV, &sent, nullptr),
            "dvrcore: fatal signal SIGSEGV in the core on thread 1234 (dvrcore)\n");
  EXPECT_EQ(line(SIGUSR1, &sent, nullptr),
            "dvrcore: fatal signal signal " + std::to_string(SIGUSR1) +
                " in the core on thread 1234 (dvrcore)\n");
}

TEST(CrashReport, LongLineIsCutAndStillEndsTheLine) {
  const std::string name(600, 'p');
  const RunningCall call{name.c_str(), "OnEvent", RunningCall::kEvent, VideoType, nullptr};
  // The 600-character name overflows each of these sizes. The newline still takes the last place:
  // with capacity 2 the whole line is "\n".
  for (size_t capacity : {512u, 40u, 2u}) {
    const std::string out = line(SIGBUS, nullptr, &call, capacity);
    ASSERT_EQ(out.size(), capacity - 1) << capacity;
    EXPECT_EQ(out.back(), '\n') << capacity;
  }
  // One byte has room for the terminator alone, so not even the newline is written.
  char one = 'x';
  EXPECT_EQ(formatCrashLine(&one, 1, SIGBUS, nullptr, &call, 1, ""), 0u);
  EXPECT_EQ(one, '\0');
}

TEST(RunningCall, ScopesNestAndUnwindPerThread) {
  EXPECT_EQ(RunningCall::current(), nullptr);
  {
    const RunningCall::Scope outer("tp_a", "OnEvent", RunningCall::kEvent, VideoType);
    const RunningCall* a = RunningCall::current();
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->plugin, "tp_a");
    {
      const RunningCall::Scope inner("LogPI", "OnEvent", RunningCall::kEvent, LogType);
      EXPECT_STREQ(RunningCall::current()->plugin, "LogPI");
      EXPECT_EQ(RunningCall::current()->outer, a);
      // A new thread starts with an empty chain although two scopes are open on this one.
      std::thread([] { EXPECT_EQ(RunningCall::current(), nullptr); }).join();
    }
    EXPECT_EQ(RunningCall::current(), a);
  }
  EXPECT_EQ(RunningCall::current(), nullptr);
}

}  // namespace
}  // namespace dvr
