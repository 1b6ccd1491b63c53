// AES-128 (FIPS-197) over single 16-byte blocks, on OpenSSL's libcrypto.
//
// An Aes128 object holds one expanded key for one direction: build it once
// per protect or unprotect call and feed it the blocks of that call. The
// chaining between blocks is done by the caller (see BufferTransform).
//
// Thread safety: distinct objects safe, shared objects unsafe.

#ifndef DVR_CRYPTO_AES128_H_
#define DVR_CRYPTO_AES128_H_

#include <cstddef>
#include <cstdint>

#include <openssl/types.h>

namespace dvr {

class Aes128 {
 public:
  static constexpr size_t kBlockSize = 16;
  static constexpr size_t kKeySize = 16;

  enum class Direction { kEncrypt, kDecrypt };

  // Expands the 16 bytes at `key` for `direction`. The object keeps no
  // pointer to `key`.
  Aes128(const uint8_t* key, Direction direction);
  // Clears the expanded key.
  ~Aes128();

  Aes128(const Aes128&) = delete;
  Aes128& operator=(const Aes128&) = delete;

  // False when libcrypto could not set up the cipher (out of memory, or no
  // provider offers AES); every processBlock then fails.
  bool ok() const { return ctx_ != nullptr; }

  // Encrypts or decrypts the 16 bytes at `in` into `out`; `out` may equal
  // `in` but must not overlap it otherwise. Returns false on failure.
  bool processBlock(const uint8_t* in, uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;  // null when setting up failed
};

}  // namespace dvr

#endif  // DVR_CRYPTO_AES128_H_
