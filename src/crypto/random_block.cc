#include "crypto/random_block.h"

#include <err.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <openssl/crypto.h>

namespace dvr {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kPoolBlocks = 16;  // one system call per 16 protects

// Reads exactly `wanted` bytes from `fd` (opened from `path`), or ends the
// process.
void readFully(int fd, const char* path, uint8_t* out, size_t wanted) {
  size_t got = 0;
  while (got < wanted) {
    const ssize_t n = ::read(fd, out + got, wanted - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err(kRandomSourceExitStatus, "CoCreateGuid(): read: %s", path);
    }
    if (n == 0) {
      errx(kRandomSourceExitStatus, "CoCreateGuid(): read: %s: EOF, got %zd of %zd bytes requested",
           path, static_cast<ssize_t>(got), static_cast<ssize_t>(wanted));
    }
    got += static_cast<size_t>(n);
  }
}

int openOrDie(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) err(kRandomSourceExitStatus, "CoCreateGuid(): open: %s", path);
  return fd;
}

// The random device, opened once on first use by a kernel without
// getrandom(2) and never closed.
int randomDevice() {
  static const int fd = openOrDie(kRandomDevice);
  return fd;
}

// Fills `out` with `wanted` random bytes from the kernel, or ends the process.
void kernelRandom(uint8_t* out, size_t wanted) {
  size_t got = 0;
  while (got < wanted) {
    const ssize_t n = ::getrandom(out + got, wanted - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == ENOSYS) {
      readFully(randomDevice(), kRandomDevice, out + got, wanted - got);
      return;
    } else if (n < 0 && errno != EINTR) {
      err(kRandomSourceExitStatus, "CoCreateGuid(): getrandom");
    }
  }
}

// A thread's random bytes not yet handed out, cleared block by block as they
// are.
class RandomPool {
 public:
  ~RandomPool() { OPENSSL_cleanse(bytes_, sizeof bytes_); }

  void take(uint8_t out[kBlock]) {
    if (next_ == sizeof bytes_) {
      kernelRandom(bytes_, sizeof bytes_);
      next_ = 0;
    }
    std::memcpy(out, bytes_ + next_, kBlock);
    OPENSSL_cleanse(bytes_ + next_, kBlock);
    next_ += kBlock;
  }

 private:
  uint8_t bytes_[kBlock * kPoolBlocks];
  size_t next_ = sizeof bytes_;  // empty
};

}  // namespace

void fillRandomBlock(uint8_t out[16]) {
  thread_local RandomPool pool;
  pool.take(out);
}

void fillRandomBlockFrom(const char* path, uint8_t out[16]) {
  const int fd = openOrDie(path);
  readFully(fd, path, out, kBlock);
  // The bytes are in hand; a failing close is worth a warning only.
  if (::close(fd) != 0) warn("CoCreateGuid(): close: %s", path);
}

}  // namespace dvr
