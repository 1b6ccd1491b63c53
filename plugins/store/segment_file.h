// The segment file: one stream's records of one time slot (a minute by
// default), appended in arrival order. Container format, version 1; every
// number little-endian:
//
//   File header (32 bytes)
//     0  8  magic    "DVRSEG\r\n"
//     8  4  version  1
//    12  4  stream   stream number
//    16  8  slotUs   start of the time slot, microseconds since 1970 UTC
//    24  4  crc      CRC-32 of bytes 0..23
//    28  4  reserved 0
//   Records, from offset 32 to the end of the file, each
//     0  4  length   N, the body size: 1..kMaxFrameSize
//     4  4  crc      CRC-32 of the body
//     8  N  body     one frame (frame.h) of the file's stream
//
// A file is only ever appended to. A record is valid when its length is in
// range, the whole body lies within the file, the checksum matches and the
// body is a well-formed frame of the file's stream with a capture time in
// [0, kMaxCaptureUs). Recovery keeps the
// records up to the first invalid one and cuts the file there: after a crash
// that is a record torn by the crash, and nothing after it can be trusted.
//
// Thread safety: pure functions and plain file operations; distinct files
// from any thread.

#ifndef DVR_STORE_SEGMENT_FILE_H_
#define DVR_STORE_SEGMENT_FILE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "frame.h"

namespace dvr::rec {

constexpr uint32_t kSegmentVersion = 1;
constexpr size_t kSegmentHeaderSize = 32;
constexpr size_t kRecordHeaderSize = 8;

struct SegmentHeader {
  uint32_t version = kSegmentVersion;
  uint32_t stream = 0;
  int64_t slotUs = 0;
};

std::string EncodeSegmentHeader(const SegmentHeader& header);
// False unless `bytes` (at least kSegmentHeaderSize) hold a valid header.
bool DecodeSegmentHeader(const void* bytes, size_t length, SegmentHeader& header);

// The 8 bytes before a record body.
void EncodeRecordHeader(const void* body, uint32_t length, uint8_t out[kRecordHeaderSize]);

// Capture times a stored record may have: from 0 up to (not including)
// this, the year 11100 or so (the index packs times in 1/16 µs).
constexpr int64_t kMaxCaptureUs = int64_t{1} << 58;

// One valid record found by ScanSegment.
struct ScannedRecord {
  int64_t offset = 0;  // of the record header
  uint32_t length = 0;  // of the body
  FrameHeader frame;
  uint16_t codec = 0;  // of a version 2 frame, else 0
  uint8_t flags = 0;   // kKeyFrame for a video key frame of a version 2 frame
                       // and for every other record (each stands alone), else 0
};

// The codec and index flags (as in ScannedRecord) of a well-formed frame.
void IndexFlagsOf(const void* frame, size_t length, const FrameHeader& header, uint16_t& codec,
                  uint8_t& flags);

// Reads the records of the open file `fd` (of `stream`) from `offset` on,
// calling `each` for every valid one, and returns the offset where the last
// valid record ends (the file size when the file ends with a valid record).
// A damaged record does not end the scan: it goes on at the next valid
// record (found by its frame magic and checked whole), and `skipped`, when
// given, grows by the bytes passed over. -1 when the file cannot be read.
int64_t ScanSegment(int fd, uint32_t stream, int64_t offset,
                    const std::function<void(const ScannedRecord&)>& each,
                    int64_t* skipped = nullptr);

// Reads the body of the record at `offset` (header included in the check:
// `length` must match and the checksum hold) into `body`. False otherwise.
bool ReadRecord(int fd, int64_t offset, uint32_t length, std::string& body);

}  // namespace dvr::rec

#endif  // DVR_STORE_SEGMENT_FILE_H_
