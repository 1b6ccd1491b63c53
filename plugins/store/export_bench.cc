// MP4 export speed against its peer: one hour (or the minutes given) of a
// 4 Mbit/s 30 fps 1280x720 H.264 stream, exported from the store by
// ExportMp4, and the same access units as a raw .h264 file remuxed by
// `ffmpeg -c copy` into MP4 of the same layout. Both read data that was just
// written (the page cache holds it); the file system is synced before each
// run. ExportMp4 syncs its file before renaming it (ffmpeg does not): the
// time includes writing it to the disk. Not run by ctest.
//
//   store_export_bench [minutes=60] [work folder=/tmp/recorder-export-bench]
//
// The stream is a 60 s clip made with the ffmpeg CLI (noise keeps x264 at
// the bit rate), stored again and again with continuous capture times; the
// raw file is that clip's bytes as often. Needs about 3 x 1.8 GB per hour.

#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "frame.h"
#include "mp4_export.h"
#include "store.h"

using namespace dvr::rec;

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

double Seconds(const std::function<bool()>& run, bool& ok) {
  const auto t0 = std::chrono::steady_clock::now();
  ok = run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double CpuSeconds(int who) {
  struct rusage ru {};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::string dir = argc > 2 ? argv[2] : "/tmp/recorder-export-bench";
  if (minutes < 1) {
    fprintf(stderr, "usage: %s [minutes >= 1] [work folder]\n", argv[0]);
    return 2;
  }
  nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  mkdir(dir.c_str(), 0755);
  const std::string clipPath = dir + "/clip.h264";
  const std::string make =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -t 60 "
      "-vf noise=alls=12:allf=t -c:v libx264 -preset ultrafast -bf 0 -g 30 -b:v 4M "
      "-maxrate 4M -bufsize 4M -f h264 '" + clipPath + "'";
  fprintf(stderr, "making the clip: %s\n", make.c_str());
  if (system(make.c_str()) != 0) return 1;

  // Access units of the clip (libavformat's raw H.264 reader).
  std::vector<std::string> units;
  std::vector<bool> keys;
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, clipPath.c_str(), nullptr, nullptr) < 0) return 1;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(in, pkt) >= 0) {
    units.emplace_back(reinterpret_cast<const char*>(pkt->data), pkt->size);
    keys.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&in);
  std::string params;  // SPS and PPS of the first unit (in band there too)
  {
    const std::string& first = units.front();
    const size_t idr = first.find(std::string("\0\0\1\x65", 4));
    params = first.substr(0, idr == std::string::npos ? 0 : idr);
  }

  // The store, and the raw file of the same units.
  const std::string root = dir + "/store";
  const std::string raw = dir + "/all.h264";
  const int64_t t0 = 1'765'800'000'000'000;
  int64_t frames = 0;
  {
    StoreOptions options;
    options.root = root;
    std::string error;
    auto store = Store::Open(options, error);
    if (!store) {
      fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::ofstream out(raw, std::ios::binary);
    for (int m = 0; m < minutes; ++m) {
      for (size_t i = 0; i < units.size(); ++i, ++frames) {
        MediaHeader h;
        h.codec = kCodecH264;
        h.flags = keys[i] ? kKeyFrame : 0;
        const int64_t t = t0 + frames * 1'000'000 / 30;
        h.ptsUs = t - t0;
        const std::string f =
            MakeMediaFrame(1, static_cast<uint32_t>(frames), t, h, frames == 0 ? params : "",
                           units[i]);
        if (!store->Append(f.data(), f.size(), error)) {
          fprintf(stderr, "%s\n", error.c_str());
          return 1;
        }
        out.write(units[i].data(), static_cast<std::streamsize>(units[i].size()));
      }
      if (!store->Commit(error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
    }
  }
  const int64_t rawBytes = FileSize(raw);
  printf("stream: %lld frames, %d min, %.2f Mbit/s, %.0f MB\n", static_cast<long long>(frames),
         minutes, rawBytes * 8.0 / (minutes * 60.0) / 1e6, rawBytes / 1e6);

  struct Layout {
    const char* name;
    Mp4Layout layout;
    const char* ffmpegFlags;
  } layouts[] = {
      {"progressive", Mp4Layout::kProgressive, "+faststart"},
      {"fragmented", Mp4Layout::kFragmented, "+frag_keyframe+empty_moov+default_base_moof"},
  };
  const int kRounds = 3;
  for (const Layout& l : layouts) {
    ExportInfo info;
    const std::string ours = dir + "/ours.mp4";
    const std::string peer = dir + "/ffmpeg.mp4";
    const std::string cmd = "ffmpeg -v error -y -framerate 30 -i '" + raw +
                            "' -c copy -movflags " + l.ffmpegFlags + " '" + peer + "'";
    // Best of three rounds, taking turns; the peer as ExportMp4 works (its
    // file synced to the disk when it ends). CPU times are the sums.
    double oursBest = 1e9, peerBest = 1e9, oursCpu = 0, peerCpu = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::string error;
      auto reader = StoreReader::Open(root, error);
      if (!reader) return 1;
      ExportRequest request;
      request.stream = 1;
      request.fromUs = t0;
      request.toUs = t0 + static_cast<int64_t>(minutes) * 60'000'000;
      request.layout = l.layout;
      bool ok = false;
      sync();  // neither run waits for the other's (or the setup's) writes
      double cpu0 = CpuSeconds(RUSAGE_SELF);
      oursBest = std::min(oursBest, Seconds([&] {
        return ExportMp4(*reader, request, ours, info, error) == ExportStatus::kOk;
      }, ok));
      oursCpu += CpuSeconds(RUSAGE_SELF) - cpu0;
      if (!ok) {
        fprintf(stderr, "export failed: %s\n", error.c_str());
        return 1;
      }
      remove(ours.c_str());
      sync();
      cpu0 = CpuSeconds(RUSAGE_CHILDREN);
      peerBest = std::min(peerBest, Seconds([&] {
        if (system(cmd.c_str()) != 0) return false;
        const int fd = open(peer.c_str(), O_RDONLY);
        const bool synced = fd >= 0 && fsync(fd) == 0;
        if (fd >= 0) close(fd);
        return synced;
      }, ok));
      peerCpu += CpuSeconds(RUSAGE_CHILDREN) - cpu0;
      if (!ok) {
        fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
        return 1;
      }
      remove(peer.c_str());
    }
    printf("%-11s ExportMp4 %.2f s (cpu %.2f s, %llu frames, %.0f MB)  ffmpeg -c copy %.2f s "
           "(cpu %.2f s)  ratio %.2f\n",
           l.name, oursBest, oursCpu / kRounds, static_cast<unsigned long long>(info.videoFrames),
           info.bytes / 1e6, peerBest, peerCpu / kRounds, peerBest / oursBest);
  }
  printf("peer: ffmpeg -framerate 30 -i all.h264 -c copy -movflags <same layout> out.mp4; "
         "best of 3 wall times, cpu = mean user+sys; ratio = ffmpeg / ExportMp4 "
         "(> 1: ExportMp4 is faster)\n");
  nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
