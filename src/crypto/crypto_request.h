// The crypto request: a plugin's "crypto" record, served at once on the
// posting thread. The text in the plugin's buffer is protected (content state
// CryptoPlain) or restored (CryptoProtected) under the machine key, the first
// 16 bytes of the SHA-256 digest of the machine identity text.
//
// Each thread keeps the key of the identity it served last (derived and
// expanded once, cleared when the identity changes or the thread ends), so a
// request costs little more than its cipher blocks.
//
// Thread safety: any thread; requests share nothing but the identity text,
// which must not change while they run.

#ifndef DVR_CRYPTO_CRYPTO_REQUEST_H_
#define DVR_CRYPTO_CRYPTO_REQUEST_H_

#include <cstdint>
#include <string>

#include "dvrcore/plugin_api.h"

namespace dvr {

// Result codes besides 0 (done) and n > 0 (the buffer must hold n bytes).
constexpr int32_t kCryptoBadState = -1;   // flags bits 0..23 are neither state
constexpr int32_t kCryptoBadLength = -2;  // no buffer, no content to restore,
                                          // or contentLen above dataLen
constexpr int32_t kCryptoNoOutput = -13;  // the transform gave nothing back

// Serves the crypto request in `record` (`type` CryptoType). `data` and
// `dataLen` are the plugin's buffer, contentLen() its valid bytes, `flags`
// bits 0..23 the state of the content. On 0 the content, contentLen() and
// `flags` (the whole word: CryptoProtected or CryptoPlain) are replaced;
// after a restore the rest of the buffer is zero. Any other result leaves
// the record and its buffer unchanged. An empty `machineIdentity` keeps the
// built-in default key.
int32_t serveCryptoRequest(lm::core::EventParms& record, const std::string& machineIdentity);

}  // namespace dvr

#endif  // DVR_CRYPTO_CRYPTO_REQUEST_H_
