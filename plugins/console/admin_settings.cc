/*
 * Turns the console's settings and its access token file into values the console can start with.
 * Reading the settings reports a bad value through the settings object and puts a fallback in its
 * place, so it goes on to the end and hands back the problems beside the result. Loading the token
 * opens the file, creates one if it is missing, and replaces one that others could access; the
 * outcome is a token, an error, or a token with a warning. The random hex, loopback and token
 * comparison helpers keep no state between calls.
 */
#include "admin_settings.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "plugin_settings.h"

namespace admin {
namespace {

// 32 random bytes become 64 hex characters, well above the 16 that a token read from a file must
// have.
constexpr size_t kTokenBytes = 32;
constexpr size_t kMinTokenLength = 16;
constexpr size_t kMaxTokenFile = 4096;

constexpr char kPrefix[] = "console.";

uint32_t number(const dvr::plugins::Settings& conf, const char* name, uint32_t fallback,
                uint32_t low, uint32_t high) {
  return static_cast<uint32_t>(conf.Number(name, fallback, low, high));
}

// Strips blanks and line ends from both sides: for " ab\n" the first kept index is 1 and the last
// 2, so two characters remain. Text of blanks only gives an empty string.
std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}


std::string modeText(unsigned mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// O_EXCL makes this fail when anything already has the name, so an existing token is not
// overwritten. The token is returned only once the file is written and closed without error.
TokenResult createToken(const std::string& path) {
  TokenResult r;
  const std::string token = randomHex(kTokenBytes);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    r.error = "cannot create " + path + ": " + strerror(errno);
    return r;
  }
  // The umask can take bits away from the mode given to open; this sets exactly 0600.
  fchmod(fd, 0600);
  const std::string line = token + "\n";
  const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const bool closed = close(fd) == 0;
  // A short write counts as a failure too. The file is removed so that the next start does not
  // find half a token in it.
  if (!written || !closed) {
    unlink(path.c_str());
    r.error = "cannot write " + path;
    return r;
  }
  r.token = token;
  r.created = true;
  return r;
}

}  // namespace

// Returns two lowercase hex digits per byte (0xAF gives "af"). Throws std::runtime_error if the
// system gives no random bytes, so callers never get a weaker string.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, hence the loop
    // that continues at got.
    const ssize_t n = getrandom(&raw[got], bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("no random bytes: ") + strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned: a negative char shifted right would index outside kHex.
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

SettingsResult readSettings(const dvr::plugins::Settings& conf) {
  SettingsResult r;
  Settings& s = r.settings;
  const Settings defaults;
  // A new setting must be added to kKnown as well, or it is reported as ignored even though it is
  // read below.
  for (const std::string& name : conf.Names(kPrefix)) {
    static const char* const kKnown[] = {
        "console.address",     "console.port",      "console.max_connections",
        "console.max_log_streams", "console.idle_s", "console.log_lines",
        "console.recorder_timeout_ms", "console.export_cache_mb", "console.link_s",
        "console.tls_cert", "console.tls_key", "console.tls_self_signed", "console.plain_http",
        "console.session_s", "console.max_live_viewers", "console.metrics_public"};
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) {
      conf.Reject(name, "is not a console setting; ignored");
    }
  }
  if (conf.Has("console.address")) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(conf.Text("console.address", ""), ec);
    if (ec) {
      conf.Reject("console.address", "is not an IP address; using " + defaults.address);
    } else {
      s.address = a.to_string();
    }
  }
  s.port = static_cast<uint16_t>(number(conf, "console.port", defaults.port, 0, 65535));
  s.maxConnections = number(conf, "console.max_connections", defaults.maxConnections, 1, 1024);
  // Streams always leave room for the API.
  const uint32_t streamsFallback = std::min(defaults.maxLogStreams, s.maxConnections - 1);
  s.maxLogStreams = number(conf, "console.max_log_streams", streamsFallback, 0, 1023);
  // With 8 connections and 8 log streams the value is rejected and the smaller of the default and
  // 7 is used. The lower bound of 1 on connections keeps the subtraction in the fallback from
  // wrapping; a single connection leaves 0 streams.
  if (s.maxLogStreams >= s.maxConnections) {
    conf.Reject("console.max_log_streams",
                "is not below console.max_connections (" + std::to_string(s.maxConnections) +
                    "); using " + std::to_string(streamsFallback));
    s.maxLogStreams = streamsFallback;
  }
  s.maxLiveViewers = number(conf, "console.max_live_viewers", defaults.maxLiveViewers, 0, 1024);
  s.idleSeconds = number(conf, "console.idle_s", defaults.idleSeconds, 1, 3600);
  s.logLines = number(conf, "console.log_lines", defaults.logLines, 10, 100000);
  s.recorderTimeoutMs =
      number(conf, "console.recorder_timeout_ms", defaults.recorderTimeoutMs, 100, 600000);
  s.exportCacheMb = number(conf, "console.export_cache_mb", defaults.exportCacheMb, 16, 65536);
  s.linkSeconds = number(conf, "console.link_s", defaults.linkSeconds, 1, 86400);
  s.tlsCert = trimmed(conf.Text("console.tls_cert", ""));
  s.tlsKey = trimmed(conf.Text("console.tls_key", ""));
  s.tlsSelfSigned = number(conf, "console.tls_self_signed", 0, 0, 1) == 1;
  s.plainHttp = number(conf, "console.plain_http", 0, 0, 1) == 1;
  // Either a certificate or a key is enough to drop the self-signed choice. This is settled before
  // s.tls() is asked below.
  if (s.tlsSelfSigned && (!s.tlsCert.empty() || !s.tlsKey.empty())) {
    conf.Reject("console.tls_self_signed", "is ignored: console.tls_cert and console.tls_key name the pair");
    s.tlsSelfSigned = false;
  }
  if (s.plainHttp && s.tls()) {
    conf.Reject("console.plain_http", "is ignored: the console serves HTTPS");
    s.plainHttp = false;
  }
  s.sessionSeconds = number(conf, "console.session_s", defaults.sessionSeconds, 60, 2592000);
  s.metricsPublic = number(conf, "console.metrics_public", 0, 0, 1) == 1;
  // The recorder's key: its problems are the recorder's to report.
  s.storeRoot = conf.Text("recorder.root", defaults.storeRoot);
  // Collected last, after the lookups and rejections above.
  r.problems = conf.Problems(kPrefix);
  return r;
}

std::string retiredSettingsWarning(const std::string& path) {
  const std::string text = dvr::plugins::RetiredFileWarning(path, kPrefix);
  if (text.empty()) return text;
  return text +
         " (console.address, console.port, console.max_connections, console.max_log_streams, "
         "console.idle_s, console.log_lines, console.recorder_timeout_ms, console.export_cache_mb, "
         "console.link_s, console.session_s)";
}

bool isLoopback(const std::string& address) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(address, ec);
  return !ec && a.is_loopback();
}

TokenResult loadOrCreateToken(const std::string& path) {
  TokenResult r;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file leads to a new token. Other failures, a symbolic link among them
    // (O_NOFOLLOW), are errors and leave what is there untouched.
    if (errno == ENOENT) return createToken(path);
    r.error = "cannot open " + path + ": " + strerror(errno);
    return r;
  }
  struct stat st {};
  // Checks the open descriptor rather than the path, so the answer is about the very file that is
  // read below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    r.error = path + " is not a regular file";
    return r;
  }
  // Any permission bit for group or others counts: 0640 & 077 is 040, so even read access for the
  // group retires the token.
  if ((st.st_mode & 077) != 0) {
    // The token may have been read: a new one replaces the file whole (a
    // file beside it renamed over it, so a reader sees the old or the new).
    close(fd);
    const std::string fresh = path + ".new";
    // A leftover from an interrupted replacement would make the exclusive create fail.
    unlink(fresh.c_str());
    r = createToken(fresh);
    if (!r.error.empty()) {
      r.error += "; " + path + " was open to others and is not used";
      return r;
    }
    if (rename(fresh.c_str(), path.c_str()) != 0) {
      unlink(fresh.c_str());
      r = TokenResult{};
      r.error = "cannot replace " + path + ": " + strerror(errno) + "; it was open to others and is not used";
      return r;
    }
    r.warning = path + " was open to others (mode " + modeText(st.st_mode & 0777) +
                "): a new token was written with mode 0600; the old one no longer works";
    return r;
  }
  std::string text(kMaxTokenFile, '\0');
  const ssize_t n = read(fd, &text[0], text.size());
  close(fd);
  // A failed read and an empty file both end as empty text, which the length check below turns
  // into an error.
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  r.token = trimmed(text);
  if (r.token.size() < kMinTokenLength) {
    // Cleared so that an error does not come with a token that is too short.
    r.token.clear();
    r.error = path + " holds no token of at least " + std::to_string(kMinTokenLength) +
              " characters";
  }
  return r;
}

// Runs over the longer length and gathers differences instead of stopping at the first, so the
// time taken does not tell how many leading characters matched. Unequal lengths start diff at 1,
// because the zero padding alone would make "a" equal to "a" followed by a zero byte. Two empty
// strings compare equal.
bool sameToken(std::string_view a, std::string_view b) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

}  // namespace admin
