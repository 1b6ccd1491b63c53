/*
 * Turns a URL's host name into numeric addresses without letting a slow lookup hold the caller
 * past its deadline. SplitUrl takes the URL apart, Resolve starts or rejoins a lookup and polls it
 * in short waits, and UrlWithHost puts an address back into the URL. The lookup sits behind the
 * Lookup interface: Start hands out an object, Wait has to return true, and then Addresses is
 * read. The thread sanitizer's macro selects which of two system versions is built.
 */
#include "host_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "media_clock.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace dvr::cam {

namespace {

// How often a wait looks at `stopping`.
constexpr int64_t kSliceUs = 50'000;

// getaddrinfo_a's request, with what it points at, in one block that lives
// until the C library is done with it.
struct Request {
  // cb holds pointers to hints and to the text of name, so a Request must stay at one address
  // until the lookup ends.
  gaicb cb{};
  addrinfo hints{};
  std::string name;
};

// The numeric addresses of a lookup's answer, each once, in its order.
std::vector<std::string> Numeric(const addrinfo* list) {
  std::vector<std::string> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
            0 &&
        std::find(out.begin(), out.end(), text) == out.end()) {
      out.emplace_back(text);
    }
  }
  return out;
}

std::string GaiText(int e) {
  return e == EAI_SYSTEM ? std::string(strerror(errno)) : std::string(gai_strerror(e));
}

#ifndef __SANITIZE_THREAD__

class SystemLookup : public Lookup {
 public:
  explicit SystemLookup(Request* r) : r_(r) {}
  ~SystemLookup() override {
    if (r_ == nullptr) return;
    // Still in flight and not cancellable: the C library's thread will write
    // its answer into the block, so the block stays (a few hundred bytes).
    if (gai_error(&r_->cb) == EAI_INPROGRESS && gai_cancel(&r_->cb) == EAI_NOTCANCELED) {
#ifdef __SANITIZE_ADDRESS__
      __lsan_ignore_object(r_);  // left on purpose, not lost
#endif
      return;
    }
    // Here the lookup has ended or was cancelled, so the block can go. The null check covers a
    // lookup that left no answer.
    if (r_->cb.ar_result != nullptr) freeaddrinfo(r_->cb.ar_result);
    delete r_;
  }

  // Splits maxUs for the timespec: 50'000 gives 0 s and 50'000'000 ns. The result of gai_suspend
  // is ignored because gai_error decides; a time-out or a signal just yields false, and the caller
  // waits again.
  bool Wait(int64_t maxUs) override {
    if (gai_error(&r_->cb) != EAI_INPROGRESS) return true;
    timespec ts{static_cast<time_t>(maxUs / 1'000'000), static_cast<long>(maxUs % 1'000'000) * 1000};
    const gaicb* list[1] = {&r_->cb};
    gai_suspend(list, 1, &ts);
    return gai_error(&r_->cb) != EAI_INPROGRESS;
  }

  std::vector<std::string> Addresses(std::string& error) override {
    // Needs a Wait that returned true: a lookup in flight has a nonzero code too and would be
    // reported as failed.
    const int e = gai_error(&r_->cb);
    if (e != 0) {
      error = GaiText(e);
      return {};
    }
    std::vector<std::string> out = Numeric(r_->cb.ar_result);
    if (out.empty()) error = "no address";
    return out;
  }

 private:
  Request* r_;
};

class SystemStarter : public LookupStarter {
 public:
  std::unique_ptr<Lookup> Start(const std::string& host, std::string& error) override {
    auto* r = new Request;
    r->name = host;
    r->hints.ai_family = AF_UNSPEC;
    // Without a socket type the answer would list an address once for each type.
    r->hints.ai_socktype = SOCK_STREAM;
    r->cb.ar_name = r->name.c_str();
    r->cb.ar_request = &r->hints;
    gaicb* list[1] = {&r->cb};
    const int e = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (e != 0) {
      error = gai_strerror(e);
      // The request was not started, so the block is still ours to delete; after a successful
      // start SystemLookup owns it.
      delete r;
      return nullptr;
    }
    return std::make_unique<SystemLookup>(r);
  }
};

#else  // __SANITIZE_THREAD__

// The thread sanitizer does not know the C library's lookup threads (they
// are not made through the pthread_create it intercepts) and crashes in
// them; its builds (tests only) look up on a detached thread of their own.
// Such a thread must not outlive the plugin's unloading, which holds in the
// tests, where every lookup ends at once.
class SystemLookup : public Lookup {
 public:
  // Held by both the thread and the SystemLookup, so whichever finishes last frees it. A lookup
  // dropped early leaves the thread a valid place to write.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::string> addresses;
    std::string error;
  };
  explicit SystemLookup(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  bool Wait(int64_t maxUs) override {
    std::unique_lock<std::mutex> hold(s_->mu);
    return s_->cv.wait_for(hold, std::chrono::microseconds(maxUs), [&] { return s_->done; });
  }
  std::vector<std::string> Addresses(std::string& error) override {
    std::lock_guard<std::mutex> hold(s_->mu);
    error = s_->error;
    return s_->addresses;
  }

 private:
  std::shared_ptr<Shared> s_;
};

class SystemStarter : public LookupStarter {
 public:
  std::unique_ptr<Lookup> Start(const std::string& host, std::string&) override {
    auto s = std::make_shared<SystemLookup::Shared>();
    std::thread([s, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      const int e = getaddrinfo(host.c_str(), nullptr, &hints, &list);
      std::lock_guard<std::mutex> hold(s->mu);
      if (e != 0) {
        s->error = GaiText(e);
      } else {
        s->addresses = Numeric(list);
        if (s->addresses.empty()) s->error = "no address";
        freeaddrinfo(list);
      }
      // Set under the same lock as the results, so a waiter that sees done also sees the addresses
      // or the error.
      s->done = true;
      s->cv.notify_all();
    }).detach();
    return std::make_unique<SystemLookup>(s);
  }
};

#endif  // __SANITIZE_THREAD__

}  // namespace

bool SplitUrl(std::string_view url, UrlParts& out) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return false;
  // A missing scheme leaves `out` untouched; the failures below leave it partly filled.
  out = UrlParts{};
  out.scheme = std::string(url.substr(0, scheme));
  const size_t begin = scheme + 3;
  size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(begin, end - begin);
  out.rest = std::string(url.substr(end));
  // The last '@' ends the userinfo, so one inside a password stays there: a:b@c@cam:554/x gives
  // userinfo a:b@c, host cam, port 554 and rest /x.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  // The brackets keep the colons of an IPv6 address apart from the port's: [::1]:554 gives host
  // ::1 and port 554. Only a colon or nothing may follow the closing bracket.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority[0] != ':') return false;
      out.port = std::string(authority.substr(1));
    }
  } else {
    const size_t colon = authority.rfind(':');
    // Without a colon, npos as the length takes the whole authority as the host.
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  return !out.host.empty();
}

std::string UrlWithHost(const UrlParts& u, const std::string& host) {
  std::string url = u.scheme + "://";
  if (!u.userinfo.empty()) url += u.userinfo + "@";
  url += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!u.port.empty()) url += ":" + u.port;
  return url + u.rest;
}

bool IsNumericHost(const std::string& host) {
  // Sized for the 16 bytes of an IPv6 address, which also holds the 4 of an IPv4 one; only the
  // parse result is used.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::shared_ptr<LookupStarter> SystemLookups() {
  // SystemStarter has no fields, so resolvers on different threads can share this one.
  static const auto starter = std::make_shared<SystemStarter>();
  return starter;
}

HostResolver::HostResolver(std::shared_ptr<LookupStarter> starter) : starter_(std::move(starter)) {}

HostResolver::Result HostResolver::Resolve(const std::string& host, int64_t deadlineUs,
                                           const std::atomic<bool>& stopping,
                                           std::vector<std::string>& addresses,
                                           std::string& error) {
  addresses.clear();
  if (IsNumericHost(host)) {
    addresses.push_back(host);
    return Result::kResolved;
  }
  // A lookup kept from an earlier attempt is reused only for the same host; for another host it is
  // dropped before the new one starts.
  if (pending_ == nullptr || pendingHost_ != host) {
    pending_.reset();
    pending_ = starter_->Start(host, error);
    if (pending_ == nullptr) return Result::kFailed;
    pendingHost_ = host;
  }
  // Stop is checked before the deadline, so it wins when both hold. Waiting in slices bounds how
  // late a stop is noticed: with 120 ms left the waits are at most 50, 50 and 20 ms.
  for (;;) {
    if (stopping.load()) return Result::kStopped;
    const int64_t left = deadlineUs - MonotonicUs();
    if (left <= 0) {
      error = "the name " + host + " was not resolved in time";
      return Result::kTimedOut;  // pending_ is kept for the next attempt
    }
    if (pending_->Wait(std::min(left, kSliceUs))) break;
  }
  // Moving it out empties pending_, so the next call starts a fresh lookup, after a failure as
  // well.
  std::unique_ptr<Lookup> done = std::move(pending_);
  addresses = done->Addresses(error);
  if (addresses.empty()) {
    error = "cannot resolve " + host + ": " + error;
    return Result::kFailed;
  }
  return Result::kResolved;
}

}  // namespace dvr::cam
