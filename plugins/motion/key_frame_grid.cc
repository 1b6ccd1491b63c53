/*
 * Turns one compressed key frame into a grid of average brightness. Decode keeps one libavcodec
 * decoder open between calls and replaces it when the codec changes. It sends parameter sets and
 * picture as a single packet, takes the picture out, flushes the decoder and passes the luma plane
 * to Reduce. `out` is written only by Reduce, so a failed decode leaves it as it was.
 */
#include "key_frame_grid.h"

#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "frame.h"

namespace dvr::motion {

// Owns the libavcodec objects. Their free functions accept null members, so a partly built Av can
// be destroyed too.
struct KeyFrameGrid::Av {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::string buffer;
  ~Av() {
    avcodec_free_context(&ctx);
    av_packet_free(&packet);
    av_frame_free(&frame);
  }
};

// Defined here, where Av is complete, because unique_ptr needs the full type to delete it.
KeyFrameGrid::KeyFrameGrid() = default;
KeyFrameGrid::~KeyFrameGrid() = default;

void KeyFrameGrid::Reduce(const uint8_t* luma, int stride, int width, int height,
                          LumaGrid& out) {
  out.width = width;
  out.height = height;
  out.cells.assign(kGridWidth * kGridHeight, 0.0f);
  std::vector<uint32_t> sum(kGridWidth * kGridHeight, 0), count(kGridWidth * kGridHeight, 0);
  std::vector<int> column(static_cast<size_t>(width));
  // Maps a pixel column to its cell column once for all rows. For a width of 4 * kGridWidth, x 0
  // and 2 fall in cell 0 and x 4 in cell 1. Odd entries are neither filled nor read.
  for (int x = 0; x < width; x += 2) column[x] = x * kGridWidth / width;
  for (int y = 0; y < height; y += 2) {
    // Widened before multiplying so that the offset is not limited to int; a negative stride works
    // as well.
    const uint8_t* row = luma + static_cast<ptrdiff_t>(y) * stride;
    const int base = (y * kGridHeight / height) * kGridWidth;
    for (int x = 0; x < width; x += 2) {
      sum[base + column[x]] += row[x];
      ++count[base + column[x]];
    }
  }
  for (size_t i = 0; i < sum.size(); ++i) {
    // A cell can go without samples when the picture is less than twice the grid's size, since odd
    // rows and columns are not read.
    out.cells[i] = count[i] == 0 ? 0.0f : static_cast<float>(sum[i]) / count[i];
  }
}

bool KeyFrameGrid::Decode(uint16_t codec, std::string_view params, std::string_view unit,
                          LumaGrid& out, std::string& why) {
  // A damaged stream would otherwise fill the core's standard error with the
  // library's own lines; the reason comes back in `why` instead.
  static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
  (void)quiet;
  if (!av_ || codec != codec_) {
    av_.reset();
    const AVCodecID id = codec == dvr::rec::kCodecH264   ? AV_CODEC_ID_H264
                         : codec == dvr::rec::kCodecH265 ? AV_CODEC_ID_HEVC
                                                         : AV_CODEC_ID_NONE;
    const AVCodec* decoder = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    if (decoder == nullptr) {
      why = std::string("no decoder for ") + dvr::rec::CodecName(codec);
      return false;
    }
    // Kept local until the decoder has opened, so after a failure av_ stays empty and the next
    // call starts over.
    auto av = std::make_unique<Av>();
    av->ctx = avcodec_alloc_context3(decoder);
    av->packet = av_packet_alloc();
    av->frame = av_frame_alloc();
    if (av->ctx == nullptr || av->packet == nullptr || av->frame == nullptr) {
      why = "out of memory";
      return false;
    }
    // These settings must precede avcodec_open2. Frame threading would hold pictures back, and the
    // loop filter's smoothing matters little to cell averages.
    av->ctx->thread_count = 1;
    av->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    av->ctx->flags2 |= AV_CODEC_FLAG2_FAST;
    av->ctx->skip_loop_filter = AVDISCARD_ALL;
    av->ctx->skip_frame = AVDISCARD_NONKEY;
    if (avcodec_open2(av->ctx, decoder, nullptr) < 0) {
      why = "the decoder did not open";
      return false;
    }
    av_ = std::move(av);
    codec_ = codec;
  }
  Av& av = *av_;
  av.buffer.assign(params);
  av.buffer.append(unit);
  // libavcodec may read past the end of a packet, so it requires zeroed padding there. The size
  // set below leaves the padding out.
  av.buffer.append(AV_INPUT_BUFFER_PADDING_SIZE, '\0');
  av_packet_unref(av.packet);
  av.packet->data = reinterpret_cast<uint8_t*>(av.buffer.data());
  av.packet->size = static_cast<int>(av.buffer.size() - AV_INPUT_BUFFER_PADDING_SIZE);
  av.packet->flags = AV_PKT_FLAG_KEY;
  int r = avcodec_send_packet(av.ctx, av.packet);
  // The packet only borrowed the buffer; clearing the pointer keeps it from dangling when the next
  // call reassigns the buffer.
  av.packet->data = nullptr;
  av.packet->size = 0;
  bool got = false;
  if (r >= 0) {
    r = avcodec_receive_frame(av.ctx, av.frame);
    if (r == AVERROR(EAGAIN)) {
      avcodec_send_packet(av.ctx, nullptr);  // drain: the picture comes out now
      r = avcodec_receive_frame(av.ctx, av.frame);
    }
    got = r >= 0;
  }
  // Needed on every path: a drained decoder refuses further packets until it is flushed.
  avcodec_flush_buffers(av.ctx);
  if (!got) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(r, text, sizeof text);
    why = std::string("the key frame did not decode: ") + text;
    av_frame_unref(av.frame);
    return false;
  }
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(av.frame->format));
  // Reduce reads one byte per pixel from plane 0. NV12 passes, while 10-bit formats fail on depth
  // and packed YUYV on its step of 2.
  const bool eightBitLuma = d != nullptr && (d->flags & AV_PIX_FMT_FLAG_RGB) == 0 &&
                            d->comp[0].plane == 0 && d->comp[0].depth == 8 &&
                            d->comp[0].step == 1;
  if (!eightBitLuma || av.frame->width < kGridWidth || av.frame->height < kGridHeight) {
    why = std::string("pictures of ") + (d != nullptr ? d->name : "an unknown format") + " " +
          std::to_string(av.frame->width) + "x" + std::to_string(av.frame->height) +
          " are not compared";
    av_frame_unref(av.frame);
    return false;
  }
  Reduce(av.frame->data[0], av.frame->linesize[0], av.frame->width, av.frame->height, out);
  av_frame_unref(av.frame);
  return true;
}

}  // namespace dvr::motion
