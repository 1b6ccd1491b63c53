#include "crypto/aes128.h"

#include <openssl/evp.h>

#include "log/log.h"

namespace dvr {
namespace {

// The cipher implementation, fetched once for the life of the process:
// looking it up is far dearer than encrypting a few blocks.
const EVP_CIPHER* ecbCipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return cipher;
}

}  // namespace

Aes128::Aes128(const uint8_t* key, Direction direction) {
  const EVP_CIPHER* cipher = ecbCipher();
  EVP_CIPHER_CTX* ctx = cipher != nullptr ? EVP_CIPHER_CTX_new() : nullptr;
  const int encrypt = direction == Direction::kEncrypt ? 1 : 0;
  if (ctx == nullptr || EVP_CipherInit_ex2(ctx, cipher, key, nullptr, encrypt, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    logMessage(Error, "AES-128 cipher set-up failed");
    EVP_CIPHER_CTX_free(ctx);
    return;
  }
  ctx_ = ctx;
}

Aes128::~Aes128() { EVP_CIPHER_CTX_free(ctx_); }  // frees and clears the key schedule

bool Aes128::processBlock(const uint8_t* in, uint8_t* out) {
  if (ctx_ == nullptr) return false;
  int written = 0;
  return EVP_CipherUpdate(ctx_, out, &written, in, static_cast<int>(kBlockSize)) == 1 &&
         written == static_cast<int>(kBlockSize);
}

}  // namespace dvr
