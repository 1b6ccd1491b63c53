// The media frame of the recorder plugins: the payload of a live video, audio
// or alarm event from the test camera, of a stored record, and of a search
// result. A fixed 32-byte header, then the data:
//
//   offset size field
//        0    4 magic      0x4D415246 (the bytes "FRAM" in little-endian order)
//        4    2 version    1
//        6    2 kind       1 video (one JPEG picture), 2 audio (signed 16-bit
//                          PCM, 8 kHz, mono), 4 alarm (an XML text),
//                          0 end of a search's results (no data)
//        8    4 stream     stream number, 1..kMaxStream
//       12    4 sequence   per stream and kind, counting from 0 when the
//                          source starts; in an end marker the number of
//                          results the search sent
//       16    8 captureUs  capture time, microseconds since 1970 (UTC)
//       24    4 dataLen    bytes of data after the header
//       28    4 dataCrc    CRC-32 of those bytes
//
// Version 2 (the network camera's frames) keeps those 32 bytes, with dataLen
// and dataCrc covering everything after them, and adds a media header, the
// codec parameters when the frame carries them, then the media data:
//
//       32    2 codec      Codec below; its kind must match the frame's
//       34    1 flags      1 key frame (video; every audio frame is one),
//                          2 codec parameters follow the media header,
//                          4 first frame of a connection (a gap before it),
//                          8 from the camera's live sub-stream (a second,
//                          smaller stream for watching: never recorded)
//       35    1 channels   audio channels (0 for video)
//       36    4 rate       audio sample rate in Hz (0 for video)
//       40    8 ptsUs      presentation time on the source's clock, in
//                          microseconds from the connection's first frame
//       48    4 paramsLen  bytes of codec parameters (0 without flag 2)
//       52    4 reserved   0
//       56      params     H.264 and H.265: the parameter sets (VPS, SPS, PPS)
//                          as Annex B NAL units; AAC: the AudioSpecificConfig
//    56+paramsLen data     H.264 and H.265: one access unit in Annex B form;
//                          audio: one packet as it came from the source
//
// A frame carries its codec parameters on the first frame of a connection
// and whenever they change. Version 1 frames stay readable (stored files
// hold them). captureUs is the wall-clock time of the presentation time.
//
// Numbers are in the native byte order of the process (events never leave
// it; both targets are little-endian, so stored files read the same on
// either). The kind values equal the core's event type codes.
//
// Thread safety: pure functions; any thread.

#ifndef DVR_MEDIA_FRAME_H_
#define DVR_MEDIA_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dvr::rec {

constexpr uint32_t kFrameMagic = 0x4D415246u;
constexpr uint16_t kFrameVersion = 1;
constexpr uint16_t kMediaFrameVersion = 2;
constexpr size_t kFrameHeaderSize = 32;
constexpr size_t kMediaHeaderSize = 24;  // after kFrameHeaderSize, version 2
constexpr uint32_t kMaxStream = 999;
// Largest frame (header included) the recorder stores.
constexpr uint32_t kMaxFrameSize = 16u << 20;

enum Kind : uint16_t { kEndOfResults = 0, kVideo = 1, kAudio = 2, kAlarm = 4 };
constexpr uint32_t kAllKinds = kVideo | kAudio | kAlarm;

struct FrameHeader {
  uint32_t magic = kFrameMagic;
  uint16_t version = kFrameVersion;
  uint16_t kind = kVideo;
  uint32_t stream = 0;
  uint32_t sequence = 0;
  int64_t captureUs = 0;
  uint32_t dataLen = 0;
  uint32_t dataCrc = 0;
};
static_assert(sizeof(FrameHeader) == kFrameHeaderSize, "frame header layout");

enum Codec : uint16_t {
  kCodecNone = 0,
  kCodecH264 = 1,
  kCodecH265 = 2,
  kCodecAac = 16,
  kCodecPcmAlaw = 17,
  kCodecPcmMulaw = 18,
  kCodecL16 = 19,  // signed 16-bit big-endian PCM
};
enum MediaFlag : uint8_t { kKeyFrame = 1, kHasParams = 2, kFirstOfConnection = 4, kSubStream = 8 };

// The version 2 media header, as it stands after the frame header.
struct MediaHeader {
  uint16_t codec = kCodecNone;
  uint8_t flags = 0;
  uint8_t channels = 0;
  uint32_t rate = 0;
  int64_t ptsUs = 0;
  uint32_t paramsLen = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(MediaHeader) == kMediaHeaderSize, "media header layout");

// A version 2 frame taken apart; the views point into the frame.
struct MediaFrame {
  FrameHeader frame;
  MediaHeader media;
  std::string_view params;
  std::string_view data;
};

// "h264", "h265", "aac", "pcma", "pcmu", "l16" or "unknown".
const char* CodecName(uint32_t codec);
// The kind a codec belongs to (kVideo or kAudio), 0 for an unknown one.
uint16_t CodecKind(uint32_t codec);

// A whole version 2 frame: kind from the codec; `params` is set (and flag 2
// with it) when not empty.
std::string MakeMediaFrame(uint32_t stream, uint32_t sequence, int64_t captureUs,
                           const MediaHeader& media, std::string_view params,
                           std::string_view data);

// Takes a version 2 frame apart: ParseFrame, then a known codec of the
// frame's kind, paramsLen within the frame and matching flag 2, reserved 0.
// The checksum is not checked here.
bool ParseMediaFrame(const void* frame, size_t length, MediaFrame& out,
                     std::string* why = nullptr);

// "video", "audio", "alarm", "end" or "unknown".
const char* KindName(uint32_t kind);

// A whole frame: the header (magic, version, dataLen and dataCrc filled in)
// followed by `length` bytes of `data`.
std::string MakeFrame(Kind kind, uint32_t stream, uint32_t sequence, int64_t captureUs,
                      const void* data, size_t length);

// Reads the header of `length` bytes at `frame`. False, with the reason in
// `why` when given, unless the header is well-formed: magic, version (1, or 2
// with a well-formed media header, see ParseMediaFrame), a known
// kind, a stream in 1..kMaxStream (0 allowed for an end marker) and dataLen
// matching `length`. The data checksum is not checked here.
bool ParseFrame(const void* frame, size_t length, FrameHeader& header, std::string* why = nullptr);

// ParseFrame and the data checksum.
bool FrameIntact(const void* frame, size_t length, FrameHeader* header = nullptr);

}  // namespace dvr::rec

#endif  // DVR_MEDIA_FRAME_H_
