// One stored video key frame (H.264 or H.265 in Annex B form, with the
// parameter sets in force for it) decoded with libavcodec and compressed to
// a JPEG with libjpeg-turbo: the picture the console shows of a camera. Only
// that one picture is decoded; nothing stored is ever encoded again.
//
// The stored bytes come from a camera and are treated as outside input: a
// frame that does not decode or decodes with errors (kUndecodable), a picture
// over kMaxPictureSide pixels on a side or in a pixel format other than
// planar 4:2:0, 4:2:2, 4:4:4 or grey of 8 to 16 bits a sample (kUnsupported)
// gets an error text, never a crash. Samples of more than 8 bits are rounded
// to 8; limited-range (TV) pictures are stretched to the full range a JPEG
// holds.
// Where the console is built without FFmpeg's libraries every call answers
// kNotBuilt (key_frame_picture_missing.cc).
//
// Thread safety: any thread; calls share nothing. Decoding uses one thread.

#ifndef DVR_SAMPLES_ADMIN_KEY_FRAME_PICTURE_H_
#define DVR_SAMPLES_ADMIN_KEY_FRAME_PICTURE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace admin {

enum class PictureStatus { kOk, kUndecodable, kUnsupported, kNotBuilt };

struct KeyFramePicture {
  std::string jpeg;
  int width = 0;
  int height = 0;
};

constexpr int kMaxPictureSide = 8192;
constexpr int kPictureQuality = 85;  // JPEG quality

// Decodes the access unit `accessUnit` of `codec` (frame.h: kCodecH264 or
// kCodecH265) after the parameter sets `params` (may be empty when the access
// unit carries them) into `out`. On anything but kOk `error` says why.
PictureStatus DecodeKeyFrame(uint16_t codec, std::string_view params, std::string_view accessUnit,
                             KeyFramePicture& out, std::string& error);

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_KEY_FRAME_PICTURE_H_
