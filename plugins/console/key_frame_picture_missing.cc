// Without FFmpeg's libraries: no picture of H.264 or H.265 video.

#include "key_frame_picture.h"

namespace admin {

PictureStatus DecodeKeyFrame(uint16_t, std::string_view, std::string_view, KeyFramePicture&,
                             std::string& error) {
  error = "this console was built without FFmpeg's libavcodec: it cannot show pictures of "
          "H.264 or H.265 video";
  return PictureStatus::kNotBuilt;
}

}  // namespace admin
