// One key frame to a JPEG (see key_frame_picture.h for the contract).

#include "key_frame_picture.h"

#include <turbojpeg.h>

#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "frame.h"

namespace admin {
namespace {

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

// The JPEG subsampling of an 8-bit planar format; -1 for any other.
int subsamplingOf(int format, bool& fullRange) {
  fullRange = false;
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      fullRange = true;
      [[fallthrough]];
    case AV_PIX_FMT_YUV420P:
      return TJSAMP_420;
    case AV_PIX_FMT_YUVJ422P:
      fullRange = true;
      [[fallthrough]];
    case AV_PIX_FMT_YUV422P:
      return TJSAMP_422;
    case AV_PIX_FMT_YUVJ444P:
      fullRange = true;
      [[fallthrough]];
    case AV_PIX_FMT_YUV444P:
      return TJSAMP_444;
    case AV_PIX_FMT_GRAY8:
      return TJSAMP_GRAY;
    default:
      return -1;
  }
}

// Stretches limited-range samples (luma 16..235, chroma 16..240) to 0..255.
void toFullRange(AVFrame& f, int planes, int chromaWidth, int chromaHeight) {
  uint8_t luma[256], chroma[256];
  for (int v = 0; v < 256; ++v) {
    const int y = ((v - 16) * 255 + 109) / 219;
    const int c = 128 + ((v - 128) * 255 + (v >= 128 ? 112 : -112)) / 224;
    luma[v] = static_cast<uint8_t>(y < 0 ? 0 : y > 255 ? 255 : y);
    chroma[v] = static_cast<uint8_t>(c < 0 ? 0 : c > 255 ? 255 : c);
  }
  for (int p = 0; p < planes; ++p) {
    const uint8_t* table = p == 0 ? luma : chroma;
    const int w = p == 0 ? f.width : chromaWidth;
    const int h = p == 0 ? f.height : chromaHeight;
    for (int row = 0; row < h; ++row) {
      uint8_t* line = f.data[p] + static_cast<ptrdiff_t>(row) * f.linesize[p];
      for (int x = 0; x < w; ++x) line[x] = table[line[x]];
    }
  }
}

}  // namespace

PictureStatus DecodeKeyFrame(uint16_t codec, std::string_view params, std::string_view accessUnit,
                             KeyFramePicture& out, std::string& error) {
  out = KeyFramePicture{};
  const char* name = dvr::rec::CodecName(codec);
  if (codec != dvr::rec::kCodecH264 && codec != dvr::rec::kCodecH265) {
    error = std::string("no picture can be made of ") + name + " video";
    return PictureStatus::kUnsupported;
  }
  const AVCodec* decoder =
      avcodec_find_decoder(codec == dvr::rec::kCodecH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  if (decoder == nullptr) {
    error = std::string("this build of libavcodec has no ") + name + " decoder";
    return PictureStatus::kNotBuilt;
  }
  std::unique_ptr<AVCodecContext, ContextFree> ctx(avcodec_alloc_context3(decoder));
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  const size_t size = params.size() + accessUnit.size();
  if (!ctx || !packet || !frame || size > static_cast<size_t>(INT32_MAX / 2) ||
      av_new_packet(packet.get(), static_cast<int>(size)) < 0) {
    error = "out of memory for the decoder";
    return PictureStatus::kUndecodable;
  }
  ctx->thread_count = 1;
  ctx->max_pixels = static_cast<int64_t>(kMaxPictureSide) * kMaxPictureSide;
  // A stored key frame is a whole picture even where it is not an IDR
  // picture; errors in it fail the decoding instead of being concealed.
  ctx->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
  ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
  int rc = avcodec_open2(ctx.get(), decoder, nullptr);
  if (rc < 0) {
    error = std::string("cannot open the ") + name + " decoder: " + avError(rc);
    return PictureStatus::kUndecodable;
  }
  if (!params.empty()) std::memcpy(packet->data, params.data(), params.size());
  if (!accessUnit.empty()) std::memcpy(packet->data + params.size(), accessUnit.data(), accessUnit.size());
  packet->flags |= AV_PKT_FLAG_KEY;
  rc = avcodec_send_packet(ctx.get(), packet.get());
  if (rc >= 0) rc = avcodec_send_packet(ctx.get(), nullptr);  // no more: the picture comes out
  if (rc >= 0) rc = avcodec_receive_frame(ctx.get(), frame.get());
  if (rc < 0) {
    error = std::string("the ") + name + " key frame does not decode: " +
            (rc == AVERROR_EOF ? std::string("no picture in it") : avError(rc));
    return PictureStatus::kUndecodable;
  }
  if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
    error = std::string("the ") + name + " key frame decodes with errors: damaged video";
    return PictureStatus::kUndecodable;
  }
  const int width = frame->width, height = frame->height;
  if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
    error = "the picture is " + std::to_string(width) + "x" + std::to_string(height) +
            ": larger than the console shows (" + std::to_string(kMaxPictureSide) + " on a side)";
    return PictureStatus::kUnsupported;
  }
  bool fullRange = false;
  const int subsampling = subsamplingOf(frame->format, fullRange);
  if (subsampling < 0) {
    const char* format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
    error = std::string("the picture's pixel format ") + (format != nullptr ? format : "unknown") +
            " cannot be made a JPEG (8-bit 4:2:0, 4:2:2, 4:4:4 or grey only)";
    return PictureStatus::kUnsupported;
  }
  fullRange = fullRange || frame->color_range == AVCOL_RANGE_JPEG;
  const int planes = subsampling == TJSAMP_GRAY ? 1 : 3;
  if (!fullRange) {
    if (av_frame_make_writable(frame.get()) < 0) {
      error = "out of memory for the picture";
      return PictureStatus::kUndecodable;
    }
    const int cw = subsampling == TJSAMP_444 ? width : (width + 1) / 2;
    const int ch = subsampling == TJSAMP_420 ? (height + 1) / 2 : height;
    toFullRange(*frame, planes, cw, ch);
  }
  std::unique_ptr<void, TjFree> tj(tjInitCompress());
  if (!tj) {
    error = "cannot start the JPEG compressor";
    return PictureStatus::kUndecodable;
  }
  const unsigned char* planeData[3] = {frame->data[0], frame->data[1], frame->data[2]};
  const int strides[3] = {frame->linesize[0], frame->linesize[1], frame->linesize[2]};
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  if (tjCompressFromYUVPlanes(tj.get(), planeData, width, strides, height, subsampling, &jpeg,
                              &jpegSize, kPictureQuality, 0) != 0) {
    error = std::string("cannot make the JPEG: ") + tjGetErrorStr2(tj.get());
    tjFree(jpeg);
    return PictureStatus::kUndecodable;
  }
  out.jpeg.assign(reinterpret_cast<const char*>(jpeg), jpegSize);
  tjFree(jpeg);
  out.width = width;
  out.height = height;
  return PictureStatus::kOk;
}

}  // namespace admin
