// The camera plugin's settings, read from plugins.conf (plugin_settings.h):
// one camera per stream number, camera.<stream>.<key>=value, see README.md.
// URLs may hold credentials: MaskUrl() and MaskCredentials() are what every
// text that leaves the plugin (log, state, errors) goes through.
//
// Thread safety: pure functions and plain values; any thread.

#ifndef DVR_PLUGINS_CAMERA_CAMERA_CONFIG_H_
#define DVR_PLUGINS_CAMERA_CAMERA_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::plugins {
class Settings;
}

namespace dvr::cam {

struct CameraConfig {
  uint32_t stream = 0;     // the recorder's stream number, 1..999
  std::string url;         // rtsp:// or rtsps://, credentials included
  // The camera's live sub-stream (a second, smaller stream for watching),
  // pulled on a connection of its own; empty for none. Same rules as url.
  std::string liveUrl;
  // This connection is the live sub-stream: its frames carry flag 8
  // (rec::kSubStream) and are never recorded.
  bool subStream = false;
  bool udp = false;        // RTP over UDP instead of interleaved in TCP
  std::string name;        // shown in the log and the state; default "camera <stream>"
  int connectTimeoutMs = 5000;  // connect and set up, or give up
  int stallTimeoutMs = 5000;    // no frame for this long: reconnect
};

struct CameraSettings {
  std::vector<CameraConfig> cameras;  // by stream number
  int backoffMinMs = 1000;            // first retries after a failure
  int backoffMaxMs = 30000;           // the longest wait between retries
  // One text per bad line or value, naming the line, credentials masked.
  std::vector<std::string> errors;
  // The cameras that are not started, by stream number: name, masked URL
  // and what is wrong with their settings.
  struct Rejected {
    uint32_t stream = 0;
    std::string name, url, error;
  };
  std::vector<Rejected> rejected;
};

// Reads camera.backoff_min_ms, camera.backoff_max_ms and every
// camera.<stream>.<key>. A camera whose lines are bad is left out (its
// errors say why, and it is listed in `rejected`); the others are kept.
CameraSettings ReadCameraSettings(const plugins::Settings& settings);

// `url` (the whole text, spaces included) with the password replaced by
// "***" (rtsp://user:***@host/...): everything between the user's first ':'
// and the last '@' of the URL, whatever characters the password holds.
std::string MaskUrl(std::string_view url);
// `text` with the password of every "scheme://user:password@" in it masked
// as MaskUrl does; in running text a URL ends at white space.
std::string MaskCredentials(std::string_view text);

// The wait before retry number `failures` (1 = the first retry): the minimum
// for the first eight, then doubling up to the maximum.
int BackoffMs(int failures, int minMs, int maxMs);

}  // namespace dvr::cam

#endif  // DVR_PLUGINS_CAMERA_CAMERA_CONFIG_H_
