// Fuzz target for protected buffers, which plugins hand to the core: any
// bytes must restore within the work buffer's bounds with a text length that
// fits, and any text without zero bytes must survive a protect and restore.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/buffer_transform.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 16) return 0;
  const uint32_t n = static_cast<uint32_t>(size);
  dvr::BufferTransform transform;

  // Restore arbitrary bytes into a work buffer of exactly their size.
  std::vector<uint8_t> work(size);
  transform.setWorkBuffer(work.data(), n);
  uint32_t length = n;
  const uint8_t* text = transform.unprotect(size > 0 ? data : nullptr, length);
  if (size == 0) {
    check(text == nullptr && length == 0);
  } else {
    check(text == work.data());
    if (size < 32 || size % 16 != 0) {
      check(length == 0);
    } else {
      check(length <= n - 16 && work[length] == 0);
    }
  }

  if (size == 0) return 0;

  // Protect the bytes before the first zero byte, then restore them.
  const void* zero = std::memchr(data, 0, size);
  const uint32_t plain =
      zero != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - data) : n;
  if (plain == 0) return 0;
  std::vector<uint8_t> sealed(dvr::BufferTransform::protectCapacity(plain));
  transform.setWorkBuffer(sealed.data(), static_cast<uint32_t>(sealed.size()));
  uint32_t sealed_length = plain;
  check(transform.protect(data, sealed_length) == sealed.data());
  check(sealed_length == dvr::BufferTransform::protectedLength(plain));

  std::vector<uint8_t> restored(sealed_length);
  transform.setWorkBuffer(restored.data(), sealed_length);
  uint32_t restored_length = sealed_length;
  check(transform.unprotect(sealed.data(), restored_length) == restored.data());
  check(restored_length == plain && std::memcmp(restored.data(), data, plain) == 0);
  return 0;
}
