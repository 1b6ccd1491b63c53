/*
 * Cuts a start-up payload at its NUL bytes into at most three views, whose number then decides
 * which supervisor settings change; the views point into the payload, so they must not outlive it.
 */
#include "ipc/ipc_framer.h"

namespace dvr {

StartupPieces splitStartupPayload(const uint8_t* payload, uint32_t length) {
  StartupPieces out;
  const char* p = reinterpret_cast<const char*>(payload);
  uint32_t pos = 0;
  while (pos < length && out.count < 3) {
    const void* nul = std::memchr(p + pos, '\0', length - pos);
    const uint32_t end =
        nul == nullptr ? length : static_cast<uint32_t>(static_cast<const char*>(nul) - p);
    out.piece[out.count++] = std::string_view(p + pos, end - pos);
    pos = end < length ? end + 1 : end;  // skip the one NUL that ends the piece
  }
  return out;
}

SupervisorInfo interpretStartup(const StartupPieces& pieces) {
  SupervisorInfo info;
  if (pieces.count == 0) return info;
  info.setFilename = true;
  info.filename = pieces.piece[0];
  if (pieces.count >= 2) {
    // An empty second piece still sets the version, to an empty text.
    info.setVersion = true;
    info.version = pieces.piece[1];
  }
  if (pieces.count >= 3) info.setBackground = pieces.piece[2] == "Background:true";
  return info;
}

}  // namespace dvr
