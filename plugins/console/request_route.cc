/*
 * Turns the request's Host, path and method into a Route without carrying anything out or checking
 * a login: the Route only states which action was asked for and which role it needs. routeOf tests
 * the host first, then cuts off the query and tries the paths one after another. The helpers for
 * recordings and alarms return nothing when the path is not theirs, so the search goes on; once
 * the prefix is theirs they return a finished Route, which may be a refusal. Stream numbers in all
 * these paths pass through plainStream, and a path that nothing claims ends as a 404.
 */
#include "request_route.h"

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "admin_settings.h"

namespace admin {

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

// Action and need keep their defaults, kRefuse and kNone, so a refusal asks for no role.
Route refuse(http::status status, std::string message) {
  Route r;
  r.status = status;
  r.message = std::move(message);
  return r;
}

Route notAllowed(const char* allow) {
  Route r = refuse(http::status::method_not_allowed, "method not allowed");
  // Only the pointer is kept, so `allow` must outlive the Route; the callers pass string literals.
  r.allow = allow;
  return r;
}

Route action(Action a, Need need) {
  Route r;
  r.action = a;
  r.need = need;
  // Set explicitly because a fresh Route starts as not_found.
  r.status = http::status::ok;
  return r;
}

// The part of `path` between `head` and `tail`, when it has both and holds
// at least one character between them.
std::optional<std::string_view> between(std::string_view path, std::string_view head,
                                        std::string_view tail) {
  // This also keeps head and tail from overlapping and the subtraction below from wrapping.
  // "/api/alarms//thumb.jpg" has 22 characters, 12 of head and 10 of tail, so nothing is left
  // between them.
  if (path.size() <= head.size() + tail.size()) return std::nullopt;
  if (path.substr(0, head.size()) != head || path.substr(path.size() - tail.size()) != tail) {
    return std::nullopt;
  }
  return path.substr(head.size(), path.size() - head.size() - tail.size());
}

// A stream number 1..999 written plainly (no sign, no leading zero).
std::optional<uint32_t> plainStream(std::string_view n) {
  // The digits are checked here because strtoll, behind wholeNumber, would also take a sign or
  // leading blanks. Ruling out a leading zero excludes 0 and gives each stream one spelling: "7"
  // passes, "07" does not.
  const bool plain = !n.empty() && n.size() <= 3 && n[0] != '0' &&
                     n.find_first_not_of("0123456789") == std::string_view::npos;
  if (!plain) return std::nullopt;
  // Dereferenced without a test: one to three digits always convert.
  return static_cast<uint32_t>(*wholeNumber(n));
}

// /api/recordings/{n}, /api/recordings/{n}/export.mp4, /api/recordings/{n}/links
std::optional<Route> recordingsRoute(std::string_view path, http::verb method) {
  constexpr std::string_view kHead = "/api/recordings/";
  if (path.substr(0, kHead.size()) != kHead) return std::nullopt;
  const std::string_view rest = path.substr(kHead.size());
  const size_t slash = rest.find('/');
  // "12/links" splits into "12" and "/links"; without a slash, n is all of the rest and the tail
  // is empty. A bare trailing slash is a tail of its own and ends as a 404.
  const std::string_view n = rest.substr(0, slash);
  const std::string_view tail = slash == std::string_view::npos ? "" : rest.substr(slash);
  Route r;
  if (tail.empty()) {
    // The method is judged before the stream number, so a wrong method on a bad number gets 405,
    // not 404.
    if (method != http::verb::get) return notAllowed("GET");
    r = action(Action::kRecordings, Need::kViewer);
  } else if (tail == "/export.mp4") {
    if (method != http::verb::get) return notAllowed("GET");
    r = action(Action::kRecordingExport, Need::kViewer);
    // The need stays kViewer; this flag marks the one route where a ticket may take the place of
    // the login.
    r.ticketOk = true;
  } else if (tail == "/links") {
    if (method != http::verb::post) return notAllowed("POST");
    r = action(Action::kRecordingLink, Need::kViewer);
  } else {
    return refuse(http::status::not_found, "no such resource");
  }
  const auto stream = plainStream(n);
  if (!stream) return refuse(http::status::not_found, "no stream " + std::string(n));
  r.stream = *stream;
  return r;
}

// /api/alarms/{n}, /api/alarms/{n}/thumb.jpg, /api/motion/{n}
std::optional<Route> alarmsRoute(std::string_view path, http::verb method) {
  constexpr std::string_view kAlarms = "/api/alarms/", kMotion = "/api/motion/";
  std::string_view n;
  Route r;
  if (path.substr(0, kMotion.size()) == kMotion) {
    n = path.substr(kMotion.size());
    r = action(Action::kMotion, Need::kViewer);
  } else if (path.substr(0, kAlarms.size()) == kAlarms) {
    n = path.substr(kAlarms.size());
    r = action(Action::kAlarms, Need::kViewer);
    // Until here n would be "5/thumb.jpg"; it becomes "5". Any other text after the number stays
    // in n and fails plainStream below.
    if (const auto thumb = between(path, kAlarms, "/thumb.jpg")) {
      n = *thumb;
      r = action(Action::kAlarmPicture, Need::kViewer);
    }
  } else {
    return std::nullopt;
  }
  if (method != http::verb::get) return notAllowed("GET");
  const auto stream = plainStream(n);
  if (!stream) return refuse(http::status::not_found, "no stream " + std::string(n));
  r.stream = *stream;
  return r;
}

}  // namespace

bool loopbackHost(std::string_view host) {
  if (host.empty()) return true;  // HTTP/1.0 without Host
  std::string name;
  // An IPv6 address is full of colons, so its end is the bracket: "[::1]:8080" gives "::1". Other
  // hosts are cut at the first colon, "localhost:8080" to "localhost".
  if (host.front() == '[') {
    const size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    name = std::string(host.substr(1, end - 1));
  } else {
    name = std::string(host.substr(0, host.find(':')));
  }
  return name == "localhost" || isLoopback(name);
}

std::optional<int64_t> wholeNumber(std::string_view s) {
  // Twenty characters are enough for the longest int64_t, -9223372036854775808.
  if (s.empty() || s.size() > 20) return std::nullopt;
  // strtoll needs a terminating zero, which a view does not promise.
  const std::string copy(s);
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old error would otherwise reject a
  // good number.
  errno = 0;
  const long long v = std::strtoll(copy.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
  return v;
}

std::optional<int32_t> requestedLevel(std::string_view body, std::string& error) {
  // The last argument turns exceptions off: bad JSON, an empty body included, comes back as a
  // discarded value.
  const json doc = json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("level")) {
    error = "the body must be a JSON object with a \"level\"";
    return std::nullopt;
  }
  // `doc` is const, so this lookup must not be made for a missing key; the contains() test above
  // guarantees it.
  const json& v = doc["level"];
  // A number above INT64_MAX is held unsigned: compared as such, never
  // converted to a signed (negative) level.
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n <= 100) return static_cast<int32_t>(n);
  } else if (v.is_number_integer()) {
    // The parser holds non-negative integers as unsigned, so what arrives here is negative and
    // only -1 passes. The unsigned test must come first, as is_number_integer() is true for both
    // kinds.
    const int64_t n = v.get<int64_t>();
    if (n >= -1 && n <= 100) return static_cast<int32_t>(n);
  } else if (v.is_string()) {
    static const std::pair<const char*, int32_t> kNames[] = {
        {"default", -1}, {"debug", 0},  {"info", 25},
        {"warning", 50}, {"error", 75}, {"critical", 100}};
    // Names must match exactly, case included. An unknown name, like a number out of range, falls
    // through to the error below.
    for (const auto& [name, level] : kNames) {
      if (v.get_ref<const std::string&>() == name) return level;
    }
  }
  error = "level must be an integer -1..100 or one of default, debug, info, warning, error, critical";
  return std::nullopt;
}

Route routeOf(const Request& req, bool loopbackOnly) {
  // Tested before the path, so no route, not even the page or the login, answers under a foreign
  // host name.
  if (loopbackOnly && !loopbackHost(req[http::field::host])) {
    Route r = refuse(http::status::forbidden, "this console answers loopback host names only");
    r.close = true;
    return r;
  }
  // A view into the request: `module` and `file` are cut from it, so the Route must not be used
  // after `req` is gone.
  std::string_view path = req.target();
  path = path.substr(0, path.find('?'));
  const bool get = req.method() == http::verb::get;

  if (path == "/" || path == "/index.html" || path.substr(0, 6) == "/page/") {
    if (!get) return notAllowed("GET");
    // The second character tells the paths apart: "/page/a.js" gives "a.js", while "/" and
    // "/index.html" give "index.html".
    Route r = action(Action::kPage, Need::kNone);
    // The page's other files are served by their names under /page/.
    r.file = path.size() > 1 && path[1] == 'p' ? path.substr(6) : std::string_view("index.html");
    return r;
  }
  // No role is needed for these, since a login has to be possible before there is one.
  if (path == "/api/session") {
    switch (req.method()) {
      case http::verb::get: return action(Action::kWhoAmI, Need::kNone);
      case http::verb::post: return action(Action::kLogin, Need::kNone);
      case http::verb::delete_: return action(Action::kLogout, Need::kNone);
      default: return notAllowed("GET, POST, DELETE");
    }
  }
  // These are whole-path comparisons, so "/api/status/" with a trailing slash does not match.
  if (path == "/api/status") return get ? action(Action::kStatus, Need::kViewer) : notAllowed("GET");
  if (path == "/api/events") return get ? action(Action::kEvents, Need::kViewer) : notAllowed("GET");
  if (path == "/api/log") return get ? action(Action::kLog, Need::kAdmin) : notAllowed("GET");
  if (path == "/api/recorder") return get ? action(Action::kRecorder, Need::kViewer) : notAllowed("GET");
  // Its own setting (console.metrics_public) may let anyone scrape it.
  if (path == "/metrics") return get ? action(Action::kMetrics, Need::kAdmin) : notAllowed("GET");
  if (path == "/api/cameras") return get ? action(Action::kCameras, Need::kAdmin) : notAllowed("GET");
  if (const auto n = between(path, "/api/recorder/streams/", "/latest.jpg")) {
    if (!get) return notAllowed("GET");
    const auto stream = plainStream(*n);
    if (!stream) return refuse(http::status::not_found, "no stream " + std::string(*n));
    Route r = action(Action::kLatestFrame, Need::kViewer);
    r.stream = *stream;
    return r;
  }
  // A Route from the helper ends the search even when it is a refusal.
  if (auto r = recordingsRoute(path, req.method())) return std::move(*r);
  if (path == "/api/live") return get ? action(Action::kLiveList, Need::kViewer) : notAllowed("GET");
  if (auto r = alarmsRoute(path, req.method())) return std::move(*r);
  if (path.substr(0, 10) == "/api/live/") {
    if (!get) return notAllowed("GET");
    const auto stream = plainStream(path.substr(10));
    if (!stream) return refuse(http::status::not_found, "no live stream " + std::string(path.substr(10)));
    Route r = action(Action::kLive, Need::kViewer);
    r.stream = *stream;
    return r;
  }
  // `between` promises only that the id is not empty; it is handed on undecoded and unchecked.
  if (const auto id = between(path, "/api/modules/", "/loglevel")) {
    if (req.method() != http::verb::put) return notAllowed("PUT");
    Route r = action(Action::kSetLevel, Need::kAdmin);
    r.module = *id;
    return r;
  }
  return refuse(http::status::not_found, "no such resource");
}

}  // namespace admin
