#include "crypto/random_block.h"

#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace dvr {

void fillRandomBlock(uint8_t out[16]) { fillRandomBlockFrom(kRandomDevice, out); }

void fillRandomBlockFrom(const char* path, uint8_t out[16]) {
  constexpr size_t kWanted = 16;
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) err(kRandomSourceExitStatus, "CoCreateGuid(): open: %s", path);

  size_t got = 0;
  while (got < kWanted) {
    const ssize_t n = ::read(fd, out + got, kWanted - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err(kRandomSourceExitStatus, "CoCreateGuid(): read: %s", path);
    }
    if (n == 0) {
      errx(kRandomSourceExitStatus, "CoCreateGuid(): read: %s: EOF, got %zd of %zd bytes requested",
           path, static_cast<ssize_t>(got), static_cast<ssize_t>(kWanted));
    }
    got += static_cast<size_t>(n);
  }

  // The bytes are in hand; a failing close is worth a warning only.
  if (::close(fd) != 0) warn("CoCreateGuid(): close: %s", path);
}

}  // namespace dvr
