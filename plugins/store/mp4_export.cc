// MP4 export: the stored frames of a range, copied into libavformat's mp4
// muxer (see mp4_export.h for the contract).

#include "mp4_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include "codec_config.h"
#include "frame.h"
#include "video_params.h"

namespace dvr::rec {
namespace {

constexpr int64_t kFirstLookBackUs = 4'000'000;
constexpr int64_t kMaxLookBackUs = 300'000'000;  // for the key frame and AAC configuration
constexpr int64_t kGapUs = 1'000'000;
constexpr int64_t kQueryWindowUs = 8'000'000;
constexpr int kVideoTimescale = 90'000;
constexpr int64_t kLongRangeUs = 12 * 3'600'000'000LL;
constexpr uint32_t kMaxAudioRate = 192'000;
constexpr int64_t kDefaultVideoFrameUs = 40'000;
// The largest moov entry of one sample: stts 8, stsz 4, stss 4, co64 8,
// stsc 12, ctts 8 (one chunk per sample, every one a key frame).
constexpr uint64_t kMoovBytesPerSample = 44;

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::string TimeText(int64_t us) {
  time_t s = static_cast<time_t>(us / 1'000'000);
  struct tm tm {};
  gmtime_r(&s, &tm);
  char text[48];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>((us / 1000) % 1000));
  return text;
}

// One frame read and taken apart.
struct Media {
  std::string body;
  MediaFrame m;
  bool ok = false;  // a version 2 frame of a known codec
};

enum class ReadResult { kOk, kNotMedia, kGone, kDamaged };

ReadResult ReadMedia(StoreReader& reader, const IndexedRecord& r, Media& out) {
  out.ok = false;
  switch (reader.ReadChecked(r, out.body)) {
    case StoreReader::Outcome::kOk: break;
    case StoreReader::Outcome::kGone: return ReadResult::kGone;
    case StoreReader::Outcome::kDamaged: return ReadResult::kDamaged;
  }
  FrameHeader h;
  if (!ParseFrame(out.body.data(), out.body.size(), h) || h.version != kMediaFrameVersion ||
      !ParseMediaFrame(out.body.data(), out.body.size(), out.m)) {
    return ReadResult::kNotMedia;
  }
  out.ok = true;
  return ReadResult::kOk;
}

std::string GoneError(const IndexedRecord& r) {
  return "the recording of stream " + std::to_string(r.stream) + " at " + TimeText(r.captureUs) +
         " (" + r.path + ") is no longer stored: retention removed it while it was exported";
}

bool IsVideo(uint16_t codec) { return codec == kCodecH264 || codec == kCodecH265; }

// The codec parameters a track starts with.
struct TrackStart {
  bool found = false;
  int64_t us = 0;
  uint16_t codec = kCodecNone;
  std::string params;
  uint32_t rate = 0;
  uint8_t channels = 0;
};

class Exporter {
 public:
  Exporter(StoreReader& reader, const ExportRequest& request, ExportInfo& info,
           std::string& error, const std::atomic<bool>* cancel)
      : reader_(reader), req_(request), info_(info), error_(error), cancel_(cancel) {}
  ~Exporter() { Close(); }

  ExportStatus Run(const std::string& tmpPath);

 private:
  struct Track {
    AVStream* st = nullptr;
    TrackStart start;
    int64_t lastTs = INT64_MIN;  // in the track's time base
    int64_t lastDurationUs = 0;
    AVPacket* pending = nullptr;  // written when the next frame gives its duration
    int64_t pendingUs = 0;
    uint64_t frames = 0;
  };

  bool Cancelled() const { return cancel_ != nullptr && cancel_->load(std::memory_order_relaxed); }
  // Reads record `r` of the range into `media`, what the read found in `rr`.
  // False when the query must stop: the export was cancelled, or the record
  // is no longer stored (retention removed it; error_ says so). A damaged
  // record (kDamaged) is noted and left to the caller to skip.
  bool ReadInRange(const IndexedRecord& r, Media& media, ReadResult& rr) {
    if (Cancelled()) {
      cancelled_ = true;
      return false;
    }
    rr = ReadMedia(reader_, r, media);
    if (rr == ReadResult::kGone) {
      gone_ = true;
      error_ = GoneError(r);
      return false;
    }
    if (rr == ReadResult::kDamaged) {
      if (damaged_.insert({r.segment, r.offset}).second && firstDamagedUs_ == 0) {
        firstDamagedUs_ = r.captureUs;
      }
    }
    return true;
  }
  std::string DamageError(uint64_t leftOut) const;
  bool Query(int64_t fromUs, int64_t toUs, uint32_t kinds, uint64_t limit,
             const std::function<bool(const IndexedRecord&)>& each);
  bool OldestUs(int64_t& us, bool& any);
  bool LookBack();
  bool VideoParamsBefore(int64_t keyUs, uint16_t codec);
  bool ForwardVideoStart();
  bool FirstAudio();
  bool OpenOutput(const std::string& tmpPath);
  bool AddFrame(Track& t, int64_t captureUs, std::string_view data, bool key);
  bool WritePending(Track& t, int64_t durationUs);
  bool Finish();
  void Close();

  StoreReader& reader_;
  const ExportRequest& req_;
  ExportInfo& info_;
  std::string& error_;
  const std::atomic<bool>* cancel_;
  bool cancelled_ = false;
  bool gone_ = false;

  TrackStart video_;        // the key frame the file starts with and its parameters
  TrackStart audio_;        // the first audio frame and its configuration
  std::set<std::pair<int64_t, int64_t>> damaged_;  // (segment, offset) of records failing their check
  int64_t firstDamagedUs_ = 0;
  std::string videoParamsBefore_;  // newest video parameters before fromUs (no key found)
  uint16_t videoParamsBeforeCodec_ = kCodecNone;
  int64_t newestVideoBeforeUs_ = INT64_MIN;  // newest video frame at or before fromUs
  std::map<int64_t, uint64_t> indexed_;      // records of the range per segment, before reading
  int64_t originUs_ = 0;
  int64_t floorUs_ = 0;
  bool anyRecord_ = false;

  AVFormatContext* oc_ = nullptr;
  bool headerWritten_ = false;
  Track vt_, at_;
  std::vector<uint8_t> scratch_;
};

// In windows of kQueryWindowUs: each page of the index's answer costs
// time in proportion to the rows before it in the asked range, so an hour
// asked at once would cost the square of its frames.
bool Exporter::Query(int64_t fromUs, int64_t toUs, uint32_t kinds, uint64_t limit,
                     const std::function<bool(const IndexedRecord&)>& each) {
  SearchQuery q;
  q.stream = req_.stream;
  q.kinds = kinds;
  q.limit = limit;
  bool stopped = false;
  uint64_t delivered = 0;
  auto step = [&](const IndexedRecord& r) {
    ++delivered;
    if (each(r)) return true;
    stopped = true;
    return false;
  };
  std::string why;
  for (int64_t at = fromUs; at < toUs && !stopped;) {
    const int64_t end = limit != 0 || toUs - kQueryWindowUs <= at ? toUs : at + kQueryWindowUs;
    q.fromUs = at;
    q.toUs = end;
    const uint64_t before = delivered;
    if (!reader_.Query(q, step, why)) {
      error_ = "cannot read the index: " + why;
      return false;
    }
    at = end;
    if (delivered == before && at < toUs) {
      // Nothing recorded there: on at the next record.
      SearchQuery next = q;
      next.fromUs = at;
      next.toUs = toUs;
      next.limit = 1;
      bool any = false;
      if (!reader_.Query(next, [&](const IndexedRecord& r) {
            at = r.captureUs;
            any = true;
            return false;
          }, why)) {
        error_ = "cannot read the index: " + why;
        return false;
      }
      if (!any) break;
    }
  }
  return true;
}

bool Exporter::OldestUs(int64_t& us, bool& any) {
  any = false;
  return Query(0, INT64_MAX, kVideo | kAudio, 1, [&](const IndexedRecord& r) {
    us = r.captureUs;
    any = true;
    return false;
  });
}

// Windows before fromUs, newest first, doubling: the newest video key frame
// at or before fromUs, and its parameters when it or a frame shortly before
// it carries them. Records that cannot be read are passed over.
bool Exporter::LookBack() {
  struct Seen {
    int64_t us;
    uint16_t codec;
    uint8_t flags;
    std::string params;
  };
  int64_t hi = req_.fromUs + 1;  // exclusive; the key frame may be at fromUs itself
  int64_t width = kFirstLookBackUs;
  bool needVideoParams = false;
  Media media;
  while (hi > floorUs_ && req_.fromUs - hi < kMaxLookBackUs) {
    const int64_t lo = std::max(floorUs_, hi - width);
    std::vector<Seen> seen;
    bool ok = Query(lo, hi, kVideo, 0, [&](const IndexedRecord& r) {
      if (Cancelled()) {
        cancelled_ = true;
        return false;
      }
      // A record gone here is older than the range: not an error.
      if (ReadMedia(reader_, r, media) != ReadResult::kOk) return true;
      const MediaHeader& m = media.m.media;
      if (!IsVideo(m.codec)) return true;
      Seen s{r.captureUs, m.codec, m.flags, {}};
      const bool key = (m.flags & kKeyFrame) != 0;
      newestVideoBeforeUs_ = std::max(newestVideoBeforeUs_, r.captureUs);
      if (!media.m.params.empty()) {
        s.params.assign(media.m.params);
      } else if (key) {
        s.params = InBandParameterSets(m.codec, media.m.data);
      }
      if (!key && s.params.empty()) return true;  // nothing to learn
      seen.push_back(std::move(s));
      return true;
    });
    if (!ok || cancelled_) return false;
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      const bool key = (it->flags & kKeyFrame) != 0;
      if (!video_.found && key) {
        video_.found = true;
        video_.us = it->us;
        video_.codec = it->codec;
        video_.params = it->params;
        needVideoParams = video_.params.empty();
      } else if (!video_.found && !it->params.empty() && videoParamsBefore_.empty()) {
        videoParamsBefore_ = it->params;
        videoParamsBeforeCodec_ = it->codec;
      } else if (needVideoParams && !it->params.empty() && (it->flags & kHasParams)) {
        if (it->codec == video_.codec) video_.params = it->params;
        needVideoParams = false;
      }
    }
    if (video_.found && !needVideoParams) break;
    hi = lo;
    width *= 2;
  }
  // A key frame before a gap that spans fromUs would only show a still
  // picture: start with the first key frame after fromUs instead.
  if (video_.found && req_.fromUs - newestVideoBeforeUs_ > kGapUs) video_ = TrackStart{};
  if (video_.found && video_.params.empty()) return VideoParamsBefore(video_.us, video_.codec);
  return true;
}

// The newest video frame before keyUs that carries parameters, as far back
// as the stream goes (a camera sends them once per connection).
bool Exporter::VideoParamsBefore(int64_t keyUs, uint16_t codec) {
  StoredParams found;
  if (!NewestVideoParamsBefore(reader_, req_.stream, floorUs_, keyUs, found, error_, cancel_,
                               &cancelled_)) {
    return false;
  }
  if (found.found && found.codec == codec) video_.params = std::move(found.params);
  if (video_.params.empty()) video_ = TrackStart{};  // undecodable: look forward instead
  return true;
}

// Without a usable key frame before fromUs: the first one after it.
bool Exporter::ForwardVideoStart() {
  Media media;
  std::string params = videoParamsBefore_;
  uint16_t paramsCodec = videoParamsBeforeCodec_;
  bool ok = Query(req_.fromUs, req_.toUs, kVideo, 0, [&](const IndexedRecord& r) {
    ReadResult rr;
    if (!ReadInRange(r, media, rr)) return false;
    if (rr != ReadResult::kOk || !IsVideo(media.m.media.codec)) return true;
    const uint16_t codec = media.m.media.codec;
    std::string own = media.m.params.empty() ? std::string() : std::string(media.m.params);
    if ((media.m.media.flags & kKeyFrame) && own.empty()) {
      own = InBandParameterSets(codec, media.m.data);
    }
    if (!own.empty()) {
      params = own;
      paramsCodec = codec;
    }
    if ((media.m.media.flags & kKeyFrame) && !params.empty() && paramsCodec == codec) {
      video_.found = true;
      video_.us = r.captureUs;
      video_.codec = codec;
      video_.params = params;
      return false;
    }
    return true;
  });
  return ok && !cancelled_ && !gone_;
}

// The first audio frame at or after the start decides the audio track. AAC
// needs the AudioSpecificConfig in effect there: the frame's own, else the
// newest stored before it (a camera sends it with a connection's first
// audio frame, which may lie before the first key frame or long before the
// range), else the track starts at the first frame after it that carries
// one. Without any, the audio is left out and omittedAudioReason says why;
// a config is never made up.
bool Exporter::FirstAudio() {
  const int64_t from = video_.found ? video_.us : req_.fromUs;
  Media media;
  auto take = [&](const IndexedRecord& r) {
    const MediaHeader& m = media.m.media;
    audio_.found = true;
    audio_.us = r.captureUs;
    audio_.codec = m.codec;
    audio_.rate = m.rate;
    audio_.channels = m.channels;
    audio_.params.assign(media.m.params);
  };
  bool ok = Query(from, req_.toUs, kAudio, 0, [&](const IndexedRecord& r) {
    ReadResult rr;
    if (!ReadInRange(r, media, rr)) return false;
    if (rr != ReadResult::kOk) return true;  // old-format or damaged audio: not exported
    take(r);
    return false;
  });
  if (!ok || cancelled_ || gone_) return false;
  if (!audio_.found || audio_.codec != kCodecAac || !audio_.params.empty()) return true;
  StoredParams before;
  if (!NewestAudioParamsBefore(reader_, req_.stream, floorUs_, audio_.us, before, error_, cancel_,
                               &cancelled_)) {
    return false;
  }
  // One of another connection whose own config was not stored must at
  // least fit the frames' rate and channels.
  AacConfig config;
  if (before.found && before.codec == kCodecAac &&
      (!ParseAacConfig(before.params, config) ||
       ((config.rate == audio_.rate || (config.sbr && config.sbrRate == audio_.rate)) &&
        (config.channels == 7 ? 8 : config.channels) == audio_.channels))) {
    audio_.params = std::move(before.params);
    return true;
  }
  const int64_t firstUs = audio_.us;
  audio_ = TrackStart{};
  ok = Query(firstUs, req_.toUs, kAudio, 0, [&](const IndexedRecord& r) {
    ReadResult rr;
    if (!ReadInRange(r, media, rr)) return false;
    if (rr != ReadResult::kOk) return true;
    if (media.m.media.codec == kCodecAac && media.m.params.empty()) return true;
    take(r);
    return false;
  });
  if (!ok || cancelled_ || gone_) return false;
  if (!audio_.found) {
    info_.omittedAudio = CodecName(kCodecAac);
    info_.omittedAudioReason = "no AudioSpecificConfig of it is stored";
  }
  return true;
}

bool Exporter::OpenOutput(const std::string& tmpPath) {
  int rc = avformat_alloc_output_context2(&oc_, nullptr, "mp4", tmpPath.c_str());
  if (rc < 0 || oc_ == nullptr) {
    error_ = "cannot set up the MP4 muxer: " + AvError(rc);
    return false;
  }
  auto setExtradata = [](AVCodecParameters* par, const std::string& data) {
    par->extradata = static_cast<uint8_t*>(av_mallocz(data.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) return false;
    memcpy(par->extradata, data.data(), data.size());
    par->extradata_size = static_cast<int>(data.size());
    return true;
  };
  if (video_.found) {
    vt_.st = avformat_new_stream(oc_, nullptr);
    if (vt_.st == nullptr) {
      error_ = "cannot add the video track";
      return false;
    }
    vt_.start = video_;
    AVCodecParameters* par = vt_.st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = video_.codec == kCodecH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
    // hvc1: parameter sets in the sample entry, what browsers play.
    if (video_.codec == kCodecH265) par->codec_tag = MKTAG('h', 'v', 'c', '1');
    par->width = info_.width;
    par->height = info_.height;
    // Each parameter set once (a camera may repeat them in front of a picture).
    if (!setExtradata(par, DistinctParameterSets(video_.codec, video_.params))) {
      error_ = "out of memory";
      return false;
    }
    // A sample's duration is 32 bits: 13 h at 90 kHz. Longer ranges (a gap
    // of a night) get 1 kHz, which the muxer makes 16 kHz (74 h).
    const bool longRange = req_.toUs - video_.us > kLongRangeUs;
    vt_.st->time_base = AVRational{1, longRange ? 1000 : kVideoTimescale};
  }
  if (audio_.found) {
    at_.st = avformat_new_stream(oc_, nullptr);
    if (at_.st == nullptr) {
      error_ = "cannot add the audio track";
      return false;
    }
    at_.start = audio_;
    AVCodecParameters* par = at_.st->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->sample_rate = static_cast<int>(audio_.rate);
    av_channel_layout_default(&par->ch_layout, audio_.channels);
    par->frame_size = 1024;
    if (!setExtradata(par, audio_.params)) {
      error_ = "out of memory";
      return false;
    }
    at_.st->time_base = AVRational{1, static_cast<int>(audio_.rate)};
  }
  rc = avio_open(&oc_->pb, tmpPath.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) {
    error_ = "cannot create " + tmpPath + ": " + AvError(rc);
    return false;
  }
  AVDictionary* options = nullptr;
  if (req_.layout == Mp4Layout::kProgressive) {
    // The moov goes before the samples into space kept for it: no second
    // pass over the file as moving it there afterwards would take. The
    // space is a bound from the number of indexed records (every sample
    // table entry at its largest); what the moov leaves of it becomes a
    // `free` box, a hole in the file that takes no disk space.
    uint64_t records = 0;
    for (const auto& [segment, count] : indexed_) records += count;
    const uint64_t reserve = 64 * 1024 + 2 * (16 * 1024 + video_.params.size() + 64) +
                             kMoovBytesPerSample * records;
    av_dict_set_int(&options, "moov_size", static_cast<int64_t>(reserve), 0);
  } else {
    av_dict_set(&options, "movflags", "+frag_keyframe+empty_moov+default_base_moof", 0);
  }
  rc = avformat_write_header(oc_, &options);
  av_dict_free(&options);
  if (rc < 0) {
    error_ = "cannot write the MP4 header: " + AvError(rc);
    return false;
  }
  headerWritten_ = true;
  return true;
}

bool Exporter::WritePending(Track& t, int64_t durationUs) {
  if (t.pending == nullptr) return true;
  const AVRational tb = t.st->time_base;
  t.pending->duration =
      std::max<int64_t>(1, av_rescale_q(durationUs, AVRational{1, 1'000'000}, tb));
  int rc = av_interleaved_write_frame(oc_, t.pending);  // takes the packet's data
  av_packet_free(&t.pending);
  if (rc < 0) {
    error_ = "cannot write the MP4 file: " + AvError(rc);
    return false;
  }
  return true;
}

bool Exporter::AddFrame(Track& t, int64_t captureUs, std::string_view data, bool key) {
  if (t.pending != nullptr) {
    const int64_t durationUs = captureUs - t.pendingUs;
    if (durationUs > kGapUs && (&t == &vt_ || vt_.st == nullptr)) ++info_.gaps;  // once
    if (durationUs > 0) t.lastDurationUs = durationUs;
    if (!WritePending(t, durationUs)) return false;
  }
  AVPacket* pkt = NewFramePacket(t.st, captureUs - originUs_, t.lastTs, data, key);
  if (pkt == nullptr) {
    error_ = "out of memory";
    return false;
  }
  t.pending = pkt;
  t.pendingUs = captureUs;
  ++t.frames;
  return true;
}

bool Exporter::Finish() {
  for (Track* t : {&vt_, &at_}) {
    if (t->pending == nullptr) continue;
    int64_t d = t->lastDurationUs;
    if (d <= 0) {
      d = t == &at_ ? 1'024'000'000LL / std::max<uint32_t>(1, audio_.rate) : kDefaultVideoFrameUs;
    }
    const int64_t end = t->pendingUs + d;
    info_.endUs = std::max(info_.endUs, end);
    if (!WritePending(*t, d)) return false;
  }
  const int rc = av_write_trailer(oc_);
  headerWritten_ = false;
  if (rc < 0) {
    error_ = "cannot finish the MP4 file: " + AvError(rc);
    return false;
  }
  return true;
}

void Exporter::Close() {
  av_packet_free(&vt_.pending);
  av_packet_free(&at_.pending);
  if (oc_ != nullptr) {
    if (oc_->pb != nullptr) avio_closep(&oc_->pb);
    avformat_free_context(oc_);
    oc_ = nullptr;
  }
}

std::string Exporter::DamageError(uint64_t leftOut) const {
  return "nothing of stream " + std::to_string(req_.stream) + " from " + TimeText(req_.fromUs) +
         " to " + TimeText(req_.toUs) + " can be exported: " + std::to_string(leftOut) +
         " stored frame(s) from " + TimeText(firstDamagedUs_) +
         " on are damaged (they fail their check) and were left out";
}

ExportStatus Exporter::Run(const std::string& tmpPath) {
  if (!OldestUs(floorUs_, anyRecord_)) return ExportStatus::kFailed;
  if (!anyRecord_) return ExportStatus::kNothingRecorded;
  // Nothing in the range itself: nothing to show, whatever lies before it.
  bool inRange = false;
  if (!Query(req_.fromUs, req_.toUs, kVideo | kAudio, 1, [&](const IndexedRecord&) {
        inRange = true;
        return false;
      })) {
    return ExportStatus::kFailed;
  }
  if (!inRange) return ExportStatus::kNothingRecorded;
  if (!LookBack() || (!video_.found && !ForwardVideoStart())) {
    return cancelled_ ? ExportStatus::kCancelled : ExportStatus::kFailed;
  }
  if (video_.found && video_.us >= req_.toUs) video_ = TrackStart{};
  if (!FirstAudio()) return cancelled_ ? ExportStatus::kCancelled : ExportStatus::kFailed;
  if (audio_.found && audio_.codec != kCodecAac) {
    info_.omittedAudio = CodecName(audio_.codec);
    info_.omittedAudioReason = "MP4 cannot hold it without encoding it again";
    audio_ = TrackStart{};
  }
  if (audio_.found && (audio_.params.empty() || audio_.rate == 0 || audio_.rate > kMaxAudioRate ||
                       audio_.channels == 0)) {
    info_.omittedAudio = CodecName(audio_.codec);
    info_.omittedAudioReason = "its stored rate or channel count is not valid";
    audio_ = TrackStart{};
  }
  if (!video_.found && !audio_.found) {
    if (!damaged_.empty()) {
      info_.damagedLeftOut = damaged_.size();
      error_ = DamageError(info_.damagedLeftOut);
      return ExportStatus::kFailed;
    }
    return ExportStatus::kNothingRecorded;
  }

  const int64_t startUs = video_.found ? video_.us : audio_.us;
  originUs_ = std::max(startUs, req_.fromUs);
  info_.startUs = startUs;
  info_.skipUs = originUs_ - startUs;
  if (video_.found) {
    info_.videoCodec = CodecName(video_.codec);
  }
  if (audio_.found) info_.audioCodec = CodecName(audio_.codec);

  // What the index holds for the range now, per segment: retention may
  // remove segments while they are read, and their rows then vanish from
  // the index pages not read yet, which must not pass for the end.
  if (!Query(startUs, req_.toUs, kVideo | kAudio, 0, [&](const IndexedRecord& r) {
        ++indexed_[r.segment];
        return true;
      })) {
    return ExportStatus::kFailed;
  }
  std::map<int64_t, uint64_t> seen;
  int64_t lastSeenUs = startUs;
  // The main pass: every frame from the start to toUs.
  Media media;
  bool videoStarted = false;
  bool waitKey = false;  // a damaged video frame: the next key frame starts the picture again
  bool sized = !video_.found;
  bool headerPending = true;
  ExportStatus status = ExportStatus::kOk;
  const std::string tmp = tmpPath;
  bool ok = Query(startUs, req_.toUs, kVideo | kAudio, 0, [&](const IndexedRecord& r) {
    ReadResult rr;
    if (!ReadInRange(r, media, rr)) return false;
    ++seen[r.segment];
    lastSeenUs = r.captureUs;
    if (rr == ReadResult::kDamaged) {
      // Left out, and the video frames after it up to the next key frame
      // with it: they refer to it.
      if (r.kind == kVideo && video_.found && r.captureUs >= video_.us) {
        ++info_.damagedLeftOut;
        waitKey = true;
      } else if (r.kind == kAudio && audio_.found && r.captureUs >= audio_.us &&
                 (!video_.found || videoStarted)) {
        ++info_.damagedLeftOut;
      }
      return true;
    }
    if (rr != ReadResult::kOk) return true;
    const MediaHeader& m = media.m.media;
    const bool video = IsVideo(m.codec);
    if (video) {
      if (!video_.found) return true;  // before a decodable key frame, or no video track
      const bool key = (m.flags & kKeyFrame) != 0;
      if (waitKey && r.captureUs >= video_.us) {
        if (!key) {
          ++info_.damagedLeftOut;
          return true;
        }
        waitKey = false;
      }
      if (!videoStarted) {
        if (!key || r.captureUs < video_.us) return true;
        videoStarted = true;
        if (!sized) {
          PictureSize(m.codec, video_.params, media.m.data, info_.width, info_.height);
          sized = true;
          if (info_.width <= 0 || info_.height <= 0) {
            error_ = std::string("the ") + CodecName(m.codec) + " parameter sets of the video at " +
                     TimeText(r.captureUs) + " cannot be read (no picture size): damaged video";
            return false;
          }
        }
      } else if (m.codec != video_.codec ||
                 (!media.m.params.empty() &&
                  !SameCodecParams(m.codec, media.m.params, video_.params))) {
        info_.changedAtUs = r.captureUs;
        return false;
      }
      if (headerPending) {
        if (!OpenOutput(tmp)) return false;
        headerPending = false;
      }
      if (!AddFrame(vt_, r.captureUs, media.m.data, key)) return false;
    } else {
      if (!audio_.found) {
        if (CodecKind(m.codec) == kAudio && info_.omittedAudio.empty()) {
          info_.omittedAudio = CodecName(m.codec);
        }
        return true;
      }
      if (r.captureUs < audio_.us) return true;
      if (m.codec != audio_.codec ||
          (!media.m.params.empty() && !SameCodecParams(m.codec, media.m.params, audio_.params))) {
        info_.changedAtUs = r.captureUs;
        return false;
      }
      if (video_.found && !videoStarted) return true;  // audio starts with the picture
      if (headerPending) {
        if (!OpenOutput(tmp)) return false;
        headerPending = false;
      }
      if (!AddFrame(at_, r.captureUs, RawAac(media.m.data), true)) return false;
    }
    if (req_.progress) req_.progress(r.captureUs);
    return true;
  });
  if (cancelled_) return ExportStatus::kCancelled;
  if (!ok || gone_ || !error_.empty()) return ExportStatus::kFailed;
  if (info_.changedAtUs == 0) {
    for (const auto& [segment, count] : indexed_) {
      auto it = seen.find(segment);
      if (it == seen.end() || it->second < count) {
        error_ = "the recording of stream " + std::to_string(req_.stream) + " after " +
                 TimeText(lastSeenUs) +
                 " is no longer stored: retention removed it while it was exported";
        return ExportStatus::kFailed;
      }
    }
  }
  if (headerPending) {
    if (!damaged_.empty()) {
      info_.damagedLeftOut = std::max<uint64_t>(info_.damagedLeftOut, damaged_.size());
      error_ = DamageError(info_.damagedLeftOut);
      return ExportStatus::kFailed;
    }
    return ExportStatus::kNothingRecorded;
  }
  if (!Finish()) return ExportStatus::kFailed;
  info_.videoFrames = vt_.frames;
  info_.audioFrames = at_.frames;
  if (!video_.found) {
    info_.width = info_.height = 0;
  }
  return status;
}

}  // namespace

void PictureSize(uint16_t codec, const std::string& params, std::string_view au, int& width,
                 int& height) {
  width = height = 0;
  const AVCodecID id = codec == kCodecH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
  AVCodecParserContext* parser = av_parser_init(id);
  AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
  if (parser != nullptr && ctx != nullptr) {
    std::string buffer = params;
    buffer.append(au);
    buffer.append(AV_INPUT_BUFFER_PADDING_SIZE, '\0');
    const size_t size = buffer.size() - AV_INPUT_BUFFER_PADDING_SIZE;
    uint8_t* out = nullptr;
    int outSize = 0;
    auto* data = reinterpret_cast<const uint8_t*>(buffer.data());
    av_parser_parse2(parser, ctx, &out, &outSize, data, static_cast<int>(size), AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    // Flush: the parser holds the access unit back until it sees the next.
    av_parser_parse2(parser, ctx, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    width = parser->width > 0 ? parser->width : ctx->width;
    height = parser->height > 0 ? parser->height : ctx->height;
  }
  if (parser != nullptr) av_parser_close(parser);
  avcodec_free_context(&ctx);
}

AVPacket* NewFramePacket(AVStream* st, int64_t us, int64_t& lastTs, std::string_view data, bool key) {
  int64_t ts = av_rescale_q(us, AVRational{1, 1'000'000}, st->time_base);
  if (lastTs != INT64_MIN && ts <= lastTs) ts = lastTs + 1;
  lastTs = ts;
  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr || av_new_packet(pkt, static_cast<int>(data.size())) < 0) {
    av_packet_free(&pkt);
    return nullptr;
  }
  memcpy(pkt->data, data.data(), data.size());
  pkt->pts = pkt->dts = ts;
  pkt->stream_index = st->index;
  if (key) pkt->flags |= AV_PKT_FLAG_KEY;
  return pkt;
}

std::string_view RawAac(std::string_view data) {
  if (data.size() >= 7 && static_cast<uint8_t>(data[0]) == 0xFF &&
      (static_cast<uint8_t>(data[1]) & 0xF6) == 0xF0) {
    const size_t frameLen = ((static_cast<uint8_t>(data[3]) & 0x03u) << 11) |
                            (static_cast<uint8_t>(data[4]) << 3) |
                            (static_cast<uint8_t>(data[5]) >> 5);
    const size_t headerLen = (data[1] & 0x01) ? 7 : 9;
    if (frameLen == data.size() && headerLen < frameLen) return data.substr(headerLen);
  }
  return data;
}


ExportStatus ExportMp4(StoreReader& reader, const ExportRequest& request,
                       const std::string& outPath, ExportInfo& info, std::string& error,
                       const std::atomic<bool>* cancel) {
  info = ExportInfo{};
  error.clear();
  if (request.fromUs >= request.toUs) {
    error = "the range is empty: from must be before to";
    return ExportStatus::kFailed;
  }
  static std::atomic<unsigned> counter{0};
  const std::string tmpPath = outPath + ".part-" + std::to_string(getpid()) + "-" +
                              std::to_string(counter.fetch_add(1));
  ExportStatus status;
  {
    Exporter exporter(reader, request, info, error, cancel);
    status = exporter.Run(tmpPath);
  }  // closes the file
  if (status == ExportStatus::kOk) {
    const int fd = open(tmpPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fsync(fd) != 0 || fstat(fd, &st) != 0) {
      error = "cannot write " + tmpPath + ": " + strerror(errno);
      status = ExportStatus::kFailed;
    } else {
      info.bytes = st.st_size;
    }
    if (fd >= 0) close(fd);
  }
  if (status == ExportStatus::kOk && rename(tmpPath.c_str(), outPath.c_str()) != 0) {
    error = "cannot rename " + tmpPath + " to " + outPath + ": " + strerror(errno);
    status = ExportStatus::kFailed;
  }
  if (status != ExportStatus::kOk) {
    unlink(tmpPath.c_str());
    if (status != ExportStatus::kFailed) error.clear();
  }
  return status;
}

}  // namespace dvr::rec
