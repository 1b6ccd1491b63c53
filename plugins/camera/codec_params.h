// What the camera plugin reads in the media it passes through (it never
// decodes): the NAL units of an H.264 or H.265 access unit in Annex B form,
// whether the unit is a key frame, and the parameter sets (VPS, SPS, PPS) it
// carries in-band, so that a frame can carry the codec parameters whenever
// they change. The input comes from a network peer: every length is checked
// and nothing is read outside the buffer.
//
// Thread safety: pure functions; any thread.

#ifndef DVR_PLUGINS_CAMERA_CODEC_PARAMS_H_
#define DVR_PLUGINS_CAMERA_CODEC_PARAMS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"

namespace dvr::cam {

// The NAL units of an Annex B buffer (start codes 00 00 01 or 00 00 00 01),
// without their start codes and trailing zero bytes; empty units are
// skipped. Bytes before the first start code (the whole buffer when it has
// none) make one unit as well.
std::vector<std::string_view> SplitAnnexB(std::string_view buffer);

// The position of the first start code (00 00 01 or 00 00 00 01) at or after
// `from`, with its length (3 or 4) in `codeLen`; npos when there is none.
size_t NextStartCode(std::string_view buffer, size_t from, size_t& codeLen);

// The NAL unit type of the unit `nal` (its first bytes), -1 when too short.
int NalType(rec::Codec codec, std::string_view nal);

// The NAL unit type of the access unit's first slice (a VCL unit: H.264
// 1..5, H.265 0..31), -1 when it holds no picture (only parameter sets, SEI
// and the like). The scan ends at that slice.
int FirstSliceType(rec::Codec codec, std::string_view accessUnit);

// True when the access unit's picture is an IDR (H.264) or IRAP (H.265)
// picture, as its first slice says (the scan stops there).
bool IsKeyFrame(rec::Codec codec, std::string_view accessUnit);

// The parameter sets of `accessUnit` (H.264: SPS and PPS; H.265: VPS, SPS
// and PPS) in Annex B form with 4-byte start codes, in the order they
// appear; empty when it holds none.
std::string ParameterSets(rec::Codec codec, std::string_view accessUnit);

// The parameter sets of codec extradata: Annex B as it is, or the
// length-prefixed configuration record (avcC / hvcC) converted to Annex B.
// Empty, with `why`, when it is neither or is cut short.
std::string ParameterSetsFromExtradata(rec::Codec codec, std::string_view extradata,
                                       std::string* why = nullptr);

}  // namespace dvr::cam

#endif  // DVR_PLUGINS_CAMERA_CODEC_PARAMS_H_
