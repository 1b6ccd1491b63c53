// SHA-256 (FIPS 180-4) of a byte string, on OpenSSL's libcrypto. Used to
// derive the machine key from the machine identity text.
//
// Thread safety: any thread.

#ifndef DVR_CRYPTO_SHA256_H_
#define DVR_CRYPTO_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace dvr {

using Sha256Digest = std::array<uint8_t, 32>;

// The digest of the `len` bytes at `data` (`data` may be null when `len` is
// 0). A libcrypto failure here would leave no usable key, so it ends the
// process with a critical log record rather than return a made-up digest.
Sha256Digest sha256(const void* data, size_t len);

}  // namespace dvr

#endif  // DVR_CRYPTO_SHA256_H_
