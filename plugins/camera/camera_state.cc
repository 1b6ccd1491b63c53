#include "camera_state.h"

#include <cstdio>

namespace dvr::cam {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed sequence at `at`, 0 when none starts there;
// `subpart` is then how many bytes the ill-formed part takes (at least 1).
size_t SequenceAt(std::string_view s, size_t at, size_t& subpart) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(at);
  subpart = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // a continuation byte, C0, C1 or F5..FF
  }
  for (size_t k = 1; k < need; ++k) {
    if (at + k >= s.size()) return 0;
    const uint8_t b = byte(at + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    subpart = k + 1;
  }
  return need;
}

void AppendEscaped(std::string& out, std::string_view s) {
  out += '"';
  const std::string valid = ToValidUtf8(s);
  for (char c : valid) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char u[8];
      snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += u;
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t at = 0;
  while (at < s.size()) {
    size_t subpart = 1;
    const size_t n = SequenceAt(s, at, subpart);
    if (n > 0) {
      out.append(s.substr(at, n));
      at += n;
    } else {
      out += kReplacement;
      at += subpart;
    }
  }
  return out;
}

namespace {

// The members of a connection's state after stream and name.
void AppendConnection(std::string& out, const CameraState& s) {
  char number[64];
  out += "\"url\":";
  AppendEscaped(out, s.url);
  out += ",\"state\":";
  AppendEscaped(out, s.state);
  out += std::string(",\"connected\":") + (s.connected ? "true" : "false") + ",\"codec\":";
  AppendEscaped(out, s.codec);
  out += ",\"audio\":";
  AppendEscaped(out, s.audioCodec);
  out += ",\"width\":" + std::to_string(s.width) + ",\"height\":" + std::to_string(s.height);
  snprintf(number, sizeof number, ",\"fps\":%.1f,\"kbps\":%.0f", s.fps, s.kbps);
  out += number;
  out += ",\"reconnects\":" + std::to_string(s.reconnects) +
         ",\"frames\":" + std::to_string(s.frames) + ",\"dropped\":" + std::to_string(s.dropped) +
         ",\"error\":";
  AppendEscaped(out, s.error);
  out += ",\"last_error\":";
  AppendEscaped(out, s.lastError);
  out += ",\"last_error_us\":" + std::to_string(s.lastErrorUs);
}

}  // namespace

std::string StateJson(const std::vector<CameraState>& states) {
  std::string out = "[";
  for (const CameraState& s : states) {
    if (out.size() > 1) out += ',';
    out += "{\"stream\":" + std::to_string(s.stream) + ",\"name\":";
    AppendEscaped(out, s.name);
    out += ',';
    AppendConnection(out, s);
    out += ",\"sub\":";
    if (s.sub) {
      out += '{';
      AppendConnection(out, *s.sub);
      out += '}';
    } else {
      out += "null";
    }
    out += '}';
  }
  return out + "]";
}

}  // namespace dvr::cam
