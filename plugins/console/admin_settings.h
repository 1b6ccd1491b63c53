// The console's settings file and its access token file, both in the
// working folder.
//
// Settings ("admin.json"), every key optional:
//   {"address": "127.0.0.1", "port": 8480, "maxConnections": 16,
//    "idleSeconds": 30, "logLines": 1000, "recorderTimeoutMs": 3000}
// A missing file gives the defaults. A file that does not parse, holds an
// unknown key or a value of the wrong type or range gives the defaults and
// an error text for the log: never half of a bad file.
//
// Token ("admin.token"): created at first start with 32 random bytes in hex,
// mode 0600; afterwards read as it is (surrounding white space ignored).
//
// Thread safety: plain functions over files; any thread.

#ifndef DVR_SAMPLES_ADMIN_ADMIN_SETTINGS_H_
#define DVR_SAMPLES_ADMIN_ADMIN_SETTINGS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace admin {

struct Settings {
  std::string address = "127.0.0.1";
  uint16_t port = 8480;          // 0: any free port
  uint32_t maxConnections = 16;  // open connections, log streams included
  uint32_t idleSeconds = 30;     // a connection that moves nothing this long is closed
  uint32_t logLines = 1000;      // lines the log ring holds
  uint32_t recorderTimeoutMs = 3000;  // longest wait for the recorder's answer to a search
};

struct SettingsResult {
  Settings settings;
  std::string error;  // empty: the file was fine or missing
};
SettingsResult readSettings(const std::string& path);
// The same from the file's text.
SettingsResult parseSettings(std::string_view text);

// Whether an address literal is a loopback address (127.0.0.0/8, ::1).
bool isLoopback(const std::string& address);

struct TokenResult {
  std::string token;    // empty: changes cannot be authorised
  std::string error;    // why the token is missing
  std::string warning;  // something was repaired (e.g. the file mode)
  bool created = false;
};
TokenResult loadOrCreateToken(const std::string& path);

// Compares in time that depends on the lengths only, not on the contents.
bool sameToken(std::string_view a, std::string_view b);

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_ADMIN_SETTINGS_H_
