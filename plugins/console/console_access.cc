#include "console_access.h"

#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "admin_settings.h"

namespace admin {

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

constexpr int32_t kWarning = 50, kError = 75;
constexpr size_t kMaxLoggedName = 64;
constexpr auto kWaitLogEvery = std::chrono::seconds(10);

AccessAnswer answer(http::status status, const json& body) {
  AccessAnswer a;
  a.status = status;
  a.body = body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return a;
}

AccessAnswer error(http::status status, const std::string& message) {
  return answer(status, json{{"code", static_cast<int>(status)}, {"message", message}});
}

AccessAnswer unauthorised(const std::string& message) {
  AccessAnswer a = error(http::status::unauthorized, message);
  a.headers.emplace_back("WWW-Authenticate", "Bearer");
  return a;
}

bool isChange(http::verb v) { return v == http::verb::post || v == http::verb::put || v == http::verb::delete_; }

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A name as it may appear in the log: JSON-quoted, cut short.
std::string logged(const std::string& name) {
  return json(name.substr(0, kMaxLoggedName)).dump(-1, ' ', false, json::error_handler_t::replace);
}

users::PasswordHash dummyHash() {
  users::PasswordHash h;
  h.iterations = users::kIterations;
  h.salt.assign(16, '\0');
  h.key.assign(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(&h.salt[0]), static_cast<int>(h.salt.size()));
  RAND_bytes(reinterpret_cast<unsigned char*>(&h.key[0]), static_cast<int>(h.key.size()));
  return h;
}

}  // namespace

// Runs password hashes one at a time on a thread of its own.
class LoginWorker {
 public:
  struct Job {
    users::PasswordHash hash;
    std::string password;
    std::function<void(bool)> done;  // on the worker thread
  };
  explicit LoginWorker(size_t limit) : limit_(limit), thread_([this] { run(); }) {}
  ~LoginWorker() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  bool hasRoom() {
    std::lock_guard<std::mutex> hold(mu_);
    return jobs_.size() < limit_;
  }
  void add(Job job) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> hold(mu_);
        wake_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      bool matched = false;
      try {
        matched = users::passwordMatches(job.hash, job.password);
      } catch (const std::exception&) {
        matched = false;
      }
      job.done(matched);
    }
  }

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;   // GUARDED_BY(mu_)
  bool stopping_ = false;  // GUARDED_BY(mu_)
  std::thread thread_;
};

std::string_view cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t end = header.find(';');
    std::string_view part = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
  }
  return {};
}

std::string crossSiteProblem(const Request& req, bool secure) {
  const std::string_view host = req[http::field::host];
  if (host.empty()) return "the request names no Host";
  const std::string self = std::string(secure ? "https://" : "http://") + std::string(host);
  std::string_view origin = req[http::field::origin];
  const char* what = "Origin";
  if (origin.empty()) {
    // A Referer is a whole address: its scheme and authority are what count.
    const std::string_view referer = req[http::field::referer];
    if (referer.empty()) return "a change with a session cookie needs an Origin or a Referer";
    const size_t scheme = referer.find("://");
    const size_t path = scheme == std::string_view::npos ? scheme : referer.find('/', scheme + 3);
    origin = referer.substr(0, path);
    what = "Referer";
  }
  if (sameText(origin, self)) return {};
  return std::string("the ") + what + " of the request is not this console (" + self + ")";
}

Access::Access(AccessOptions options, const std::string& token, Log log)
    : options_(std::move(options)),
      token_(token),
      log_(std::move(log)),
      dummy_(dummyHash()),
      sessions_(options_.sessionLife, options_.maxSessions),
      limiter_(options_.limiterKeys) {}

Access::~Access() { stop(); }

void Access::start(boost::asio::io_context& io) {
  io_ = &io;
  worker_ = std::make_unique<LoginWorker>(options_.loginQueue);
  refreshUsers();
}

void Access::stop() { worker_.reset(); }

void Access::refreshUsers() {
  struct stat st {};
  const bool there = stat(options_.usersFile.c_str(), &st) == 0;
  const bool same = everRead_ && there == seenAny_ &&
                    (!there || (st.st_ino == seen_.st_ino && st.st_dev == seen_.st_dev &&
                                st.st_size == seen_.st_size && st.st_mode == seen_.st_mode &&
                                st.st_uid == seen_.st_uid &&
                                st.st_mtim.tv_sec == seen_.st_mtim.tv_sec &&
                                st.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec &&
                                st.st_ctim.tv_sec == seen_.st_ctim.tv_sec &&
                                st.st_ctim.tv_nsec == seen_.st_ctim.tv_nsec));
  if (same) return;
  everRead_ = true;
  seenAny_ = there;
  seen_ = st;
  users::ReadResult r = users::readUsersFile(options_.usersFile, true);
  users_ = std::move(r.users);
  usersError_ = std::move(r.error);
  if (!usersError_.empty()) log_(kError, "console: " + usersError_ + "; nobody logs in with a user name until it is fixed");
  sessions_.keepOnly([this](const std::string& name) { return userNamed(name) != nullptr; });
}

const users::User* Access::userNamed(const std::string& name) const {
  for (const users::User& u : users_) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

Access::Caller Access::callerOf(const Request& req) {
  Caller c;
  const std::string_view auth = req[http::field::authorization];
  if (!auth.empty()) {
    constexpr std::string_view kBearer = "Bearer ";
    const bool good = !token_.empty() && auth.substr(0, kBearer.size()) == kBearer &&
                      sameToken(auth.substr(kBearer.size()), token_);
    c.kind = good ? Caller::kToken : Caller::kBadToken;
    c.role = users::Role::kAdmin;
    return c;
  }
  const std::string_view id = cookieValue(req[http::field::cookie], kSessionCookie);
  if (id.empty()) return c;
  refreshUsers();
  const auto user = sessions_.find(id, std::chrono::steady_clock::now());
  if (!user) return c;
  const users::User* u = userNamed(*user);
  if (u == nullptr) return c;
  c.kind = Caller::kSession;
  c.user = u->name;
  c.role = u->role;
  return c;
}

std::optional<AccessAnswer> Access::admit(const Request& req, Need need) {
  if (need == Need::kNone) return std::nullopt;
  const Caller c = callerOf(req);
  switch (c.kind) {
    case Caller::kBadToken:
      return unauthorised("a valid bearer token is needed");
    case Caller::kNobody:
      return unauthorised("log in first (or send the bearer token)");
    case Caller::kToken:
      return std::nullopt;
    case Caller::kSession:
      break;
  }
  if (need == Need::kAdmin && c.role != users::Role::kAdmin) {
    return error(http::status::forbidden, "this needs the admin role; " + c.user + " is a viewer");
  }
  if (isChange(req.method())) {
    if (const std::string why = crossSiteProblem(req, options_.secureCookie); !why.empty()) {
      return error(http::status::forbidden, why);
    }
  }
  return std::nullopt;
}

std::string Access::sessionCookie(const std::string& id, std::chrono::seconds life) const {
  return std::string(kSessionCookie) + "=" + id + "; Path=/; Max-Age=" + std::to_string(life.count()) +
         "; HttpOnly; SameSite=Strict" + (options_.secureCookie ? "; Secure" : "");
}

void Access::login(const Request& req, const std::string& address, Done done) {
  if (const std::string why = crossSiteProblem(req, options_.secureCookie); !why.empty()) {
    return done(error(http::status::forbidden, why));
  }
  const json body = json::parse(req.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("user") || !body["user"].is_string() ||
      !body.contains("password") || !body["password"].is_string()) {
    return done(error(http::status::bad_request,
                      "the body must be a JSON object with a \"user\" and a \"password\" (texts)"));
  }
  const std::string user = body["user"].get<std::string>().substr(0, 2 * kMaxLoggedName);
  std::string password = body["password"].get<std::string>();
  const auto now = std::chrono::steady_clock::now();
  if (const auto wait = limiter_.waitFor(user, address, now); wait.count() > 0) {
    // Refusing costs nothing, so a client can ask very often: one Warning
    // in kWaitLogEvery, with the count of those not logged.
    if (now - lastWaitLog_ >= kWaitLogEvery) {
      log_(kWarning, "console: refused login of " + logged(user) + " from " + address +
                         ": too many wrong passwords, " + std::to_string(wait.count()) + " s to wait" +
                         (unloggedWaits_ > 0 ? " (and " + std::to_string(unloggedWaits_) +
                                                   " more refused so since the last such line)"
                                             : ""));
      lastWaitLog_ = now;
      unloggedWaits_ = 0;
    } else {
      ++unloggedWaits_;
    }
    AccessAnswer a = error(http::status::too_many_requests,
                           "too many wrong passwords; try again in " + std::to_string(wait.count()) + " s");
    a.headers.emplace_back("Retry-After", std::to_string(wait.count()));
    return done(std::move(a));
  }
  // Only this thread adds: room now is room when the job is added.
  if (!worker_ || !worker_->hasRoom()) {
    AccessAnswer a = error(http::status::service_unavailable, "too many logins at once; try again");
    a.headers.emplace_back("Retry-After", "2");
    return done(std::move(a));
  }
  refreshUsers();
  const users::User* u = userNamed(user);
  const bool usable = u != nullptr && users::passwordProblem(password).empty();
  LoginWorker::Job job;
  job.hash = usable ? u->hash : dummy_;
  // An unknown name costs what the file's names cost.
  if (!usable && !users_.empty()) job.hash.iterations = users_.front().hash.iterations;
  job.password = std::move(password);
  boost::asio::io_context& io = *io_;
  // The answer's handler (which holds the connection) moves to the server
  // thread: the last reference to a connection is never dropped on the worker.
  job.done = [this, &io, user, address, usable, done = std::move(done)](bool matched) mutable {
    boost::asio::post(io, [this, user, address, matched = matched && usable, done = std::move(done)] {
      finishLogin(user, address, matched, done);
    });
  };
  worker_->add(std::move(job));
}

void Access::finishLogin(const std::string& user, const std::string& address, bool matched,
                         const Done& done) {
  refreshUsers();
  const users::User* u = matched ? userNamed(user) : nullptr;
  if (u == nullptr) {
    limiter_.failed(user, address, std::chrono::steady_clock::now());
    log_(kWarning, "console: refused login of " + logged(user) + " from " + address +
                       ": wrong user name or password");
    return done(unauthorised("wrong user name or password"));
  }
  limiter_.succeeded(user, address);
  const std::string id = sessions_.create(u->name, std::chrono::steady_clock::now());
  AccessAnswer a = answer(http::status::ok, json{{"user", u->name}, {"role", users::roleName(u->role)}});
  a.headers.emplace_back("Set-Cookie", sessionCookie(id, sessions_.lifetime()));
  done(std::move(a));
}

bool Access::sessionAdmits(std::string_view id, Need need) {
  refreshUsers();
  const auto user = sessions_.find(id, std::chrono::steady_clock::now());
  const users::User* u = user ? userNamed(*user) : nullptr;
  return u != nullptr && (need != Need::kAdmin || u->role == users::Role::kAdmin);
}

AccessAnswer Access::whoAmI(const Request& req) {
  const Caller c = callerOf(req);
  if (c.kind == Caller::kSession) {
    return answer(http::status::ok, json{{"user", c.user}, {"role", users::roleName(c.role)}});
  }
  if (c.kind == Caller::kToken) return answer(http::status::ok, json{{"user", nullptr}, {"role", "admin"}});
  return unauthorised("nobody is logged in");
}

AccessAnswer Access::logout(const Request& req) {
  const std::string_view id = cookieValue(req[http::field::cookie], kSessionCookie);
  if (!id.empty()) {
    if (const std::string why = crossSiteProblem(req, options_.secureCookie); !why.empty()) {
      return error(http::status::forbidden, why);
    }
    sessions_.end(id);
  }
  AccessAnswer a = answer(http::status::ok, json{{"user", nullptr}});
  a.headers.emplace_back("Set-Cookie", sessionCookie("", std::chrono::seconds(0)));
  return a;
}

}  // namespace admin
