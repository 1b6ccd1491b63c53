// The live muxer: a camera stream's version 2 frames (media/frame.h) made
// fragmented MP4 for a browser's Media Source Extensions, by stream copy
// through libavformat's mp4 muxer writing to memory.
//
// The output is an init segment (ftyp+moov) with what the page needs to
// know about it (LiveInit), then one media segment (moof+mdat) per frame.
// A frame's segment is written when the next frame of its track arrives,
// so that its duration is the true interval between the two capture times
// (one frame interval of delay). Media time t seconds means capture time
// epochUs + t * 1e6.
//
// A new muxer, and a new init, starts at the first key frame of a new
// connection (flag 4 of the media header), when the video's codec
// parameters change, and when AAC's configuration appears or changes. A
// video frame before the first key frame with known parameter sets is left
// out (counted); so is audio before the first picture, audio of another
// codec than AAC, and any frame that does not parse.
//
// Thread safety: none; one thread (the console's live thread).

#ifndef DVR_SAMPLES_ADMIN_LIVE_MUX_H_
#define DVR_SAMPLES_ADMIN_LIVE_MUX_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVStream;

namespace admin {

struct LiveInit {
  std::string codec;  // "h264" or "h265"
  std::string mime;   // video/mp4; codecs="avc1.640028,mp4a.40.2"
  int width = 0, height = 0;
  bool audio = false;
  int64_t epochUs = 0;
};

// One piece of output.
struct LivePiece {
  enum Kind { kInit, kSegment } kind = kSegment;
  std::shared_ptr<const std::string> bytes;
  bool key = false;  // a segment holding a video key frame
  bool video = false;
  LiveInit init;     // kInit
};

// The MSE codec string of H.264 or H.265 parameter sets (Annex B): avc1.PPCCLL
// from the SPS, hvc1.P.C.TL.B from its profile, tier and level; empty when
// there is no readable SPS.
std::string VideoCodecString(uint16_t codec, std::string_view params);

class LiveMuxer {
 public:
  LiveMuxer() = default;
  ~LiveMuxer();
  LiveMuxer(const LiveMuxer&) = delete;
  LiveMuxer& operator=(const LiveMuxer&) = delete;

  // What the connection said before the first frame this muxer gets (a
  // muxer started in the middle of a connection): the video's parameter
  // sets and AAC's configuration (empty: none).
  void assume(uint16_t videoCodec, std::string videoParams, std::string aacConfig, uint32_t rate,
              uint8_t channels);
  // Takes one frame; appends what it makes to `out`.
  void add(const dvr::rec::MediaFrame& f, std::vector<LivePiece>& out);
  // Frames left out so far (before a usable key frame, unusable audio).
  uint64_t skipped() const { return skipped_; }
  // An error of libavformat that ended the last muxer (empty: none).
  const std::string& error() const { return error_; }
  // Whether a muxer is open (an init was made).
  bool open() const { return oc_ != nullptr; }

 private:
  struct Track {
    AVStream* st = nullptr;
    AVPacket* pending = nullptr;
    int64_t pendingUs = 0;
    int64_t lastTs = INT64_MIN;
    int64_t lastDurationUs = 0;
    bool pendingKey = false;
  };
  bool start(const dvr::rec::MediaFrame& key, std::vector<LivePiece>& out);
  void stop();
  bool write(Track& t, int64_t captureUs, std::string_view data, bool key, std::vector<LivePiece>& out);
  bool flushPending(Track& t, int64_t durationUs, std::vector<LivePiece>& out);
  static int onWrite(void* opaque, uint8_t* data, int size);

  // What the current connection said.
  uint16_t videoCodec_ = 0;
  std::string videoParams_;  // as the frames carried them
  std::string audioParams_;  // AAC's AudioSpecificConfig
  uint32_t audioRate_ = 0;
  uint8_t audioChannels_ = 0;
  bool restart_ = true;  // the next usable key frame starts a new muxer

  // The muxer.
  AVFormatContext* oc_ = nullptr;
  AVIOContext* io_ = nullptr;
  Track video_, audio_;
  std::string muxerVideoParams_, muxerAudioParams_;
  int64_t epochUs_ = 0;
  std::string written_;  // what the muxer wrote since it was last taken
  uint64_t skipped_ = 0;
  std::string error_;
};

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_LIVE_MUX_H_
