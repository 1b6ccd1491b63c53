// Any bytes as a request to the web console: read by the HTTP parser with
// the console's limits, then routed (path, query, method, Host) and the
// parts a route acts on read (module id, level body, Last-Event-ID). The
// same bytes are also read as a level body alone, so the JSON reader gets
// inputs the HTTP framing would not let through. Invariants: a route refused
// carries an error status and a message; a stream number is 1..999; a level
// is -1..100.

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

#include "request_route.h"

namespace {

namespace http = boost::beast::http;

void checkLevel(std::string_view body) {
  std::string error;
  const auto level = admin::requestedLevel(body, error);
  if (level && (*level < -1 || *level > 100)) std::abort();
  if (!level && error.empty()) std::abort();
}

void checkRequest(const admin::Request& req, bool loopbackOnly) {
  const admin::Route r = admin::routeOf(req, loopbackOnly);
  switch (r.action) {
    case admin::Action::kRefuse:
      if (r.status == http::status::ok || r.message.empty()) std::abort();
      break;
    case admin::Action::kLatestFrame:
      if (r.stream < 1 || r.stream > 999 || !r.needsToken) std::abort();
      break;
    case admin::Action::kSetLevel:
      if (!r.needsToken) std::abort();
      (void)admin::wholeNumber(r.module);
      checkLevel(req.body());
      break;
    case admin::Action::kLog:
      (void)admin::wholeNumber(req["Last-Event-ID"]);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkLevel(bytes);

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
