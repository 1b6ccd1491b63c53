// What a camera shows of itself (the state list a console asks for with a
// "cameras" search, README.md) and the JSON text of that list. Names, URLs
// and error texts come from plugins.conf and from the network: they may hold
// any bytes, so every text goes out as valid UTF-8 (invalid sequences
// replaced by U+FFFD) and JSON-escaped, and the list always parses.
//
// Thread safety: plain values and pure functions; any thread.

#ifndef DVR_PLUGINS_CAMERA_CAMERA_STATE_H_
#define DVR_PLUGINS_CAMERA_CAMERA_STATE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::cam {

// One camera's state; credentials masked.
struct CameraState {
  uint32_t stream = 0;
  std::string name, url;
  bool connected = false;
  // starting, connecting, connected, waiting, stopped; "not started" for a
  // camera whose settings have errors
  std::string state = "starting";
  std::string codec, audioCodec;
  int width = 0, height = 0;
  double fps = 0, kbps = 0;
  bool everConnected = false;
  uint64_t reconnects = 0;  // connections after the first
  uint64_t frames = 0, dropped = 0;
  std::string error;  // why it is not connected; empty while connected
  std::string lastError;  // the last error, kept after a connect
  int64_t lastErrorUs = 0;  // when, wall clock µs since 1970; 0 for none
  // The live sub-stream's connection (camera.<stream>.live_url), its own
  // state with the same fields; null when the camera names none.
  std::shared_ptr<const CameraState> sub;
};

// The state of every camera as a JSON list (stream, name, url, state,
// connected, codec, audio, width, height, fps, kbps, reconnects, frames,
// dropped, error, last_error, last_error_us, and sub: the live sub-stream's
// object of the same members but stream, name and sub, or null): valid
// UTF-8 whatever the texts hold.
std::string StateJson(const std::vector<CameraState>& states);

// `text` with each ill-formed UTF-8 sequence (a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate, a code point above
// U+10FFFF) replaced by U+FFFD, one per maximal ill-formed subpart; valid
// text comes back unchanged.
std::string ToValidUtf8(std::string_view text);

}  // namespace dvr::cam

#endif  // DVR_PLUGINS_CAMERA_CAMERA_STATE_H_
