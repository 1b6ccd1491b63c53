/*
 * Plays a clip's video packets through a MotionDetector and gathers its events and highest score.
 * Each packet's time is rebased to kReplayBaseUs; then it goes either through KeyFrameGrid to
 * OnKeyFrame or, by size alone, to OnFrame. Results are taken after every packet and events once
 * more after Finish. ReadLabels is separate and parses a clip's text labels.
 */
#include "clip_replay.h"

#include <algorithm>
#include <fstream>
#include <sstream>

extern "C" {
#include <libavformat/avformat.h>
}

#include "frame.h"
#include "key_frame_grid.h"

namespace dvr::motion {

Replay ReplayClip(const std::string& path, const MotionConfig& config) {
  Replay out;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
    out.error = "cannot open " + path;
    return out;
  }
  AVPacket* packet = av_packet_alloc();
  // A failed probe and a clip without video both give a negative index, which leaves `stream` null
  // and `codec` 0.
  const int index = avformat_find_stream_info(format, nullptr) < 0
                        ? -1
                        : av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVStream* stream = index >= 0 ? format->streams[index] : nullptr;
  const uint16_t codec = stream == nullptr                                ? 0
                         : stream->codecpar->codec_id == AV_CODEC_ID_H264 ? dvr::rec::kCodecH264
                         : stream->codecpar->codec_id == AV_CODEC_ID_HEVC ? dvr::rec::kCodecH265
                                                                          : 0;
  if (codec == 0 || packet == nullptr) {
    out.error = path + " has no H.264 or H.265 video";
  } else {
    MotionDetector detector(config);
    KeyFrameGrid decoder;
    int64_t first = AV_NOPTS_VALUE, lastDecode = kNeverDecoded;
    while (av_read_frame(format, packet) >= 0) {
      // Packets of other streams or without a presentation time are not counted, but still reach
      // the unref below.
      if (packet->stream_index == index && packet->pts != AV_NOPTS_VALUE) {
        if (first == AV_NOPTS_VALUE) first = packet->pts;
        // With a time base of 1/90000, a packet 45000 ticks after the first one lands 500000
        // microseconds after the base.
        const int64_t us =
            kReplayBaseUs + av_rescale_q(packet->pts - first, stream->time_base, {1, 1'000'000});
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        ++out.frames;
        if (ShouldDecode(key, lastDecode, us)) {
          // Set before the decode is tried, so a key frame that fails to decode counts as the last
          // one too.
          lastDecode = us;
          LumaGrid grid;
          std::string why;
          const bool ok = decoder.Decode(
              codec, {},
              {reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size)},
              grid, why);
          out.decoded += ok;
          // A null grid reports a key frame whose picture could not be had.
          detector.OnKeyFrame(us, ok ? &grid : nullptr);
        } else {
          detector.OnFrame(us, static_cast<size_t>(packet->size));
        }
        for (MotionEvent& e : detector.TakeEvents()) out.events.push_back(std::move(e));
        for (const auto& [at, score] : detector.TakeScores()) {
          out.maxScore = std::max(out.maxScore, score);
        }
      }
      // Each successful read hands over a reference, which must be released before the packet is
      // reused.
      av_packet_unref(packet);
    }
    detector.Finish();
    for (MotionEvent& e : detector.TakeEvents()) out.events.push_back(std::move(e));
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return out;
}

// `out` is cleared only once the file opens. A malformed event line stops the reading with the
// earlier labels still in `out`; lines with neither prefix are ignored, and a later zones line
// replaces an earlier one.
bool ReadLabels(const std::string& path, ClipLabels& out, std::string& why) {
  std::ifstream in(path);
  if (!in) {
    why = "cannot read " + path;
    return false;
  }
  out = {};
  std::string line;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 can match only there, which makes this a prefix test.
    if (line.rfind("zones=", 0) == 0) {
      out.zones = line.substr(6);
    } else if (line.rfind("event=", 0) == 0) {
      std::istringstream words(line.substr(6));
      double a = 0, b = 0;
      if (!(words >> a >> b)) {
        why = path + ": " + line + " is not event=<start s> <end s>";
        return false;
      }
      out.events.emplace_back(a, b);
    }
  }
  return true;
}

}  // namespace dvr::motion
