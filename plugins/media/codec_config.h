// Whether two codec parameters of a stream mean the same: what the camera
// asks before it stores parameters again and what the MP4 export asks
// before it ends a file at a change. Bytes are no measure: a camera may
// send its H.264 SPS and PPS once in the session description and twice in
// front of an IDR picture, or an AudioSpecificConfig with and without the
// explicit "no SBR" extension, and it is still one recording.
//
//   H.264 (SPS, PPS) and H.265 (VPS, SPS, PPS): the same set of parameter
//   set NAL units (start codes, trailing zero bytes, duplicates and order do
//   not count; other NAL units are not parameters and do not count either).
//   AAC: the same AudioSpecificConfig fields (object type, sampling rate,
//   channels, frame length, core coder delay, SBR and PS as signalled, an
//   absent SBR signal the same as "no SBR"). A config that cannot be read
//   (or a layout not handled here) is compared by its bytes.
//   Any other codec: by bytes.
//
// The input may come from a network peer: every length is checked and
// nothing is read outside the buffer.
//
// Thread safety: pure functions; any thread.

#ifndef DVR_MEDIA_CODEC_CONFIG_H_
#define DVR_MEDIA_CODEC_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace dvr::rec {

// True when `a` and `b`, codec parameters of `codec` (frame.h Codec) as a
// version 2 frame carries them, mean the same.
bool SameCodecParams(uint16_t codec, std::string_view a, std::string_view b);

// The parameter sets of `params` (H.264 or H.265, Annex B), each distinct
// one once, in the order they first appear, with 4-byte start codes: what a
// sample entry needs. Other codecs: `params` as it is.
std::string DistinctParameterSets(uint16_t codec, std::string_view params);

// The fields of an AudioSpecificConfig that say how to decode the stream.
struct AacConfig {
  int objectType = 0;
  uint32_t rate = 0;
  int channels = 0;  // channel configuration (1..7)
  int frameLength = 0;  // 0: 1024 samples, 1: 960
  int coreCoderDelay = -1;  // -1: no core coder
  int extensionFlag = 0;
  bool sbr = false;
  uint32_t sbrRate = 0;
  bool ps = false;
};

// Reads an AudioSpecificConfig; false when it is cut short or uses a layout
// not handled here (a program config element, an object type without the
// general audio config).
bool ParseAacConfig(std::string_view config, AacConfig& out);

}  // namespace dvr::rec

#endif  // DVR_MEDIA_CODEC_CONFIG_H_
