// motion_full_decode URL SECONDS: the peer of the cost benchmark
// (motion_cost.sh), a full-decode difference detector: it reads a camera's
// RTSP stream (or a file) with libavformat, decodes every frame at the
// stream's resolution with libavcodec (one thread) and compares each
// picture's luma grid with the one before, for SECONDS, then prints how many
// frames it decoded and in how many something changed.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "key_frame_grid.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: motion_full_decode URL SECONDS\n");
    return 2;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(atoi(argv[2]));
  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtsp_transport", "tcp", 0);
  // A stream that stalls (the test camera's clip ended) ends the run at its
  // time instead of blocking in a read.
  AVFormatContext* format = avformat_alloc_context();
  static std::chrono::steady_clock::time_point deadline;
  deadline = end;
  format->interrupt_callback.callback = [](void*) {
    return std::chrono::steady_clock::now() > deadline ? 1 : 0;
  };
  if (avformat_open_input(&format, argv[1], nullptr, &options) < 0 ||
      avformat_find_stream_info(format, nullptr) < 0) {
    fprintf(stderr, "motion_full_decode: cannot open %s\n", argv[1]);
    return 1;
  }
  av_dict_free(&options);
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || codec == nullptr) return 1;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, format->streams[index]->codecpar);
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return 1;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  dvr::motion::LumaGrid previous, grid;
  long decoded = 0, changed = 0;
  while (std::chrono::steady_clock::now() < end && av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == index && avcodec_send_packet(ctx, packet) >= 0) {
      while (avcodec_receive_frame(ctx, frame) >= 0) {
        dvr::motion::KeyFrameGrid::Reduce(frame->data[0], frame->linesize[0], frame->width,
                                          frame->height, grid);
        ++decoded;
        if (previous.cells.size() == grid.cells.size()) {
          int n = 0;
          for (size_t i = 0; i < grid.cells.size(); ++i) {
            n += std::fabs(grid.cells[i] - previous.cells[i]) > 8.0f;
          }
          changed += n > 0;
        }
        std::swap(previous, grid);
      }
    }
    av_packet_unref(packet);
  }
  printf("motion_full_decode: %ld frames decoded, %ld with a change\n", decoded, changed);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  avformat_close_input(&format);
  return 0;
}
