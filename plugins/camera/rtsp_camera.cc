#include "rtsp_camera.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "access_unit.h"
#include "codec_config.h"
#include "codec_params.h"
#include "dvrcore/plugin.hpp"
#include "frame.h"
#include "frame_writer.h"
#include "media_clock.h"
#include "memory_budget.h"

namespace dvr::cam {

namespace {

// The largest access unit passed on; a larger one is bad data.
constexpr int kMaxAccessUnit = 8 << 20;

// How often a camera is probed during a wait between tries; a wait of two
// intervals or less (the first retries) is not: it is over about as soon.
constexpr int kProbeEveryMs = 500;
bool Probing(bool canProbe, int waitMs) { return canProbe && waitMs > 2 * kProbeEveryMs; }

// What one libavformat call may make the camera's thread take of fresh
// memory (memory_budget.h): a reply, the session description or a packet
// the camera announces larger ends the call.
constexpr int64_t kMaxCallBytes = 4 << 20;

// The interrupt callback's view: libavformat calls it from the camera's own
// thread while it waits, and gives up as soon as it answers 1.
struct Deadline {
  const std::atomic<bool>* stopping = nullptr;
  int64_t atUs = 0;  // monotonic
  MemoryBudget budget{kMaxCallBytes};
  bool overBudget = false;  // a call was ended for its memory
  bool expired() const { return MonotonicUs() > atUs; }
};

int Interrupt(void* opaque) {
  auto* d = static_cast<Deadline*>(opaque);
  if (d->stopping->load(std::memory_order_relaxed)) return 1;
  const int64_t now = MonotonicUs();
  if (now > d->atUs) return 1;
  if (d->budget.Exceeded(now)) {
    d->overBudget = true;
    return 1;
  }
  return 0;
}

std::string OverBudget(const MemoryBudget& b) {
  return "the camera sent more than " + std::to_string(b.maxBytes() >> 20) +
         " MiB at once (a reply or a packet): " + std::to_string(b.taken() >> 10) +
         " KiB taken when it was cut off";
}

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

rec::Codec CodecOf(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264: return rec::kCodecH264;
    case AV_CODEC_ID_HEVC: return rec::kCodecH265;
    case AV_CODEC_ID_AAC: return rec::kCodecAac;
    case AV_CODEC_ID_PCM_ALAW: return rec::kCodecPcmAlaw;
    case AV_CODEC_ID_PCM_MULAW: return rec::kCodecPcmMulaw;
    case AV_CODEC_ID_PCM_S16BE: return rec::kCodecL16;
    default: return rec::kCodecNone;
  }
}

// The demuxer's options. Its buffers are bounded (README.md, "Memory"): over
// TCP the camera can send no faster than we read (the socket's window); over
// UDP each RTP socket's receive queue is a kernel buffer of `buffer_size`
// bytes, and packets waiting for a late one in sequence are held at most
// `max_delay` and `reorder_queue_size` packets. Nothing is decoded, so no
// probing reads ahead.
void SetInputOptions(bool udp, AVDictionary** options) {
  av_dict_set(options, "rtsp_transport", udp ? "udp" : "tcp", 0);
  av_dict_set(options, "allowed_media_types", "video+audio", 0);
  av_dict_set(options, "buffer_size", "1048576", 0);
  av_dict_set(options, "max_delay", "100000", 0);
  av_dict_set(options, "reorder_queue_size", "128", 0);
}

// A failure to open that says the camera is not there (nothing listens,
// no route, the connection cut) rather than that it refused us.
bool IsSilence(int code) {
  for (int e : {ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, ENETUNREACH, EHOSTDOWN, ECONNRESET,
                ECONNABORTED, EPIPE, EIO}) {
    if (code == AVERROR(e)) return true;
  }
  return code == AVERROR_EOF;
}

// Libavformat's own messages could name a URL with its password: the
// plugin reports what went wrong itself.
struct QuietLibrary {
  QuietLibrary() { av_log_set_level(AV_LOG_QUIET); }
};

}  // namespace

RtspCamera::RtspCamera(CameraConfig config, int backoffMinMs, int backoffMaxMs, Sink sink,
                       Logger log)
    : config_(std::move(config)),
      backoffMinMs_(backoffMinMs),
      backoffMaxMs_(backoffMaxMs),
      sink_(std::move(sink)),
      log_(std::move(log)) {
  static QuietLibrary quiet;
  who_ = "camera " + std::to_string(config_.stream);
  if (config_.name != who_) who_ += " (" + config_.name + ")";
  if (config_.subStream) who_ += " live sub-stream";
  state_.stream = config_.stream;
  state_.name = config_.name;
  state_.url = MaskUrl(config_.url);
}

RtspCamera::~RtspCamera() { stop(); }

void RtspCamera::start() { thread_ = std::thread([this] { run(); }); }

void RtspCamera::stop() {
  {
    std::lock_guard<std::mutex> hold(waitMu_);
    stopping_.store(true);
  }
  waitCv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

CameraState RtspCamera::state() const {
  std::lock_guard<std::mutex> hold(stateMu_);
  return state_;
}

void RtspCamera::setState(const std::function<void(CameraState&)>& change) const {
  std::lock_guard<std::mutex> hold(stateMu_);
  change(state_);
}

bool RtspCamera::waitFor(int ms) {
  std::unique_lock<std::mutex> hold(waitMu_);
  return waitCv_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

bool RtspCamera::waitForReturn(int ms, RetrySchedule& schedule) {
  if (!Probing(canProbe_, ms)) return waitFor(ms);
  const int64_t start = MonotonicUs();
  const int64_t end = start + int64_t{ms} * 1000;
  for (;;) {
    const int64_t now = MonotonicUs();
    if (now >= end) return stopping_.load();
    const int64_t next = std::min(end, now + int64_t{kProbeEveryMs} * 1000);
    const bool answered = AnswersProbe(probe_, next, stopping_);
    if (stopping_.load()) return true;
    if (schedule.Probed(answered)) {
      log_(dvrcore::LogInfo, who_ + ": answers again after " +
                                 std::to_string((MonotonicUs() - start) / 1000) +
                                 " ms of the wait; connecting now");
      return false;
    }
    const int64_t left = next - MonotonicUs();
    if (left > 0 && waitFor(static_cast<int>((left + 999) / 1000))) return true;
  }
}

void RtspCamera::run() {
  RetrySchedule schedule(backoffMinMs_, backoffMaxMs_);
  std::string lastLogged;
  int lastWaitMs = 0;
  while (!stopping_.load()) {
    setState([](CameraState& s) { s.state = "connecting"; });
    bool delivered = false, silent = false;
    const std::string error = session(delivered, silent);
    if (stopping_.load()) break;
    const int waitMs = schedule.Failed(delivered, silent);
    const int failures = schedule.failures();
    setState([&](CameraState& s) {
      s.connected = false;
      s.state = "waiting";
      s.error = error;
      s.lastError = error;
      s.lastErrorUs = WallUs();
      s.fps = 0;
      s.kbps = 0;
    });
    // The log says when the next try is: on a new error, when the wait
    // changes, and every tenth failure.
    if (error != lastLogged || waitMs != lastWaitMs || failures % 10 == 0) {
      log_(dvrcore::LogWarning, who_ + ": " + error + "; retry in " + std::to_string(waitMs) +
                                    " ms" +
                                    (Probing(canProbe_, waitMs) ? ", sooner if it answers again"
                                                                : "") +
                                    " (attempt " + std::to_string(failures) + ")");
      lastLogged = error;
      lastWaitMs = waitMs;
    }
    if (waitForReturn(waitMs, schedule)) break;
  }
  setState([](CameraState& s) {
    s.connected = false;
    s.state = "stopped";
  });
}

std::string RtspCamera::session(bool& delivered, bool& silent) {
  Deadline deadline;
  deadline.stopping = &stopping_;
  deadline.atUs = MonotonicUs() + int64_t{config_.connectTimeoutMs} * 1000;
  // The host is resolved here, with the connect deadline: libavformat's
  // own lookup could block far longer, and nothing interrupts it.
  UrlParts parts;
  std::vector<std::string> addresses;
  std::string resolveError;
  const bool split = SplitUrl(config_.url, parts);
  if (split) {
    switch (resolver_.Resolve(parts.host, deadline.atUs, stopping_, addresses, resolveError)) {
      case HostResolver::Result::kResolved: break;
      case HostResolver::Result::kStopped: return "";
      case HostResolver::Result::kTimedOut:
        return MaskCredentials(resolveError + " (" + std::to_string(config_.connectTimeoutMs) +
                               " ms)");
      case HostResolver::Result::kFailed: return MaskCredentials(resolveError);
    }
  }
  // Each address in turn (a name may have an IPv6 and an IPv4 address, and
  // the camera listen on one), while the connect time lasts.
  AVFormatContext* ctx = nullptr;
  std::string address;
  int opened = AVERROR(EINVAL);
  const size_t tries = split ? std::min<size_t>(addresses.size(), 4) : 1;
  for (size_t i = 0; i < tries && !stopping_.load() && !deadline.expired(); ++i) {
    ctx = avformat_alloc_context();
    if (ctx == nullptr) return "out of memory";
    ctx->interrupt_callback.callback = Interrupt;
    ctx->interrupt_callback.opaque = &deadline;
    // Packets as they came off RTP: the plugin makes access units itself.
    ctx->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
    AVDictionary* options = nullptr;
    SetInputOptions(config_.udp, &options);
    address = split ? addresses[i] : std::string();
    const std::string url = split ? UrlWithHost(parts, address) : config_.url;
    deadline.budget.Begin(MonotonicUs(), true);
    opened = avformat_open_input(&ctx, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened >= 0) break;
    ctx = nullptr;  // freed by avformat_open_input
  }
  // Between tries the camera is probed where it was last reached.
  if (split && !address.empty() && (opened >= 0 || !canProbe_)) {
    canProbe_ = ProbeTargetFor(parts, address, probe_);
  }
  if (opened < 0) {
    if (stopping_.load()) return "";
    if (deadline.overBudget) return OverBudget(deadline.budget);
    if (deadline.expired()) {
      silent = true;
      return "no answer within " + std::to_string(config_.connectTimeoutMs) + " ms";
    }
    silent = IsSilence(opened);
    return MaskCredentials("cannot open " + MaskUrl(config_.url) + ": " + AvError(opened));
  }
  struct Closer {
    AVFormatContext*& c;
    ~Closer() { avformat_close_input(&c); }
  } closer{ctx};

  struct Track {
    int index = -1;
    rec::Codec codec = rec::kCodecNone;
    uint16_t kind = 0;
    std::string params;  // from the session description
    uint32_t rate = 0;
    uint8_t channels = 0;
    AVRational timeBase{1, 90000};
  };
  Track video, audio;
  std::string unsupported;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    AVStream* st = ctx->streams[i];
    const AVCodecParameters* par = st->codecpar;
    const rec::Codec codec = CodecOf(par->codec_id);
    const bool isVideo = par->codec_type == AVMEDIA_TYPE_VIDEO;
    const bool isAudio = par->codec_type == AVMEDIA_TYPE_AUDIO;
    Track* t = isVideo ? &video : isAudio ? &audio : nullptr;
    if (t == nullptr || codec == rec::kCodecNone || rec::CodecKind(codec) == 0 || t->index >= 0) {
      st->discard = AVDISCARD_ALL;
      if ((isVideo || isAudio) && codec == rec::kCodecNone) {
        if (!unsupported.empty()) unsupported += ", ";
        unsupported += std::string(isVideo ? "video " : "audio ") + avcodec_get_name(par->codec_id);
      }
      continue;
    }
    t->index = static_cast<int>(i);
    t->codec = codec;
    t->kind = rec::CodecKind(codec);
    t->timeBase = st->time_base;
    const std::string_view extra(reinterpret_cast<const char*>(par->extradata),
                                 par->extradata == nullptr ? 0 : par->extradata_size);
    if (isVideo) {
      t->params = ParameterSetsFromExtradata(codec, extra);
    } else {
      t->rate = par->sample_rate > 0 ? static_cast<uint32_t>(par->sample_rate) : 0;
      t->channels = static_cast<uint8_t>(std::clamp(par->ch_layout.nb_channels, 0, 255));
      if (codec == rec::kCodecAac) t->params = std::string(extra.substr(0, 64));
    }
  }
  if (video.index < 0) {
    return unsupported.empty() ? "the camera offers no video"
                               : "unsupported codec (" + unsupported +
                                     "): only H.264 and H.265 video are recorded";
  }
  if (!unsupported.empty()) {
    log_(dvrcore::LogWarning, who_ + ": not recorded: " + unsupported);
  }

  // Resolution from the parameter sets (parsed, never decoded).
  AVCodecParserContext* parser = av_parser_init(video.codec == rec::kCodecH264 ? AV_CODEC_ID_H264
                                                                                 : AV_CODEC_ID_HEVC);
  AVCodecContext* parserCtx = avcodec_alloc_context3(nullptr);
  if (parser != nullptr) parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  struct ParserCloser {
    AVCodecParserContext* p;
    AVCodecContext* c;
    ~ParserCloser() {
      if (p != nullptr) av_parser_close(p);
      avcodec_free_context(&c);
    }
  } parserCloser{parser, parserCtx};

  setState([&](CameraState& s) {
    if (s.everConnected) ++s.reconnects;
    s.everConnected = true;
    s.state = "connected";
    s.connected = true;
    s.error.clear();  // kept in lastError
    s.codec = rec::CodecName(video.codec);
    s.audioCodec = audio.index >= 0 ? rec::CodecName(audio.codec) : "";
    s.width = ctx->streams[video.index]->codecpar->width;
    s.height = ctx->streams[video.index]->codecpar->height;
  });
  const bool named = split && address != parts.host;
  log_(dvrcore::LogInfo, who_ + ": connected to " + MaskUrl(config_.url) +
                             (named ? " (" + address + ")" : std::string()) + " over " +
                             (config_.udp ? "UDP" : "TCP") + ", " + rec::CodecName(video.codec) +
                             (audio.index >= 0 ? std::string(" and ") + rec::CodecName(audio.codec)
                                               : std::string()));

  MediaClock clock(2);
  FrameWriter writer;  // one buffer for every frame of the connection
  AVPacket* pkt = av_packet_alloc();
  struct PacketFree {
    AVPacket*& p;
    ~PacketFree() { av_packet_free(&p); }
  } packetFree{pkt};
  if (pkt == nullptr) return "out of memory";

  bool needKey = true;           // no video until a key frame
  bool firstVideo = true, firstAudio = true;
  std::string sentParams;        // the video parameters downstream has
  std::string currentParams = video.params;
  uint32_t seq[2] = {0, 0};
  uint64_t windowFrames = 0, windowBytes = 0;
  int64_t windowStart = MonotonicUs();
  // Audio alone does not keep a connection: video that stops (or a picture
  // that never ends while audio flows) is a stall too.
  int64_t lastVideo = windowStart;
  bool throttled = false;
  uint64_t throttledDrops = 0;
  int64_t throttleStart = 0;
  std::string fault;

  // One access unit (video) or audio packet, as the camera sent it: posted,
  // or dropped while video waits for a key frame.
  auto deliver = [&](bool isVideo, std::string_view data, int64_t pts, int64_t mono) {
    Track& t = isVideo ? video : audio;
    const int64_t ptsUs =
        pts == AV_NOPTS_VALUE ? mono : av_rescale_q(pts, t.timeBase, AVRational{1, 1000000});

    rec::MediaHeader m;
    m.codec = t.codec;
    if (config_.subStream) m.flags |= rec::kSubStream;
    std::string_view params;
    if (isVideo) {
      const bool key = IsKeyFrame(t.codec, data);
      if (key) {
        const std::string inBand = ParameterSets(t.codec, data);
        if (!inBand.empty()) currentParams = inBand;
      }
      if (needKey && !key) {
        if (!firstVideo) {
          setState([](CameraState& s) { ++s.dropped; });
          if (throttled) ++throttledDrops;
        }
        return;
      }
      if (key) m.flags |= rec::kKeyFrame;
      // Stored again only when they mean something else: the same sets
      // repeated, or in another order, are no change of the recording.
      const bool changed = key && !rec::SameCodecParams(t.codec, currentParams, sentParams);
      if (key && (firstVideo || changed)) params = currentParams;
      if (firstVideo) m.flags |= rec::kFirstOfConnection;
      if (key && parser != nullptr && (params.size() > 0 || changed)) {
        // Parameter sets then the picture: the parser fills in the size.
        std::string au = currentParams;
        au.append(data);
        au.append(AV_INPUT_BUFFER_PADDING_SIZE, '\0');
        uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser, parserCtx, &out, &outSize,
                         reinterpret_cast<const uint8_t*>(au.data()),
                         static_cast<int>(au.size() - AV_INPUT_BUFFER_PADDING_SIZE), pts, pts, 0);
        if (parser->width > 0 && parser->height > 0) {
          setState([&](CameraState& s) {
            s.width = parser->width;
            s.height = parser->height;
          });
        }
      }
    } else {
      m.flags |= rec::kKeyFrame;
      m.rate = t.rate;
      m.channels = t.channels;
      if (firstAudio) {
        params = t.params;
        m.flags |= rec::kFirstOfConnection;
      }
    }
    const int64_t capture = clock.CaptureUs(isVideo ? 0 : 1, ptsUs, mono, ReadClocks());
    if (const int64_t step = clock.TakeStep(); step != 0) {
      log_(dvrcore::LogWarning, who_ + ": the wall clock stepped by " +
                                    std::to_string(step / 1000) +
                                    " ms while recording; frame times follow the camera's clock "
                                    "until it reconnects");
    }
    m.ptsUs = clock.RelativePtsUs(isVideo ? 0 : 1, ptsUs);
    const std::string_view frame =
        writer.Write(config_.stream, seq[isVideo ? 0 : 1]++, capture, m, params, data);
    const int32_t posted = sink_(t.kind, frame);
    if (posted == 0) {
      delivered = true;
      if (isVideo) {
        firstVideo = false;
        needKey = false;
        if (!params.empty()) sentParams = currentParams;
        ++windowFrames;
        windowBytes += data.size();
      } else {
        firstAudio = false;
      }
      if (throttled) {
        log_(dvrcore::LogWarning,
             who_ + ": throttled by the core for " +
                 std::to_string((mono - throttleStart) / 1000) + " ms, " +
                 std::to_string(throttledDrops) + " frames dropped");
        throttled = false;
      }
      setState([](CameraState& s) { ++s.frames; });
    } else {
      // Refused or throttled: a dropped video frame breaks the references
      // of every frame up to the next key frame, so those go too.
      if (isVideo) needKey = true;
      if (!throttled) {
        throttled = true;
        throttledDrops = 0;
        throttleStart = mono;
      }
      ++throttledDrops;
      setState([](CameraState& s) { ++s.dropped; });
    }
    if (mono - windowStart >= 1'000'000) {
      const double seconds = static_cast<double>(mono - windowStart) / 1e6;
      setState([&](CameraState& s) {
        s.fps = static_cast<double>(windowFrames) / seconds;
        s.kbps = static_cast<double>(windowBytes) * 8 / 1000 / seconds;
      });
      windowFrames = windowBytes = 0;
      windowStart = mono;
    }
  };

  // Video arrives as the camera packed it into RTP (a NAL unit, a few, or a
  // fragment of one a packet; libavformat's frame parser is off, it costs
  // as much as the rest of the path): access_unit.h makes the pictures.
  AccessUnitSplitter units(video.codec);
  const AccessUnitSplitter::Sink deliverUnit = [&](const AccessUnitSplitter::Unit& u) {
    deliver(true, u.data, u.pts, u.mono);
  };

  while (!stopping_.load()) {
    const int64_t readUs = MonotonicUs();
    deadline.atUs = readUs + int64_t{config_.stallTimeoutMs} * 1000;
    deadline.budget.Begin(readUs, false);
    const int r = av_read_frame(ctx, pkt);
    if (r < 0) {
      if (stopping_.load()) return "";
      silent = !deadline.overBudget;  // stalled, ended or cut off
      if (deadline.overBudget) {
        fault = OverBudget(deadline.budget);
      } else if (deadline.expired()) {
        fault = "stalled: no frame for " + std::to_string(config_.stallTimeoutMs) + " ms";
      } else if (r == AVERROR_EOF) {
        fault = "the camera ended the stream";
      } else {
        fault = "connection lost: " + AvError(r);
      }
      break;
    }
    struct Unref {
      AVPacket* p;
      ~Unref() { av_packet_unref(p); }
    } unref{pkt};
    const bool isVideo = pkt->stream_index == video.index;
    if (isVideo) {
      lastVideo = MonotonicUs();
    } else if (MonotonicUs() - lastVideo > int64_t{config_.stallTimeoutMs} * 1000) {
      silent = true;
      fault = "stalled: no video frame for " + std::to_string(config_.stallTimeoutMs) + " ms";
      break;
    }
    if (!isVideo && pkt->stream_index != audio.index) continue;
    if (pkt->size <= 0) continue;
    if (pkt->size > kMaxAccessUnit) {
      fault = "an access unit of " + std::to_string(pkt->size) + " bytes (more than 8 MiB)";
      break;
    }
    const int64_t mono = MonotonicUs();
    const int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    const std::string_view data(reinterpret_cast<const char*>(pkt->data),
                                static_cast<size_t>(pkt->size));
    if (!isVideo) {
      deliver(false, data, pts, mono);
      continue;
    }
    if (units.PendingSize() + data.size() > static_cast<size_t>(kMaxAccessUnit)) {
      fault = "an access unit of more than 8 MiB";
      break;
    }
    units.Push(data, pts, mono, deliverUnit);
  }
  if (stopping_.load()) return "";
  return fault;
}

}  // namespace dvr::cam
