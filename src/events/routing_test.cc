/*
 * Checks wantsEvent against a table in which each row describes one plugin, one record and the
 * expected answer; a single loop builds the PluginInfo and the EventParms from the row and
 * compares.
 */
#include "events/routing.h"

#include <gtest/gtest.h>

namespace dvr {
namespace {

using namespace lm::core;

constexpr uint32_t kP5 = 5u << 16;          // the plugin under test
// 0x51234 against 0x50000 for kP5: rows that pair the two hold only while module comparison
// ignores the low 16 bits.
constexpr uint32_t kP5Other = (5u << 16) | 0x1234;  // same module, other low bits
constexpr uint32_t kP7 = 7u << 16;
// Nonzero, yet its upper 16 bits are 0. The last kP0 row also needs it to count as a different
// module from CoreAddress, since a log record is never offered to its own source.
constexpr uint32_t kP0 = 0x1234;            // plugin id 0

struct Case {
  const char* name;
  uint32_t plugin;
  uint32_t subscriptionBits;  // receives on every word, or 0
  uint32_t type;
  uint32_t flags;
  uint32_t source;
  // Matters only in rows with StoredFlag; the live rows leave it 0.
  uint32_t target;
  // Goes into body[0]; the config and analytic rows set it to 1 to make returnToSource() nonzero.
  uint32_t firstBodyWord;
  bool output;
  bool delivered;
};

TEST(WantsEvent, Table) {
  // A row with 0 subscription bits that still expects delivery shows that the subscription isn't
  // consulted. In "own video with output", source and plugin are both kP5 and no modifier is set,
  // so output() alone gives true.
  const Case cases[] = {
      {"stored to target only", kP5, 0, VideoType, StoredFlag, kP7, kP5Other, 0, false, true},
      {"stored not to others", kP5, receives, VideoType, StoredFlag, kP7, kP7, 0, false, false},
      {"subscribed video", kP5, receives, VideoType, LiveFlag, kP7, 0, 0, false, true},
      {"unsubscribed video", kP5, 0, VideoType, LiveFlag, kP7, 0, 0, false, false},
      {"own video without output", kP5, receives, VideoType, LiveFlag, kP5Other, 0, 0, false, false},
      {"own video with output", kP5, 0, VideoType, LiveFlag, kP5, 0, 0, true, true},
      {"modifier to own subscribed", kP5, receives, VideoType | TypeModifier, LiveFlag, kP5, 0, 0, false, true},
      {"modifier never to id 0", kP0, receives, AudioType | TypeModifier, LiveFlag, kP7, 0, 0, false, false},
      {"modifier to core address", CoreAddress, receives, AudioType | TypeModifier, LiveFlag, kP7, 0, 0, false, true},
      {"own alarm when subscribed", kP5, receives, AlarmType, LiveFlag, kP5, 0, 0, false, true},
      {"pos needs subscription", kP5, 0, PosType, LiveFlag, kP7, 0, 0, false, false},
      {"watchdog own", kP5, 0, WatchdogType, LiveFlag, kP5Other, 0, 0, false, true},
      {"watchdog other", kP5, receives, WatchdogType, LiveFlag, kP7, 0, 0, false, false},
      {"log other subscribed", kP5, receives, LogType, LiveFlag, kP7, 0, 0, false, true},
      {"log never own", kP5, receives, LogType, LiveFlag, kP5, 0, 0, false, false},
      {"config to everyone else", kP5, 0, ConfigType, LiveFlag, CoreAddress, 0, 0, false, true},
      {"config not back", kP5, 0, ConfigType, LiveFlag, kP5, 0, 0, false, false},
      {"config back on request", kP5, 0, ConfigType, LiveFlag, kP5, 0, 1, false, true},
      {"analytic other subscribed", kP5, receives, AnalyticType, LiveFlag, kP7, 0, 0, false, true},
      {"analytic own needs return", kP5, receives, AnalyticType, LiveFlag, kP5, 0, 0, false, false},
      {"analytic own with return", kP5, 0, AnalyticType, LiveFlag, kP5, 0, 1, false, true},
      {"core plugin vs core source", CoreAddress, receives, LogType, LiveFlag, CoreAddress, 0, 0, false, false},
      {"id 0 plugin gets core log", kP0, receives, LogType, LiveFlag, CoreAddress, 0, 0, false, true},
      {"decref never", kP5, receives, DecrefType, LiveFlag, kP7, 0, 0, false, false},
      {"unknown never", kP5, receives, 0x80, LiveFlag, kP7, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    PluginInfo info{};
    // The same value goes into all eight words, so a row needs no knowledge of which word its type
    // reads.
    info.videoSubscription = info.audioSubscription = info.alarmSubscription = c.subscriptionBits;
    info.ptzSubscription = info.serialSubscription = info.logSubscription = c.subscriptionBits;
    info.posSubscription = info.analyticSubscription = c.subscriptionBits;
    EventParms e = MakeEvent(c.type, c.flags, c.source);
    e.target = c.target;
    e.body[0] = c.firstBodyWord;
    e.setOutput(c.output);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
    // which row failed.
    EXPECT_EQ(wantsEvent(c.plugin, info, e), c.delivered) << c.name;
  }
}

}  // namespace
}  // namespace dvr
