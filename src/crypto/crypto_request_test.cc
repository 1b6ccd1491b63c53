/*
 * Exercises serveCryptoRequest on records that point into buffers the tests own, covering
 * refusals, round trips, key choice and parallel use. A Request bundles buffer and record, and
 * serve() works in place: the state one call leaves in the flags steers the next, so two calls on
 * the same Request protect and then restore. Cipher text is checked independently, by decrypting
 * it with OpenSSL under a key the test derives itself. The vector is random, so the tests compare
 * lengths, states and decrypted text, not fixed cipher bytes.
 */
#include "crypto/crypto_request.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/hex_constant.h"
#include "crypto/sha256.h"

namespace dvr {
namespace {

using lm::core::CryptoPlain;
using lm::core::CryptoProtected;
using lm::core::EventParms;

const std::string kIdentity = "0123456789abcdef-machine\n";

// A crypto record over its own buffer of `capacity` bytes holding `content`;
// the rest of the buffer is 0xee so that changes to it show.
struct Request {
  Request(uint32_t flags, const std::string& content, size_t capacity)
      : buffer(capacity, 0xee), record(lm::core::MakeEvent(lm::core::CryptoType, flags, 0x10000)) {
    // The copy stops at the capacity while setContentLen below gets the full size, which is how
    // the rows with contentLen above dataLen arise: ten bytes in a buffer of 8 copy 8 and claim
    // 10.
    std::copy_n(content.begin(), std::min(content.size(), capacity), buffer.begin());
    record.data = buffer.data();
    record.dataLen = static_cast<uint32_t>(capacity);
    record.setContentLen(static_cast<uint32_t>(content.size()));
  }
  // A move keeps the vector's storage, so `record.data` stays valid.
  Request(Request&&) = default;
  // A copied record would still point into the buffer of the object it came from.
  Request(const Request&) = delete;

  int32_t serve(const std::string& identity = kIdentity) {
    return serveCryptoRequest(record, identity);
  }
  std::string content() const {
    return std::string(buffer.begin(), buffer.begin() + record.contentLen());
  }

  std::vector<uint8_t> buffer;
  EventParms record;
};

// A protected buffer of `text` as the service makes it, in a buffer of
// `capacity` bytes.
Request protectedRequest(const std::string& text, size_t capacity) {
  Request r(CryptoPlain, text, capacity);
  EXPECT_EQ(r.serve(), 0);
  return r;
}

// The sizes follow from a 16-byte vector plus the text padded to whole blocks: 10 bytes need 16 +
// 16 = 32, and so do 16 bytes, since a full block gets no extra padding.
TEST(CryptoRequest, FailuresLeaveRecordAndBufferUnchanged) {
  const std::string ten = "ten bytes!";
  struct Case {
    const char* name;
    Request request;
    int32_t result;
  } cases[] = {
      {"buffer too small for the result", Request(CryptoPlain, ten, 20), 32},
      {"just too small", Request(CryptoPlain, std::string(16, 's'), 31), 32},
      {"state neither plain nor protected", Request(3, ten, 100), kCryptoBadState},
      {"no state", Request(0, ten, 100), kCryptoBadState},
      {"protect, dataLen 0", Request(CryptoPlain, "", 0), kCryptoBadLength},
      {"unprotect, dataLen 0", Request(CryptoProtected, "", 0), kCryptoBadLength},
      {"unprotect, contentLen 0", Request(CryptoProtected, "", 100), kCryptoBadLength},
      {"protect, contentLen 0", Request(CryptoPlain, "", 100), kCryptoNoOutput},
      {"unprotect one block", Request(CryptoProtected, std::string(16, 'p'), 100), kCryptoNoOutput},
      {"unprotect, not whole blocks", Request(CryptoProtected, std::string(40, 'p'), 100),
       kCryptoNoOutput},
      {"protect, contentLen above dataLen", Request(CryptoPlain, ten, 8), kCryptoBadLength},
      {"unprotect, contentLen above dataLen", Request(CryptoProtected, std::string(48, 'p'), 32),
       kCryptoBadLength},
  };
  Request null_data(CryptoPlain, ten, 100);
  null_data.record.data = nullptr;

  for (Case& c : cases) {
    const EventParms before = c.request.record;
    const std::vector<uint8_t> buffer_before = c.request.buffer;
    EXPECT_EQ(c.request.serve(), c.result) << c.name;
    EXPECT_EQ(std::memcmp(&before, &c.request.record, sizeof before), 0) << c.name;
    EXPECT_EQ(c.request.buffer, buffer_before) << c.name;
  }
  EXPECT_EQ(null_data.serve(), kCryptoBadLength);
}

TEST(CryptoRequest, ProtectAndRestoreInThePluginsBuffer) {
  const std::string text = "ten bytes!";
  // Bits 24..31 of flags are ignored on input and cleared on output.
  Request r(CryptoPlain | 0x1000000u, text, 100);
  ASSERT_EQ(r.serve(), 0);
  EXPECT_EQ(r.record.contentLen(), 32u);
  EXPECT_EQ(r.record.flags, CryptoProtected);
  EXPECT_NE(r.content().substr(0, text.size()), text);
  for (size_t i = 32; i < 100; ++i) ASSERT_EQ(r.buffer[i], 0xee) << "byte " << i << " changed";

  r.record.flags |= 0xff000000u;
  ASSERT_EQ(r.serve(), 0);
  EXPECT_EQ(r.record.contentLen(), 10u);
  EXPECT_EQ(r.record.flags, CryptoPlain);
  EXPECT_EQ(r.content(), text);
  // The zeros must cover the old cipher bytes 10 to 31 as well as the fill from 32 on, which
  // protecting had left at 0xee.
  for (size_t i = 10; i < 100; ++i) ASSERT_EQ(r.buffer[i], 0) << "byte " << i << " not cleared";
}

TEST(CryptoRequest, ResultMayFillTheWholeBuffer) {
  const std::string text(16, 'x');
  // 16 bytes of vector and 16 of text make exactly 32, the smallest buffer that works; the failure
  // table has a text of this length refused at 31.
  Request r(CryptoPlain, text, 32);
  ASSERT_EQ(r.serve(), 0);
  EXPECT_EQ(r.record.contentLen(), 32u);
  ASSERT_EQ(r.serve(), 0);
  EXPECT_EQ(r.content(), text);
}

// Standard AES-128-CBC decryption of a protected buffer, the first block
// being the vector.
std::string cbcDecrypt(const uint8_t* key, const uint8_t* sealed, size_t n) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(n, '\0');
  int len = 0;
  // Padding is switched off because the text is filled up with zeros, not PKCS bytes; OpenSSL then
  // releases every whole block in the update and no final call is needed.
  const bool ok = EVP_DecryptInit_ex2(ctx, EVP_aes_128_cbc(), key, sealed, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &len, sealed + 16,
                                    static_cast<int>(n - 16)) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? static_cast<size_t>(len) : 0);
  return out;
}

// The machine key is the first half of the SHA-256 digest of the identity
// text, trailing newline included; without an identity the default key
// stays.
TEST(CryptoRequest, KeyComesFromTheIdentityText) {
  const Sha256Digest digest = sha256(kIdentity.data(), kIdentity.size());
  const std::string trimmed = kIdentity.substr(0, kIdentity.size() - 1);
  const Sha256Digest trimmed_digest = sha256(trimmed.data(), trimmed.size());
  constexpr std::array<uint8_t, 16> kDefaultKey = hex::toBytes<16>(DVR_DEFAULT_KEY);
  struct Case {
    std::string identity;
    // Points into the digests and the default key above, which must outlive the table.
    const uint8_t* key;
  } cases[] = {
      {kIdentity, digest.data()},
      {trimmed, trimmed_digest.data()},
      {"", kDefaultKey.data()},
  };
  const std::string text = "a text of 20 bytes..";
  // Twice round: the key kept for the last identity must follow each change.
  for (int round = 0; round < 2; ++round) {
    // The identity changes from one request to the next, also from the empty one back to the first
    // when round 1 begins, so a stale key would show.
    for (const Case& c : cases) {
      Request r(CryptoPlain, text, 64);
      ASSERT_EQ(r.serve(c.identity), 0);
      ASSERT_EQ(r.record.contentLen(), 48u);
      // 20 bytes fill up to 32 with 12 zeros, and the vector brings the content to 48.
      EXPECT_EQ(cbcDecrypt(c.key, r.buffer.data(), 48), text + std::string(12, '\0'))
          << "identity \"" << c.identity << "\" round " << round;
    }
  }
}

TEST(CryptoRequest, AnotherIdentityDoesNotRestore) {
  const std::string text = "for this machine only";
  // Each pass draws a new vector, so the wrong key yields different garbage; about one in 256
  // starts with a zero byte and gives no output, and both outcomes are accepted.
  for (int i = 0; i < 8; ++i) {
    Request r = protectedRequest(text, 64);
    const int32_t result = r.serve("another machine\n");
    if (result == 0) {
      EXPECT_NE(r.content(), text);
    } else {
      EXPECT_EQ(result, kCryptoNoOutput);  // the garbage began with a zero byte
    }
  }
}

TEST(CryptoRequest, ParallelRequestsOnTwoThreads) {
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  auto work = [&failures](const std::string& text) {
    for (int i = 0; i < kRounds; ++i) {
      Request r(CryptoPlain, text, 128);
      // The first call protects and the second restores; the short circuit counts a bad round
      // once, whichever step failed.
      if (r.serve() != 0 || r.serve() != 0 || r.content() != text) ++failures;
    }
  };
  std::thread a(work, std::string("first thread's text"));
  std::thread b(work, std::string(70, 'b'));
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace dvr
