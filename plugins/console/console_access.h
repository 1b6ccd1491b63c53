// Who may do what on the console: the bearer token of admin.token (acting
// as an admin, for API clients), and people who log in with a name and a
// password from users.json (users_file.h) and then carry a session cookie.
//
// Roles: a viewer may watch, play back and export (status, event rates,
// the recorder summary, recordings, exports, links, pictures); an admin may
// also read the log and the camera list and change log levels. Without a
// login only the page and the session calls answer (request_route.h says
// which call needs which role).
//
// A change (POST, PUT, DELETE; the login included) made with a session
// cookie must name the console itself in its Origin (or, without one, its
// Referer): same scheme, host and port as the request's Host. Bearer
// requests are not checked: a browser does not send them across sites.
//
// Logins: the password hash (tens of ms, more on the recorder) runs on a
// worker thread of its own with a bounded queue (503 when full), never on
// the server's thread; its answer comes back through the server's
// io_context. An unknown name costs one hash like a known one. Wrong
// passwords are slowed per name and per address (LoginLimiter); every
// wrong password is a Warning (without the password), and a login refused
// while it must wait one every 10 s at most, with a count of the others.
//
// The users file is looked at (one stat) whenever a request needs it and
// read again when it changed, so the dvrcore-user command works on a
// running console; a session of a user no longer in it stops working. A
// file that cannot be used is an Error in the log (once per change of the
// file) and nobody logs in until it is fixed.
//
// Thread safety: start(), stop() from the thread that starts the server;
// everything else on the server's thread.

#ifndef DVR_SAMPLES_ADMIN_CONSOLE_ACCESS_H_
#define DVR_SAMPLES_ADMIN_CONSOLE_ACCESS_H_

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/status.hpp>

#include "login_sessions.h"
#include "request_route.h"
#include "users_file.h"

namespace admin {

class LoginWorker;

struct AccessOptions {
  std::string usersFile = users::kUsersFile;
  std::chrono::seconds sessionLife{43200};
  size_t maxSessions = 256;
  size_t limiterKeys = 1024;  // per table (names, addresses)
  size_t loginQueue = 8;      // logins waiting for the worker
  // The console serves HTTPS: session cookies get Secure, and the scheme an
  // Origin must name is https. Set where the server is made (ConsoleServer::start()).
  bool secureCookie = false;
};

// An answer the server sends as it is: a status, a JSON body and headers.
struct AccessAnswer {
  boost::beast::http::status status = boost::beast::http::status::ok;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Why a change with a cookie does not come from the console's own page
// (Origin, else Referer, against `scheme`://Host); empty when it does.
std::string crossSiteProblem(const Request& req, bool secure);
// The value of cookie `name` in a Cookie header; empty when absent.
std::string_view cookieValue(std::string_view header, std::string_view name);

inline constexpr char kSessionCookie[] = "dvrsession";

class Access {
 public:
  using Log = std::function<void(int32_t level, const std::string& text)>;
  using Done = std::function<void(AccessAnswer)>;

  Access(AccessOptions options, const std::string& token, Log log);
  ~Access();
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  // Starts the login worker; its answers are posted to `io`.
  void start(boost::asio::io_context& io);
  // Joins the worker; logins still queued are dropped.
  void stop();

  // Whether the request may go on to an action that needs `need`: nothing
  // when it may, else the refusal (401, 403).
  std::optional<AccessAnswer> admit(const Request& req, Need need);
  // POST /api/session: `done` gets the answer on the server thread (or
  // at once for a request refused without a hash).
  void login(const Request& req, const std::string& address, Done done);
  // GET /api/session, DELETE /api/session.
  AccessAnswer whoAmI(const Request& req);
  AccessAnswer logout(const Request& req);
  // Whether session `id` still lives and its user may still take an action
  // that needs `need` (a long answer, such as a log stream, checks as it goes).
  bool sessionAdmits(std::string_view id, Need need);

 private:
  struct Caller {
    enum Kind { kNobody, kToken, kBadToken, kSession } kind = kNobody;
    std::string user;
    users::Role role = users::Role::kViewer;
  };
  Caller callerOf(const Request& req);
  // Reads users.json again when it changed.
  void refreshUsers();
  const users::User* userNamed(const std::string& name) const;
  void finishLogin(const std::string& user, const std::string& address, bool matched, const Done& done);
  std::string sessionCookie(const std::string& id, std::chrono::seconds life) const;

  // Constant after construction.
  const AccessOptions options_;
  const std::string& token_;
  const Log log_;
  const users::PasswordHash dummy_;  // hashed for unknown names

  std::unique_ptr<LoginWorker> worker_;  // from start() to stop()
  boost::asio::io_context* io_ = nullptr;

  // Server thread only.
  struct stat seen_ {};       // the users file as last read
  bool seenAny_ = false;      // seen_ holds a file
  bool everRead_ = false;
  std::vector<users::User> users_;
  std::string usersError_;
  SessionTable sessions_;
  LoginLimiter limiter_;
  SteadyTime lastWaitLog_{};       // the last Warning of a login refused for its wait
  uint64_t unloggedWaits_ = 0;     // such refusals since, not logged
};

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_CONSOLE_ACCESS_H_
