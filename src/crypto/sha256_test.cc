/*
 * Compares sha256 with known digests, written as hex text, and checks that a null pointer with
 * length 0 counts as the empty message.
 */
#include "crypto/sha256.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace dvr {
namespace {

std::string hexOf(const Sha256Digest& digest) {
  std::string out;
  char two[3];
  for (uint8_t b : digest) {
    // Two digits keep a leading zero, so byte 0x01 gives 01 and each digest has 64 characters.
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// FIPS 180-4 examples, and the empty message.
TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexOf(sha256(c.message.data(), c.message.size())), c.digest) << c.message;
  }
  // Row 2 is the empty message, so its place in the table matters.
  EXPECT_EQ(hexOf(sha256(nullptr, 0)), cases[2].digest);
}

}  // namespace
}  // namespace dvr
