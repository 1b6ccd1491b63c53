#include "frame_writer.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace dvr::cam {

namespace {

// Table k gives the CRC of a byte followed by k zero bytes.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

}  // namespace

uint32_t FastCrc32(const void* data, size_t length, uint32_t crc) {
  const auto* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
  while (length >= 8) {
    // Little-endian byte order by construction, whatever the machine's.
    const uint32_t lo = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                               uint32_t{p[3]} << 24);
    crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
          kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
          kTables[0][p[7]];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) crc = kTables[0][(crc ^ *p++) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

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
  h.dataCrc = FastCrc32(p, after);
  std::memcpy(buffer_.get(), &h, sizeof h);
  return std::string_view(buffer_.get(), size);
}

}  // namespace dvr::cam
