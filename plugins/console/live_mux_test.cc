// The live muxer on real H.264, H.265 and AAC (the store's test data) read
// back with libavformat, and a viewer's bounded queue.

#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of the bytes allocated and not freed (GCC
// ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "frame.h"
#include "live_hub.h"
#include "live_mux.h"

namespace admin {
namespace {

using namespace dvr::rec;

constexpr int64_t kT0 = 1'765'800'000'000'000;

// The frames of a fixture as a camera sends them: the first with its
// parameters (flag 2) and flag 4, access units (or raw AAC packets) after.
struct Clip {
  std::vector<std::string> frames;  // whole version 2 frames
  std::vector<int64_t> times;
  std::vector<bool> keys;
};

bool IsParameterSet(Codec codec, const uint8_t* nal) {
  return codec == kCodecH264 ? ((nal[0] & 0x1F) == 7 || (nal[0] & 0x1F) == 8)
                             : (((nal[0] >> 1) & 0x3F) >= 32 && ((nal[0] >> 1) & 0x3F) <= 34);
}

// The parameter set NAL units of an Annex B access unit.
std::string ParameterSets(Codec codec, const std::string& au) {
  std::string out;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) starts.push_back(i + 3);
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
    if (IsParameterSet(codec, reinterpret_cast<const uint8_t*>(au.data()) + starts[k])) {
      out += std::string("\0\0\0\1", 4) + au.substr(starts[k], end - starts[k]);
    }
  }
  return out;
}

Clip LoadClip(const std::string& name, Codec codec, int64_t startUs, size_t limit, bool firstOfConnection = true) {
  Clip clip;
  const std::string path = std::string(DVR_VIDEO_TESTDATA) + "/" + name;
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return clip;
  }
  AVPacket* pkt = av_packet_alloc();
  int64_t us = startUs;
  while (clip.frames.size() < limit && av_read_frame(in, pkt) >= 0) {
    const std::string data(reinterpret_cast<const char*>(pkt->data), pkt->size);
    MediaHeader m;
    m.codec = codec;
    std::string params;
    const bool first = clip.frames.empty();
    if (codec == kCodecAac) {
      const uint8_t* h = pkt->data;
      const int object = (h[2] >> 6) + 1, rateIndex = (h[2] >> 2) & 0xF;
      const int channels = ((h[2] & 1) << 2) | (h[3] >> 6);
      const unsigned asc = (object << 11) | (rateIndex << 7) | (channels << 3);
      static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
      m.rate = kRates[rateIndex];
      m.channels = static_cast<uint8_t>(channels);
      m.flags = kKeyFrame;
      if (first) params = {static_cast<char>(asc >> 8), static_cast<char>(asc & 0xFF)};
    } else {
      m.flags = (pkt->flags & AV_PKT_FLAG_KEY) != 0 ? kKeyFrame : 0;
      if (first) params = ParameterSets(codec, data);
    }
    if (first && firstOfConnection) m.flags |= kFirstOfConnection;
    clip.keys.push_back((m.flags & kKeyFrame) != 0);
    clip.times.push_back(us);
    clip.frames.push_back(MakeMediaFrame(1, static_cast<uint32_t>(clip.frames.size()), us, m, params, data));
    us += codec == kCodecAac ? 1'024'000'000LL / m.rate : 66'667;  // 15 pictures a second
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&in);
  return clip;
}

// The base media decode time of a segment's track fragment (its tfdt box).
int64_t Tfdt(const std::string& segment) {
  const size_t at = segment.find("tfdt");
  if (at == std::string::npos || at + 16 > segment.size()) return -1;
  const auto* p = reinterpret_cast<const uint8_t*>(segment.data()) + at + 4;
  const int bytes = p[0] == 1 ? 8 : 4;
  int64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[4 + i];
  return v;
}

void Feed(LiveMuxer& muxer, const std::string& frame, std::vector<LivePiece>& out) {
  MediaFrame f;
  ASSERT_TRUE(ParseMediaFrame(frame.data(), frame.size(), f));
  muxer.add(f, out);
}

struct ReadBack {
  int videoPackets = 0, audioPackets = 0;
  std::vector<int64_t> videoUs, audioUs;  // media times in µs
  bool firstVideoKey = false;
  std::string videoCodec;
};

// Reads init + segments back with libavformat (from a file).
ReadBack Read(const std::string& bytes) {
  ReadBack r;
  char path[] = "/tmp/live_mux_test_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, path, nullptr, nullptr) < 0 || avformat_find_stream_info(in, nullptr) < 0) {
    ADD_FAILURE() << "libavformat cannot read the live MP4";
    unlink(path);
    return r;
  }
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(in, pkt) >= 0) {
    const AVStream* st = in->streams[pkt->stream_index];
    const int64_t us = av_rescale_q(pkt->pts, st->time_base, AVRational{1, 1'000'000});
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      if (r.videoPackets++ == 0) r.firstVideoKey = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      r.videoUs.push_back(us);
      r.videoCodec = avcodec_get_name(st->codecpar->codec_id);
    } else {
      ++r.audioPackets;
      r.audioUs.push_back(us);
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&in);
  unlink(path);
  return r;
}

TEST(LiveMuxer, FragmentPerFrameReadsBackWithCaptureTimes) {
  const struct {
    const char* file;
    Codec codec;
    bool audio;
    const char* codecs;
    const char* avName;
  } cases[] = {
      {"h264_320x240.h264", kCodecH264, true, "avc1.", "h264"},
      {"h265_320x240.h265", kCodecH265, false, "hvc1.", "hevc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Clip video = LoadClip(c.file, c.codec, kT0, 45);
    const Clip audio = c.audio ? LoadClip("aac_16k.aac", kCodecAac, kT0 - 20'000, 40) : Clip{};
    ASSERT_GE(video.frames.size(), 15u);
    LiveMuxer muxer;
    std::vector<LivePiece> out;
    // In capture order, audio from just before the first picture on.
    size_t a = 0;
    for (size_t v = 0; v < video.frames.size(); ++v) {
      while (a < audio.frames.size() && audio.times[a] <= video.times[v]) Feed(muxer, audio.frames[a++], out);
      Feed(muxer, video.frames[v], out);
    }
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out[0].kind, LivePiece::kInit);
    const LiveInit& init = out[0].init;
    EXPECT_EQ(init.epochUs, kT0);
    EXPECT_EQ(init.width, 320);
    EXPECT_EQ(init.height, 240);
    EXPECT_EQ(init.audio, c.audio);
    EXPECT_NE(init.mime.find(c.codecs), std::string::npos) << init.mime;
    EXPECT_EQ(init.mime.find("mp4a.40.2") != std::string::npos, c.audio) << init.mime;
    EXPECT_EQ(out[0].bytes->substr(4, 4), "ftyp");
    std::string all = *out[0].bytes;
    size_t videoSegments = 0, audioSegments = 0;
    for (size_t i = 1; i < out.size(); ++i) {
      ASSERT_EQ(out[i].kind, LivePiece::kSegment);
      EXPECT_EQ(out[i].bytes->substr(4, 4), "moof");
      (out[i].video ? videoSegments : audioSegments) += 1;
      all += *out[i].bytes;
    }
    EXPECT_TRUE(out[1].video && out[1].key) << "the first segment is the key frame";
    // One segment per frame; each track's newest frame waits for the next.
    EXPECT_EQ(videoSegments, video.frames.size() - 1);
    const size_t audioUsed = c.audio ? a - 1 /* before the first picture */ : 0;
    EXPECT_EQ(audioSegments, c.audio ? audioUsed - 1 : 0);
    const ReadBack r = Read(all);
    EXPECT_EQ(r.videoCodec, c.avName);
    EXPECT_TRUE(r.firstVideoKey);
    ASSERT_EQ(r.videoUs.size(), videoSegments);
    for (size_t i = 0; i < r.videoUs.size(); ++i) {
      EXPECT_NEAR(r.videoUs[i], video.times[i] - kT0, 20) << "picture " << i;
    }
    ASSERT_EQ(r.audioUs.size(), audioSegments);
    // What a Media Source sees: each fragment's decode time, the first
    // audio packet's offset from the key frame included.
    size_t v = 0, k = 0;
    for (size_t i = 1; i < out.size(); ++i) {
      const int64_t t = Tfdt(*out[i].bytes);
      if (out[i].video) {
        EXPECT_NEAR(t * 1e6 / 90000, video.times[v++] - kT0, 20) << "picture " << v;
      } else {
        EXPECT_NEAR(t * 1e6 / 16000, audio.times[1 + k++] - kT0, 70) << "audio packet " << k;
      }
    }
  }
}

TEST(LiveMuxer, NewConnectionWithOtherCodecGivesNewInit) {
  const Clip h264 = LoadClip("h264_320x240.h264", kCodecH264, kT0, 20);
  const Clip h265 = LoadClip("h265_320x240.h265", kCodecH265, kT0 + 10'000'000, 20);
  LiveMuxer muxer;
  std::vector<LivePiece> out;
  for (const auto& f : h264.frames) Feed(muxer, f, out);
  for (const auto& f : h265.frames) Feed(muxer, f, out);
  std::vector<size_t> inits;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].kind == LivePiece::kInit) inits.push_back(i);
  }
  ASSERT_EQ(inits.size(), 2u);
  const LiveInit& second = out[inits[1]].init;
  EXPECT_EQ(second.codec, "h265");
  EXPECT_EQ(second.epochUs, kT0 + 10'000'000);
  ASSERT_GT(out.size(), inits[1] + 1);
  EXPECT_TRUE(out[inits[1] + 1].key);
  // The old muxer's last picture went out before the new init.
  EXPECT_EQ(inits[1] - inits[0] - 1, h264.frames.size());
  std::string all;
  for (size_t i = inits[1]; i < out.size(); ++i) all += *out[i].bytes;
  const ReadBack r = Read(all);
  EXPECT_EQ(r.videoCodec, "hevc");
  EXPECT_EQ(r.videoPackets, static_cast<int>(h265.frames.size()) - 1);
}

TEST(LiveMuxer, KeyFrameWithoutParametersIsSkippedUntilOneHasThem) {
  // A connection joined late: its key frames carry no parameters, then
  // a new connection brings them.
  const Clip late = LoadClip("h264_320x240.h264", kCodecH264, kT0, 20, false);
  Clip stripped;
  for (size_t i = 0; i < late.frames.size(); ++i) {
    MediaFrame f;
    ASSERT_TRUE(ParseMediaFrame(late.frames[i].data(), late.frames[i].size(), f));
    MediaHeader m = f.media;
    m.flags &= ~kHasParams;
    m.paramsLen = 0;
    stripped.frames.push_back(MakeMediaFrame(1, static_cast<uint32_t>(i), f.frame.captureUs, m, {}, f.data));
  }
  const Clip fresh = LoadClip("h264_320x240.h264", kCodecH264, kT0 + 5'000'000, 10);
  LiveMuxer muxer;
  std::vector<LivePiece> out;
  for (const auto& f : stripped.frames) Feed(muxer, f, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(muxer.skipped(), stripped.frames.size());
  for (const auto& f : fresh.frames) Feed(muxer, f, out);
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(out[0].kind, LivePiece::kInit);
  EXPECT_EQ(out[0].init.epochUs, kT0 + 5'000'000);
}

// The bytes of heap in use now: the sanitizer's count in its builds, else
// glibc's (small blocks and mapped ones).
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Frame `i` of a connection that goes on and on: the clip's frames over and
// over at `us`, parameters (and flag 4) on the very first only.
std::string Continued(const Clip& clip, size_t i, int64_t us) {
  MediaFrame f;
  const std::string& src = clip.frames[i % clip.frames.size()];
  EXPECT_TRUE(ParseMediaFrame(src.data(), src.size(), f));
  MediaHeader m = f.media;
  if (i > 0) {
    m.flags &= ~(kFirstOfConnection | kHasParams);
    m.paramsLen = 0;
  }
  return MakeMediaFrame(1, static_cast<uint32_t>(i), us, m, i == 0 ? f.params : std::string_view(), f.data);
}

// A stream watched for a long time: the muxer's memory does not grow with
// the fragments it wrote (it kept an index entry per fragment, some 40
// bytes a frame, for as long as the stream was watched).
TEST(LiveMuxer, MemoryStaysFlatOverThousandsOfFragments) {
  const Clip video = LoadClip("h264_320x240.h264", kCodecH264, kT0, 45);
  const Clip audio = LoadClip("aac_16k.aac", kCodecAac, kT0, 100);
  ASSERT_EQ(video.frames.size(), 45u);
  ASSERT_FALSE(audio.frames.empty());
  constexpr size_t kFrames = 10'000;  // 400 s at 25 pictures a second, with 16 AAC packets a second
  LiveMuxer muxer;
  std::vector<LivePiece> out;
  size_t segments = 0, inits = 0, a = 0;
  size_t settled = 0;
  for (size_t v = 0; v < kFrames; ++v) {
    const int64_t us = kT0 + static_cast<int64_t>(v) * 40'000;
    for (; kT0 + static_cast<int64_t>(a) * 64'000 <= us; ++a) {
      Feed(muxer, Continued(audio, a, kT0 + static_cast<int64_t>(a) * 64'000), out);
    }
    Feed(muxer, Continued(video, v, us), out);
    for (const LivePiece& p : out) (p.kind == LivePiece::kInit ? inits : segments) += 1;
    out.clear();
    if (v == 1'000) settled = HeapInUse();
  }
  // One init; the packet before the first picture left out, each track's
  // newest waiting for the next.
  EXPECT_EQ(inits, 1u);
  EXPECT_EQ(muxer.skipped(), 1u);
  EXPECT_EQ(segments, (kFrames - 1) + (a - 2));
  const size_t now = HeapInUse();
  // Before, this grew by some 600 KiB.
  EXPECT_LT(now, settled + 128 * 1024) << settled << " -> " << now << " bytes of heap over "
                                        << segments << " fragments";
}

// A viewer that takes nothing: its queue stays within its bound, and what it
// gets after is a skip message, then segments from a key frame on.
TEST(LiveViewerQueue, SlowViewerSkipsToNextKeyFrameWithinItsBound) {
  LiveLimits limits;
  limits.viewerBytes = 64 * 1024;
  limits.viewerMessages = 1000;
  int wakes = 0;
  LiveViewer viewer(1, limits, [&] { ++wakes; });
  viewer.sendInit("{\"type\":\"init\"}", std::make_shared<const std::string>(1000, 'i'));
  const auto segment = std::make_shared<const std::string>(5000, 's');
  const auto key = std::make_shared<const std::string>(20000, 'k');
  size_t most = 0;
  viewer.sendSegment(key, true, true);
  for (int i = 0; i < 100; ++i) {
    viewer.sendSegment(segment, true, false);
    most = std::max(most, viewer.queuedBytes());
  }
  EXPECT_LE(most, limits.viewerBytes);
  EXPECT_EQ(wakes, 1) << "one wake-up until the socket takes";
  viewer.sendSegment(key, true, true);
  viewer.sendSegment(segment, false, false);
  std::deque<LiveViewer::Message> taken;
  viewer.take(taken);
  ASSERT_GE(taken.size(), 4u);
  EXPECT_TRUE(taken[0].text);  // the init and its segment are never dropped
  EXPECT_EQ(*taken[1].bytes, std::string(1000, 'i'));
  // Then the segments that fitted, a skip, the key frame and what follows.
  size_t skipAt = 2;
  while (skipAt < taken.size() && !taken[skipAt].text) ++skipAt;
  ASSERT_LT(skipAt + 2, taken.size());
  const auto skip = nlohmann::json::parse(*taken[skipAt].bytes);
  EXPECT_EQ(skip["type"], "skip");
  EXPECT_GT(skip["frames"].get<int>(), 0);
  EXPECT_EQ(taken[skipAt + 1].bytes, key);
  EXPECT_EQ(taken.size(), skipAt + 3);
  EXPECT_EQ(viewer.queuedBytes(), 0u);
}

}  // namespace
}  // namespace admin
