// Any bytes as a request to the web console: read by the HTTP parser with
// the console's limits, then routed (path, query, method, Host) and the
// parts a route acts on read (module id, level body, Last-Event-ID; for
// recordings the window, the flags, the ticket, Range against several file
// sizes, If-None-Match). The same bytes are also read as a level body, as
// a Range header alone, as stored alarm texts paired into episodes and as the
// motion plugin's score answer, so the readers get inputs the HTTP framing
// would not let through. Invariants: a route refused carries an error status
// and a message; a stream number is 1..999; a level is -1..100; a window is
// non-empty and within its limit; a byte range lies inside the file; an
// episode never ends before it starts, and a score answer passed on is JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// g++ with the address sanitizer reports a boost::optional inside the
// parser's Content-Length reading as maybe uninitialized (a false positive
// of its inlining; clang and the plain build do not).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <vector>

#include <nlohmann/json.hpp>

#include "alarm_list.h"
#include "recording_request.h"
#include "request_route.h"

namespace {

namespace http = boost::beast::http;

void checkLevel(std::string_view body) {
  std::string error;
  const auto level = admin::requestedLevel(body, error);
  if (level && (*level < -1 || *level > 100)) std::abort();
  if (!level && error.empty()) std::abort();
}

void checkRange(std::string_view header) {
  for (uint64_t size : {0ull, 1ull, 100ull, 1ull << 40}) {
    const admin::ByteRange r = admin::requestedRange(header, size);
    if (r.kind == admin::ByteRange::kPart && (r.first > r.last || r.last >= size)) std::abort();
  }
}

void checkAlarms(std::string_view bytes) {
  const std::vector<admin::StoredAlarm> alarms = {{100, std::string(bytes)}, {200, std::string(bytes)}};
  for (const admin::AlarmEpisode& e : admin::pairAlarms(alarms, 0, 1000)) {
    if (e.toUs && *e.toUs < e.fromUs) std::abort();
  }
  if (const auto scores = admin::motionScores(bytes, 1)) {
    if (!nlohmann::json::accept(*scores)) std::abort();
  }
}

void checkRecordings(const admin::Request& req, const admin::Route& r) {
  if (r.stream < 1 || r.stream > 999) std::abort();
  if (r.need != admin::Need::kViewer) std::abort();
  if (r.action == admin::Action::kRecordingExport && !r.ticketOk) std::abort();
  if (r.action == admin::Action::kRecordingLink && r.ticketOk) std::abort();
  const std::string_view target = req.target();
  constexpr int64_t kMax = 48LL * 3600 * 1'000'000;
  std::string error;
  const auto w = admin::requestedWindow(target, 1'765'800'000'000'000, 3'600'000'000, kMax, error);
  if (w && (w->fromUs >= w->toUs || w->toUs - w->fromUs > kMax || w->fromUs < 0)) std::abort();
  if (!w && error.empty()) std::abort();
  (void)admin::queryFlag(target, "fragmented");
  (void)admin::queryParam(target, "ticket");
  checkRange(req[http::field::range]);
  (void)admin::etagListed(req[http::field::if_none_match], "\"0123456789abcdef\"");
}

void checkRequest(const admin::Request& req, bool loopbackOnly) {
  const admin::Route r = admin::routeOf(req, loopbackOnly);
  switch (r.action) {
    case admin::Action::kRefuse:
      if (r.status == http::status::ok || r.message.empty()) std::abort();
      break;
    case admin::Action::kLatestFrame:
      if (r.stream < 1 || r.stream > 999 || r.need != admin::Need::kViewer) std::abort();
      break;
    case admin::Action::kSetLevel:
      if (r.need != admin::Need::kAdmin) std::abort();
      (void)admin::wholeNumber(r.module);
      checkLevel(req.body());
      break;
    case admin::Action::kLog:
      if (r.need != admin::Need::kAdmin) std::abort();
      (void)admin::wholeNumber(req["Last-Event-ID"]);
      break;
    case admin::Action::kRecordings:
    case admin::Action::kRecordingExport:
    case admin::Action::kRecordingLink:
      checkRecordings(req, r);
      break;
    case admin::Action::kAlarms:
    case admin::Action::kAlarmPicture:
    case admin::Action::kMotion:
      if (r.stream < 1 || r.stream > 999 || r.need != admin::Need::kViewer) std::abort();
      (void)admin::wholeNumber(admin::queryParam(req.target(), "at").value_or(""));
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkLevel(bytes);
  checkRange(bytes);
  checkAlarms(bytes);

  http::request_parser<http::string_body> parser;
  parser.header_limit(8 * 1024);
  parser.body_limit(4 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  size_t used = 0;
  while (used < size && !parser.is_done()) {
    const size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec || n == 0) break;
    used += n;
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  const admin::Request& req = parser.get();
  checkRequest(req, true);
  checkRequest(req, false);
  return 0;
}
