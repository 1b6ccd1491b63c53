#include "segment_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "crc32.h"

namespace dvr::rec {
namespace {

constexpr char kMagic[8] = {'D', 'V', 'R', 'S', 'E', 'G', '\r', '\n'};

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
  Put32(b + 24, Crc32(b, 24));
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

bool DecodeSegmentHeader(const void* bytes, size_t length, SegmentHeader& h) {
  if (length < kSegmentHeaderSize) return false;
  const auto* b = static_cast<const uint8_t*>(bytes);
  if (std::memcmp(b, kMagic, sizeof kMagic) != 0 || Get32(b + 24) != Crc32(b, 24)) return false;
  h.version = Get32(b + 8);
  h.stream = Get32(b + 12);
  h.slotUs = static_cast<int64_t>(Get64(b + 16));
  return h.version == kSegmentVersion && h.stream >= 1 && h.stream <= kMaxStream;
}

void IndexFlagsOf(const void* frame, size_t length, const FrameHeader& header, uint16_t& codec,
                  uint8_t& flags) {
  codec = 0;
  flags = kKeyFrame;
  MediaFrame m;
  if (header.version == kMediaFrameVersion && ParseMediaFrame(frame, length, m)) {
    codec = m.media.codec;
    if (header.kind == kVideo) flags = m.media.flags & kKeyFrame;
  }
}

void EncodeRecordHeader(const void* body, uint32_t length, uint8_t out[kRecordHeaderSize]) {
  Put32(out, length);
  Put32(out + 4, Crc32(body, length));
}

namespace {

// The record at `offset` when it is valid (length, checksum, a frame of
// `stream`); `body` is scratch space.
bool ValidRecordAt(int fd, uint32_t stream, int64_t offset, int64_t size,
                   std::vector<uint8_t>& body, ScannedRecord& r, bool& readError) {
  readError = false;
  uint8_t head[kRecordHeaderSize];
  if (offset + static_cast<int64_t>(kRecordHeaderSize) > size) return false;
  if (!ReadAt(fd, head, sizeof head, offset)) return !(readError = true);
  const uint32_t length = Get32(head);
  if (length < kFrameHeaderSize || length > kMaxFrameSize ||
      offset + static_cast<int64_t>(kRecordHeaderSize) + length > size) {
    return false;
  }
  body.resize(length);
  if (!ReadAt(fd, body.data(), length, offset + static_cast<int64_t>(kRecordHeaderSize))) {
    return !(readError = true);
  }
  r.offset = offset;
  r.length = length;
  if (Crc32(body.data(), length) != Get32(head + 4) ||
      !ParseFrame(body.data(), length, r.frame) || r.frame.stream != stream ||
      r.frame.kind == kEndOfResults || r.frame.captureUs < 0 || r.frame.captureUs >= kMaxCaptureUs) {
    return false;
  }
  IndexFlagsOf(body.data(), length, r.frame, r.codec, r.flags);
  return true;
}

// The offset of the next valid record after a damaged one at `from`: every
// place where a frame's magic could begin is tried, reading the file in
// windows. -1 when there is none (or the file cannot be read).
int64_t NextValidRecord(int fd, uint32_t stream, int64_t from, int64_t size,
                        std::vector<uint8_t>& body, ScannedRecord& r) {
  constexpr size_t kWindow = 64 * 1024;
  uint8_t magic[4];
  Put32(magic, kFrameMagic);
  std::vector<uint8_t> window(kWindow);
  // A record's body (its frame, magic first) starts after its 8-byte header.
  int64_t at = from + 1 + static_cast<int64_t>(kRecordHeaderSize);
  while (at + static_cast<int64_t>(sizeof magic) <= size) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kWindow, size - at));
    if (!ReadAt(fd, window.data(), n, at)) return -1;
    for (size_t i = 0; i + sizeof magic <= n; ++i) {
      if (std::memcmp(window.data() + i, magic, sizeof magic) != 0) continue;
      bool readError = false;
      const int64_t candidate = at + static_cast<int64_t>(i) - static_cast<int64_t>(kRecordHeaderSize);
      if (ValidRecordAt(fd, stream, candidate, size, body, r, readError)) return candidate;
      if (readError) return -1;
    }
    // The next window overlaps by the magic's length less one.
    at += static_cast<int64_t>(n - (sizeof magic - 1));
  }
  return -1;
}

}  // namespace

int64_t ScanSegment(int fd, uint32_t stream, int64_t offset,
                    const std::function<void(const ScannedRecord&)>& each,
                    int64_t* skipped) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  const int64_t size = st.st_size;
  std::vector<uint8_t> body;
  int64_t end = offset;  // after the last valid record
  while (offset < size) {
    ScannedRecord r;
    bool readError = false;
    if (!ValidRecordAt(fd, stream, offset, size, body, r, readError)) {
      if (readError) return -1;
      // Damage: go on at the next valid record, if there is one; what lies
      // between stays in the file but out of the index.
      const int64_t next = NextValidRecord(fd, stream, offset, size, body, r);
      if (next < 0) break;
      if (skipped != nullptr) *skipped += next - offset;
      offset = next;
    }
    each(r);
    offset += static_cast<int64_t>(kRecordHeaderSize) + r.length;
    end = offset;
  }
  return end;
}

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
