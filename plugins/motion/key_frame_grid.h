// Decodes a camera's key frames, one at a time and nothing else, into the
// detector's coarse luma grid (motion_detector.h). libavcodec with the loop
// filter skipped and one thread: a key frame decodes alone, so the decoder
// is drained and reset after each and never holds a picture back.
//
// Thread safety: one thread per object.
#ifndef DVR_PLUGINS_MOTION_KEY_FRAME_GRID_H_
#define DVR_PLUGINS_MOTION_KEY_FRAME_GRID_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "motion_detector.h"

namespace dvr::motion {

class KeyFrameGrid {
 public:
  KeyFrameGrid();
  ~KeyFrameGrid();
  KeyFrameGrid(const KeyFrameGrid&) = delete;
  KeyFrameGrid& operator=(const KeyFrameGrid&) = delete;

  // Decodes one access unit (Annex B) of `codec` (frame.h: kCodecH264 or
  // kCodecH265), with the stream's parameter sets `params` in front (may be
  // empty when the unit carries them). False with the reason in `why`.
  bool Decode(uint16_t codec, std::string_view params, std::string_view unit, LumaGrid& out,
              std::string& why);

  // Reduces a luma plane to the grid (every second pixel of every second row
  // is read).
  static void Reduce(const uint8_t* luma, int stride, int width, int height, LumaGrid& out);

 private:
  struct Av;
  std::unique_ptr<Av> av_;
  uint16_t codec_ = 0;
};

}  // namespace dvr::motion

#endif  // DVR_PLUGINS_MOTION_KEY_FRAME_GRID_H_
