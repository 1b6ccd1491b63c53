// Sixteen random bytes for the initial block of a protected buffer.
//
// The bytes come from the kernel's random source: getrandom(2), or, on a
// kernel without it, the random device through one descriptor kept open for
// the life of the process. Each thread draws them in batches into a small
// pool of its own, handing out 16 bytes at a time and clearing each block as
// it goes (and the rest when the thread ends), so a short protect costs no
// system call most of the time. Without random bytes no protected buffer can
// be made safely, so any failure to get them ends the process with exit
// status 74 and a message on standard error in the style of err(3).
//
// A child made by fork() would inherit the pool and repeat its blocks: the
// core only forks to exec at once, and must keep it that way.
//
// Thread safety: any thread.

#ifndef DVR_CRYPTO_RANDOM_BLOCK_H_
#define DVR_CRYPTO_RANDOM_BLOCK_H_

#include <cstdint>

namespace dvr {

constexpr int kRandomSourceExitStatus = 74;  // EX_IOERR
constexpr const char* kRandomDevice = "/dev/urandom";

// Fills out[0..15] from the kernel's random source.
void fillRandomBlock(uint8_t out[16]);

// Fills out[0..15] by opening `path` and reading it, then closing it; lets
// tests show the failure paths that the random device could take.
void fillRandomBlockFrom(const char* path, uint8_t out[16]);

}  // namespace dvr

#endif  // DVR_CRYPTO_RANDOM_BLOCK_H_
