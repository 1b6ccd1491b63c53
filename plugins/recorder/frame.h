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
// Numbers are in the native byte order of the process (events never leave
// it; both targets are little-endian, so stored files read the same on
// either). The kind values equal the core's event type codes.
//
// Thread safety: pure functions; any thread.

#ifndef DVR_RECORDER_FRAME_H_
#define DVR_RECORDER_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace dvr::rec {

constexpr uint32_t kFrameMagic = 0x4D415246u;
constexpr uint16_t kFrameVersion = 1;
constexpr size_t kFrameHeaderSize = 32;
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

// "video", "audio", "alarm", "end" or "unknown".
const char* KindName(uint32_t kind);

// A whole frame: the header (magic, version, dataLen and dataCrc filled in)
// followed by `length` bytes of `data`.
std::string MakeFrame(Kind kind, uint32_t stream, uint32_t sequence, int64_t captureUs,
                      const void* data, size_t length);

// Reads the header of `length` bytes at `frame`. False, with the reason in
// `why` when given, unless the header is well-formed: magic, version, a known
// kind, a stream in 1..kMaxStream (0 allowed for an end marker) and dataLen
// matching `length`. The data checksum is not checked here.
bool ParseFrame(const void* frame, size_t length, FrameHeader& header, std::string* why = nullptr);

// ParseFrame and the data checksum.
bool FrameIntact(const void* frame, size_t length, FrameHeader* header = nullptr);

}  // namespace dvr::rec

#endif  // DVR_RECORDER_FRAME_H_
