// Sixteen random bytes for the initial block of a protected buffer.
//
// The bytes come from the kernel's random device, opened and closed on each
// call. Without random bytes no protected buffer can be made safely, so any
// failure to get them ends the process with exit status 74 and a message on
// standard error in the style of err(3).
//
// Thread safety: any thread.

#ifndef DVR_CRYPTO_RANDOM_BLOCK_H_
#define DVR_CRYPTO_RANDOM_BLOCK_H_

#include <cstdint>

namespace dvr {

constexpr int kRandomSourceExitStatus = 74;  // EX_IOERR
constexpr const char* kRandomDevice = "/dev/urandom";

// Fills out[0..15] from kRandomDevice.
void fillRandomBlock(uint8_t out[16]);

// As fillRandomBlock, reading `path` instead; lets tests show the failure
// paths.
void fillRandomBlockFrom(const char* path, uint8_t out[16]);

}  // namespace dvr

#endif  // DVR_CRYPTO_RANDOM_BLOCK_H_
