// The motion plugin's parts without video: zones and settings, the detector
// fed synthetic grids and frame sizes, and the texts it posts and answers.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "frame_queue.h"
#include "motion_alarm.h"
#include "motion_config.h"
#include "motion_detector.h"
#include "plugin_settings.h"

namespace dvr::motion {
namespace {

// Covers the zone syntax: zones are split at ';', each is a name, a ':' and points written as x,y
// fractions of the picture, and a '-' before the name marks an excluded area.
TEST(MotionZones, ParsesPolygonsAndRefusesWhatIsNotOne) {
  std::vector<Zone> zones;
  std::string why;
  // The space after ';' is skipped and the '-' ends up in the excluded flag, not in the name, so
  // the second zone is called "rain".
  ASSERT_TRUE(ParseZones("door:0.1,0.2 0.5,0.2 0.5,0.9; -rain:0.8,0 1,0 1,0.3 0.8,0.3", zones, why))
      << why;
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0].name, "door");
  EXPECT_FALSE(zones[0].excluded);
  EXPECT_EQ(zones[1].name, "rain");
  EXPECT_TRUE(zones[1].excluded);
  // The second zone spans x 0.8 to 1 and y 0 to 0.3, so (0.9, 0.1) lies inside it and (0.5, 0.1)
  // is left of it.
  EXPECT_TRUE(zones[1].Contains(0.9, 0.1));
  EXPECT_FALSE(zones[1].Contains(0.5, 0.1));
  // Empty text is valid and means no zones. The two zones of the first call must be gone, so the
  // output is replaced and not added to.
  ASSERT_TRUE(ParseZones("", zones, why));
  EXPECT_TRUE(zones.empty());

  // Each row pairs a text with a fragment of the expected reason. Only the fragment is searched
  // for, so the rest of the message may change freely.
  const struct {
    const char* text;
    const char* reason;
  } bad[] = {
      {"door:0.1,0.2 0.5,0.2", "not a polygon"},             // two points
      {"door:0,0 0.5,0.5 1,1", "not a polygon"},             // on one line
      {"door:0,0 1.2,0 1,1", "not a point"},                 // outside 0..1
      {"door:0,0 -0.1,0 1,1", "not a point"},
      {"door:0,0 1;0 1,1", "not a point"},
      {"0,0 1,0 1,1", "no name"},
      {"a:0,0 1,0 1,1; a:0,0 1,0 0,1", "named twice"},
      {"d\"x:0,0 1,0 1,1", "not allowed"},
      {"door:0,0 nan,0 1,1", "not a point"},
  };
  for (const auto& c : bad) {
    // Without this, the reason left by the row before could satisfy the check when a refusal sets
    // none.
    why.clear();
    EXPECT_FALSE(ParseZones(c.text, zones, why)) << c.text;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << ": " << why;
  }
}

// A camera whose zones cannot be parsed is left out and reported, while the others keep their
// settings.
TEST(MotionSettings, BadZonesTurnOffThatCameraOnly) {
  const auto s = dvr::plugins::Settings::FromText(
      "motion.1.enabled=1\n"
      "motion.1.zones=door:0,0 2,0 1,1\n"
      "motion.2.enabled=1\n"
      "motion.2.sensitivity=80\n"
      "motion.2.zones=-corner:0.8,0 1,0 1,0.2\n"
      "motion.3.enabled=0\n"
      "motion.x.enabled=1\n");
  // Stream 1 has the point 2,0 outside 0..1, stream 3 is switched off and "x" is no stream number.
  // That leaves stream 2 and two problems; being switched off is not a problem.
  const MotionSettings m = ReadMotionSettings(s);
  ASSERT_EQ(m.cameras.size(), 1u);
  EXPECT_EQ(m.cameras[0].stream, 2u);
  EXPECT_EQ(m.cameras[0].sensitivity, 80);
  // 21/510 is about 0.041, below the 0.100 that goes with sensitivity 50 in the MotionTexts test:
  // a higher sensitivity lowers the threshold.
  EXPECT_NEAR(m.cameras[0].Threshold(), 21 / 510.0, 1e-9);
  ASSERT_EQ(m.problems.size(), 2u);
  EXPECT_NE(m.problems[0].find("line 2: motion.1.zones="), std::string::npos) << m.problems[0];
  EXPECT_NE(m.problems[0].find("stream 1 is off"), std::string::npos) << m.problems[0];
  EXPECT_NE(m.problems[1].find("motion.x.enabled"), std::string::npos) << m.problems[1];
}

// A textured scene on the grid, with sensor noise, a light offset and an
// optional bright block at cell (bx, by) of size bw x bh.
struct Scene {
  // The fixed seed repeats the same noise on each run. The generator moves on with each Grid call,
  // so two grids with equal arguments still differ by noise.
  std::mt19937 random{7};
  // A bx of -1 means no block. The width changes only the stated picture size (640 gives 640x360);
  // the number of cells stays the same.
  LumaGrid Grid(float light, int bx = -1, int by = 0, int bw = 0, int bh = 0, int width = 640) {
    std::normal_distribution<float> noise(0, 1.0f);
    LumaGrid g;
    g.width = width;
    g.height = width * 9 / 16;
    for (int y = 0; y < kGridHeight; ++y) {
      for (int x = 0; x < kGridWidth; ++x) {
        // Without light and noise the texture stays between 60 and 140. The block's 230 replaces
        // the whole value, so light and noise do not reach it.
        float v = 100 + 40 * std::sin(x * 0.7f) * std::cos(y * 0.9f) + light + noise(random);
        if (bx >= 0 && x >= bx && x < bx + bw && y >= by && y < by + bh) v = 230;
        g.cells.push_back(v);
      }
    }
    return g;
  }
};

// Feeds 1 s groups of pictures at 10 frames/s: a key frame, then nine
// frames of 1000 bytes, or 3000 while `busy(t)` says something moves.
struct Feeder {
  // Only a reference is held, so the detector has to outlive the feeder.
  MotionDetector& d;
  int64_t t0 = 1'765'800'000'000'000;
  int64_t At(double s) const { return t0 + static_cast<int64_t>(s * 1e6); }
  // Covers from up to but not including to, in steps of a tenth: Run(0, 25) ends at 24.9 with its
  // last key frame at 24. Counting in whole tenths keeps key frames exactly on full seconds, so
  // Run(12.3, 30) sends its first one at 13.
  template <typename GridAt, typename Busy>
  void Run(double from, double to, GridAt grid, Busy busy) {
    for (int i = static_cast<int>(from * 10); i < static_cast<int>(to * 10); ++i) {
      const double s = i / 10.0;
      if (i % 10 == 0) {
        const LumaGrid g = grid(s);
        // g dies at the end of this block, so the detector may use the pointer only during the
        // call.
        d.OnKeyFrame(At(s), &g);
      } else {
        d.OnFrame(At(s), busy(s) ? 3000 : 1000);
      }
    }
  }
};

// The 3 s cooldown set here is what the tests' idle times and episode ends are chosen around. A
// zone text that fails to parse is reported as a failure of the calling test.
MotionConfig Config(const std::string& zones = "", int64_t minUs = 1'000'000) {
  MotionConfig c;
  c.stream = 1;
  std::string why;
  EXPECT_TRUE(ParseZones(zones, c.zones, why)) << why;
  c.minUs = minUs;
  c.cooldownUs = 3'000'000;
  return c;
}

TEST(MotionDetector, OneEpisodeFromTheMomentTheSizesRose) {
  MotionDetector d(Config());
  Scene scene;
  Feeder f{d};
  // A block moves across from 10.35 s to 15.5 s.
  f.Run(0, 25, [&](double s) {
    if (s < 10.35 || s > 15.5) return scene.Grid(0);
    // The block moves four cells a second: column 4 at 11 s, column 20 at 15 s. Each key frame
    // from 11 to 15 therefore differs from the one before.
    return scene.Grid(0, static_cast<int>((s - 10) * 4), 6, 4, 4);
  }, [](double s) { return s >= 10.35 && s <= 15.5; });
  d.Finish();
  const auto events = d.TakeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].on);
  // The steps are 10.3 and 10.4, so 10.4 is the first large frame. The first key frame showing the
  // block comes only at 11, so this start can come only from the sizes.
  EXPECT_EQ(events[0].startUs, f.At(10.4));  // the first of two frames over the baseline
  EXPECT_EQ(events[0].atUs, events[0].startUs);
  EXPECT_FALSE(events[1].on);
  EXPECT_EQ(events[1].startUs, events[0].startUs);
  // At 16 the block that was there at 15 is gone, which is still a difference. Key frame 17 shows
  // the same scene as 16.
  EXPECT_EQ(events[1].endUs, f.At(16));  // the last key frame that differed
  EXPECT_EQ(events[1].atUs, f.At(16));
  EXPECT_EQ(events[1].zone, "all");
  EXPECT_GE(events[1].score, d.threshold());
  EXPECT_GE(events[1].score, events[0].score);
  EXPECT_FALSE(d.TakeScores().empty());
}

// Each case is a change that must not count as motion, or one too short for min_s.
TEST(MotionDetector, NoEventForNoiseLightExcludedAreasOrShortBlips) {
  const struct {
    const char* name;
    std::string zones;
    std::function<LumaGrid(Scene&, double)> grid;
    int64_t minUs = 2'000'000;
  } cases[] = {
      {"noise", "", [](Scene& sc, double) { return sc.Grid(0); }},
      {"dusk ramp", "", [](Scene& sc, double s) { return sc.Grid(-static_cast<float>(s) * 2); }},
      {"excluded corner", "-corner:0.75,0 1,0 1,0.35 0.75,0.35",
       [](Scene& sc, double s) {
         // The block jumps between two places each second, so its cells keep changing and only the
         // exclusion can hold the event back.
         return static_cast<int>(s) % 2 ? sc.Grid(0, 25, 0, 7, 6) : sc.Grid(0, 24, 1, 7, 5);
       }},
      {"outside the zone", "door:0,0.5 0.3,0.5 0.3,1 0,1",
       [](Scene& sc, double s) { return sc.Grid(0, static_cast<int>(s) % 20 + 8, 1, 4, 4); }},
      {"a clock that always changes",
       "", [](Scene& sc, double s) { return sc.Grid(0, static_cast<int>(s) % 2 ? 1 : 2, 1, 1, 1); }},
      // In one key frame: it came after the one before and left before the
      // one after, 2 s at most.
      {"one blip shorter than min_s", "",
       [](Scene& sc, double s) { return s > 9.5 && s < 10.5 ? sc.Grid(0, 10, 5, 6, 6) : sc.Grid(0); },
       3'000'000},
      {"the light changes at once", "",
       [](Scene& sc, double s) { return sc.Grid(s < 10 ? 0 : 60); }},
      {"the picture goes dark and back", "",
       [](Scene& sc, double s) { return s > 8 && s < 14 ? sc.Grid(-95) : sc.Grid(0); }},
      {"the size changes", "",
       [](Scene& sc, double s) { return s < 10 ? sc.Grid(0) : sc.Grid(30, 10, 5, 6, 6, 1280); }},
  };
  for (const auto& c : cases) {
    // Detector, scene and noise start afresh for each case, so no reference picture carries over.
    MotionDetector d(Config(c.zones, c.minUs));
    Scene scene;
    Feeder f{d};
    // The frame sizes stay flat at 1000 bytes, so only the key frame pictures could raise an
    // event.
    f.Run(0, 40, [&](double s) { return c.grid(scene, s); }, [](double) { return false; });
    d.Finish();
    EXPECT_TRUE(d.TakeEvents().empty()) << c.name;
  }
}

// The zones split the picture into a left and a right half, and the event has to name the half
// with the motion.
TEST(MotionDetector, ZonesNameTheScoreAndAReconnectEndsTheEpisodeWithoutANewOne) {
  MotionDetector d(Config("gate:0,0 0.5,0 0.5,1 0,1; door:0.5,0 1,0 1,1 0.5,1"));
  Scene scene;
  Feeder f{d};
  f.Run(0, 12, [&](double s) {
    // The block shifts between columns 20, 21 and 22, so key frames keep differing up to the last
    // one at 11 and the episode is still open at 12.
    return s < 5 ? scene.Grid(0) : scene.Grid(0, 20 + static_cast<int>(s) % 3, 4, 5, 5);
  }, [](double s) { return s >= 5; });
  auto events = d.TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].zone, "door");
  // The camera comes back with another picture: the open episode ends at its
  // last motion, and the new picture is not motion.
  d.OnConnection(f.At(12.2));
  f.Run(12.3, 30, [&](double) { return scene.Grid(20, 2, 2, 8, 8); },
        [](double) { return false; });
  events = d.TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].on);
  // The end is the last key frame with motion, 11, not the reconnect at 12.2.
  EXPECT_EQ(events[0].endUs, f.At(11));
  EXPECT_FALSE(d.TakeNotes().empty());
}

TEST(MotionDetector, UndecodableKeyFramesMakeNoEventAndIdleOrAClockStepEndsAnEpisode) {
  MotionDetector d(Config());
  Scene scene;
  Feeder f{d};
  f.Run(0, 5, [&](double) { return scene.Grid(0); }, [](double) { return false; });
  d.OnKeyFrame(f.At(5), nullptr);
  const LumaGrid moved = scene.Grid(0, 3, 3, 10, 10);
  d.OnKeyFrame(f.At(6), &moved);  // the first after the failure: a reference only
  EXPECT_TRUE(d.TakeEvents().empty());
  const LumaGrid back = scene.Grid(0);
  d.OnKeyFrame(f.At(7), &back);
  d.OnKeyFrame(f.At(8), &moved);
  ASSERT_EQ(d.TakeEvents().size(), 1u);
  // The last motion was at 8 and the cooldown is 3 s, so 9 is too early to end the episode and
  // 11.5 is late enough.
  d.OnIdle(f.At(9));  // within the cooldown
  EXPECT_TRUE(d.TakeEvents().empty());
  d.OnIdle(f.At(11.5));
  auto events = d.TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].on);

  // An episode whose camera clock goes back an hour ends at its last motion.
  d.OnKeyFrame(f.At(20), &back);
  d.OnKeyFrame(f.At(21), &moved);
  ASSERT_EQ(d.TakeEvents().size(), 1u);
  // The clock jumps back 3599.9 s. Dating the end by this frame would put it before the start, so
  // 21 is expected.
  d.OnFrame(f.At(21.1 - 3600), 1000);
  events = d.TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].on);
  EXPECT_EQ(events[0].endUs, f.At(21));
}

TEST(MotionFrameQueue, AFullQueueDropsAndCountsAndMarksTheNextFrameKept) {
  // Room for three frames and 100 bytes of key frame data; either limit alone can refuse a frame.
  FrameQueue q(3, 100);
  const auto frame = [](int64_t us, size_t unit) {
    FrameWork w;
    w.us = us;
    w.unit.assign(unit, 'x');
    return w;
  };
  EXPECT_TRUE(q.Push(frame(1, 0)));
  EXPECT_TRUE(q.Push(frame(2, 60)));
  EXPECT_FALSE(q.Push(frame(3, 50)));  // 110 bytes of key frames
  // 60 + 40 reaches exactly 100, which still fits. The refused frame 3 used up no room.
  EXPECT_TRUE(q.Push(frame(4, 40)));
  EXPECT_FALSE(q.Push(frame(5, 0)));  // 3 frames
  EXPECT_EQ(q.dropped(), 2u);
  std::vector<FrameWork> out;
  q.TakeAll(out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FALSE(out[0].afterGap);
  EXPECT_FALSE(out[1].afterGap);
  EXPECT_TRUE(out[2].afterGap);  // frame 3 was lost before it
  EXPECT_TRUE(q.empty());
  // Emptied, it takes the full amount again; the gap of frame 5 marks the next.
  EXPECT_TRUE(q.Push(frame(6, 100)));
  // out still holds the earlier frames because it is not cleared, so the checks read back() and
  // not a fixed index.
  q.TakeAll(out);
  EXPECT_TRUE(out.back().afterGap);
  EXPECT_EQ(out.back().us, 6);
}

TEST(MotionTexts, AlarmsScoresAndTheQuery) {
  // An event that has only begun carries 0 as its end, and its XML has no End attribute. The score
  // is written with two decimals, 0.423 as 0.42.
  MotionEvent on{true, 1765800000000000, 0, 1765800000000000, 0.423, "door"};
  EXPECT_EQ(AlarmXml(1, on),
            "<Alarm Stream=\"1\" Type=\"motion\" State=\"on\" Start=\"1765800000000000\" "
            "Score=\"0.42\" Zone=\"door\"/>");
  MotionEvent off{false, 1765800000000000, 1765800012000000, 1765800012000000, 0.87, "all"};
  EXPECT_EQ(AlarmXml(1, off),
            "<Alarm Stream=\"1\" Type=\"motion\" State=\"off\" Start=\"1765800000000000\" "
            "End=\"1765800012000000\" Score=\"0.87\" Zone=\"all\"/>");
  ScoreHistory h;
  h.stream = 2;
  h.enabled = true;
  // Threshold and sensitivity are not set here, so the expected 0.100 and 50 are ScoreHistory's
  // defaults.
  h.samples = {{10, 0.5}, {20, 0.25}};
  EXPECT_EQ(ScoresJson(h),
            "{\"stream\":2,\"enabled\":true,\"threshold\":0.100,\"sensitivity\":50,"
            "\"samples\":[[10,0.500],[20,0.250]]}");
  // The query has to match to the last character: a trailing space is refused, as are 0 and 1000
  // on either side of the range 1 to 999.
  const struct {
    const char* query;
    bool ok;
    uint32_t stream;
  } queries[] = {{"motion scores stream=3", true, 3},   {"motion scores stream=999", true, 999},
                 {"motion scores stream=0", false, 0},  {"motion scores stream=1000", false, 0},
                 {"motion scores stream=3 ", false, 0}, {"motion scores stream=", false, 0},
                 {"stream=3", false, 0},                {"cameras", false, 0}};
  for (const auto& q : queries) {
    uint32_t stream = 0;
    EXPECT_EQ(ParseScoresQuery(q.query, stream), q.ok) << q.query;
    if (q.ok) {
      EXPECT_EQ(stream, q.stream) << q.query;
    }
  }
}

}  // namespace
}  // namespace dvr::motion
