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
// The progressive moov is written into space kept for it before the samples
// (a bound from the number of indexed frames; a `free` box, a hole in the
// file, holds what it leaves), so the file is written once. The file is
// synced to the disk before it is renamed to `outPath`.
//
// Frames in the old format (version 1: JPEG pictures, 8 kHz PCM) are not
// exported; a range with only those counts as nothing recorded. G.711 and
// L16 audio cannot go into MP4 without encoding it again: such audio is left
// out (ExportInfo::omittedAudio says so) and the video exported alone; a
// range with only such audio counts as nothing recorded (omittedAudio set).
//
// Where the file starts: the newest video key frame at or before `fromUs`,
// found by reading the frames of a look-back window before it (4 s, doubled
// up to 5 minutes); without one, the first key frame after `fromUs`. Its
// codec parameters come from the key frame itself, its in-band parameter
// sets, or the newest frame before it that carries them (read further back,
// up to the oldest record of the stream: a camera sends them once per
// connection). AAC takes the AudioSpecificConfig of its first frame, else
// the newest one stored before it (as far back as the stream goes: a camera
// sends it with a connection's first audio frame, which may lie before that
// connection's first key frame), else the audio starts at the first frame
// after it that carries one; with none at all the audio is left out
// (omittedAudio, omittedAudioReason): a config is never made up. Audio-only
// streams start at the first audio frame at or after `fromUs`.
//
// Time: capture times are rescaled to 90 kHz (video; 16 kHz for ranges over
// 12 hours, so that a gap of up to 74 hours fits one sample) and the sample
// rate (audio: a gap of up to 24 hours at 48 kHz), measured from
// max(fromUs, startUs). In the progressive layout the
// frames before `fromUs` have negative times and an edit list hides them:
// ffprobe reports start_time 0 and a duration of about endUs - fromUs, and
// players begin at `fromUs` (after decoding from the key frame). The
// fragmented layout has no edit list (a Media Source buffer does not apply
// one): its time starts at 0 at the key frame; a player seeks to
// ExportInfo::skipUs itself. Frames are taken in capture time order, so the
// stream must not have B-frames (cameras' live streams do not); two frames
// with the same time are kept one tick apart.
//
// Codec parameters that change inside the range (another resolution after a
// reconnect, another audio codec) end the file at the frame that changes
// them: ExportInfo::changedAtUs says where; another export starting there
// gets the rest. A change is a change of meaning (codec_config.h): a
// reconnect that sends the same parameter sets in other bytes, or the same
// AudioSpecificConfig with the explicit "no SBR" signal, goes on in the
// same file after the gap.
//
// A stored record that fails its check (damage on the disk) is left out,
// with the video frames after it up to the next key frame (they refer to
// it); the picture before holds meanwhile and ExportInfo::damagedLeftOut
// counts them. When nothing but damaged frames is left, the export fails
// saying so (never as "nothing recorded", never as removed by retention).
//
// Thread safety: ExportMp4 uses only its arguments (and `reader` on the
// calling thread); distinct readers may export on distinct threads at the
// same time. `cancel` may be set from any thread; it is checked per frame.

#ifndef DVR_STORE_MP4_EXPORT_H_
#define DVR_STORE_MP4_EXPORT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "store.h"

struct AVPacket;
struct AVStream;

namespace dvr::rec {

enum class Mp4Layout { kProgressive, kFragmented };

struct ExportRequest {
  uint32_t stream = 0;
  int64_t fromUs = 0;  // capture times, µs since 1970 UTC; fromUs < toUs
  int64_t toUs = 0;    // exclusive
  Mp4Layout layout = Mp4Layout::kProgressive;
  // Called on the exporting thread after each frame is written with its
  // capture time (progress for a user; it may not call into `reader`).
  std::function<void(int64_t doneUs)> progress;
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
  // From startUs to the instant players begin at (fromUs when the file
  // starts at an earlier key frame, else 0). Progressive files hide this
  // part with an edit list; a fragmented file's player seeks there.
  int64_t skipUs = 0;
  // CodecName() of audio that was left out, empty when none was, and why:
  // MP4 cannot hold it without encoding it again (G.711, L16), or no AAC
  // AudioSpecificConfig of it is stored.
  std::string omittedAudio;
  std::string omittedAudioReason;
  // Non-zero: the codec parameters changed at this capture time and the
  // file ends there (before toUs).
  int64_t changedAtUs = 0;
  // Gaps of more than a second in the recording inside the file, each shown
  // as one long sample.
  int gaps = 0;
  // Frames left out for damage: stored records that fail their check, and
  // the video frames after such a one up to the next key frame (they refer
  // to it). The picture before them is held meanwhile.
  uint64_t damagedLeftOut = 0;
};

enum class ExportStatus { kOk, kNothingRecorded, kCancelled, kFailed };

// Writes the MP4 of `request` to the file `outPath` (created or truncated).
// kNothingRecorded when the range holds no exportable video or audio frame,
// kCancelled when `cancel` became true, kFailed with `error` set when the
// index or a file cannot be read (a segment removed by retention while it
// was being read ends the export this way), when all the range holds is
// damaged (info.damagedLeftOut counts it), or the file cannot be written.
// `outPath` holds a whole file only on kOk.
ExportStatus ExportMp4(StoreReader& reader, const ExportRequest& request,
                       const std::string& outPath, ExportInfo& info, std::string& error,
                       const std::atomic<bool>* cancel = nullptr);

// The picture size in H.264 or H.265 parameter sets followed by an access
// unit (libavcodec's parser, no decoding); 0 x 0 when it cannot be read.
// Shared with the console's live muxer.
void PictureSize(uint16_t codec, const std::string& params, std::string_view au, int& width,
                 int& height);

// A raw AAC packet from `data`: an ADTS header, when a source left one on,
// is taken off.
std::string_view RawAac(std::string_view data);

// A packet of stream `st` holding a copy of `data`, stamped `us` µs after
// the file's time 0 in the stream's time base and at least one tick after
// `lastTs` (INT64_MIN before the first; set to the packet's stamp), flagged
// as a key frame when `key`. Null when out of memory. Shared with the
// console's live muxer.
AVPacket* NewFramePacket(AVStream* st, int64_t us, int64_t& lastTs, std::string_view data, bool key);

}  // namespace dvr::rec

#endif  // DVR_STORE_MP4_EXPORT_H_
