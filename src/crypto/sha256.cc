#include "crypto/sha256.h"

#include <cstdlib>

#include <openssl/evp.h>

#include "log/log.h"

namespace dvr {
namespace {

// Fetched once for the life of the process; the look-up costs more than
// hashing a short identity text.
const EVP_MD* sha256Md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}

}  // namespace

Sha256Digest sha256(const void* data, size_t len) {
  static const unsigned char kNothing = 0;
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(data != nullptr ? data : &kNothing, len, digest.data(), &size, sha256Md(),
                 nullptr) != 1 ||
      size != digest.size()) {
    logMessage(Critical, "SHA-256 failed in libcrypto");
    std::abort();
  }
  return digest;
}

}  // namespace dvr
