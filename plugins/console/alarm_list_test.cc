// Alarm texts paired into episodes, the listing's cap, and the check of the
// motion plugin's score answer.

#include "alarm_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace admin {
namespace {

using nlohmann::json;

// Attributes are passed as written, so a case can leave some out or give bad values.
std::string alarm(const std::string& attributes) { return "<Alarm " + attributes + "/>"; }

// The episodes as JSON, without thumbnails.
json listed(const std::vector<StoredAlarm>& alarms, int64_t from, int64_t to) {
  // The cap of 100 is above the number of alarms in any case here, so nothing is cut. Thumbnails
  // are removed because they only repeat the start, and the cap test checks them.
  bool cut = false;
  json list = json::parse(alarmListJson(pairAlarms(alarms, from, to), 1, 100, cut));
  for (json& e : list) e.erase("thumbnail");
  return list;
}

TEST(AlarmPairing, OffClosesTheOnOfTheSameStreamTypeAndStart) {
  // Each case goes through both pairAlarms and alarmListJson. An end, score or zone that is absent
  // must therefore be missing from the JSON, not null.
  struct Case {
    const char* name;
    std::vector<StoredAlarm> alarms;
    json want;
  } cases[] = {
      {"on then off: the off's end, score and zone",
       {{100, alarm("Stream=\"1\" Type=\"motion\" State=\"on\" Start=\"100\" Score=\"0.4\" Zone=\"gate\"")},
        {200, alarm("Stream=\"1\" Type=\"motion\" State=\"off\" Start=\"100\" End=\"190\" Score=\"0.9\" Zone=\"door\"")}},
       {{{"kind", "motion"}, {"from", 100}, {"to", 190}, {"score", 0.9}, {"zone", "door"}}}},
      {"stored out of order",
       {{200, alarm("Type=\"motion\" State=\"off\" Start=\"100\" End=\"190\"")},
        {100, alarm("Type=\"motion\" State=\"on\" Start=\"100\" Score=\"0.4\"")}},
       {{{"kind", "motion"}, {"from", 100}, {"to", 190}, {"score", 0.4}}}},
      {"another type or stream with the same start stays open",
       {{100, alarm("Stream=\"1\" Type=\"motion\" State=\"on\" Start=\"100\"")},
        {100, alarm("Stream=\"2\" Type=\"line\" State=\"on\" Start=\"100\"")},
        {150, alarm("Stream=\"2\" Type=\"motion\" State=\"off\" Start=\"100\" End=\"150\"")},
        {160, alarm("Stream=\"1\" Type=\"line\" State=\"off\" Start=\"100\" End=\"160\"")}},
       {{{"kind", "motion"}, {"from", 100}},
        {{"kind", "line"}, {"from", 100}},
        {{"kind", "motion"}, {"from", 100}, {"to", 150}},
        {{"kind", "line"}, {"from", 100}, {"to", 160}}}},
      {"an off without End ends when posted; one whose on is gone stands alone",
       {{300, alarm("Type=\"motion\" State=\"off\" Start=\"120\"")}},
       {{{"kind", "motion"}, {"from", 120}, {"to", 300}}}},
      {"no Start, a bad one, or no XML: an instant; no Type: alarm",
       {{110, alarm("Type=\"motion\" State=\"on\"")},
        {120, alarm("Type=\"motion\" State=\"on\" Start=\"-5\"")},
        {130, alarm("Type=\"motion\" State=\"on\" Start=\"1e3\" Score=\"nan\"")},
        {140, "door opened <"},
        {150, alarm("Input=\"3\"")}},
       {{{"kind", "motion"}, {"from", 110}, {"to", 110}},
        {{"kind", "motion"}, {"from", 120}, {"to", 120}},
        {{"kind", "motion"}, {"from", 130}, {"to", 130}},
        {{"kind", "alarm"}, {"from", 140}, {"to", 140}},
        {{"kind", "alarm"}, {"from", 150}, {"to", 150}}}},
  };
  // The window from 0 to 1000 holds every alarm above, so only the pairing decides. Where starts
  // are equal, as in the third case, the expected order is that in which the episodes were first
  // met.
  for (const Case& k : cases) EXPECT_EQ(listed(k.alarms, 0, 1000), k.want) << k.name;
}

TEST(AlarmPairing, TheWindowHoldsWhatOverlapsIt) {
  // The window is 100 to 200. The episode from 10 to 40 is over too early and the one from 250
  // starts too late. The one from 70 has no end and counts as lasting into the window. Of the
  // instants, 100 and 199 are in, while 99 and 200 are out.
  const std::vector<StoredAlarm> alarms = {
      {10, alarm("Type=\"m\" State=\"on\" Start=\"10\"")},   // over before the window
      {40, alarm("Type=\"m\" State=\"off\" Start=\"10\" End=\"40\"")},
      {60, alarm("Type=\"m\" State=\"on\" Start=\"60\"")},   // ends at its start
      {100, alarm("Type=\"m\" State=\"off\" Start=\"60\" End=\"100\"")},
      {70, alarm("Type=\"m\" State=\"on\" Start=\"70\"")},   // lasts
      {99, "instant before"},
      {100, "instant at the start"},
      {199, "instant at the end"},
      {200, "instant after"},
      {150, alarm("Type=\"m\" State=\"on\" Start=\"150\"")},  // ends after the window
      {400, alarm("Type=\"m\" State=\"off\" Start=\"150\" End=\"400\"")},
      {250, alarm("Type=\"m\" State=\"on\" Start=\"250\"")},  // after it
  };
  // Sorted by start and not by the order above: the instant at 100 comes before the episode that
  // starts at 150, and 199 comes last.
  const json want = {{{"kind", "m"}, {"from", 60}, {"to", 100}},
                     {{"kind", "m"}, {"from", 70}},
                     {{"kind", "alarm"}, {"from", 100}, {"to", 100}},
                     {{"kind", "m"}, {"from", 150}, {"to", 400}},
                     {{"kind", "alarm"}, {"from", 199}, {"to", 199}}};
  EXPECT_EQ(listed(alarms, 100, 200), want);
}

TEST(AlarmList, IsCutAtTheCapWithThumbnails) {
  std::vector<StoredAlarm> alarms;
  // "x" is no XML, so each alarm becomes an instant at its capture time, from 1000 to 1004.
  for (int i = 0; i < 5; ++i) alarms.push_back({1000 + i, "x"});
  bool cut = false;
  json list = json::parse(alarmListJson(pairAlarms(alarms, 0, 2000), 7, 3, cut));
  EXPECT_TRUE(cut);
  ASSERT_EQ(list.size(), 3u);
  // The oldest three are kept: 1000, 1001 and 1002.
  EXPECT_EQ(list[2]["from"], 1002);
  EXPECT_EQ(list[0]["thumbnail"], "/api/alarms/7/thumb.jpg?at=1000");
  // Five episodes at a cap of five leave nothing out. `cut` is still true from the call before, so
  // this also shows that it gets reset.
  alarmListJson(pairAlarms(alarms, 0, 2000), 7, 5, cut);
  EXPECT_FALSE(cut);
}

TEST(MotionScores, OnlyTheStreamsWellFormedAnswerCounts) {
  // Members besides stream and samples are allowed and must come back unchanged. The second score
  // is the whole number 1, which counts as a score like 0.1.
  const std::string good =
      "{\"stream\":3,\"enabled\":true,\"threshold\":0.2,\"sensitivity\":50,\"samples\":[[1765800000000000,0.1],[1765800000250000,1]]}";
  EXPECT_EQ(motionScores(good, 3), good);
  // Each text breaks one rule: no JSON object, another stream or one given as a string, samples
  // missing, or samples that aren't pairs of a whole number and a number. The last would be
  // accepted but for its padding, which takes it over the size limit.
  const std::string bad[] = {
      "",
      "[]",
      "not json",
      "{\"stream\":4,\"samples\":[]}",
      "{\"stream\":\"3\",\"samples\":[]}",
      "{\"stream\":3}",
      "{\"stream\":3,\"samples\":[[1,0.1,2]]}",
      "{\"stream\":3,\"samples\":[[\"1\",0.1]]}",
      "{\"stream\":3,\"samples\":[1,2]}",
      "{\"stream\":3,\"samples\":[],\"pad\":\"" + std::string(kMaxMotionAnswerBytes, 'x') + "\"}",
  };
  // Only the first 80 characters are shown on a failure, since the padded text is over a megabyte
  // long.
  for (const std::string& text : bad) EXPECT_FALSE(motionScores(text, 3)) << text.substr(0, 80);
}

}  // namespace
}  // namespace admin
