#include "camera_config.h"
#include "camera_state.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "frame.h"
#include "plugin_settings.h"

namespace dvr::cam {

namespace {

// The stream number of "camera.<stream>.<key>", 0 when it is not one.
uint32_t StreamOf(std::string_view digits) {
  if (digits.empty() || digits.size() > 3 || digits[0] == '0') return 0;
  uint32_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return n <= rec::kMaxStream ? n : 0;
}

bool IntValue(const std::string& text, int low, int high, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || end == nullptr || *end != '\0' || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

// The credentials of the URL text `url` (what follows "://"): everything up to
// its last '@', the user kept up to the first ':' and the rest masked. Users
// type passwords with '"', '/', '?', '#' and '@' in them, valid in a URL or
// not, so nothing but the last '@' ends them: a '@' in the path masks more
// than the password, never less.
void AppendMasked(std::string& out, std::string_view url) {
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos) {
    out.append(url);
    return;
  }
  const std::string_view userinfo = url.substr(0, at);
  const size_t colon = userinfo.find(':');
  out.append(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) out.append(":***");
  out.append(url.substr(at));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string MaskUrl(std::string_view url) {
  // The whole text is the URL (a setting's value, spaces and all).
  std::string out;
  const size_t scheme = url.find("://");
  const size_t begin = scheme == std::string_view::npos ? 0 : scheme + 3;
  out.append(url.substr(0, begin));
  AppendMasked(out, url.substr(begin));
  return out;
}

std::string MaskCredentials(std::string_view text) {
  std::string out;
  size_t from = 0;
  for (;;) {
    const size_t scheme = text.find("://", from);
    if (scheme == std::string_view::npos) break;
    // In running text a URL ends at white space (a camera URL has none).
    const size_t begin = scheme + 3;
    size_t end = begin;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    out.append(text.substr(from, begin - from));
    AppendMasked(out, text.substr(begin, end - begin));
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

int BackoffMs(int failures, int minMs, int maxMs) {
  int64_t wait = minMs;
  for (int i = 8; i < failures && wait < maxMs; ++i) wait *= 2;
  return static_cast<int>(std::min<int64_t>(wait, maxMs));
}

namespace {

// A setting's value as it may be shown: a URL setting's whole value is the
// URL, spaces and all.
std::string MaskedValue(const std::string& name, std::string_view value) {
  // camera.<stream>.url and camera.<stream>.live_url
  const bool url = name.size() >= 4 && name.compare(name.size() - 3, 3, "url") == 0 &&
                   (name[name.size() - 4] == '.' || name[name.size() - 4] == '_');
  return url ? MaskUrl(value) : MaskCredentials(value);
}

}  // namespace

CameraSettings ReadCameraSettings(const plugins::Settings& s) {
  CameraSettings out;
  out.backoffMinMs = static_cast<int>(s.Number("camera.backoff_min_ms", 1000, 100, 60000));
  out.backoffMaxMs = static_cast<int>(
      s.Number("camera.backoff_max_ms", 30000, out.backoffMinMs, 600000));
  std::map<uint32_t, CameraConfig> cameras;
  std::map<uint32_t, std::string> bad;  // what is wrong, by stream
  auto reject = [&](const std::string& name, const std::string& value, const std::string& why,
                    uint32_t stream) {
    const std::string text =
        s.Where(name) + ": " + name + "=" + MaskedValue(name, value) + " " + why;
    out.errors.push_back(text);
    if (stream != 0) bad[stream] += (bad[stream].empty() ? "" : "; ") + text;
  };
  for (const std::string& name : s.Names("camera.")) {
    if (name == "camera.backoff_min_ms" || name == "camera.backoff_max_ms") continue;
    const std::string value = s.Text(name, "");
    const std::string_view rest = std::string_view(name).substr(7);
    const size_t dot = rest.find('.');
    const uint32_t stream = dot == std::string_view::npos ? 0 : StreamOf(rest.substr(0, dot));
    if (stream == 0) {
      reject(name, value, "is not camera.<stream>.<key> with a stream number from 1 to 999", 0);
      continue;
    }
    const std::string key(rest.substr(dot + 1));
    CameraConfig& c = cameras[stream];
    c.stream = stream;
    if (key == "url" || key == "live_url") {
      if (value.rfind("rtsp://", 0) != 0 && value.rfind("rtsps://", 0) != 0) {
        reject(name, value, "is not an rtsp:// URL", stream);
      } else if (value.size() <= 8 || value.find_first_of(" \t") != std::string::npos) {
        reject(name, value, "is not a usable URL", stream);
      } else {
        (key == "url" ? c.url : c.liveUrl) = value;
      }
    } else if (key == "transport") {
      if (value == "tcp" || value == "udp") {
        c.udp = value == "udp";
      } else {
        reject(name, value, "is neither tcp nor udp", stream);
      }
    } else if (key == "name") {
      c.name = ToValidUtf8(value);  // it goes into logs and JSON
    } else if (key == "connect_timeout_ms") {
      if (!IntValue(value, 500, 120000, c.connectTimeoutMs)) {
        reject(name, value, "is not a whole number from 500 to 120000", stream);
      }
    } else if (key == "stall_timeout_ms") {
      if (!IntValue(value, 500, 120000, c.stallTimeoutMs)) {
        reject(name, value, "is not a whole number from 500 to 120000", stream);
      }
    } else {
      reject(name, value, "is not a camera setting (url, live_url, transport, name, "
                          "connect_timeout_ms, stall_timeout_ms)", stream);
    }
  }
  for (auto& [stream, c] : cameras) {
    const std::string number = std::to_string(stream);
    if (c.name.empty()) c.name = "camera " + number;
    std::string error = bad[stream];
    if (!error.empty()) {
      out.errors.push_back("camera " + number + " is not started: its settings have errors");
    } else if (c.url.empty()) {
      error = s.Where("camera." + number + ".url") + ": camera " + number + " has no camera." +
              number + ".url; it is not started";
      out.errors.push_back(error);
    }
    if (error.empty()) {
      out.cameras.push_back(c);
      continue;
    }
    // Listed with its error, as the URL was written when that is what is
    // wrong with it.
    const std::string url = c.url.empty() ? s.Text("camera." + number + ".url", "") : c.url;
    out.rejected.push_back({stream, c.name, ToValidUtf8(MaskUrl(url)), error});
  }
  for (const std::string& p : s.Problems("camera.")) out.errors.push_back(MaskCredentials(p));
  return out;
}

}  // namespace dvr::cam
