/*
 * Turns text into framed packets and packets back into text. The builders gather their payload and
 * pass it to makePacket, which puts the header in front. Both text parsers share parsePluginId and
 * hold the text to kMaxPayload, so what they accept meets the precondition of makePacket.
 * describePacket goes the other way and renders one packet as a single log line.
 */
#include "devsup_packets.h"

#include <cstdio>
#include <cstring>

#include "dvrcore/plugin_api.h"

namespace devsup {

namespace {

// Counts payload bytes, not characters printed: 48 bytes shown as hex take 144 characters.
constexpr size_t kPreviewBytes = 48;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// True for n == 0. Bytes from 0x7F up count as binary, so UTF-8 text beyond ASCII is previewed as
// hex.
bool printable(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < 0x20 && p[i] != '\t' && p[i] != '\n') return false;
    if (p[i] >= 0x7F) return false;
  }
  return true;
}

}  // namespace

std::vector<uint8_t> makePacket(uint32_t type, uint32_t route, uint32_t extra,
                                std::string_view payload) {
  // The length field covers header and payload: "hi" gives 16 + 2 = 18.
  const lm::core::IpcHeader h{static_cast<uint32_t>(sizeof(lm::core::IpcHeader) + payload.size()),
                              route, type, extra};
  std::vector<uint8_t> p(sizeof h + payload.size());
  std::memcpy(p.data(), &h, sizeof h);
  // An empty view may hold a null pointer, as the one from makeStopPacket does, and memcpy must
  // not be given one even for zero bytes.
  if (!payload.empty()) std::memcpy(p.data() + sizeof h, payload.data(), payload.size());
  return p;
}

std::vector<uint8_t> makeStartupPacket(std::string_view name, std::string_view version,
                                       bool background) {
  std::string payload(name);
  // NULs separate the fields and none follows the last one, so the payload size marks its end.
  payload.push_back('\0');
  payload.append(version);
  if (background) {
    payload.push_back('\0');
    payload.append("Background:true");
  }
  return makePacket(lm::core::IpcStartup, 0, 0, payload);
}

std::vector<uint8_t> makeStopPacket() { return makePacket(lm::core::IpcStop, 0, 0, {}); }

std::optional<uint32_t> parsePluginId(std::string_view text) {
  int base = 10;
  // A bare "0x" is too short for this test, stays decimal and fails at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // At most three digits also keeps the sum from overflowing: the largest is 0xFFF = 4095. Leading
  // zeros count, so "0032" is refused.
  if (text.empty() || text.size() > 3) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
  }
  if (value > 0xFF) return std::nullopt;
  return value;
}

std::optional<Outgoing> parseSendOption(std::string_view arg) {
  const size_t colon = arg.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto id = parsePluginId(arg.substr(0, colon));
  // Cut at the first colon and not trimmed, unlike the text in parseCommand.
  const std::string_view text = arg.substr(colon + 1);
  if (!id || text.size() > kMaxPayload) return std::nullopt;
  return Outgoing{*id, std::string(text)};
}

Command parseCommand(std::string_view line) {
  Command c;
  line = trim(line);
  if (line.empty()) return c;
  if (line == "stop") {
    c.kind = Command::Stop;
    return c;
  }
  const size_t space = line.find_first_of(" \t");
  // Without a space the position is npos and substr takes the whole line, so "32" alone sends an
  // empty text.
  const auto id = parsePluginId(line.substr(0, space));
  const std::string_view text =
      space == std::string_view::npos ? std::string_view() : trim(line.substr(space + 1));
  if (!id || text.size() > kMaxPayload) {
    c.kind = Command::Invalid;
    return c;
  }
  c.kind = Command::Send;
  c.packet = Outgoing{*id, std::string(text)};
  return c;
}

// `packet` must hold `length` bytes, at least a whole header. The payload size comes from
// `length`; the header's own length field is only printed.
std::string describePacket(const uint8_t* packet, uint32_t length) {
  lm::core::IpcHeader h{};
  std::memcpy(&h, packet, sizeof h);
  char head[160];
  std::snprintf(head, sizeof head,
                "packet length %u plugin 0x%02x route 0x%08x type %u extra 0x%x payload %u bytes",
                h.length, (h.route >> 20) & 0xFFu, h.route, h.type, h.extra,
                length - static_cast<uint32_t>(sizeof h));
  std::string out(head);
  const uint8_t* payload = packet + sizeof h;
  const size_t n = length - sizeof h;
  if (n == 0) return out;
  const size_t shown = n < kPreviewBytes ? n : kPreviewBytes;
  // Only the previewed bytes decide between text and hex; binary data further on does not change
  // the form.
  if (printable(payload, shown)) {
    out += ": \"";
    for (size_t i = 0; i < shown; ++i) {
      const char c = static_cast<char>(payload[i]);
      // Escaping keeps the description on one line and makes the closing quote unambiguous.
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else {
        out += c;
      }
    }
    out += '"';
  } else {
    out += ':';
    for (size_t i = 0; i < shown; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02x", payload[i]);
      out += hex;
    }
  }
  if (shown < n) out += " ...";
  return out;
}

}  // namespace devsup
