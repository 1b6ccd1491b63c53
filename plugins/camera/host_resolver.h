// Host names of camera URLs resolved with a deadline. The system resolver
// has no time-out of its own that a caller controls (a bad DNS server holds
// getaddrinfo for tens of seconds) and libavformat's interrupt callback
// does not reach into it; so the camera resolves the host itself, waits at
// most until its connect deadline (or stop), and hands libavformat a URL
// with the numeric address (UrlWithHost), which it connects to at once.
//
// A lookup that does not end in time is left running, not started again:
// the next attempt of the same host waits for that one, so a camera never
// has more than one lookup in flight. The system lookups run on the C
// library's own threads (getaddrinfo_a), never on code of this plugin, so
// a lookup still in flight when the plugin is unloaded is harmless (its few
// bytes are then left to it).
//
// Thread safety: a HostResolver is used by one thread (its camera's).

#ifndef DVR_PLUGINS_CAMERA_HOST_RESOLVER_H_
#define DVR_PLUGINS_CAMERA_HOST_RESOLVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::cam {

// The parts of scheme://[userinfo@]host[:port][/rest]; host without the
// brackets of an IPv6 literal.
struct UrlParts {
  std::string scheme, userinfo, host, port, rest;
};
// False when `url` has no scheme or no host.
bool SplitUrl(std::string_view url, UrlParts& out);
// The URL with `host` (a numeric address, IPv6 put in brackets) in place of
// the original host; everything else is kept.
std::string UrlWithHost(const UrlParts& url, const std::string& host);
// True for an IPv4 or IPv6 literal, which needs no lookup.
bool IsNumericHost(const std::string& host);

// One lookup in flight.
class Lookup {
 public:
  virtual ~Lookup() = default;
  // Waits up to `maxUs` for the end; true when it has ended.
  virtual bool Wait(int64_t maxUs) = 0;
  // Once ended: the numeric addresses in the resolver's order, or none and
  // the reason in `error`.
  virtual std::vector<std::string> Addresses(std::string& error) = 0;
};

// Starts lookups; the system's (getaddrinfo_a) unless a test gives another.
class LookupStarter {
 public:
  virtual ~LookupStarter() = default;
  // Null, with `error`, when it cannot start.
  virtual std::unique_ptr<Lookup> Start(const std::string& host, std::string& error) = 0;
};
std::shared_ptr<LookupStarter> SystemLookups();

class HostResolver {
 public:
  enum class Result { kResolved, kFailed, kTimedOut, kStopped };

  explicit HostResolver(std::shared_ptr<LookupStarter> starter = SystemLookups());

  // The addresses of `host` (numeric hosts at once), waiting at most until
  // `deadlineUs` (monotonic, media_clock.h) or `stopping`; `error` says why
  // when not resolved.
  Result Resolve(const std::string& host, int64_t deadlineUs, const std::atomic<bool>& stopping,
                 std::vector<std::string>& addresses, std::string& error);

 private:
  std::shared_ptr<LookupStarter> starter_;
  std::string pendingHost_;
  std::unique_ptr<Lookup> pending_;  // a lookup that outlived its attempt
};

}  // namespace dvr::cam

#endif  // DVR_PLUGINS_CAMERA_HOST_RESOLVER_H_
