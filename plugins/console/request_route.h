// Which answer a console request gets, decided from the request alone: the
// path (the query is ignored), the method and the Host header; and the
// readers of what a request carries (a module id, a stream number, the
// body of a level change, a Last-Event-ID). The server's sessions act on a
// Route; the fuzz target drives these functions without a socket.
//
// Thread safety: plain functions; any thread.

#ifndef DVR_SAMPLES_ADMIN_REQUEST_ROUTE_H_
#define DVR_SAMPLES_ADMIN_REQUEST_ROUTE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace admin {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

enum class Action {
  kPage, kStatus, kEvents, kLog, kRecorder, kLatestFrame, kCameras, kSetLevel,
  kRecordings, kRecordingExport, kRecordingLink, kLive, kLiveList, kLogin, kWhoAmI, kLogout,
  kAlarms, kAlarmPicture, kMotion, kMetrics, kRefuse
};

// Who may take an action (console_access.h): anyone, a logged-in viewer or
// admin, an admin (or the bearer token, which acts as one).
enum class Need { kNone, kViewer, kAdmin };

struct Route {
  Action action = Action::kRefuse;
  // The role the action needs (README.md of the console says which and why).
  Need need = Need::kNone;
  // kRecordingExport: a link's ticket= (recordings_api.h) may stand in for
  // a login.
  bool ticketOk = false;
  // kRefuse: the answer.
  boost::beast::http::status status = boost::beast::http::status::not_found;
  std::string message;
  const char* allow = nullptr;  // 405: the method the path takes
  bool close = false;           // close the connection after the answer
  uint32_t stream = 0;          // kLatestFrame, kRecording*, kLive, kAlarm*, kMotion: 1..999
  std::string_view module;      // kSetLevel: the id as written (into the target)
  std::string_view file;        // kPage: a file of the page (into the target)
};

// `loopbackOnly`: the console listens on a loopback address, so a request
// naming another host (a page of another site reached through a rebound name)
// is refused.
Route routeOf(const Request& req, bool loopbackOnly);

// A whole decimal number of up to 20 characters, or nothing.
std::optional<int64_t> wholeNumber(std::string_view s);

// The level a PUT body asks for: {"level": -1..100 or a level name}; nothing
// (and the reason in `error`) for anything else, numbers out of range and
// numbers with a fraction or exponent included.
std::optional<int32_t> requestedLevel(std::string_view body, std::string& error);

// Whether a Host header names this machine's loopback interface.
bool loopbackHost(std::string_view host);

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_REQUEST_ROUTE_H_
