// MP4 export of stored ranges: stores built from real H.264, H.265 and AAC
// (testdata/, made by make_fixtures.sh), stored the way the camera plugin
// stores them (parameters on the first frame of a connection only), exported
// and checked with ffprobe and ffmpeg where the host has them, and by the
// file's own box structure everywhere.

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "frame.h"
#include "mp4_export.h"
#include "store.h"

namespace dvr::rec {
namespace {

constexpr int64_t kT0 = 1'765'800'000'000'000;  // a whole minute
constexpr int64_t kSec = 1'000'000;
constexpr int64_t kNight = 14 * 3600 * kSec;  // longer than a 32-bit sample at 90 kHz

struct Unit {
  std::string data;
  bool key = false;
};

// Access units (video) or raw packets (audio) of a fixture, with the codec
// parameters apart.
struct Clip {
  Codec codec = kCodecNone;
  std::string params;
  std::vector<Unit> units;
  int64_t unitTicks = 1, ticksPerSecond = 15;  // duration of a unit
  uint32_t rate = 0;
  uint8_t channels = 0;
  std::string keyParams;  // carried by every later key frame too (empty: none)
};

// NAL units of an Annex B buffer, each with its start code.
std::vector<std::string> SplitNals(const std::string& au) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      starts.push_back(i > 0 && au[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<std::string> nals;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : au.size();
    nals.push_back(au.substr(starts[k], end - starts[k]));
  }
  return nals;
}

bool IsParameterSet(Codec codec, const std::string& nal) {
  const size_t header = nal[2] == 1 ? 3 : 4;
  const uint8_t b = static_cast<uint8_t>(nal[header]);
  return codec == kCodecH264 ? ((b & 0x1F) == 7 || (b & 0x1F) == 8)
                             : (((b >> 1) & 0x3F) >= 32 && ((b >> 1) & 0x3F) <= 34);
}

Clip LoadClip(const std::string& name, Codec codec) {
  Clip clip;
  clip.codec = codec;
  const std::string path = std::string(DVR_EXPORT_TESTDATA) + "/" + name;
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return clip;
  }
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(in, pkt) >= 0) {
    std::string data(reinterpret_cast<const char*>(pkt->data), pkt->size);
    Unit u;
    u.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    if (codec == kCodecAac) {
      // ADTS off; the AudioSpecificConfig from the first header.
      const uint8_t* h = pkt->data;
      const size_t headerLen = (h[1] & 1) ? 7 : 9;
      if (clip.params.empty()) {
        const int object = (h[2] >> 6) + 1, rateIndex = (h[2] >> 2) & 0xF;
        const int channels = ((h[2] & 1) << 2) | (h[3] >> 6);
        const unsigned asc = (object << 11) | (rateIndex << 7) | (channels << 3);
        clip.params = {static_cast<char>(asc >> 8), static_cast<char>(asc & 0xFF)};
        static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
        clip.rate = kRates[rateIndex];
        clip.channels = static_cast<uint8_t>(channels);
        clip.unitTicks = 1024;
        clip.ticksPerSecond = clip.rate;
      }
      u.data = data.substr(headerLen);
      u.key = true;
    } else {
      for (const std::string& nal : SplitNals(data)) {
        if (IsParameterSet(codec, nal)) {
          if (clip.units.empty()) clip.params += nal;
        } else {
          u.data += nal;
        }
      }
    }
    clip.units.push_back(std::move(u));
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&in);
  return clip;
}

// G.711 audio the export must leave out: 20 ms packets at 8 kHz.
Clip PcmuClip(int packets) {
  Clip clip;
  clip.codec = kCodecPcmMulaw;
  clip.rate = 8000;
  clip.channels = 1;
  clip.unitTicks = 160;
  clip.ticksPerSecond = 8000;
  for (int i = 0; i < packets; ++i) clip.units.push_back({std::string(160, '\x7F'), true});
  return clip;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "cannot run " + command;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

#ifdef DVR_FFPROBE
// key=value lines of ffprobe for one stream (or the format with "").
std::map<std::string, std::string> Probe(const std::string& file, const std::string& stream) {
  std::map<std::string, std::string> fields;
  const std::string what =
      stream.empty() ? "-show_entries format=start_time,duration,format_name"
                     : "-count_packets -select_streams " + stream +
                           " -show_entries stream=codec_name,width,height,nb_read_packets,"
                           "start_time,duration";
  std::istringstream lines(Shell(std::string(DVR_FFPROBE) + " -v error " + what +
                                 " -of default=nw=1 '" + file + "' 2>&1"));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}
#endif

// The top-level boxes of an MP4 file, and every box at a path inside them.
struct Box {
  std::string type;
  std::string_view body;
};
std::vector<Box> Boxes(std::string_view data) {
  std::vector<Box> boxes;
  size_t at = 0;
  while (at + 8 <= data.size()) {
    auto u32 = [&](size_t i) {
      return (uint64_t{static_cast<uint8_t>(data[i])} << 24) |
             (uint64_t{static_cast<uint8_t>(data[i + 1])} << 16) |
             (uint64_t{static_cast<uint8_t>(data[i + 2])} << 8) | static_cast<uint8_t>(data[i + 3]);
    };
    uint64_t size = u32(at);
    size_t header = 8;
    if (size == 1 && at + 16 <= data.size()) {
      size = (u32(at + 8) << 32) | u32(at + 12);
      header = 16;
    }
    if (size == 0) size = data.size() - at;
    if (size < header || at + size > data.size()) break;
    boxes.push_back({std::string(data.substr(at + 4, 4)), data.substr(at + header, size - header)});
    at += size;
  }
  return boxes;
}
std::vector<std::string_view> Find(std::string_view data, std::vector<std::string> path) {
  std::vector<std::string_view> found;
  for (const Box& b : Boxes(data)) {
    if (b.type != path[0]) continue;
    if (path.size() == 1) {
      found.push_back(b.body);
    } else {
      auto inner = Find(b.body, {path.begin() + 1, path.end()});
      found.insert(found.end(), inner.begin(), inner.end());
    }
  }
  return found;
}
uint32_t Be32(std::string_view s, size_t i) {
  return (uint32_t{static_cast<uint8_t>(s[i])} << 24) | (uint32_t{static_cast<uint8_t>(s[i + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[i + 2])} << 8) | static_cast<uint8_t>(s[i + 3]);
}

// Samples per track handler ("vide", "soun") of a progressive file (stsz),
// or of a fragmented one (trun sample counts, tracks by id order).
std::map<std::string, uint64_t> SampleCounts(const std::string& file) {
  std::map<std::string, uint64_t> counts;
  std::vector<std::string> handlerOfTrack;
  for (std::string_view trak : Find(file, {"moov", "trak"})) {
    auto hdlr = Find(trak, {"mdia", "hdlr"});
    const std::string handler = hdlr.empty() || hdlr[0].size() < 12 ? "?" : std::string(hdlr[0].substr(8, 4));
    handlerOfTrack.push_back(handler);
    for (std::string_view stsz : Find(trak, {"mdia", "minf", "stbl", "stsz"})) {
      if (stsz.size() >= 12) counts[handler] += Be32(stsz, 8);
    }
  }
  for (std::string_view traf : Find(file, {"moof", "traf"})) {
    auto tfhd = Find(traf, {"tfhd"});
    if (tfhd.empty() || tfhd[0].size() < 8) continue;
    const uint32_t id = Be32(tfhd[0], 4);
    const std::string handler = id >= 1 && id <= handlerOfTrack.size() ? handlerOfTrack[id - 1] : "?";
    for (std::string_view trun : Find(traf, {"trun"})) {
      if (trun.size() >= 8) counts[handler] += Be32(trun, 4);
    }
  }
  return counts;
}

class ExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    h264_ = new Clip(LoadClip("h264_320x240.h264", kCodecH264));
    small_ = new Clip(LoadClip("h264_160x120.h264", kCodecH264));
    h265_ = new Clip(LoadClip("h265_320x240.h265", kCodecH265));
    aac_ = new Clip(LoadClip("aac_16k.aac", kCodecAac));
  }
  static void TearDownTestSuite() {
    delete h264_;
    delete small_;
    delete h265_;
    delete aac_;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/recexport-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(h264_->units.size(), 45u);
    ASSERT_EQ(aac_->units.size(), 48u);
    ASSERT_FALSE(h264_->params.empty());
  }
  void TearDown() override { nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

  // One connection of a camera: `clip` from t0, parameters on its first frame
  // (and clip.keyParams on the later key frames), sequence numbers from 0.
  void Connection(uint32_t stream, int64_t t0, const Clip& clip, size_t count = SIZE_MAX) {
    count = std::min(count, clip.units.size());
    uint32_t seq = 0;
    for (size_t i = 0; i < count; ++i) {
      MediaHeader m;
      m.codec = clip.codec;
      m.flags = (clip.units[i].key ? kKeyFrame : 0) | (i == 0 ? kFirstOfConnection : 0);
      m.rate = clip.rate;
      m.channels = clip.channels;
      m.ptsUs = static_cast<int64_t>(i) * clip.unitTicks * kSec / clip.ticksPerSecond;
      const int64_t t = t0 + m.ptsUs;
      const std::string& params =
          i == 0 ? clip.params : clip.units[i].key ? clip.keyParams : std::string();
      pending_.push_back({t, MakeMediaFrame(stream, seq++, t, m, params, clip.units[i].data)});
    }
  }
  void Write(int64_t segmentUs = 2 * kSec) {
    StoreOptions options;
    options.root = root_;
    options.segmentUs = segmentUs;
    std::string error;
    auto store = Store::Open(options, error);
    ASSERT_TRUE(store) << error;
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [t, frame] : pending_) ASSERT_TRUE(store->Append(frame.data(), frame.size(), error)) << error;
    ASSERT_TRUE(store->Commit(error)) << error;
    pending_.clear();
  }
  ExportStatus Export(uint32_t stream, int64_t from, int64_t to, Mp4Layout layout,
                      ExportInfo& info, std::string& error, const std::string& name = "out.mp4",
                      std::function<void(int64_t)> progress = nullptr) {
    auto reader = StoreReader::Open(root_, error);
    EXPECT_TRUE(reader) << error;
    if (!reader) return ExportStatus::kFailed;
    ExportRequest request;
    request.stream = stream;
    request.fromUs = from;
    request.toUs = to;
    request.layout = layout;
    request.progress = std::move(progress);
    return ExportMp4(*reader, request, root_ + "/" + name, info, error);
  }
  // No file left behind but the whole ones.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    std::string listing = Shell("ls -1 '" + root_ + "'");
    std::istringstream in(listing);
    std::string n;
    while (std::getline(in, n)) {
      if (n.find(".part") != std::string::npos) names.push_back(n);
    }
    return names;
  }

  static Clip* h264_;
  static Clip* small_;
  static Clip* h265_;
  static Clip* aac_;
  std::string root_;
  std::vector<std::pair<int64_t, std::string>> pending_;
};
Clip* ExportTest::h264_ = nullptr;
Clip* ExportTest::small_ = nullptr;
Clip* ExportTest::h265_ = nullptr;
Clip* ExportTest::aac_ = nullptr;

struct Case {
  const char* name;
  uint32_t stream;
  int64_t from, to;  // from kT0
  Mp4Layout layout;
  const char* videoCodec;
  int width;
  uint64_t videoFrames, audioFrames;
  int64_t startUs, endUs;  // from kT0
  int64_t skipUs;
  int gaps;
  const char* omittedAudio;
  int64_t changedAtUs;  // from kT0; -1: none
};

// Streams: 1 H.264 3 s; 2 H.264 3 s, 5 s offline, 3 s with AAC; 3 H.264 + AAC 3 s;
// 4 H.265 1 s; 5 H.264 + G.711 3 s; 6 H.264 320x240 1 s, then 160x120 1 s;
// 7 H.264, a frame every 20 s; 8 H.264 1 s, 14 h offline, 1 s.
TEST_F(ExportTest, ExportsRangesAsPlayableMp4) {
  Connection(1, kT0, *h264_);
  Connection(2, kT0, *h264_);
  Connection(2, kT0 + 8 * kSec, *h264_);
  Connection(2, kT0 + 8 * kSec + 10'000, *aac_);
  Connection(3, kT0, *h264_);
  Connection(3, kT0 + 10'000, *aac_);
  Connection(4, kT0, *h265_);
  Connection(5, kT0, *h264_);
  const Clip pcmu = PcmuClip(150);
  Connection(5, kT0 + 5'000, pcmu);
  Connection(6, kT0, *h264_, 15);
  Connection(6, kT0 + kSec, *small_);
  // A frame every 20 s: the parameters sent with the first lie further back
  // than the look-back for the key frame reaches.
  Clip sparse = *h264_;
  sparse.unitTicks = 20;
  sparse.ticksPerSecond = 1;
  Connection(7, kT0, sparse);
  Connection(8, kT0, *h264_, 15);
  Connection(8, kT0 + kNight, *h264_, 15);
  Write();
  const int64_t f = kSec / 15;  // a frame
  const Mp4Layout P = Mp4Layout::kProgressive, F = Mp4Layout::kFragmented;
  const Case cases[] = {
      {"inside one segment", 1, 0, kSec, P, "h264", 320, 15, 0, 0, kSec, 0, 0, "", -1},
      {"across two segments", 1, kSec, 3 * kSec, P, "h264", 320, 30, 0, kSec, 3 * kSec, 0, 0, "", -1},
      {"between key frames", 1, kSec + kSec / 2, 2 * kSec + kSec / 2, P, "h264", 320, 23, 0, kSec,
       kSec + 23 * f, kSec / 2, 0, "", -1},
      {"across a gap, audio after it", 2, 0, 20 * kSec, P, "h264", 320, 90, 48, 0,
       11 * kSec + 40'000, 0, 1, "", -1},
      {"from inside a gap", 2, 4 * kSec, 20 * kSec, P, "h264", 320, 45, 48, 8 * kSec,
       11 * kSec + 40'000, 0, 0, "", -1},
      {"audio and video", 3, 0, 3 * kSec, P, "h264", 320, 45, 47, 0, 3 * kSec + 10'000, 0, 0, "", -1},
      {"audio and video between key frames", 3, kSec / 2, 2 * kSec - kSec / 100, P, "h264", 320, 30, 31, 0,
       2 * kSec, kSec / 2, 0, "", -1},
      {"h265", 4, 0, kSec, P, "h265", 320, 15, 0, 0, kSec, 0, 0, "", -1},
      {"g711 left out", 5, 0, 3 * kSec, P, "h264", 320, 45, 0, 0, 3 * kSec, 0, 0, "pcmu", -1},
      {"resolution change ends the file", 6, 0, 3 * kSec, P, "h264", 320, 15, 0, 0, kSec, 0, 0, "",
       kSec},
      {"parameters long before the key frame", 7, 600 * kSec, 900 * kSec, P, "h264", 320, 15, 0,
       600 * kSec, 900 * kSec, 0, 14, "", -1},
      {"a gap of a night", 8, 0, kNight + kSec, P, "h264", 320, 30, 0, 0, kNight + kSec, 0, 1, "",
       -1},
      {"fragmented", 3, 0, 3 * kSec, F, "h264", 320, 45, 47, 0, 3 * kSec + 10'000, 0, 0, "", -1},
      {"fragmented between key frames", 1, kSec / 2, 2 * kSec - kSec / 100, F, "h264", 320, 30, 0, 0, 2 * kSec,
       kSec / 2, 0, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExportInfo info;
    std::string error;
    ASSERT_EQ(Export(c.stream, kT0 + c.from, kT0 + c.to, c.layout, info, error),
              ExportStatus::kOk)
        << error;
    const std::string out = root_ + "/out.mp4";
    EXPECT_EQ(info.videoCodec, c.videoCodec);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.width * 3 / 4);
    EXPECT_EQ(info.videoFrames, c.videoFrames);
    EXPECT_EQ(info.audioFrames, c.audioFrames);
    EXPECT_EQ(info.audioCodec, c.audioFrames > 0 ? "aac" : "");
    EXPECT_EQ(info.startUs, kT0 + c.startUs);
    // The last frame lasts as long as the one before it; AAC frames 64 ms.
    EXPECT_NEAR(static_cast<double>(info.endUs), static_cast<double>(kT0 + c.endUs), 60'000.0);
    EXPECT_EQ(info.skipUs, c.skipUs);
    EXPECT_EQ(info.gaps, c.gaps);
    EXPECT_EQ(info.omittedAudio, c.omittedAudio);
    EXPECT_EQ(info.changedAtUs, c.changedAtUs < 0 ? 0 : kT0 + c.changedAtUs);
    const std::string file = Slurp(out);
    EXPECT_EQ(info.bytes, static_cast<int64_t>(file.size()));
    EXPECT_TRUE(Leftovers().empty());

    // The box structure: progressive moov before mdat; fragmented the init
    // segment, then moof first.
    std::vector<std::string> types;
    for (const Box& b : Boxes(file)) types.push_back(b.type);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], "ftyp");
    EXPECT_EQ(types[1], "moov");
    if (c.layout == P) {
      EXPECT_NE(std::find(types.begin(), types.end(), "mdat"), types.end());
      EXPECT_EQ(std::find(types.begin(), types.end(), "moof"), types.end());
      if (info.skipUs > 0) {
        EXPECT_FALSE(Find(file, {"moov", "trak", "edts", "elst"}).empty());
      }
    } else {
      EXPECT_EQ(types[2], "moof");
      EXPECT_GE(std::count(types.begin(), types.end(), "moof"), 2);
    }
    auto counts = SampleCounts(file);
    EXPECT_EQ(counts["vide"], c.videoFrames);
    EXPECT_EQ(counts["soun"], c.audioFrames);

#ifdef DVR_FFPROBE
    auto v = Probe(out, "v:0");
    EXPECT_EQ(v["codec_name"], c.videoCodec[2] == '6' && c.videoCodec[3] == '5' ? "hevc" : "h264");
    EXPECT_EQ(v["width"], std::to_string(c.width));
    EXPECT_EQ(v["height"], std::to_string(c.width * 3 / 4));
    EXPECT_EQ(v["nb_read_packets"], std::to_string(c.videoFrames));
    if (c.audioFrames > 0) {
      auto a = Probe(out, "a:0");
      EXPECT_EQ(a["codec_name"], "aac");
      EXPECT_EQ(a["nb_read_packets"], std::to_string(c.audioFrames));
    } else {
      EXPECT_TRUE(Probe(out, "a:0").empty());
    }
    // Players start at fromUs: the time before it is cut by the edit list
    // (progressive) or left for the player to skip (fragmented).
    auto format = Probe(out, "");
    const double expectDuration =
        static_cast<double>(info.endUs - info.startUs - (c.layout == P ? info.skipUs : 0)) / 1e6;
    EXPECT_NEAR(std::stod(format["start_time"]), 0.0, 0.001);
    EXPECT_NEAR(std::stod(format["duration"]), expectDuration, 0.07);
    EXPECT_EQ(Shell(std::string(DVR_FFMPEG) + " -v error -i '" + out + "' -f null - 2>&1"), "");
#endif
  }
#ifndef DVR_FFPROBE
  GTEST_LOG_(INFO) << "no host ffprobe: files checked by their box structure only";
#endif
}

TEST_F(ExportTest, NothingRecordedOutsideTheRecording) {
  Connection(1, kT0, *h264_);
  Connection(1, kT0 + 8 * kSec, *h264_);
  Connection(2, kT0, PcmuClip(50));
  Write();
  const struct {
    const char* name;
    uint32_t stream;
    int64_t from, to;
  } cases[] = {
      {"before", 1, -10 * kSec, -kSec},
      {"inside a gap", 1, 4 * kSec, 7 * kSec},
      {"after", 1, 12 * kSec, 20 * kSec},
      {"another stream", 9, 0, 3 * kSec},
      {"only audio mp4 cannot hold", 2, 0, 3 * kSec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportInfo info;
    std::string error;
    EXPECT_EQ(Export(c.stream, kT0 + c.from, kT0 + c.to, Mp4Layout::kProgressive, info, error),
              ExportStatus::kNothingRecorded)
        << error;
    struct stat st;
    EXPECT_NE(stat((root_ + "/out.mp4").c_str(), &st), 0);
    EXPECT_TRUE(Leftovers().empty());
  }
}

// Retention removes the segments while the export reads them: a failure
// that says so, and no file.
TEST_F(ExportTest, SegmentRemovedWhileExportingFails) {
  for (int i = 0; i < 4; ++i) Connection(1, kT0 + i * 3 * kSec, *h264_);
  Write();
  for (Mp4Layout layout : {Mp4Layout::kProgressive, Mp4Layout::kFragmented}) {
    ExportInfo info;
    std::string error;
    bool removed = false;
    const ExportStatus status =
        Export(1, kT0, kT0 + 12 * kSec, layout, info, error, "out.mp4", [&](int64_t us) {
          if (removed || us < kT0 + kSec) return;
          StoreOptions options;
          options.root = root_;
          options.segmentUs = 2 * kSec;
          options.maxAgeUs = 1;
          std::string why;
          auto store = Store::Open(options, why);
          ASSERT_TRUE(store) << why;
          EXPECT_GT(store->EnforceRetention(kT0 + 100 * kSec), 0);
          removed = true;
        });
    ASSERT_TRUE(removed);
    EXPECT_EQ(status, ExportStatus::kFailed);
    EXPECT_NE(error.find("no longer stored"), std::string::npos) << error;
    struct stat st;
    EXPECT_NE(stat((root_ + "/out.mp4").c_str(), &st), 0);
    EXPECT_TRUE(Leftovers().empty());
    // Record again for the second layout.
    for (int i = 0; i < 4; ++i) Connection(1, kT0 + i * 3 * kSec, *h264_);
    Write();
  }
}

// Frames whose parameter sets and pictures are not H.264 at all (a damaged
// camera stream): a failure that says so, no file.
TEST_F(ExportTest, GarbageVideoFailsCleanly) {
  Clip garbage = *h264_;
  garbage.params = std::string("\0\0\0\1\x67garbage\0\0\0\1\x68x", 18);
  for (Unit& u : garbage.units) u.data = std::string("\0\0\0\1\x65") + std::string(50, '\xAB');
  Connection(1, kT0, garbage);
  Write();
  ExportInfo info;
  std::string error;
  EXPECT_EQ(Export(1, kT0, kT0 + 3 * kSec, Mp4Layout::kProgressive, info, error),
            ExportStatus::kFailed);
  EXPECT_NE(error.find("parameter sets"), std::string::npos) << error;
  struct stat st;
  EXPECT_NE(stat((root_ + "/out.mp4").c_str(), &st), 0);
  EXPECT_TRUE(Leftovers().empty());
}

// A camera that reconnects with the same parameters in other bytes: the
// session description's sets once, then repeated in front of each IDR, in
// another order; an AudioSpecificConfig with and without the explicit
// "no SBR" extension, the first one stored before the connection's first
// key frame. One recording with a gap, not a change.
TEST_F(ExportTest, AReconnectWithTheSameParametersInOtherBytesGoesOn) {
  const std::vector<std::string> sets = SplitNals(h264_->params);
  ASSERT_EQ(sets.size(), 2u);
  Clip b = *h264_;
  b.keyParams = h264_->params + h264_->params;
  Clip c = *h264_;
  c.params = sets[1] + sets[0];
  Clip audioB = *aac_;
  ASSERT_EQ(aac_->params, std::string("\x14\x08", 2));
  Clip audioC = *aac_;
  audioC.params = std::string("\x14\x08\x56\xe5\x00", 5);
  Connection(1, kT0, *h264_);  // video only
  Connection(1, kT0 + 8 * kSec - 20'000, audioB);
  Connection(1, kT0 + 8 * kSec, b);
  Connection(1, kT0 + 14 * kSec, c);
  Connection(1, kT0 + 14 * kSec + 10'000, audioC);
  // No AudioSpecificConfig stored anywhere: the audio is left out.
  Clip noConfig = *aac_;
  noConfig.params.clear();
  Connection(2, kT0, *h264_);
  Connection(2, kT0 + 10'000, noConfig);
  // The config of an earlier connection (48 kHz stereo) does not fit a later
  // one's frames (16 kHz mono) whose own was not stored.
  Clip stereo = *aac_;
  stereo.params = std::string("\x11\x90", 2);
  stereo.rate = 48000;
  stereo.channels = 2;
  Connection(3, kT0, *h264_);
  Connection(3, kT0 + 10'000, stereo);
  Connection(3, kT0 + 8 * kSec, *h264_);
  Connection(3, kT0 + 8 * kSec + 10'000, noConfig);
  // A frame every 20 s: the config sent with the first audio frame lies
  // ten minutes before the range.
  Clip sparseVideo = *h264_, sparseAudio = audioC;
  sparseVideo.unitTicks = sparseAudio.unitTicks = 20;
  sparseVideo.ticksPerSecond = sparseAudio.ticksPerSecond = 1;
  Connection(4, kT0, sparseVideo);
  Connection(4, kT0 + 10'000, sparseAudio);
  Write();
  const struct {
    const char* name;
    uint32_t stream;
    int64_t from, to;
    Mp4Layout layout;
    uint64_t videoFrames, audioFrames;
    int gaps;
    const char* omittedAudio;
  } cases[] = {
      {"from inside the gap before", 1, 4 * kSec, 20 * kSec, Mp4Layout::kProgressive, 90, 95, 1, ""},
      {"fragmented", 1, 4 * kSec, 20 * kSec, Mp4Layout::kFragmented, 90, 95, 1, ""},
      {"no audio config stored", 2, 0, 3 * kSec, Mp4Layout::kProgressive, 45, 0, 0, "aac"},
      {"another connection's audio config", 3, 5 * kSec, 12 * kSec, Mp4Layout::kProgressive, 45, 0, 0,
       "aac"},
      {"audio config ten minutes back", 4, 600 * kSec, 900 * kSec, Mp4Layout::kProgressive, 15, 15,
       14, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ExportInfo info;
    std::string error;
    ASSERT_EQ(Export(k.stream, kT0 + k.from, kT0 + k.to, k.layout, info, error), ExportStatus::kOk)
        << error;
    EXPECT_EQ(info.changedAtUs, 0);
    EXPECT_EQ(info.videoFrames, k.videoFrames);
    EXPECT_EQ(info.audioFrames, k.audioFrames);
    EXPECT_EQ(info.gaps, k.gaps);
    EXPECT_EQ(info.omittedAudio, k.omittedAudio);
    if (*k.omittedAudio != '\0') {
      EXPECT_NE(info.omittedAudioReason.find("AudioSpecificConfig"), std::string::npos);
    }
    const std::string out = root_ + "/out.mp4";
    const std::string file = Slurp(out);
    auto counts = SampleCounts(file);
    EXPECT_EQ(counts["vide"], k.videoFrames);
    EXPECT_EQ(counts["soun"], k.audioFrames);
    // The sample entry holds each parameter set once.
    auto stsd = Find(file, {"moov", "trak", "mdia", "minf", "stbl", "stsd"});
    ASSERT_FALSE(stsd.empty());
    const std::string entry(stsd[0]);
    const size_t sps = entry.find(sets[0].substr(4));
    ASSERT_NE(sps, std::string::npos);
    EXPECT_EQ(entry.find(sets[0].substr(4), sps + 1), std::string::npos);
#ifdef DVR_FFPROBE
    EXPECT_EQ(Shell(std::string(DVR_FFMPEG) + " -v error -i '" + out + "' -f null - 2>&1"), "");
    if (k.audioFrames > 0) {
      // Audio and video in step: both end within a frame of each other.
      const double video = std::stod(Probe(out, "v:0")["duration"]);
      const double audio = std::stod(Probe(out, "a:0")["duration"]);
      EXPECT_NEAR(video, audio, 0.2);
    }
#endif
  }
}

// A record that fails its check (a flipped byte) is left out with the
// frames that refer to it, and the export says how many; when nothing is
// left the failure names damage, not retention.
TEST_F(ExportTest, DamagedRecordsAreLeftOutAndCounted) {
  Connection(1, kT0, *h264_);
  Connection(1, kT0 + 10'000, *aac_);
  Connection(2, kT0, *h264_, 5);
  Write();
  // Flips the last byte of the body of the `nth` record of `kind` of `stream`.
  auto damage = [&](uint32_t stream, uint32_t kind, size_t nth) {
    std::string error;
    auto reader = StoreReader::Open(root_, error);
    ASSERT_TRUE(reader) << error;
    SearchQuery q;
    q.stream = stream;
    q.kinds = kind;
    std::vector<IndexedRecord> records;
    ASSERT_TRUE(reader->Query(q, [&](const IndexedRecord& r) {
      records.push_back(r);
      return true;
    }, error)) << error;
    ASSERT_LT(nth, records.size());
    const IndexedRecord& r = records[nth];
    FILE* f = fopen((root_ + "/" + r.path).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const long at = static_cast<long>(r.offset + 8 + r.length - 1);
    fseek(f, at, SEEK_SET);
    const int b = fgetc(f);
    fseek(f, at, SEEK_SET);
    fputc(b ^ 0x5A, f);
    fclose(f);
  };
  damage(1, kVideo, 4);   // a P frame of the first GOP (key frames every 15)
  damage(1, kAudio, 20);  // at 1.29 s
  for (size_t i = 0; i < 5; ++i) damage(2, kVideo, i);
  const struct {
    const char* name;
    uint32_t stream;
    int64_t from, to;
    ExportStatus status;
    uint64_t videoFrames, audioFrames, leftOut;
  } cases[] = {
      {"across the damage", 1, 0, 3 * kSec, ExportStatus::kOk, 34, 46, 12},
      {"inside the damaged GOP", 1, kSec / 2, kSec - kSec / 10, ExportStatus::kOk, 4, 14, 10},
      {"from the next GOP, the audio damage only", 1, kSec, 3 * kSec, ExportStatus::kOk, 30, 30, 1},
      {"nothing left", 2, 0, kSec, ExportStatus::kFailed, 0, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportInfo info;
    std::string error;
    ASSERT_EQ(Export(c.stream, kT0 + c.from, kT0 + c.to, Mp4Layout::kProgressive, info, error),
              c.status)
        << error;
    EXPECT_EQ(info.damagedLeftOut, c.leftOut);
    if (c.status != ExportStatus::kOk) {
      EXPECT_NE(error.find("damaged"), std::string::npos) << error;
      EXPECT_NE(error.find(std::to_string(c.leftOut) + " stored frame"), std::string::npos) << error;
      EXPECT_EQ(error.find("retention"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(info.videoFrames, c.videoFrames);
    EXPECT_EQ(info.audioFrames, c.audioFrames);
#ifdef DVR_FFPROBE
    EXPECT_EQ(Shell(std::string(DVR_FFMPEG) + " -v error -i '" + root_ + "/out.mp4' -f null - 2>&1"),
              "");
#endif
  }
}

TEST_F(ExportTest, CancelledExportLeavesNoFile) {
  Connection(1, kT0, *h264_);
  Write();
  std::atomic<bool> cancel{false};
  std::string openError;
  auto reader = StoreReader::Open(root_, openError);
  ASSERT_TRUE(reader) << openError;
  ExportRequest request;
  request.stream = 1;
  request.fromUs = kT0;
  request.toUs = kT0 + 3 * kSec;
  request.progress = [&](int64_t us) {
    if (us >= kT0 + kSec) cancel = true;
  };
  ExportInfo info;
  std::string error;
  EXPECT_EQ(ExportMp4(*reader, request, root_ + "/out.mp4", info, error, &cancel),
            ExportStatus::kCancelled);
  struct stat st;
  EXPECT_NE(stat((root_ + "/out.mp4").c_str(), &st), 0);
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace dvr::rec
