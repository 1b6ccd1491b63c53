/*
 * Parses request text by hand over string views into the caller's buffer, so what queryParam
 * returns lives only as long as the target it was cut from. queryFlag and requestedWindow look up
 * their values through queryParam, and digits reads the numbers of both windows and byte ranges,
 * so signs, exponents and inner spaces are refused alike in both. Nothing here keeps state between
 * calls.
 */
#include "recording_request.h"

#include <time.h>

#include <cstdio>
#include <limits>

namespace admin {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Up to 19 decimal digits, nothing else.
std::optional<uint64_t> digits(std::string_view s) {
  // Nineteen digits reach at most 9999999999999999999, below the uint64_t maximum of
  // 18446744073709551615, so the multiply and add below cannot wrap; twenty digits could.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::optional<std::string_view> queryParam(std::string_view target, std::string_view name) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const size_t eq = pair.find('=');
    // The whole key is compared, so downloads=1 does not answer for download. A key without '='
    // counts as present with an empty value, which requestedWindow refuses, while a missing key
    // gets the default.
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool queryFlag(std::string_view target, std::string_view name) {
  const auto v = queryParam(target, name);
  return v && *v == "1";
}

std::optional<TimeWindow> requestedWindow(std::string_view target, int64_t nowUs, int64_t defaultUs,
                                          int64_t maxUs, std::string& error) {
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  auto read = [&](const char* name, int64_t fallback) -> std::optional<int64_t> {
    const auto text = queryParam(target, name);
    if (!text) return fallback;
    const auto v = digits(*text);
    // Nineteen digits can still exceed int64_t: 9223372036854775808 passes digits and is stopped
    // here, before the cast would make it negative.
    if (!v || *v > kLimit) {
      error = std::string(name) + " must be a whole number of microseconds since 1970 UTC";
      return std::nullopt;
    }
    return static_cast<int64_t>(*v);
  };
  const auto to = read("to", nowUs);
  if (!to) return std::nullopt;
  // to is read first because the default of from depends on it. With to=5 and a default of an
  // hour, from becomes 0 instead of going negative.
  const auto from = read("from", *to > defaultUs ? *to - defaultUs : 0);
  if (!from) return std::nullopt;
  if (*from >= *to) {
    error = "from must be before to";
    return std::nullopt;
  }
  if (*to - *from > maxUs) {
    error = "the window may be at most " + std::to_string(maxUs / 3'600'000'000) + " hours long";
    return std::nullopt;
  }
  return TimeWindow{*from, *to};
}

ByteRange requestedRange(std::string_view header, uint64_t size) {
  ByteRange whole;
  header = trim(header);
  if (header.size() < 6) return whole;
  for (size_t i = 0; i < 5; ++i) {
    // Setting bit 0x20 folds ASCII capitals to lower case, so BYTES= matches too.
    if ((header[i] | 0x20) != "bytes"[i]) return whole;
  }
  if (header[5] != '=') return whole;
  std::string_view rest = header.substr(6);
  std::optional<ByteRange> chosen;
  bool any = false;
  // Parsing goes on after a range is chosen, because a malformed later one, as in bytes=1-2,x,
  // makes the whole header ignored.
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view spec = trim(rest.substr(0, comma));
    if (!spec.empty()) {
      any = true;
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return whole;
      const std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
      ByteRange r;
      r.kind = ByteRange::kPart;
      if (a.empty()) {  // the last n bytes
        const auto n = digits(b);
        if (!n) return whole;
        if (*n > 0 && size > 0) {
          // With size 100, -10 gives 90-99 and -1000 gives 0-99. A suffix of 0, or an empty file,
          // is well formed but selects nothing, so it sets any and leaves chosen empty.
          r.first = size - std::min(*n, size);
          r.last = size - 1;
          if (!chosen) chosen = r;
        }
      } else {
        const auto first = digits(a);
        if (!first) return whole;
        uint64_t last = std::numeric_limits<uint64_t>::max();
        if (!b.empty()) {
          const auto l = digits(b);
          if (!l || *l < *first) return whole;
          last = *l;
        }
        if (*first < size) {
          r.first = *first;
          // An open end such as 90- still holds the maximum here and is cut to 99 for 100 bytes.
          // size is above 0 in this branch, so size - 1 cannot wrap.
          r.last = std::min(last, size - 1);
          if (!chosen) chosen = r;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any) return whole;
  if (chosen) return *chosen;
  ByteRange none;
  none.kind = ByteRange::kUnsatisfiable;
  return none;
}

bool etagListed(std::string_view list, std::string_view etag) {
  auto opaque = [](std::string_view t) {
    t = trim(t);
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  const std::string_view want = opaque(etag);
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view item = trim(list.substr(0, comma));
    if (item == "*" || (!item.empty() && opaque(item) == want)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::string utcText(int64_t us, bool compact) {
  // Integer division truncates toward zero, so negative times are shifted to round down: -1 µs
  // gives second -1 and 999 ms, never a negative remainder.
  const int64_t seconds = us >= 0 ? us / 1'000'000 : (us - 999'999) / 1'000'000;
  const int64_t ms = (us - seconds * 1'000'000) / 1000;
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(us);
  char text[64];
  if (compact) {
    snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  }
  return text;
}

}  // namespace admin
