// Builds version 2 frames (frame.h) for the camera's hot path: the bytes
// are those of rec::MakeMediaFrame, written into one buffer that is kept
// from frame to frame (no allocation, no zero fill, the access unit copied
// once).
//
// Thread safety: a FrameWriter is used by one thread.

#ifndef DVR_PLUGINS_CAMERA_FRAME_WRITER_H_
#define DVR_PLUGINS_CAMERA_FRAME_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "frame.h"

namespace dvr::cam {

class FrameWriter {
 public:
  // The frame; valid until the next Write. The flag kHasParams and the
  // parameters' length are set from `params`.
  std::string_view Write(uint32_t stream, uint32_t sequence, int64_t captureUs,
                         const rec::MediaHeader& media, std::string_view params,
                         std::string_view data);

 private:
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
};

}  // namespace dvr::cam

#endif  // DVR_PLUGINS_CAMERA_FRAME_WRITER_H_
