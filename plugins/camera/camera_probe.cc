#include "camera_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "camera_config.h"
#include "media_clock.h"

namespace dvr::cam {

namespace {

// How often a wait looks at `stopping`, ms.
constexpr int kSliceMs = 50;

// Waits for `events` on `fd` until the deadline or stop; true when they came.
bool WaitFor(int fd, short events, int64_t deadlineUs, const std::atomic<bool>& stopping) {
  for (;;) {
    if (stopping.load(std::memory_order_relaxed)) return false;
    const int64_t leftUs = deadlineUs - MonotonicUs();
    if (leftUs <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(leftUs / 1000 + 1, kSliceMs)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

bool ProbeTargetFor(const UrlParts& url, const std::string& address, ProbeTarget& out) {
  const bool tls = url.scheme == "rtsps";
  int port = tls ? 322 : 554;
  if (!url.port.empty()) {
    char* end = nullptr;
    const long p = std::strtol(url.port.c_str(), &end, 10);
    if (*end != '\0' || p < 1 || p > 65535) return false;
    port = static_cast<int>(p);
  }
  out.address = address;
  out.port = static_cast<uint16_t>(port);
  out.request.clear();
  if (!tls) {
    UrlParts bare = url;
    bare.userinfo.clear();
    out.request = "OPTIONS " + UrlWithHost(bare, address) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  }
  return true;
}

bool AnswersProbe(const ProbeTarget& target, int64_t deadlineUs,
                  const std::atomic<bool>& stopping) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(target.address.c_str(), std::to_string(target.port).c_str(), &hints, &found) !=
      0) {
    return false;
  }
  Fd s;
  s.fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int connected = s.fd < 0 ? -1 : connect(s.fd, found->ai_addr, found->ai_addrlen);
  const int connectError = errno;
  freeaddrinfo(found);
  if (s.fd < 0 || (connected != 0 && connectError != EINPROGRESS)) return false;
  if (connected != 0) {
    if (!WaitFor(s.fd, POLLOUT, deadlineUs, stopping)) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  if (target.request.empty()) return true;
  // The request is a few dozen bytes: it fits the fresh socket's buffer.
  const ssize_t sent = send(s.fd, target.request.data(), target.request.size(), MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(target.request.size())) return false;
  // A listening camera whose server does not run (stopped, hung) accepts
  // the connection in the kernel but never replies.
  if (!WaitFor(s.fd, POLLIN, deadlineUs, stopping)) return false;
  char reply[16];
  return recv(s.fd, reply, sizeof reply, 0) > 0;
}

int RetrySchedule::Failed(bool delivered, bool silent) {
  if (delivered) {
    failures_ = 0;
    quickTries_ = 0;
  }
  ++failures_;
  armed_ = silent && quickTries_ < kMaxQuickTries;
  return BackoffMs(failures_, minMs_, maxMs_);
}

bool RetrySchedule::Probed(bool answered) {
  if (!answered) {
    armed_ = true;
    return false;
  }
  if (!armed_) return false;
  armed_ = false;
  ++quickTries_;
  failures_ = 0;
  return true;
}

}  // namespace dvr::cam
