// The time age retention goes by, across clock steps.

#include "retention_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dvr::rec {
namespace {

constexpr int64_t kS = 1'000'000;
constexpr int64_t kMin = 60 * kS;
constexpr int64_t kDay = 86'400 * kS;
constexpr int64_t kT0 = 1'765'800'000'000'000;  // a plausible wall clock
constexpr int64_t kMaxAge = 3600 * kS;

// One pass: the wall clock and the monotonic clock, and what retention
// should do. nowUs -1: it must not run.
struct Pass {
  int64_t wallUs;
  int64_t monoUs;
  int64_t nowUs;
  const char* warning;  // a word the warning has; "" for none
};

struct Case {
  const char* name;
  std::vector<Pass> passes;
};

TEST(RetentionClock, AgesGoByAClockThatDoesNotJump) {
  const Case cases[] = {
      {"no step: the wall clock",
       {{kT0, 0, kT0, ""}, {kT0 + kS, kS, kT0 + kS, ""}, {kT0 + 2 * kS, 2 * kS, kT0 + 2 * kS, ""}}},
      {"drift within a few minutes: the wall clock",
       {{kT0, 0, kT0, ""}, {kT0 + 3 * kMin, kS, kT0 + 3 * kMin, ""}}},
      {"a step back: the wall clock, so nothing new looks older",
       {{kT0, 0, kT0, ""}, {kT0 - kDay, kS, kT0 - kDay, "went back by 1 d"},
        {kT0 - kDay + kS, 2 * kS, kT0 - kDay + kS, ""}}},
      {"a day forward: the old clock until the age limit has passed, then the wall clock",
       {{kT0, 0, kT0, ""}, {kT0 + kDay + kS, kS, kT0 + kS, "jumped forward by 1 d"},
        {kT0 + kDay + 2 * kS, 2 * kS, kT0 + 2 * kS, ""},
        {kT0 + kDay + kMaxAge, kMaxAge, kT0 + kMaxAge, ""},
        {kT0 + kDay + kMaxAge + kS, kMaxAge + kS, kT0 + kDay + kMaxAge + kS, ""}}},
      {"forward by mistake, then set back: the wall clock again",
       {{kT0, 0, kT0, ""}, {kT0 + kDay + kS, kS, kT0 + kS, "forward"},
        {kT0 + 2 * kS, 2 * kS, kT0 + 2 * kS, "went back"}}},
      {"boot at 1970, then NTP: no age retention until set, then the boot's clock for a while",
       {{5 * kS, 5 * kS, -1, "not set"}, {6 * kS, 6 * kS, -1, ""},
        {kT0, 7 * kS, 7 * kS, "jumped forward"},
        {kT0 + kMaxAge, kMaxAge + 7 * kS, kT0 + kMaxAge, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetentionClock clock(kMaxAge);
    for (size_t i = 0; i < c.passes.size(); ++i) {
      const Pass& p = c.passes[i];
      const RetentionTime t = clock.Pass(p.wallUs, p.monoUs);
      SCOPED_TRACE("pass " + std::to_string(i));
      EXPECT_EQ(t.run, p.nowUs != -1);
      if (p.nowUs != -1) {
        EXPECT_EQ(t.nowUs, p.nowUs);
      }
      if (*p.warning == '\0') {
        EXPECT_EQ(t.warning, "");
      } else {
        EXPECT_NE(t.warning.find(p.warning), std::string::npos) << t.warning;
      }
      // Never ahead of the wall clock: a step never makes anything look older.
      if (t.run) {
        EXPECT_LE(t.nowUs, p.wallUs);
      }
    }
  }
}

}  // namespace
}  // namespace dvr::rec
