#include "crc32.h"

#include <libdeflate.h>

namespace dvr::rec {

uint32_t Crc32(const void* data, size_t length, uint32_t crc) {
  // libdeflate's CRC-32 is this one (same polynomial, same pre- and
  // post-inversion, continued the same way), folded with the processor's
  // carry-less multiply or CRC instructions where it has them.
  return libdeflate_crc32(crc, data, length);
}

}  // namespace dvr::rec
