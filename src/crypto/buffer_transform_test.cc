/*
 * Tests the buffer transform by round trips, by comparison with libcrypto's own CBC decryption,
 * and at the edges of its capacity and input rules. The protect and unprotect helpers give the
 * transform a fresh work buffer sized for the call and return a copy of the result, while tests
 * that probe refusals or in-place use set the buffer themselves. The length argument goes in as
 * the input size and comes back as the result size, so it is set anew before each direct call.
 */
#include "crypto/buffer_transform.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/hex_constant.h"

namespace dvr {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Protects `text` into a work buffer of exactly the needed capacity, so the
// sanitizers catch a write beyond it.
Bytes protect(BufferTransform& transform, const Bytes& text) {
  Bytes work(BufferTransform::protectCapacity(static_cast<uint32_t>(text.size())));
  // The transform still points at this local vector after the helper returns, so a further call on
  // it needs another setWorkBuffer first.
  transform.setWorkBuffer(work.data(), static_cast<uint32_t>(work.size()));
  uint32_t length = static_cast<uint32_t>(text.size());
  const uint8_t* result = transform.protect(text.data(), length);
  if (result == nullptr) return {};
  return Bytes(result, result + length);
}

// Restores `sealed` into an exactly sized work buffer. Checks the zero byte
// written after the text.
Bytes unprotect(BufferTransform& transform, const Bytes& sealed) {
  Bytes work(sealed.size());
  transform.setWorkBuffer(work.data(), static_cast<uint32_t>(work.size()));
  uint32_t length = static_cast<uint32_t>(sealed.size());
  const uint8_t* result = transform.unprotect(sealed.data(), length);
  EXPECT_EQ(result, work.data());
  if (result == nullptr) return {};
  // Malformed input returns length 0 without writing a terminator, so the check applies only when
  // there is text.
  if (length > 0) {
    EXPECT_EQ(result[length], 0) << "no terminating zero";
  }
  return Bytes(result, result + length);
}

// Standard AES-128-CBC decryption with the first block as the vector.
Bytes cbcDecrypt(const uint8_t* key, const Bytes& sealed) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(sealed.size());
  int n = 0, tail = 0;
  // The vector is the first 16 bytes of the sealed data, and decryption starts at byte 16. Padding
  // is switched off because the zero fill is not the PKCS padding that the final call would
  // otherwise check and strip.
  const bool ok = EVP_DecryptInit_ex2(ctx, EVP_aes_128_cbc(), key, sealed.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data() + 16,
                                    static_cast<int>(sealed.size() - 16)) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

TEST(BufferTransform, PaddingAndLengthRules) {
  struct Case {
    std::string text;
    // This is 16 + L + pad: 15 bytes give 16 + 15 + 1 = 32, 16 give 16 + 16 + 0 = 32, 17 give 16 +
    // 17 + 15 = 48, and 32 give 16 + 32 + 16 = 64.
    size_t sealed_length;
    // Differs from the text where the length rule cuts it. An ending of 00 05 in 16 bytes leaves
    // 11 and 00 0f leaves 1, while 00 10 (not below 16) and 00 85 (negative when signed) leave all
    // 16. In the zero-padded cases the last byte is 0, so the first zero byte ends the text.
    std::string restored;
  } cases[] = {
      {"a", 32, "a"},
      {std::string(15, 'b'), 32, std::string(15, 'b')},
      {std::string(16, 'c'), 32, std::string(16, 'c')},
      {std::string(17, 'd'), 48, std::string(17, 'd')},
      {std::string(32, 'e'), 64, std::string(32, 'e')},
      {"gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac", 32, "gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"},
      // 16 bytes, no padding: a trailing 0x00 n counts n padding bytes.
      {std::string("0123456789abcd\x00\x05", 16), 32, "0123456789a"},
      {std::string("0123456789abcd\x00\x0f", 16), 32, "0"},
      {std::string("0123456789abcd\x00\x10", 16), 32, std::string("0123456789abcd\x00\x10", 16)},
      {std::string("0123456789abcd\x00\x85", 16), 32, std::string("0123456789abcd\x00\x85", 16)},
      // Otherwise data comes back cut at its first zero byte.
      {std::string("abc\x00" "defg", 8), 32, "abc"},
      {std::string("abc\x00" "efghijklmnopqrstuvwxyz", 26), 48, "abc"},
      {std::string("\x00" "abc", 4), 32, ""},
  };
  BufferTransform transform;
  for (const Case& c : cases) {
    const Bytes sealed = protect(transform, bytesOf(c.text));
    EXPECT_EQ(sealed.size(), c.sealed_length) << c.text;
    EXPECT_EQ(unprotect(transform, sealed), bytesOf(c.restored)) << c.text;
  }
}

// Each call encrypts a new random block to start the chain, so equal texts under one key give
// different bytes, yet both restore.
TEST(BufferTransform, SameTextProtectsDifferentlyEachTime) {
  BufferTransform transform;
  const Bytes text = bytesOf("same text");
  const Bytes a = protect(transform, text);
  const Bytes b = protect(transform, text);
  EXPECT_NE(a, b);
  EXPECT_EQ(unprotect(transform, a), text);
  EXPECT_EQ(unprotect(transform, b), text);
}

TEST(BufferTransform, MalformedProtectedInputGivesEmptyText) {
  BufferTransform transform;
  // The first four sizes are below the two-block minimum of 32; 33 and 40 are long enough but not
  // multiples of 16.
  for (size_t n : {1, 15, 16, 31, 33, 40}) {
    const Bytes sealed(n, 0x5a);
    Bytes work(n);
    transform.setWorkBuffer(work.data(), static_cast<uint32_t>(n));
    uint32_t length = static_cast<uint32_t>(n);
    // Malformed input is told apart from a refused call by the pointer: the work buffer here, null
    // there.
    EXPECT_EQ(transform.unprotect(sealed.data(), length), work.data()) << n;
    EXPECT_EQ(length, 0u) << n;
  }
  // One block of anything decrypts to at most that block.
  for (int i = 0; i < 16; ++i) {
    const Bytes sealed = protect(transform, bytesOf("x"));
    Bytes garbage(sealed);
    // Byte 16 is the first byte of the only ciphertext block after C0. The mask runs from 1 to 16
    // and is never 0, so the block does change, and its restored bytes may be anything; only the
    // bound of 16 can be checked.
    garbage[16] ^= static_cast<uint8_t>(i + 1);
    EXPECT_LE(unprotect(transform, garbage).size(), 16u);
  }
}

TEST(BufferTransform, CapacityBoundaries) {
  BufferTransform transform;
  for (uint32_t l : {1u, 15u, 16u, 17u, 32u, 100u}) {
    const Bytes text(l, 't');
    const uint32_t pad = l <= 16 ? 16 - l : 16 - l % 16;
    // One byte short of the need, then exactly enough. For 17 bytes the pad is 15, so 63 must be
    // refused and 64 accepted.
    for (uint32_t capacity : {l + 31 + pad, l + 32 + pad}) {
      Bytes work(capacity);
      transform.setWorkBuffer(work.data(), capacity);
      uint32_t length = l;
      const uint8_t* result = transform.protect(text.data(), length);
      const bool enough = capacity == l + 32 + pad;
      EXPECT_EQ(result, enough ? work.data() : nullptr) << l << " in " << capacity;
      EXPECT_EQ(length, enough ? 16 + l + pad : 0u) << l << " in " << capacity;
    }
  }
  // unprotect needs the protected length.
  const Bytes sealed = protect(transform, bytesOf("text"));
  // The 4-byte text would fit easily in these 31 bytes, but unprotect measures the capacity
  // against the 32 protected bytes.
  Bytes work(sealed.size() - 1);
  transform.setWorkBuffer(work.data(), static_cast<uint32_t>(work.size()));
  uint32_t length = static_cast<uint32_t>(sealed.size());
  EXPECT_EQ(transform.unprotect(sealed.data(), length), nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(BufferTransform, MissingInputOrWorkBufferFails) {
  const Bytes text = bytesOf("text");
  Bytes work(64);
  for (bool protecting : {true, false}) {
    BufferTransform transform;
    // Four bytes are no valid protected form either, yet unprotect must return null here, because
    // it checks for a missing buffer or input before it looks at the shape.
    uint32_t length = 4;
    auto run = [&](const uint8_t* input) {
      return protecting ? transform.protect(input, length) : transform.unprotect(input, length);
    };
    EXPECT_EQ(run(text.data()), nullptr) << "no work buffer";
    EXPECT_EQ(length, 0u);
    transform.setWorkBuffer(work.data(), 0);
    // The refused call set the length to 0. Without this reset the next one would fail for empty
    // input and not for the reason being tested.
    length = 4;
    EXPECT_EQ(run(text.data()), nullptr) << "capacity 0";
    transform.setWorkBuffer(work.data(), 64);
    length = 4;
    EXPECT_EQ(run(nullptr), nullptr) << "no input";
    EXPECT_EQ(length, 0u);
    length = 0;
    EXPECT_EQ(run(text.data()), nullptr) << "empty input";
  }
}

// The format is plain CBC with C0 as the vector: any standard decryption
// recovers the padded text, under the default key or an installed one.
TEST(BufferTransform, StandardCbcDecryptionRecoversPaddedText) {
  constexpr std::array<uint8_t, 16> kDefaultKey = hex::toBytes<16>(DVR_DEFAULT_KEY);
  std::array<uint8_t, 32> wide{};
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<uint8_t>(0xa0 + i);
  const std::array<uint8_t, 3> short_key = {'k', 'e', 'y'};
  // The remaining 13 bytes are zero by aggregate initialization, matching how setKey fills up
  // short material.
  std::array<uint8_t, 16> short_key_filled{'k', 'e', 'y'};

  struct Case {
    const char* name;
    const uint8_t* material;  // null: keep the default
    size_t len;
    bool wide;
    // The 16 bytes the cipher must end up using. The wide and narrow cases share them, since a
    // wide key's second half does not reach the cipher.
    const uint8_t* aes_key;
  } cases[] = {
      {"default", nullptr, 0, false, kDefaultKey.data()},
      {"wide uses first half", wide.data(), wide.size(), true, wide.data()},
      {"narrow", wide.data(), wide.size(), false, wide.data()},
      {"short filled with zeros", short_key.data(), short_key.size(), false,
       short_key_filled.data()},
  };
  const Bytes text = bytesOf("forty-one bytes of text to be protected!!");
  Bytes padded = text;
  // The 41 bytes of text get 16 - 41 % 16 = 7 zero bytes, making 48; with C0 in front the sealed
  // form is 64.
  padded.resize(48);
  for (const Case& c : cases) {
    BufferTransform transform;
    if (c.material != nullptr) transform.setKey(c.material, c.len, c.wide);
    const Bytes sealed = protect(transform, text);
    ASSERT_EQ(sealed.size(), 64u) << c.name;
    EXPECT_EQ(cbcDecrypt(c.aes_key, sealed), padded) << c.name;
  }
}

TEST(BufferTransform, WrongKeyIsNotDetected) {
  BufferTransform sealer;
  BufferTransform other;
  const std::array<uint8_t, 16> key{1};
  other.setKey(key.data(), key.size(), false);
  const Bytes text = bytesOf("a secret");
  const Bytes sealed = protect(sealer, text);
  Bytes work(sealed.size());
  other.setWorkBuffer(work.data(), static_cast<uint32_t>(work.size()));
  uint32_t length = static_cast<uint32_t>(sealed.size());
  // A non-null result says only that shape and capacity were acceptable; the wrong key shows in
  // nothing but the restored bytes.
  EXPECT_EQ(other.unprotect(sealed.data(), length), work.data());
  EXPECT_NE(Bytes(work.data(), work.data() + length), text);
}

TEST(BufferTransform, UnprotectsInPlace) {
  BufferTransform transform;
  const Bytes text = bytesOf("restored where it lies, block after block");
  Bytes work = protect(transform, text);
  // Input and output are the same 64 bytes. The text fills three ciphertext blocks, so each
  // restored block lands on the chaining block it has just used, and a write made too early would
  // spoil the text.
  transform.setWorkBuffer(work.data(), static_cast<uint32_t>(work.size()));
  uint32_t length = static_cast<uint32_t>(work.size());
  ASSERT_EQ(transform.unprotect(work.data(), length), work.data());
  EXPECT_EQ(Bytes(work.data(), work.data() + length), text);
}

}  // namespace
}  // namespace dvr
