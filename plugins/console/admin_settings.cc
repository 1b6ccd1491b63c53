#include "admin_settings.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

namespace admin {
namespace {

using nlohmann::json;

constexpr size_t kTokenBytes = 32;
constexpr size_t kMinTokenLength = 16;
constexpr size_t kMaxTokenFile = 4096;

// An unsigned setting within [lo, hi]; throws with the key's name otherwise.
uint32_t unsignedIn(const json& value, const char* key, uint32_t lo, uint32_t hi) {
  if (!value.is_number_integer()) throw std::runtime_error(std::string(key) + " is not an integer");
  const int64_t v = value.get<int64_t>();
  if (v < lo || v > hi) {
    throw std::runtime_error(std::string(key) + " must be " + std::to_string(lo) + ".." +
                             std::to_string(hi));
  }
  return static_cast<uint32_t>(v);
}

Settings settingsOf(const json& doc) {
  if (!doc.is_object()) throw std::runtime_error("not a JSON object");
  Settings s;
  for (const auto& [key, value] : doc.items()) {
    if (key == "address") {
      if (!value.is_string()) throw std::runtime_error("address is not a string");
      boost::system::error_code ec;
      const auto a = boost::asio::ip::make_address(value.get<std::string>(), ec);
      if (ec) throw std::runtime_error("address is not an IP address");
      s.address = a.to_string();
    } else if (key == "port") {
      s.port = static_cast<uint16_t>(unsignedIn(value, "port", 0, 65535));
    } else if (key == "maxConnections") {
      s.maxConnections = unsignedIn(value, "maxConnections", 1, 1024);
    } else if (key == "idleSeconds") {
      s.idleSeconds = unsignedIn(value, "idleSeconds", 1, 3600);
    } else if (key == "logLines") {
      s.logLines = unsignedIn(value, "logLines", 10, 100000);
    } else if (key == "recorderTimeoutMs") {
      s.recorderTimeoutMs = unsignedIn(value, "recorderTimeoutMs", 100, 600000);
    } else {
      throw std::runtime_error("unknown setting \"" + key + "\"");
    }
  }
  return s;
}

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = getrandom(&raw[got], bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("no random bytes: ") + strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TokenResult createToken(const std::string& path) {
  TokenResult r;
  const std::string token = randomHex(kTokenBytes);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    r.error = "cannot create " + path + ": " + strerror(errno);
    return r;
  }
  fchmod(fd, 0600);
  const std::string line = token + "\n";
  const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const bool closed = close(fd) == 0;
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

SettingsResult parseSettings(std::string_view text) {
  SettingsResult r;
  try {
    r.settings = settingsOf(json::parse(text.begin(), text.end()));
  } catch (const std::exception& e) {
    r.settings = Settings{};
    r.error = e.what();
  }
  return r;
}

SettingsResult readSettings(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  SettingsResult r = parseSettings(text.str());
  if (!r.error.empty()) r.error = path + ": " + r.error + "; using the defaults";
  return r;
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
    if (errno == ENOENT) return createToken(path);
    r.error = "cannot open " + path + ": " + strerror(errno);
    return r;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    r.error = path + " is not a regular file";
    return r;
  }
  if ((st.st_mode & 077) != 0) {
    fchmod(fd, 0600);
    r.warning = path + " was readable by others: mode set to 0600";
  }
  std::string text(kMaxTokenFile, '\0');
  const ssize_t n = read(fd, &text[0], text.size());
  close(fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  r.token = trimmed(text);
  if (r.token.size() < kMinTokenLength) {
    r.token.clear();
    r.error = path + " holds no token of at least " + std::to_string(kMinTokenLength) +
              " characters";
  }
  return r;
}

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
