// One key frame to a JPEG (see key_frame_picture.h for the contract).

#include "key_frame_picture.h"

#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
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

// These deleters release the FFmpeg and TurboJPEG objects on every return path. The FFmpeg calls
// take the address of a pointer and null it, which here affects only the parameter.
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

// The JPEG subsampling of a planar YUV (or grey) format of 8 to 16 bits in
// the machine's byte order, with its bits per sample; -1 for any other.
int subsamplingOf(int format, int& depth, bool& fullRange) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  // The YUVJ formats state full range through the format itself; the caller also considers the
  // frame's color_range.
  fullRange = format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
              format == AV_PIX_FMT_YUVJ444P;
  // A format with one of these flags is laid out in a way eightBitPlanes() does not read, for
  // instance palette indices, hardware surfaces or RGB samples.
  constexpr uint64_t kOther = AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL |
                              AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_BAYER |
                              AV_PIX_FMT_FLAG_FLOAT;
  // Grey formats do not carry the planar flag, so it is required only with three components.
  if (d == nullptr || (d->flags & kOther) != 0 ||
      (d->nb_components != 1 && d->nb_components != 3) ||
      (d->nb_components == 3 && (d->flags & AV_PIX_FMT_FLAG_PLANAR) == 0)) {
    return -1;
  }
  depth = d->comp[0].depth;
  const int bytes = depth > 8 ? 2 : 1;
  for (int c = 0; c < d->nb_components; ++c) {
    // Each component must fill its own plane with tightly packed samples in the low bits. Planar
    // 10-bit 4:2:0 passes with a step of 2 and a shift of 0; NV12 fails because both its chroma
    // components share plane 1.
    if (d->comp[c].depth != depth || d->comp[c].plane != c || d->comp[c].step != bytes ||
        d->comp[c].shift != 0 || d->comp[c].offset != 0) {
      return -1;
    }
  }
  if (depth < 8 || depth > 16) return -1;
  if (d->nb_components == 1) return TJSAMP_GRAY;
  // The log2 values are chroma shifts: 1 halves that direction, 0 keeps it. Other combinations,
  // such as 4:1:1 with a width shift of 2, fall through to -1.
  if (d->log2_chroma_w == 1 && d->log2_chroma_h == 1) return TJSAMP_420;
  if (d->log2_chroma_w == 1 && d->log2_chroma_h == 0) return TJSAMP_422;
  if (d->log2_chroma_w == 0 && d->log2_chroma_h == 0) return TJSAMP_444;
  return -1;
}

// 8-bit full-range planes for the compressor: samples of more than 8 bits
// rounded to 8, limited-range (TV) samples (luma 16..235, chroma 16..240)
// stretched to 0..255.
struct Planes {
  std::vector<unsigned char> data[3];
  int width[3] = {}, height[3] = {};
};

Planes eightBitPlanes(const AVFrame& f, int planes, int subsampling, int depth, bool fullRange) {
  uint8_t luma[256], chroma[256];
  for (int v = 0; v < 256; ++v) {
    // Adding 109, half of 219, rounds to the nearest value: 16 gives 0, 126 gives 128 and 235
    // gives 255. Inputs outside 16..235 are clamped below.
    const int y = fullRange ? v : ((v - 16) * 255 + 109) / 219;
    // Chroma is stretched around its neutral value 128. Integer division truncates toward zero, so
    // the rounding term takes the sign of the difference. 16 gives 0, while 240 gives 256 and
    // needs the clamp to 255.
    const int c = fullRange ? v : 128 + ((v - 128) * 255 + (v >= 128 ? 112 : -112)) / 224;
    luma[v] = static_cast<uint8_t>(y < 0 ? 0 : y > 255 ? 255 : y);
    chroma[v] = static_cast<uint8_t>(c < 0 ? 0 : c > 255 ? 255 : c);
  }
  const int shift = depth - 8;
  const unsigned round = shift > 0 ? 1u << (shift - 1) : 0;
  Planes out;
  for (int p = 0; p < planes; ++p) {
    const uint8_t* table = p == 0 ? luma : chroma;
    // Odd sizes round up, so a width of 1921 has 961 chroma samples. 4:2:2 halves only the width,
    // 4:2:0 the height as well.
    const int w = p == 0 || subsampling == TJSAMP_444 ? f.width : (f.width + 1) / 2;
    const int h = p == 0 || subsampling != TJSAMP_420 ? f.height : (f.height + 1) / 2;
    out.width[p] = w;
    out.height[p] = h;
    out.data[p].resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    unsigned char* to = out.data[p].data();
    for (int row = 0; row < h; ++row) {
      // linesize can exceed the row's width because of padding, so each row is located afresh; the
      // output is packed without gaps.
      const uint8_t* line = f.data[p] + static_cast<ptrdiff_t>(row) * f.linesize[p];
      if (shift == 0) {
        for (int x = 0; x < w; ++x) *to++ = table[line[x]];
      } else {
        for (int x = 0; x < w; ++x) {
          uint16_t v;
          // Copying the two bytes avoids reading a uint16_t through a byte pointer, with its
          // alignment and aliasing rules.
          std::memcpy(&v, line + 2 * x, 2);
          // For 10 bits the shift is 2 and the rounding term 2: 940 becomes 235, but 1023 becomes
          // 256, hence the clamp before the table lookup.
          const unsigned s = (v + round) >> shift;
          *to++ = table[s > 255 ? 255 : s];
        }
      }
    }
  }
  return out;
}

}  // namespace

PictureStatus DecodeKeyFrame(uint16_t codec, std::string_view params, std::string_view accessUnit,
                             KeyFramePicture& out, std::string& error) {
  // Clearing the result first means a failed call never leaves an earlier picture in it; the
  // fields are filled only after the compressor succeeds.
  out = KeyFramePicture{};
  // The decoder's own complaints about damaged video would go to the core's
  // standard error; what went wrong comes back in `error` instead.
  static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
  (void)quiet;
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
  // The size limit keeps the cast to int in range, with room for the padding av_new_packet() adds
  // after the data.
  if (!ctx || !packet || !frame || size > static_cast<size_t>(INT32_MAX / 2) ||
      av_new_packet(packet.get(), static_cast<int>(size)) < 0) {
    error = "out of memory for the decoder";
    return PictureStatus::kUndecodable;
  }
  ctx->thread_count = 1;
  // This bounds the area, not the sides: 16000x2000 is below 8192 * 8192 pixels, so the sides are
  // checked again after decoding.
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
  // Parameter sets go in front because the decoder needs them before the slices that refer to
  // them. Empty views are skipped since their data pointer may be null.
  if (!params.empty()) std::memcpy(packet->data, params.data(), params.size());
  if (!accessUnit.empty()) std::memcpy(packet->data + params.size(), accessUnit.data(), accessUnit.size());
  packet->flags |= AV_PKT_FLAG_KEY;
  rc = avcodec_send_packet(ctx.get(), packet.get());
  // The decoder may hold a picture back for reordering; the null packet starts draining, after
  // which receiving yields the picture or AVERROR_EOF if there was none.
  if (rc >= 0) rc = avcodec_send_packet(ctx.get(), nullptr);  // no more: the picture comes out
  if (rc >= 0) rc = avcodec_receive_frame(ctx.get(), frame.get());
  if (rc < 0) {
    error = std::string("the ") + name + " key frame does not decode: " +
            (rc == AVERROR_EOF ? std::string("no picture in it") : avError(rc));
    return PictureStatus::kUndecodable;
  }
  // A frame can be returned successfully and still be marked as damaged, so the return code alone
  // is not enough.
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
  int depth = 8;
  const int subsampling = subsamplingOf(frame->format, depth, fullRange);
  if (subsampling < 0) {
    const char* format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
    error = std::string("the picture's pixel format ") + (format != nullptr ? format : "unknown") +
            " cannot be made a JPEG (planar 4:2:0, 4:2:2, 4:4:4 or grey of 8 to 16 bits only)";
    return PictureStatus::kUnsupported;
  }
  // Ordinary YUV formats can be full range too, which only color_range tells. An unspecified range
  // is treated as limited.
  fullRange = fullRange || frame->color_range == AVCOL_RANGE_JPEG;
  const int planeCount = subsampling == TJSAMP_GRAY ? 1 : 3;
  const Planes planes = eightBitPlanes(*frame, planeCount, subsampling, depth, fullRange);
  std::unique_ptr<void, TjFree> tj(tjInitCompress());
  if (!tj) {
    error = "cannot start the JPEG compressor";
    return PictureStatus::kUndecodable;
  }
  const unsigned char* planeData[3] = {planes.data[0].data(), planes.data[1].data(),
                                       planes.data[2].data()};
  // The planes were packed without padding, so each stride equals the plane's width. For grey the
  // second and third planes are empty and TurboJPEG reads only the first.
  const int strides[3] = {planes.width[0], planes.width[1], planes.width[2]};
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  // With a null buffer and size 0 TurboJPEG allocates the output itself, so it must be released
  // with tjFree() on both the failure and the success path.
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
