/*
 * Builds and checks frames as flat byte strings, keeping no state between calls. MakeFrame lays a
 * FrameHeader and the payload into one buffer, and ParseFrame copies the header back out and tests
 * it. FrameIntact needs ParseFrame to pass first, because its checksum reads as many bytes as the
 * header claims.
 */
#include "frame.h"

#include <cstring>

#include "crc32.h"

namespace dvr::rec {

const char* KindName(uint32_t kind) {
  switch (kind) {
    case kVideo: return "video";
    case kAudio: return "audio";
    case kAlarm: return "alarm";
    case kEndOfResults: return "end";
    default: return "unknown";
  }
}

std::string MakeFrame(Kind kind, uint32_t stream, uint32_t sequence, int64_t captureUs,
                      const void* data, size_t length) {
  FrameHeader h;
  h.kind = kind;
  h.stream = stream;
  h.sequence = sequence;
  h.captureUs = captureUs;
  h.dataLen = static_cast<uint32_t>(length);
  h.dataCrc = Crc32(data, length);
  std::string frame(kFrameHeaderSize + length, '\0');
  std::memcpy(&frame[0], &h, sizeof h);
  // An empty payload may come with null `data`, which memcpy must not be given.
  if (length > 0) std::memcpy(&frame[kFrameHeaderSize], data, length);
  return frame;
}

bool ParseFrame(const void* frame, size_t length, FrameHeader& h, std::string* why) {
  auto fail = [why](const char* text) {
    if (why != nullptr) *why = text;
    return false;
  };
  if (frame == nullptr || length < kFrameHeaderSize) return fail("shorter than a frame header");
  // Copied, since `frame` may be unaligned; `h` is overwritten even when a later check fails.
  std::memcpy(&h, frame, sizeof h);
  if (h.magic != kFrameMagic) return fail("bad magic");
  if (h.version != kFrameVersion) return fail("unknown version");
  if (h.kind != kVideo && h.kind != kAudio && h.kind != kAlarm && h.kind != kEndOfResults) {
    return fail("unknown kind");
  }
  if (h.stream > kMaxStream || (h.stream == 0 && h.kind != kEndOfResults)) {
    return fail("stream out of range");
  }
  // Cannot wrap after the size check above: 132 bytes require dataLen 100.
  if (h.dataLen != length - kFrameHeaderSize) return fail("data length does not match");
  return true;
}

bool FrameIntact(const void* frame, size_t length, FrameHeader* header) {
  FrameHeader h;
  if (!ParseFrame(frame, length, h)) return false;
  // Set before the checksum, so a caller gets the header of damaged data too.
  if (header != nullptr) *header = h;
  return Crc32(static_cast<const uint8_t*>(frame) + kFrameHeaderSize, h.dataLen) == h.dataCrc;
}

}  // namespace dvr::rec
