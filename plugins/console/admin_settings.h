// The console's settings, from the product plugins' settings file, and its
// access token file in the working folder.
//
// Settings (plugins.conf, plugin_settings.h), every key optional:
//   console.address=127.0.0.1           an IP address literal
//   console.port=8480                   0..65535, 0: any free port
//   console.max_connections=16          1..1024, open connections, log streams included
//   console.max_log_streams=4           0..1023, below console.max_connections
//   console.max_live_viewers=32         0..1024, open live video sockets (not
//                                       counted in console.max_connections)
//   console.idle_s=30                   1..3600
//   console.log_lines=1000              10..100000
//   console.recorder_timeout_ms=3000    100..600000
//   console.export_cache_mb=512         16..65536, the MP4 exports kept on disk
//   console.link_s=600                  1..86400, how long a playback link lives
//                                       beyond the length of its range
//   console.tls_cert=, console.tls_key= PEM certificate (chain) and key: HTTPS
//   console.tls_self_signed=0           1: HTTPS with a pair made at first start
//                                       (ignored beside tls_cert and tls_key)
//   console.plain_http=0                1: plain HTTP on a non-loopback address
//                                       is wanted (ignored with TLS)
//   console.session_s=43200             60..2592000, how long a login lasts
//   console.metrics_public=0            1: GET /metrics answers without a login
// and the recorder's recorder.root (default "recordings"): the store the
// console reads recordings from, beside the recorder.
// A value the console cannot use falls back to its default and gives a
// problem text naming the key and the line; the other keys still count. A
// console.* name that is no setting is a problem too. admin.json, the file of
// earlier versions, is no longer read (retiredSettingsWarning()).
//
// Token ("admin.token"): created at first start with 32 random bytes in hex,
// mode 0600; afterwards read as it is (surrounding white space ignored). A
// file that others may read gets a new token: the old one may be known.
//
// Thread safety: plain functions over files; any thread.

#ifndef DVR_SAMPLES_ADMIN_ADMIN_SETTINGS_H_
#define DVR_SAMPLES_ADMIN_ADMIN_SETTINGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::plugins {
class Settings;
}

namespace admin {

struct Settings {
  std::string address = "127.0.0.1";
  uint16_t port = 8480;          // 0: any free port
  uint32_t maxConnections = 16;  // open connections, log streams included
  uint32_t maxLogStreams = 4;    // open log streams; always below maxConnections
  uint32_t maxLiveViewers = 32;  // open live video sockets, beside maxConnections
  uint32_t idleSeconds = 30;     // a connection that moves nothing this long is closed
  uint32_t logLines = 1000;      // lines the log ring holds
  uint32_t recorderTimeoutMs = 3000;  // longest wait for the recorder's answer to a search
  uint32_t exportCacheMb = 512;       // MP4 exports kept in the cache folder, in total
  uint32_t linkSeconds = 600;         // a playback link lives this long beyond its range's length
  std::string storeRoot = "recordings";  // the recorder's store (recorder.root)
  std::string tlsCert;         // PEM certificate chain, relative to the working folder
  std::string tlsKey;          // its PEM private key
  bool tlsSelfSigned = false;  // a self-signed pair made at first start
  bool plainHttp = false;      // plain HTTP wanted on a non-loopback address
  bool tls() const { return tlsSelfSigned || !tlsCert.empty() || !tlsKey.empty(); }
  uint32_t sessionSeconds = 43200;       // a login session lives this long (console.session_s)
  bool metricsPublic = false;  // GET /metrics without a login
};

struct SettingsResult {
  Settings settings;
  std::vector<std::string> problems;  // one text per unusable line or value
};
// The console.* keys of `conf`.
SettingsResult readSettings(const dvr::plugins::Settings& conf);

// The file of earlier versions, beside plugins.conf.
inline constexpr char kRetiredSettingsFile[] = "admin.json";
// A warning naming the keys that replace `path` when it is there; empty
// otherwise.
std::string retiredSettingsWarning(const std::string& path = kRetiredSettingsFile);

// Whether an address literal is a loopback address (127.0.0.0/8, ::1).
bool isLoopback(const std::string& address);

struct TokenResult {
  std::string token;    // empty: changes cannot be authorised
  std::string error;    // why the token is missing
  std::string warning;  // something was repaired (e.g. a token others could read)
  bool created = false;  // a new token was written (first start or replaced)
};
TokenResult loadOrCreateToken(const std::string& path);

// Compares in time that depends on the lengths only, not on the contents.
bool sameToken(std::string_view a, std::string_view b);

// `bytes` random bytes from the system, in hex; throws std::runtime_error
// when the system has none to give.
std::string randomHex(size_t bytes);

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_ADMIN_SETTINGS_H_
