#include "crypto/crypto_request.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <openssl/crypto.h>

#include "crypto/buffer_transform.h"
#include "crypto/sha256.h"
#include "log/log.h"

namespace dvr {
namespace {

constexpr uint32_t kStateMask = 0x00ffffffu;
constexpr uint32_t kWorkSlack = 48;

// The request's work buffer: zero-filled, cleared again before release
// because it may hold plaintext.
class WorkBuffer {
 public:
  explicit WorkBuffer(uint32_t size) : bytes_(new (std::nothrow) uint8_t[size]()), size_(size) {}
  ~WorkBuffer() {
    if (bytes_ != nullptr) OPENSSL_cleanse(bytes_.get(), size_);
  }
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;

  uint8_t* data() const { return bytes_.get(); }
  uint32_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  uint32_t size_;
};

}  // namespace

int32_t serveCryptoRequest(lm::core::EventParms& record, const std::string& machineIdentity) {
  if (record.dataLen == 0 || record.data == nullptr) return kCryptoBadLength;

  const uint32_t state = record.flags & kStateMask;
  const bool protecting = state == lm::core::CryptoPlain;
  if (!protecting && state != lm::core::CryptoProtected) return kCryptoBadState;
  const uint32_t content = record.contentLen();
  if (!protecting && content == 0) return kCryptoBadLength;
  // The content is read from the buffer: it cannot be longer than the buffer.
  if (content > record.dataLen) return kCryptoBadLength;
  // Result lengths travel as positive i32 results; nothing this large fits a
  // plugin's buffer anyway.
  if (content > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) - kWorkSlack) {
    return kCryptoNoOutput;
  }

  BufferTransform transform;
  if (!machineIdentity.empty()) {
    Sha256Digest digest = sha256(machineIdentity.data(), machineIdentity.size());
    transform.setKey(digest.data(), digest.size(), true);
    OPENSSL_cleanse(digest.data(), digest.size());
  }

  WorkBuffer work(content + kWorkSlack);
  if (work.data() == nullptr) {
    logMessage(Error, "Crypto request: no memory for a work buffer of {} bytes", work.size());
    return kCryptoNoOutput;
  }
  transform.setWorkBuffer(work.data(), work.size());

  uint8_t* const data = static_cast<uint8_t*>(record.data);
  uint32_t length = content;
  const uint8_t* result =
      protecting ? transform.protect(data, length) : transform.unprotect(data, length);
  if (result == nullptr || length == 0) return kCryptoNoOutput;
  if (length > record.dataLen) return static_cast<int32_t>(length);

  std::memcpy(data, result, length);
  if (!protecting) std::memset(data + length, 0, record.dataLen - length);
  record.setContentLen(length);
  record.flags = protecting ? lm::core::CryptoProtected : lm::core::CryptoPlain;
  return 0;
}

}  // namespace dvr
