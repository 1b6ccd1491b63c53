// CRC-32 (the IEEE 802.3 polynomial, reflected, as used by zip and PNG) of
// byte ranges, incrementally: Crc32(b, Crc32(a)) == Crc32(a + b).
//
// Thread safety: pure functions; any thread.

#ifndef DVR_MEDIA_CRC32_H_
#define DVR_MEDIA_CRC32_H_

#include <cstddef>
#include <cstdint>

namespace dvr::rec {

uint32_t Crc32(const void* data, size_t length, uint32_t crc = 0);

}  // namespace dvr::rec

#endif  // DVR_MEDIA_CRC32_H_
