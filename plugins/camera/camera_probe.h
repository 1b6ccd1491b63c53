// Noticing quickly that a camera which went away is back. Between retries
// the camera's thread asks the camera's RTSP port, twice a second, with
// a cheap probe (a TCP connect and an OPTIONS request, answered by any
// bytes); the full connection is made as soon as a camera that had stopped
// answering answers again, and otherwise at the backoff's time. A camera
// that answers but refuses (wrong password, unknown path, bad data) keeps
// its backoff.
//
// Thread safety: AnswersProbe is a pure function of its arguments;
// a RetrySchedule belongs to one thread (its camera's).

#ifndef DVR_PLUGINS_CAMERA_CAMERA_PROBE_H_
#define DVR_PLUGINS_CAMERA_CAMERA_PROBE_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "host_resolver.h"

namespace dvr::cam {

// Where and how to probe a camera.
struct ProbeTarget {
  std::string address;  // numeric, IPv4 or IPv6
  uint16_t port = 0;
  // Sent once connected; any reply is an answer. Empty (a TLS port): the
  // accepted connection is the answer.
  std::string request;
};

// The probe of the camera at `url` reached at `address`: its port (554 for
// rtsp, 322 for rtsps when none is given) and an OPTIONS request for the
// URL without credentials. False when the port is not a number.
bool ProbeTargetFor(const UrlParts& url, const std::string& address, ProbeTarget& out);

// True when the camera answers before `deadlineUs` (monotonic,
// media_clock.h); false when it refuses, is silent until then, or `stopping`.
bool AnswersProbe(const ProbeTarget& target, int64_t deadlineUs,
                  const std::atomic<bool>& stopping);

// When to try a camera again after a failed connection.
class RetrySchedule {
 public:
  // Tries made on a probe's answer that brought no frame, in a row, after
  // which a silent failure alone no longer makes a probe's answer count:
  // only a probe that went unanswered does (a camera that answers probes
  // but never sends a frame is not tried every few seconds).
  static constexpr int kMaxQuickTries = 3;

  RetrySchedule(int minMs, int maxMs) : minMs_(minMs), maxMs_(maxMs) {}

  // A connection ended. `delivered`: it brought frames (the backoff starts
  // again). `silent`: the camera stopped answering (refused, no answer,
  // stalled, cut off) rather than answering with an error. Returns the wait
  // before the next try, ms (BackoffMs).
  int Failed(bool delivered, bool silent);
  // The failures since the last connection that brought frames.
  int failures() const { return failures_; }

  // A probe's outcome during the wait: true when the camera is to be tried
  // now, because it answers after it had stopped answering. The backoff
  // then starts again.
  bool Probed(bool answered);

 private:
  int minMs_, maxMs_;
  int failures_ = 0;
  bool armed_ = false;  // the camera stopped answering since the last try
  int quickTries_ = 0;  // tries made on a probe's answer, no frames since
};

}  // namespace dvr::cam

#endif  // DVR_PLUGINS_CAMERA_CAMERA_PROBE_H_
