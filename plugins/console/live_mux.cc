/*
 * Turns one camera stream's frames into an MP4 init piece followed by one fragment per frame, all
 * in memory. add() is the way in: it keeps what the connection last said about its codecs and
 * decides whether the open muxer still fits. It calls start() at a usable key frame and hands
 * frames to write(). Each track holds back its newest frame until the next one gives its duration;
 * then flushPending() has libavformat write it through onWrite() into written_, which is moved
 * into a piece. Whoever replaces or closes a muxer must flush the held frames before stop(), which
 * discards them.
 */
#include "live_mux.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include "codec_config.h"
#include "mp4_export.h"

namespace admin {

using namespace dvr::rec;

namespace {

constexpr int kVideoTimescale = 90'000;
// Duration of a muxer's last picture when it had only one, so that no interval was ever measured.
constexpr int64_t kDefaultVideoFrameUs = 40'000;
constexpr size_t kIoBuffer = 64 * 1024;

// The payload of the first NAL unit of `type` in Annex B `data`, without
// its emulation prevention bytes (at most `limit` bytes of it).
std::string FirstNal(uint16_t codec, std::string_view data, int type, size_t limit) {
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const size_t at = i + 3;
    // The header byte stays in the result: for H.264, byte 0 is the header and the profile is byte
    // 1.
    const uint8_t b = static_cast<uint8_t>(data[at]);
    // H.264 has the type in the low five bits (0x67 gives 7), H.265 in the six bits above the
    // lowest (0x42 gives 33).
    const int t = codec == kCodecH264 ? (b & 0x1F) : ((b >> 1) & 0x3F);
    if (t != type) continue;
    std::string rbsp;
    int zeros = 0;
    for (size_t k = at; k < data.size() && rbsp.size() < limit; ++k) {
      const uint8_t c = static_cast<uint8_t>(data[k]);
      // 00 00 03 00 becomes 00 00 00. The zero count restarts after the dropped 3; otherwise the
      // next 00 would be taken for a start code and end the unit early.
      if (zeros >= 2 && c == 3) {
        zeros = 0;
        continue;
      }
      if (zeros >= 2 && c <= 1) break;  // the next start code
      zeros = c == 0 ? zeros + 1 : 0;
      rbsp.push_back(static_cast<char>(c));
    }
    return rbsp;
  }
  return {};
}

std::string Hex(unsigned v, bool upper = true) {
  char text[16];
  snprintf(text, sizeof text, upper ? "%X" : "%x", v);
  return text;
}

// A configuration that does not parse is announced as object type 2, AAC-LC.
std::string AudioCodecString(std::string_view config) {
  AacConfig c;
  return "mp4a.40." + std::to_string(ParseAacConfig(config, c) ? c.objectType : 2);
}

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The zeroed padding past the data is required by FFmpeg, whose parsers may read beyond the end;
// extradata_size leaves it out. The memory belongs to `par` and is freed with the format context.
bool SetExtradata(AVCodecParameters* par, const std::string& data) {
  par->extradata = static_cast<uint8_t*>(av_mallocz(data.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr) return false;
  memcpy(par->extradata, data.data(), data.size());
  par->extradata_size = static_cast<int>(data.size());
  return true;
}

}  // namespace

std::string VideoCodecString(uint16_t codec, std::string_view params) {
  if (codec == kCodecH264) {
    // Four bytes are enough: 67 64 00 28 gives avc1.640028.
    const std::string sps = FirstNal(codec, params, 7, 4);
    if (sps.size() < 4) return {};
    char text[32];
    snprintf(text, sizeof text, "avc1.%02x%02x%02x", static_cast<uint8_t>(sps[1]), static_cast<uint8_t>(sps[2]),
             static_cast<uint8_t>(sps[3]));
    return text;
  }
  if (codec == kCodecH265) {
    // NAL header (2), ids and sub-layers (1), then the general profile,
    // tier and level: space, tier and profile (1), compatibility flags (4),
    // constraint flags (6), level (1).
    const std::string sps = FirstNal(codec, params, 33, 15);
    if (sps.size() < 15) return {};
    const auto u = [&](size_t i) { return static_cast<uint8_t>(sps[i]); };
    // For example, byte 3 = 01, flags 60 00 00 00, constraints B0 and five zeros, level 93 give
    // hvc1.1.6.L93.B0.
    const int space = u(3) >> 6, tier = (u(3) >> 5) & 1, profile = u(3) & 0x1F;
    uint32_t compat = 0;
    for (int i = 0; i < 4; ++i) compat = (compat << 8) | u(4 + i);
    uint32_t reversed = 0;
    // The codec string wants the compatibility flags in reverse bit order: 0x60000000 becomes 6.
    for (int i = 0; i < 32; ++i) reversed |= ((compat >> i) & 1u) << (31 - i);
    std::string s = "hvc1.";
    if (space > 0) s += static_cast<char>('A' + space - 1);
    s += std::to_string(profile) + "." + Hex(reversed) + "." + (tier ? "H" : "L") + std::to_string(u(14));
    // Trailing zero constraint bytes are left out; when all six are zero, nothing follows the
    // level.
    size_t last = 6;
    while (last > 0 && u(8 + last - 1) == 0) --last;
    for (size_t i = 0; i < last; ++i) s += "." + Hex(u(8 + i));
    return s;
  }
  return {};
}

LiveMuxer::~LiveMuxer() { stop(); }

// Leaves an open muxer alone; with restart_ set, add() replaces it at the next video frame. That
// key frame then needs no parameter sets of its own.
void LiveMuxer::assume(uint16_t videoCodec, std::string videoParams, std::string aacConfig, uint32_t rate,
                       uint8_t channels) {
  videoCodec_ = videoCodec;
  videoParams_ = std::move(videoParams);
  audioParams_ = std::move(aacConfig);
  audioRate_ = rate;
  audioChannels_ = channels;
  restart_ = true;
}

// `opaque` is the LiveMuxer given to avio_alloc_context(), so the object must stay at its address
// while io_ exists.
int LiveMuxer::onWrite(void* opaque, uint8_t* data, int size) {
  static_cast<LiveMuxer*>(opaque)->written_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  return size;
}

// Works in any state, also halfway through start(). No trailer is written, and what the connection
// said (codec, parameters, restart_) is kept for the next muxer.
void LiveMuxer::stop() {
  av_packet_free(&video_.pending);
  av_packet_free(&audio_.pending);
  // Clears the stream pointers, which die with oc_, and the last timestamp, so that the next
  // muxer's times start afresh.
  video_ = {};
  audio_ = {};
  if (oc_ != nullptr) {
    avformat_free_context(oc_);
    oc_ = nullptr;
  }
  if (io_ != nullptr) {
    // libavformat may have replaced the buffer given to it, so the current one is freed;
    // avio_context_free() does not do it.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  written_.clear();
}

// Takes only the epoch and the picture size from `key`; add() writes the frame itself afterwards.
// On failure everything is released and error_ is set.
bool LiveMuxer::start(const MediaFrame& key, std::vector<LivePiece>& out) {
  stop();
  error_.clear();
  const auto fail = [&](const std::string& why) {
    error_ = why;
    stop();
    return false;
  };
  int rc = avformat_alloc_output_context2(&oc_, nullptr, "mp4", nullptr);
  if (rc < 0 || oc_ == nullptr) return fail("cannot set up the MP4 muxer: " + AvError(rc));
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (buffer == nullptr) return fail("out of memory");
  io_ = avio_alloc_context(buffer, kIoBuffer, 1, this, nullptr, &LiveMuxer::onWrite, nullptr);
  if (io_ == nullptr) {
    // Until the context exists, the buffer is still this function's to free.
    av_free(buffer);
    return fail("out of memory");
  }
  oc_->pb = io_;
  oc_->flags |= AVFMT_FLAG_CUSTOM_IO;

  LiveInit init;
  init.codec = CodecName(videoCodec_);
  PictureSize(videoCodec_, videoParams_, key.data, init.width, init.height);
  video_.st = avformat_new_stream(oc_, nullptr);
  if (video_.st == nullptr) return fail("cannot add the video track");
  AVCodecParameters* par = video_.st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = videoCodec_ == kCodecH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
  // Must agree with the hvc1 of the codec string; the muxer's default tag for H.265 is hev1.
  if (videoCodec_ == kCodecH265) par->codec_tag = MKTAG('h', 'v', 'c', '1');
  par->width = init.width;
  par->height = init.height;
  if (!SetExtradata(par, DistinctParameterSets(videoCodec_, videoParams_))) return fail("out of memory");
  video_.st->time_base = AVRational{1, kVideoTimescale};
  std::string codecs = VideoCodecString(videoCodec_, videoParams_);
  // The tracks are fixed once the header is written, so a configuration that comes later needs a
  // new muxer, which add() arranges.
  if (!audioParams_.empty() && audioRate_ > 0 && audioChannels_ > 0) {
    audio_.st = avformat_new_stream(oc_, nullptr);
    if (audio_.st == nullptr) return fail("cannot add the audio track");
    AVCodecParameters* a = audio_.st->codecpar;
    a->codec_type = AVMEDIA_TYPE_AUDIO;
    a->codec_id = AV_CODEC_ID_AAC;
    a->sample_rate = static_cast<int>(audioRate_);
    av_channel_layout_default(&a->ch_layout, audioChannels_);
    a->frame_size = 1024;
    if (!SetExtradata(a, audioParams_)) return fail("out of memory");
    audio_.st->time_base = AVRational{1, static_cast<int>(audioRate_)};
    codecs += "," + AudioCodecString(audioParams_);
    init.audio = true;
  }
  AVDictionary* options = nullptr;
  // A fragment whenever this code says so (one per frame), the moov with
  // no samples first, fragments addressed from their own moof. Each
  // track's first fragment starts at its first frame's time (a track that
  // starts later than the key frame keeps its offset), without edit lists.
  // No index of the fragments for a trailer (which a live stream never
  // writes): the muxer would otherwise keep an entry per fragment for as
  // long as the stream is watched, some 40 bytes a frame.
  av_dict_set(&options, "movflags", "+frag_custom+empty_moov+default_base_moof+frag_discont+skip_trailer", 0);
  av_dict_set(&options, "use_editlist", "0", 0);
  // Times are kept as they are (never negative here): not moved to start
  // every track at zero.
  oc_->avoid_negative_ts = AVFMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE;
  rc = avformat_write_header(oc_, &options);
  av_dict_free(&options);
  if (rc < 0) return fail("cannot write the MP4 header: " + AvError(rc));
  // Pushes what is still in the I/O buffer into written_; otherwise the init would lack its end.
  avio_flush(io_);
  // The key frame becomes media time 0; add() leaves out audio captured before it.
  epochUs_ = key.frame.captureUs;
  muxerVideoParams_ = videoParams_;
  muxerAudioParams_ = init.audio ? audioParams_ : std::string();
  init.mime = "video/mp4; codecs=\"" + codecs + "\"";
  init.epochUs = epochUs_;
  LivePiece piece;
  piece.kind = LivePiece::kInit;
  piece.bytes = std::make_shared<const std::string>(std::move(written_));
  written_.clear();
  piece.init = std::move(init);
  out.push_back(std::move(piece));
  restart_ = false;
  return true;
}

// With nothing held back this succeeds and adds no piece.
bool LiveMuxer::flushPending(Track& t, int64_t durationUs, std::vector<LivePiece>& out) {
  if (t.pending == nullptr) return true;
  // Read here, not remembered from start(): writing the header may change a stream's time base. At
  // 1/90000, 40,000 µs become 3,600 ticks.
  const AVRational tb = t.st->time_base;
  t.pending->duration = std::max<int64_t>(1, av_rescale_q(durationUs, AVRational{1, 1'000'000}, tb));
  int rc = av_write_frame(oc_, t.pending);
  // av_write_frame() does not take the packet over, so it is freed here whether or not the write
  // succeeded.
  av_packet_free(&t.pending);
  if (rc >= 0) rc = av_write_frame(oc_, nullptr);  // the fragment of this one frame
  if (rc < 0) {
    error_ = "cannot write a live fragment: " + AvError(rc);
    return false;
  }
  avio_flush(io_);
  LivePiece piece;
  // Audio is held with key set too, so a piece is a place to start only when both key and video
  // are true.
  piece.key = t.pendingKey;
  piece.video = &t == &video_;
  piece.bytes = std::make_shared<const std::string>(std::move(written_));
  written_.clear();
  out.push_back(std::move(piece));
  return true;
}

// Sends the held frame and holds this one: captures at 1,000,000 and 1,040,000 µs give the first a
// duration of 40,000.
bool LiveMuxer::write(Track& t, int64_t captureUs, std::string_view data, bool key, std::vector<LivePiece>& out) {
  if (t.pending != nullptr) {
    int64_t durationUs = captureUs - t.pendingUs;
    // Capture times that repeat or run backwards give no usable interval; the track's last
    // duration stands in, or 1 µs if there is none.
    if (durationUs <= 0) durationUs = t.lastDurationUs > 0 ? t.lastDurationUs : 1;
    t.lastDurationUs = durationUs;
    if (!flushPending(t, durationUs, out)) return false;
  }
  AVPacket* pkt = NewFramePacket(t.st, captureUs - epochUs_, t.lastTs, data, key);
  if (pkt == nullptr) {
    error_ = "out of memory";
    return false;
  }
  t.pending = pkt;
  t.pendingUs = captureUs;
  t.pendingKey = key;
  return true;
}

void LiveMuxer::add(const MediaFrame& f, std::vector<LivePiece>& out) {
  const MediaHeader& m = f.media;
  if ((m.flags & kFirstOfConnection) != 0) {
    // A new connection: what the last one said no longer holds.
    if (CodecKind(m.codec) == kVideo) {
      videoParams_.clear();
    } else {
      audioParams_.clear();
    }
    restart_ = true;
  }
  if (m.codec == kCodecH264 || m.codec == kCodecH265) {
    if (m.codec != videoCodec_) {
      videoCodec_ = m.codec;
      videoParams_.clear();
      restart_ = true;
    }
    if (!f.params.empty()) {
      if (videoParams_.empty() || !SameCodecParams(m.codec, videoParams_, f.params)) restart_ = true;
      videoParams_ = std::string(f.params);
    }
    const bool key = (m.flags & kKeyFrame) != 0;
    // Checked on video frames, since only a picture can start a muxer; an audio frame just stores
    // its new configuration.
    if (oc_ != nullptr && !SameCodecParams(kCodecAac, muxerAudioParams_, audioParams_)) {
      restart_ = true;  // AAC's configuration came or changed
    }
    if (restart_ || oc_ == nullptr) {
      if (!key || videoParams_.empty()) {
        ++skipped_;
        // The old muxer's frames end here: a viewer waits for the new init.
        if (oc_ != nullptr && restart_) {
          flushPending(video_, video_.lastDurationUs > 0 ? video_.lastDurationUs : kDefaultVideoFrameUs, out);
          flushPending(audio_, audio_.lastDurationUs > 0 ? audio_.lastDurationUs : 1, out);
          // restart_ stays set while oc_ is now null, so the frames skipped after this one do not
          // flush again.
          stop();
        }
        return;
      }
      // Must come before start(), which discards held frames. The results can be ignored, as the
      // old muxer ends either way.
      if (oc_ != nullptr) {
        flushPending(video_, video_.lastDurationUs > 0 ? video_.lastDurationUs : kDefaultVideoFrameUs, out);
        flushPending(audio_, audio_.lastDurationUs > 0 ? audio_.lastDurationUs : 1, out);
      }
      if (!start(f, out)) return;
    }
    // After a failed write the muxer is closed, and the next key frame opens another with the
    // parameters already known.
    if (!write(video_, f.frame.captureUs, f.data, key, out)) stop();
    return;
  }
  if (m.codec != kCodecAac) {
    ++skipped_;
    return;
  }
  if (!f.params.empty()) {
    audioParams_ = std::string(f.params);
    audioRate_ = m.rate;
    audioChannels_ = m.channels;
  }
  // Audio goes into a muxer that has its track, from the first picture on.
  if (oc_ == nullptr || audio_.st == nullptr || f.frame.captureUs < epochUs_) {
    ++skipped_;
    return;
  }
  if (!write(audio_, f.frame.captureUs, RawAac(f.data), true, out)) stop();
}

}  // namespace admin
