// The codec parameters of stored H.264 and H.265 video (frame.h version 2):
// the parameter sets a decoder needs before a key frame. A camera sends them
// on the first frame of a connection and whenever they change (flag
// kHasParams); many also repeat them in band, before the picture of each key
// frame. The MP4 export and the console's latest picture find them the same
// way: the key frame's own, else those in its access unit, else those of the
// newest video frame before it that carries them.
//
// Thread safety: InBandParameterSets is pure; the Newest*ParamsBefore use
// `reader` on the calling thread only (`cancel` may be set from any thread).

#ifndef DVR_STORE_VIDEO_PARAMS_H_
#define DVR_STORE_VIDEO_PARAMS_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "store.h"

namespace dvr::rec {

// The parameter sets (H.264: SPS, PPS; H.265: VPS, SPS, PPS) that precede
// the first picture of an Annex B access unit, with 4-byte start codes;
// empty when there are none.
std::string InBandParameterSets(uint16_t codec, std::string_view au);

// The parameters a video frame carried.
struct StoredParams {
  bool found = false;
  int64_t us = 0;  // capture time of the frame that carried them
  uint16_t codec = 0;
  std::string params;
};

// The newest video frame of `stream` captured in [floorUs, beforeUs) that
// carries codec parameters, read backwards in windows (32 s, doubling), each
// window's frames read in full. `out.found` is false when there is none.
// False with `error` set when the index cannot be read, or when `cancel`
// became true (checked per frame; `*cancelled` is then set). Frames that
// cannot be read (removed by retention meanwhile) are skipped.
bool NewestVideoParamsBefore(StoreReader& reader, uint32_t stream, int64_t floorUs,
                             int64_t beforeUs, StoredParams& out, std::string& error,
                             const std::atomic<bool>* cancel = nullptr, bool* cancelled = nullptr);

// The same for audio (an AAC AudioSpecificConfig), which a camera sends on
// the first audio frame of a connection only. It is looked for first where
// that frame should be (the sequence number of the frame at beforeUs counts
// the frames since the connection began, at the spacing of the seconds
// before it; a minute and 2 % of the way either side), then back from
// beforeUs as above. Of the frames in each window only those that start a
// run of sequence numbers (sequence 0, or not one after the frame before)
// and the window's first are read.
bool NewestAudioParamsBefore(StoreReader& reader, uint32_t stream, int64_t floorUs,
                             int64_t beforeUs, StoredParams& out, std::string& error,
                             const std::atomic<bool>* cancel = nullptr, bool* cancelled = nullptr);

}  // namespace dvr::rec

#endif  // DVR_STORE_VIDEO_PARAMS_H_
