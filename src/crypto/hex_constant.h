// Byte constants written as hexadecimal text, checked and converted at
// compile time. The built-in key material and fallback identity are build
// settings handed in as hex strings; a malformed setting stops the build
// instead of giving a weak or wrong constant.
//
// Thread safety: any thread (constants only).

#ifndef DVR_CRYPTO_HEX_CONSTANT_H_
#define DVR_CRYPTO_HEX_CONSTANT_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace dvr {
namespace hex {

constexpr int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is refused: the settings are lower case
}

// True when `text` is exactly `digits` lower-case hexadecimal digits.
constexpr bool isLowerHex(const char* text, size_t digits) {
  for (size_t i = 0; i < digits; ++i) {
    if (text[i] == '\0' || digitValue(text[i]) < 0) return false;
  }
  return text[digits] == '\0';
}

// The N bytes written as 2N hex digits in `text`; check with isLowerHex first.
template <size_t N>
constexpr std::array<uint8_t, N> toBytes(const char* text) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    out[i] = static_cast<uint8_t>(digitValue(text[2 * i]) * 16 + digitValue(text[2 * i + 1]));
  }
  return out;
}

}  // namespace hex
}  // namespace dvr

#endif  // DVR_CRYPTO_HEX_CONSTANT_H_
