/*
 * Builds and checks the recorder's frames as flat byte strings, copying headers in and out with
 * memcpy so that a caller's buffer needs no alignment. The two builders measure the payload and
 * compute its CRC before they write the frame header. ParseFrame checks the frame header and hands
 * a version 2 frame on to CheckMedia; ParseMediaFrame runs ParseFrame first and then CheckMedia
 * again to fill its result. Only FrameIntact compares the checksum, so a frame the parsers accept
 * may still hold damaged data.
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

const char* CodecName(uint32_t codec) {
  switch (codec) {
    case kCodecH264: return "h264";
    case kCodecH265: return "h265";
    case kCodecAac: return "aac";
    case kCodecPcmAlaw: return "pcma";
    case kCodecPcmMulaw: return "pcmu";
    case kCodecL16: return "l16";
    default: return "unknown";
  }
}

// The 0 for an unknown codec is also the value of kEndOfResults. A version 2 frame built with such
// a codec therefore gets kind 0, which ParseFrame refuses for that version.
uint16_t CodecKind(uint32_t codec) {
  switch (codec) {
    case kCodecH264:
    case kCodecH265: return kVideo;
    case kCodecAac:
    case kCodecPcmAlaw:
    case kCodecPcmMulaw:
    case kCodecL16: return kAudio;
    default: return 0;
  }
}

// The caller's paramsLen, kHasParams bit and reserved field are overridden to agree with `params`;
// the other flags pass through.
std::string MakeMediaFrame(uint32_t stream, uint32_t sequence, int64_t captureUs,
                           const MediaHeader& media, std::string_view params,
                           std::string_view data) {
  MediaHeader m = media;
  m.paramsLen = static_cast<uint32_t>(params.size());
  m.flags = static_cast<uint8_t>(params.empty() ? (m.flags & ~kHasParams) : (m.flags | kHasParams));
  m.reserved = 0;
  // dataLen counts the media header too: 30 bytes of parameters and 1000 of data give 24 + 30 +
  // 1000 = 1054, in a frame of 1086 bytes.
  const size_t after = kMediaHeaderSize + params.size() + data.size();
  std::string frame(kFrameHeaderSize + after, '\0');
  char* p = &frame[kFrameHeaderSize];
  std::memcpy(p, &m, sizeof m);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!params.empty()) std::memcpy(p + kMediaHeaderSize, params.data(), params.size());
  if (!data.empty()) std::memcpy(p + kMediaHeaderSize + params.size(), data.data(), data.size());
  FrameHeader h;
  h.version = kMediaFrameVersion;
  h.kind = CodecKind(m.codec);
  h.stream = stream;
  h.sequence = sequence;
  h.captureUs = captureUs;
  h.dataLen = static_cast<uint32_t>(after);
  // The CRC covers the media header, parameters and data, so all three must be in place by now.
  h.dataCrc = Crc32(p, after);
  std::memcpy(&frame[0], &h, sizeof h);
  return frame;
}

namespace {

bool Fail(std::string* why, const char* text) {
  if (why != nullptr) *why = text;
  return false;
}

// The media header checks of a version 2 frame whose frame header is sound.
bool CheckMedia(const FrameHeader& h, const uint8_t* frame, MediaFrame* out, std::string* why) {
  // Must come first: the subtractions of kMediaHeaderSize below are unsigned and would wrap on a
  // smaller dataLen.
  if (h.dataLen < kMediaHeaderSize) return Fail(why, "shorter than a media header");
  MediaHeader m;
  std::memcpy(&m, frame + kFrameHeaderSize, sizeof m);
  if (CodecKind(m.codec) == 0) return Fail(why, "unknown codec");
  if (CodecKind(m.codec) != h.kind) return Fail(why, "codec does not match the kind");
  if (m.reserved != 0 || (m.flags & ~(kKeyFrame | kHasParams | kFirstOfConnection | kSubStream)) != 0) {
    return Fail(why, "reserved bits set");
  }
  // Subtracting from dataLen, rather than adding to paramsLen, keeps a huge paramsLen from
  // wrapping past the test. With dataLen 1054 the limit is 1030.
  if (m.paramsLen > h.dataLen - kMediaHeaderSize) return Fail(why, "codec parameters too long");
  if ((m.paramsLen != 0) != ((m.flags & kHasParams) != 0)) {
    return Fail(why, "codec parameter flag does not match their length");
  }
  // ParseFrame passes null because it wants only the checks. Otherwise the views point into the
  // caller's buffer and are valid only as long as it is.
  if (out != nullptr) {
    const char* p = reinterpret_cast<const char*>(frame) + kFrameHeaderSize + kMediaHeaderSize;
    out->frame = h;
    out->media = m;
    out->params = std::string_view(p, m.paramsLen);
    out->data = std::string_view(p + m.paramsLen, h.dataLen - kMediaHeaderSize - m.paramsLen);
  }
  return true;
}

}  // namespace

// Version and magic keep their FrameHeader defaults, so this makes version 1 frames. A length of 0
// gives a bare header.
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
  if (length > 0) std::memcpy(&frame[kFrameHeaderSize], data, length);
  return frame;
}

// `h` is overwritten once the length suffices, so after a later failure it holds the refused
// values.
bool ParseFrame(const void* frame, size_t length, FrameHeader& h, std::string* why) {
  auto fail = [why](const char* text) {
    if (why != nullptr) *why = text;
    return false;
  };
  if (frame == nullptr || length < kFrameHeaderSize) return fail("shorter than a frame header");
  std::memcpy(&h, frame, sizeof h);
  if (h.magic != kFrameMagic) return fail("bad magic");
  if (h.version != kFrameVersion && h.version != kMediaFrameVersion) {
    return fail("unknown version");
  }
  if (h.kind != kVideo && h.kind != kAudio && h.kind != kAlarm && h.kind != kEndOfResults) {
    return fail("unknown kind");
  }
  if (h.stream > kMaxStream || (h.stream == 0 && h.kind != kEndOfResults)) {
    return fail("stream out of range");
  }
  // The match is exact, so trailing bytes fail as well as missing ones. The length test above
  // keeps the subtraction from wrapping.
  if (h.dataLen != length - kFrameHeaderSize) return fail("data length does not match");
  if (h.version == kMediaFrameVersion) {
    // Narrows the kinds accepted above: an alarm or end marker exists only as version 1.
    if (h.kind != kVideo && h.kind != kAudio) return fail("unknown kind");
    return CheckMedia(h, static_cast<const uint8_t*>(frame), nullptr, why);
  }
  return true;
}

bool ParseMediaFrame(const void* frame, size_t length, MediaFrame& out, std::string* why) {
  FrameHeader h;
  if (!ParseFrame(frame, length, h, why)) return false;
  if (h.version != kMediaFrameVersion) return Fail(why, "not a media frame");
  return CheckMedia(h, static_cast<const uint8_t*>(frame), &out, why);
}

// `header` is filled before the checksum is compared, so a false return can still leave a
// well-formed header there.
bool FrameIntact(const void* frame, size_t length, FrameHeader* header) {
  FrameHeader h;
  if (!ParseFrame(frame, length, h)) return false;
  if (header != nullptr) *header = h;
  return Crc32(static_cast<const uint8_t*>(frame) + kFrameHeaderSize, h.dataLen) == h.dataCrc;
}

}  // namespace dvr::rec
