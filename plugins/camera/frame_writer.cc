/*
 * Lays out one media frame in a single reused buffer: frame header, media header, codec
 * parameters, payload. Write fills everything behind the frame header first, because that header
 * holds the length and CRC of those bytes and so goes in last. The buffer only grows, so its
 * capacity can exceed the size of the view returned.
 */
#include "frame_writer.h"

#include <algorithm>
#include <cstring>

#include "crc32.h"

namespace dvr::cam {

std::string_view FrameWriter::Write(uint32_t stream, uint32_t sequence, int64_t captureUs,
                                    const rec::MediaHeader& media, std::string_view params,
                                    std::string_view data) {
  rec::MediaHeader m = media;
  m.paramsLen = static_cast<uint32_t>(params.size());
  m.flags = static_cast<uint8_t>(params.empty() ? (m.flags & ~rec::kHasParams)
                                                : (m.flags | rec::kHasParams));
  m.reserved = 0;
  const size_t after = rec::kMediaHeaderSize + params.size() + data.size();
  const size_t size = rec::kFrameHeaderSize + after;
  if (size > capacity_) {
    // Grown in steps, so a stream whose frames slowly grow does not
    // reallocate each time.
    capacity_ = std::max(size, capacity_ + capacity_ / 2);
    buffer_.reset(new char[capacity_]);  // not zero-filled: every byte is written below
  }
  char* p = buffer_.get() + rec::kFrameHeaderSize;
  std::memcpy(p, &m, sizeof m);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes, so
  // empty parts are skipped.
  if (!params.empty()) std::memcpy(p + rec::kMediaHeaderSize, params.data(), params.size());
  if (!data.empty()) {
    std::memcpy(p + rec::kMediaHeaderSize + params.size(), data.data(), data.size());
  }
  rec::FrameHeader h;
  h.version = rec::kMediaFrameVersion;
  h.kind = rec::CodecKind(m.codec);
  h.stream = stream;
  h.sequence = sequence;
  h.captureUs = captureUs;
  h.dataLen = static_cast<uint32_t>(after);
  h.dataCrc = rec::Crc32(p, after);
  std::memcpy(buffer_.get(), &h, sizeof h);
  return std::string_view(buffer_.get(), size);
}

}  // namespace dvr::cam
