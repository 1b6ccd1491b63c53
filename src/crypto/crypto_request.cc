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

// A thread's transform for the identity it served last: the key is derived
// and expanded once per identity instead of once per request. Its key
// material is cleared when the identity changes and when the thread ends.
class MachineTransform {
 public:
  // The transform keyed for `identity`, or null without memory for it.
  BufferTransform* forIdentity(const std::string& identity) {
    if (transform_ && identity_ == identity) return transform_.get();
    transform_.reset(new (std::nothrow) BufferTransform());
    identity_.clear();
    if (!transform_) return nullptr;
    if (!identity.empty()) {
      Sha256Digest digest = sha256(identity.data(), identity.size());
      transform_->setKey(digest.data(), digest.size(), true);
      OPENSSL_cleanse(digest.data(), digest.size());
    }
    try {
      identity_ = identity;
    } catch (const std::bad_alloc&) {
      transform_.reset();
      return nullptr;
    }
    return transform_.get();
  }

 private:
  std::string identity_;  // what transform_ is keyed for
  std::unique_ptr<BufferTransform> transform_;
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

  thread_local MachineTransform machine;
  BufferTransform* const transform = machine.forIdentity(machineIdentity);
  WorkBuffer work(content + kWorkSlack);
  if (transform == nullptr || work.data() == nullptr) {
    logMessage(Error, "Crypto request: no memory for a work buffer of {} bytes", work.size());
    return kCryptoNoOutput;
  }
  transform->setWorkBuffer(work.data(), work.size());

  uint8_t* const data = static_cast<uint8_t*>(record.data);
  uint32_t length = content;
  const uint8_t* result =
      protecting ? transform->protect(data, length) : transform->unprotect(data, length);
  transform->setWorkBuffer(nullptr, 0);  // the buffer goes with this request
  if (result == nullptr || length == 0) return kCryptoNoOutput;
  if (length > record.dataLen) return static_cast<int32_t>(length);

  std::memcpy(data, result, length);
  if (!protecting) std::memset(data + length, 0, record.dataLen - length);
  record.setContentLen(length);
  record.flags = protecting ? lm::core::CryptoProtected : lm::core::CryptoPlain;
  return 0;
}

}  // namespace dvr
