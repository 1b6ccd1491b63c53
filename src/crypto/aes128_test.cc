/*
 * Checks the single-block cipher against the published AES-128 example vector in both directions,
 * then repeats it with input and output in one buffer. Each direction gets its own object, because
 * an object's expanded key serves one direction only.
 */
#include "crypto/aes128.h"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace dvr {
namespace {

using Block = std::array<uint8_t, 16>;

// FIPS-197, appendix C.1 (AES-128).
constexpr Block kKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                        0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
constexpr Block kPlain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr Block kCipher = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                           0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

TEST(Aes128, KnownAnswerBothDirections) {
  Aes128 encrypt(kKey.data(), Aes128::Direction::kEncrypt);
  Aes128 decrypt(kKey.data(), Aes128::Direction::kDecrypt);
  ASSERT_TRUE(encrypt.ok());
  ASSERT_TRUE(decrypt.ok());
  Block out{};
  ASSERT_TRUE(encrypt.processBlock(kPlain.data(), out.data()));
  EXPECT_EQ(out, kCipher);
  ASSERT_TRUE(decrypt.processBlock(kCipher.data(), out.data()));
  EXPECT_EQ(out, kPlain);
}

// The buffer transform chains blocks in place, several per expanded key.
TEST(Aes128, InPlaceAndRepeatedBlocksUseTheSameKey) {
  Aes128 encrypt(kKey.data(), Aes128::Direction::kEncrypt);
  Block block = kPlain;
  for (int i = 0; i < 3; ++i) {
    // The previous round left ciphertext here, so the plaintext is loaded again. Getting the same
    // answer three times shows that no chaining state carries over from one block to the next.
    block = kPlain;
    ASSERT_TRUE(encrypt.processBlock(block.data(), block.data()));
    EXPECT_EQ(block, kCipher) << "block " << i;
  }
  // The loop leaves the ciphertext in the block, so decrypting it in place must bring the
  // plaintext back.
  Aes128 decrypt(kKey.data(), Aes128::Direction::kDecrypt);
  ASSERT_TRUE(decrypt.processBlock(block.data(), block.data()));
  EXPECT_EQ(block, kPlain);
}

}  // namespace
}  // namespace dvr
