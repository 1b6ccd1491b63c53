// BufferTransform: turns a plain byte buffer into its protected form and
// back.
//
// Protected form: a 16-byte initial block C0 (16 random bytes encrypted under
// the key), then the zero-padded plaintext in AES-128-CBC with C0 as the
// chaining value. No header, length or integrity check: a wrong key is not
// detected, and the length of the text is found again from the padding (see
// unprotect).
//
// Padding: L bytes (L >= 1) get 16 - L zero bytes when L <= 16, else
// 16 - L % 16 (a whole zero block when L is a multiple of 16). The protected
// length is 16 + L + pad.
//
// The owner supplies the work buffer; results are written at its start and
// stay valid until the next call or until the owner releases the buffer.
// Plaintext left in the work buffer is the owner's to clear. The key is
// expanded once per direction on first use and kept until setKey or the
// end of the transform, so one transform serves many calls cheaply. The key
// material and the expanded keys are cleared when the transform is destroyed
// (or the key changes).
//
// Thread safety: distinct objects safe, shared objects unsafe. Separate
// transforms may run in parallel.

#ifndef DVR_CRYPTO_BUFFER_TRANSFORM_H_
#define DVR_CRYPTO_BUFFER_TRANSFORM_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/aes128.h"

namespace dvr {

class BufferTransform {
 public:
  // Capacity a protection of `length` bytes needs: the result
  // (16 + length + pad) and 16 bytes of slack.
  static uint64_t protectCapacity(uint32_t length);
  // Length of the protected form of `length` bytes (length >= 1).
  static uint64_t protectedLength(uint32_t length);

  // No work buffer; the built-in default key material (16 bytes).
  BufferTransform();
  ~BufferTransform();

  BufferTransform(const BufferTransform&) = delete;
  BufferTransform& operator=(const BufferTransform&) = delete;

  // Where results go: `capacity` bytes at `buffer`, owned by the caller.
  void setWorkBuffer(uint8_t* buffer, uint32_t capacity) {
    work_ = buffer;
    capacity_ = capacity;
  }

  // The key material becomes the first 32 (wide) or 16 bytes of the `len`
  // bytes at `material`, filled up with zero bytes when `len` is shorter.
  // The cipher uses the first 16 bytes as the AES-128 key.
  void setKey(const uint8_t* material, size_t len, bool wide);

  // Protects the `length` bytes at `input` into the work buffer. Returns the
  // start of the work buffer with `length` set to the protected length, or
  // null with `length` 0 when the input is null or empty, there is no work
  // buffer, or its capacity is below protectCapacity(length).
  // A failure of the random source ends the process (see fillRandomBlock).
  uint8_t* protect(const uint8_t* input, uint32_t& length);

  // Restores the `length` protected bytes at `input` into the work buffer
  // and writes a zero byte after the text. Returns the start of the work
  // buffer with `length` set to the text length, or null with `length` 0
  // when the input is null or empty, there is no work buffer, or its
  // capacity is below `length`. A malformed input (under 32 bytes or not a
  // whole number of blocks) gives the work buffer with `length` 0.
  //
  // Text length, from the last two restored bytes b1 (last) and b2 read as
  // signed bytes: when b1 is 0 or b2 is not 0, everything before the first
  // zero byte; otherwise m - b1 when 1 <= b1 < m (m restored bytes), else m.
  // So text without zero bytes comes back whole; other data comes back cut.
  // `input` may be the work buffer itself.
  uint8_t* unprotect(const uint8_t* input, uint32_t& length);

 private:
  static constexpr size_t kBlock = 16;

  // The expanded key for `direction`, made on first use (again after a
  // failed set-up); null or not ok() when it cannot be had.
  Aes128* cipher(Aes128::Direction direction);

  uint8_t* work_ = nullptr;  // not owned
  uint32_t capacity_ = 0;
  // Key material: 16 bytes, or 32 after a wide setKey (the rest is zero).
  // The cipher reads the first 16 bytes.
  std::array<uint8_t, 32> key_{};
  std::unique_ptr<Aes128> encrypt_;  // expanded key_, or null
  std::unique_ptr<Aes128> decrypt_;  // expanded key_, or null
};

}  // namespace dvr

#endif  // DVR_CRYPTO_BUFFER_TRANSFORM_H_
