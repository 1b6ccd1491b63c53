/*
 * Converts a segment file's header and records between memory and bytes on disk. A record is a
 * body preceded by its length and the body's checksum. ScanSegment walks the records in order to
 * find where the valid ones end, while ReadRecord fetches one whose place and length are already
 * known. Neither moves the descriptor's file position, since both read through ReadAt.
 */
#include "segment_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "crc32.h"

namespace dvr::rec {
namespace {

constexpr char kMagic[8] = {'D', 'V', 'R', 'S', 'E', 'G', '\r', '\n'};

// Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads exactly `length` bytes at `offset`; false on a short read or error.
bool ReadAt(int fd, void* out, size_t length, int64_t offset) {
  auto* p = static_cast<uint8_t*>(out);
  while (length > 0) {
    const ssize_t n = pread(fd, p, length, static_cast<off_t>(offset));
    // A signal may interrupt the read before any byte arrives; a return of 0 below means end of
    // file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

std::string EncodeSegmentHeader(const SegmentHeader& h) {
  uint8_t b[kSegmentHeaderSize] = {};
  std::memcpy(b, kMagic, sizeof kMagic);
  Put32(b + 8, h.version);
  Put32(b + 12, h.stream);
  Put64(b + 16, static_cast<uint64_t>(h.slotUs));
  // Must come last, as it covers the 24 bytes filled in above.
  Put32(b + 24, Crc32(b, 24));
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

bool DecodeSegmentHeader(const void* bytes, size_t length, SegmentHeader& h) {
  if (length < kSegmentHeaderSize) return false;
  const auto* b = static_cast<const uint8_t*>(bytes);
  // `h` stays untouched if this check fails, but is already filled in when the version or stream
  // is rejected below.
  if (std::memcmp(b, kMagic, sizeof kMagic) != 0 || Get32(b + 24) != Crc32(b, 24)) return false;
  h.version = Get32(b + 8);
  h.stream = Get32(b + 12);
  h.slotUs = static_cast<int64_t>(Get64(b + 16));
  return h.version == kSegmentVersion && h.stream >= 1 && h.stream <= kMaxStream;
}

void EncodeRecordHeader(const void* body, uint32_t length, uint8_t out[kRecordHeaderSize]) {
  Put32(out, length);
  Put32(out + 4, Crc32(body, length));
}

// Returns the offset just past the last valid record, or -1 when the file cannot be read. `offset`
// must be a record boundary.
int64_t ScanSegment(int fd, uint32_t stream, int64_t offset,
                    const std::function<void(const ScannedRecord&)>& each) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  const int64_t size = st.st_size;
  std::vector<uint8_t> body;
  while (offset + static_cast<int64_t>(kRecordHeaderSize) <= size) {
    uint8_t head[kRecordHeaderSize];
    if (!ReadAt(fd, head, sizeof head, offset)) return -1;
    const uint32_t length = Get32(head);
    // Checked before the resize, so a garbage length cannot cause a huge allocation; a record cut
    // short at the end of the file also stops here.
    if (length < kFrameHeaderSize || length > kMaxFrameSize ||
        offset + static_cast<int64_t>(kRecordHeaderSize) + length > size) {
      break;
    }
    body.resize(length);
    if (!ReadAt(fd, body.data(), length, offset + static_cast<int64_t>(kRecordHeaderSize))) {
      return -1;
    }
    ScannedRecord r;
    r.offset = offset;
    r.length = length;
    if (Crc32(body.data(), length) != Get32(head + 4) ||
        !ParseFrame(body.data(), length, r.frame) || r.frame.stream != stream ||
        r.frame.kind == kEndOfResults) {
      break;
    }
    each(r);
    offset += static_cast<int64_t>(kRecordHeaderSize) + length;
  }
  return offset;
}

// `body` is meaningful only on true: a checksum mismatch leaves the bad bytes in it.
bool ReadRecord(int fd, int64_t offset, uint32_t length, std::string& body) {
  uint8_t head[kRecordHeaderSize];
  if (length == 0 || length > kMaxFrameSize || !ReadAt(fd, head, sizeof head, offset) ||
      Get32(head) != length) {
    return false;
  }
  body.resize(length);
  if (!ReadAt(fd, &body[0], length, offset + static_cast<int64_t>(kRecordHeaderSize))) return false;
  return Crc32(body.data(), length) == Get32(head + 4);
}

}  // namespace dvr::rec
