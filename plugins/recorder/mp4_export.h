// MP4 of a stored time range: the stored frames of one stream (H.264 or
// H.265 video, AAC, G.711 or L16 audio, frame.h version 2), copied as they
// are into an MP4 file, never decoded or encoded again.
//
// The file starts at the key frame at or before `fromUs` (a picture needs
// it) and ends with the last frame before `toUs`; an edit list makes players
// start at `fromUs`, and ExportInfo says where the asked instant falls.
// Sample durations come from the frames' capture times; a gap in the
// recording (a camera offline, a reconnect) shows as one long sample, not
// as missing time. Two layouts:
//
//   kProgressive  ftyp, moov, then mdat: plays and seeks everywhere, can be
//                 downloaded and opened as a file
//   kFragmented   ftyp + moov (the init segment, no samples) and then one
//                 moof + mdat per key frame interval, for Media Source
//                 Extensions in a browser
//
// Frames in the old format (version 1: JPEG pictures, 8 kHz PCM) are not
// exported; a range with only those counts as nothing recorded.
//
// Thread safety: ExportMp4 uses only its arguments; distinct readers may
// export on distinct threads at the same time.

#ifndef DVR_RECORDER_MP4_EXPORT_H_
#define DVR_RECORDER_MP4_EXPORT_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "store.h"

namespace dvr::rec {

enum class Mp4Layout { kProgressive, kFragmented };

struct ExportRequest {
  uint32_t stream = 0;
  int64_t fromUs = 0;  // capture times, µs since 1970 UTC; fromUs < toUs
  int64_t toUs = 0;    // exclusive
  Mp4Layout layout = Mp4Layout::kProgressive;
};

struct ExportInfo {
  int64_t startUs = 0;  // capture time of the first frame in the file (a key frame)
  int64_t endUs = 0;    // capture time of the end of the last frame
  uint64_t videoFrames = 0;
  uint64_t audioFrames = 0;
  std::string videoCodec;  // CodecName() of the video, empty without video
  std::string audioCodec;  // of the audio, empty without audio
  int width = 0;           // of the video, from its parameter sets
  int height = 0;
  int64_t bytes = 0;  // of the file written
};

enum class ExportStatus { kOk, kNothingRecorded, kCancelled, kFailed };

// Writes the MP4 of `request` to the file `outPath` (created or truncated).
// kNothingRecorded when the range holds no exportable video or audio frame,
// kCancelled when `cancel` became true, kFailed with `error` set when the
// index or a file cannot be read (a segment removed by retention while it
// was being read ends the export this way) or the file cannot be written.
// `outPath` holds a whole file only on kOk.
ExportStatus ExportMp4(StoreReader& reader, const ExportRequest& request,
                       const std::string& outPath, ExportInfo& info, std::string& error,
                       const std::atomic<bool>* cancel = nullptr);

}  // namespace dvr::rec

#endif  // DVR_RECORDER_MP4_EXPORT_H_
