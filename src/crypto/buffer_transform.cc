/*
 * Protects a buffer as an encrypted random block followed by zero-padded AES-128-CBC blocks, and
 * restores it by undoing the chain and inferring the text length from the last bytes. Both
 * directions write into the work buffer set beforehand, and each expands its cipher from the
 * shared key material on first use. The caller's length is zeroed on entry and set again only once
 * a result exists.
 */
#include "crypto/buffer_transform.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "crypto/hex_constant.h"
#include "crypto/random_block.h"

namespace dvr {
namespace {

static_assert(hex::isLowerHex(DVR_DEFAULT_KEY, 32),
              "DVR_DEFAULT_KEY must be 32 lower-case hexadecimal digits");
constexpr std::array<uint8_t, 16> kDefaultKey = hex::toBytes<16>(DVR_DEFAULT_KEY);

void xorBlock(uint8_t* block, const uint8_t* with) {
  for (size_t i = 0; i < 16; ++i) block[i] ^= with[i];
}

uint32_t padLength(uint32_t length) { return length <= 16 ? 16 - length : 16 - length % 16; }

// The text length of m restored bytes (see unprotect in the header).
uint32_t textLength(const uint8_t* restored, uint32_t m) {
  // Both reads are in range, since unprotect passes at least one whole block. The signed reading
  // turns 0x85 into -123, which the b1 >= 1 test below then refuses as a count.
  const int8_t b1 = static_cast<int8_t>(restored[m - 1]);
  const int8_t b2 = static_cast<int8_t>(restored[m - 2]);
  if (b1 == 0 || b2 != 0) {
    const void* zero = std::memchr(restored, 0, m);
    return zero != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - restored)
                           : m;
  }
  // With m = 16, an ending of 00 05 gives 16 - 5 = 11, while 00 10 equals m and keeps all 16
  // bytes.
  if (b1 >= 1 && static_cast<uint32_t>(b1) < m) return m - static_cast<uint32_t>(b1);
  return m;
}

}  // namespace

uint64_t BufferTransform::protectedLength(uint32_t length) {
  // Summed in 64 bits: near the top of the 32-bit range the sum would wrap to a small number and
  // slip past the capacity check in protect.
  return uint64_t{kBlock} + length + padLength(length);
}

uint64_t BufferTransform::protectCapacity(uint32_t length) {
  return protectedLength(length) + kBlock;
}

BufferTransform::BufferTransform() {
  std::copy(kDefaultKey.begin(), kDefaultKey.end(), key_.begin());
}

BufferTransform::~BufferTransform() { OPENSSL_cleanse(key_.data(), key_.size()); }

void BufferTransform::setKey(const uint8_t* material, size_t len, bool wide) {
  const size_t size = wide ? 32 : 16;
  // Dropping both expanded keys makes the next call expand the new material; otherwise cipher()
  // would go on handing out the old ones.
  encrypt_.reset();
  decrypt_.reset();
  OPENSSL_cleanse(key_.data(), key_.size());
  if (material != nullptr) std::memcpy(key_.data(), material, std::min(len, size));
}

Aes128* BufferTransform::cipher(Aes128::Direction direction) {
  std::unique_ptr<Aes128>& slot = direction == Aes128::Direction::kEncrypt ? encrypt_ : decrypt_;
  if (!slot || !slot->ok()) slot.reset(new (std::nothrow) Aes128(key_.data(), direction));
  return slot.get();
}

uint8_t* BufferTransform::protect(const uint8_t* input, uint32_t& length) {
  const uint32_t in_length = length;
  length = 0;
  if (work_ == nullptr || capacity_ == 0 || input == nullptr || in_length == 0) return nullptr;
  if (capacity_ < protectCapacity(in_length)) return nullptr;

  const uint32_t padded = in_length + padLength(in_length);  // fits: below capacity_
  // The input moves before the random block is written at work_, so input lying in the work buffer
  // is not overwritten first, and memmove allows the overlap.
  std::memmove(work_ + kBlock, input, in_length);
  std::memset(work_ + kBlock + in_length, 0, padded - in_length);

  Aes128* const cipher = this->cipher(Aes128::Direction::kEncrypt);
  fillRandomBlock(work_);
  bool ok = cipher != nullptr && cipher->processBlock(work_, work_);  // C0
  // Ci = E(P(i-1) ^ C(i-1)), written over the plaintext block it replaces.
  for (uint32_t offset = kBlock; ok && offset < kBlock + padded; offset += kBlock) {
    uint8_t* block = work_ + offset;
    // The block before this one is already ciphertext, which is why the loop must run upwards.
    xorBlock(block, block - kBlock);
    ok = cipher->processBlock(block, block);
  }
  if (!ok) {
    OPENSSL_cleanse(work_, kBlock + padded);  // may still hold plaintext
    return nullptr;
  }
  length = static_cast<uint32_t>(kBlock + padded);
  return work_;
}

uint8_t* BufferTransform::unprotect(const uint8_t* input, uint32_t& length) {
  const uint32_t n = length;
  length = 0;
  if (work_ == nullptr || capacity_ == 0 || input == nullptr || n == 0 || capacity_ < n) {
    return nullptr;
  }
  if (n < 2 * kBlock || n % kBlock != 0) return work_;

  Aes128* const cipher = this->cipher(Aes128::Direction::kDecrypt);
  // P(i-1) = D(Ci) ^ C(i-1). The plaintext lands one block before its
  // ciphertext, so C(i-1) is read before it can be overwritten when the
  // input is the work buffer itself.
  uint8_t block[kBlock];
  bool ok = cipher != nullptr && cipher->ok();
  for (uint32_t offset = kBlock; ok && offset < n; offset += kBlock) {
    ok = cipher->processBlock(input + offset, block);
    xorBlock(block, input + offset - kBlock);
    std::memcpy(work_ + offset - kBlock, block, kBlock);
  }
  OPENSSL_cleanse(block, sizeof block);
  const uint32_t m = n - static_cast<uint32_t>(kBlock);
  if (!ok) {
    OPENSSL_cleanse(work_, m);
    return nullptr;
  }
  length = textLength(work_, m);
  // The terminator fits: length is at most n - 16 and the capacity at least n, so for n = 32 it
  // lands at index 16 or lower.
  work_[length] = 0;
  return work_;
}

}  // namespace dvr
