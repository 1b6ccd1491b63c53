#include "crc32.h"

#include <zlib.h>

namespace dvr::rec {

uint32_t Crc32(const void* data, size_t length, uint32_t crc) {
  // zlib's CRC-32 is this one (same polynomial, same pre- and post-inversion,
  // continued the same way), and several bytes a step.
  return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), length));
}

}  // namespace dvr::rec
