// The detector on the labelled clips of make_clips.sh (the short cases,
// made in the build): each crossing object gives one episode starting
// within 1 s of its label; noise, the light ramp, the excluded snow and the
// overlay clock give none. The clips are demuxed with libavformat and fed
// as the plugin feeds a camera's frames.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "clip_replay.h"

namespace dvr::motion {
namespace {

class MotionClips : public ::testing::TestWithParam<const char*> {};

TEST_P(MotionClips, EpisodesMatchTheLabels) {
  const std::string base = std::string(DVR_MOTION_CLIPS) + "/" + GetParam();
  ClipLabels labels;
  std::string why;
  ASSERT_TRUE(ReadLabels(base + ".labels", labels, why)) << why;
  MotionConfig config;
  config.stream = 1;
  ASSERT_TRUE(ParseZones(labels.zones, config.zones, why)) << why;
  const Replay r = ReplayClip(base + ".ts", config);
  ASSERT_EQ(r.error, "");
  EXPECT_GT(r.decoded, 4u);
  std::string seen = "highest score " + std::to_string(r.maxScore) + ";";
  for (const MotionEvent& e : r.events) {
    seen += std::string(e.on ? " on " : " off ") +
            std::to_string((e.atUs - kReplayBaseUs) / 1e6) + " score " + std::to_string(e.score);
  }
  ASSERT_EQ(r.events.size(), 2 * labels.events.size()) << seen;
  std::printf("%s: %s\n", GetParam(), seen.c_str());
  for (size_t i = 0; i < labels.events.size(); ++i) {
    const MotionEvent& on = r.events[2 * i];
    const MotionEvent& off = r.events[2 * i + 1];
    ASSERT_TRUE(on.on && !off.on) << seen;
    const double start = (on.startUs - kReplayBaseUs) / 1e6;
    const double end = (off.endUs - kReplayBaseUs) / 1e6;
    EXPECT_LE(std::fabs(start - labels.events[i].first), 1.0) << seen;
    EXPECT_LE(std::fabs(end - labels.events[i].second), 2.5) << seen;
    EXPECT_EQ(off.zone, "all");
  }
}

INSTANTIATE_TEST_SUITE_P(Short, MotionClips,
                         ::testing::Values("h264_still", "h264_ramp", "h264_snow", "h264_small",
                                           "h264_large", "h265_still", "h265_small"));

}  // namespace
}  // namespace dvr::motion
