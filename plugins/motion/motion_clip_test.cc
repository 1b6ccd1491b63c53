// The detector on the labelled clips of make_clips.sh (the short cases,
// made in the build): each crossing object gives one episode starting
// within 1 s of its label; noise, the light ramp, the excluded snow and the
// overlay clock give none. The clips are demuxed with libavformat and fed
// as the plugin feeds a camera's frames.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "clip_replay.h"
#include "frame.h"
#include "key_frame_grid.h"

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

// The first key frame of a clip, as the camera sends it (Annex B).
std::string FirstKeyFrame(const std::string& path) {
  AVFormatContext* format = nullptr;
  std::string unit;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return unit;
  AVPacket* packet = av_packet_alloc();
  while (unit.empty() && av_read_frame(format, packet) >= 0) {
    if ((packet->flags & AV_PKT_FLAG_KEY) != 0) {
      unit.assign(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size));
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return unit;
}

TEST(MotionKeyFrameGrid, DecodesAKeyFrameAndRefusesDamagedOnesWithoutHarm) {
  const std::string key = FirstKeyFrame(std::string(DVR_MOTION_CLIPS) + "/h264_small.ts");
  ASSERT_GT(key.size(), 1000u);
  KeyFrameGrid decoder;
  LumaGrid grid;
  std::string why;
  ASSERT_TRUE(decoder.Decode(dvr::rec::kCodecH264, {}, key, grid, why)) << why;
  EXPECT_EQ(grid.width, 640);
  EXPECT_EQ(grid.height, 360);
  ASSERT_EQ(grid.cells.size(), static_cast<size_t>(kGridWidth * kGridHeight));
  const struct {
    const char* name;
    uint16_t codec;
    std::string unit;
  } bad[] = {
      {"empty", dvr::rec::kCodecH264, ""},
      {"noise", dvr::rec::kCodecH264, std::string(4000, '\x5a')},
      {"start code and noise", dvr::rec::kCodecH265, std::string("\0\0\0\1\x26\x01", 6) + std::string(3000, '\xa5')},
      {"a codec that is not video", dvr::rec::kCodecAac, key},
  };
  for (const auto& c : bad) {
    why.clear();
    EXPECT_FALSE(decoder.Decode(c.codec, {}, c.unit, grid, why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
  // Cut short, the picture may come out partly; either way the decoder
  // takes the whole key frame again afterwards.
  decoder.Decode(dvr::rec::kCodecH264, {}, key.substr(0, key.size() / 3), grid, why);
  EXPECT_TRUE(decoder.Decode(dvr::rec::kCodecH264, {}, key, grid, why)) << why;
}

}  // namespace
}  // namespace dvr::motion
