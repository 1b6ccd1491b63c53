// The production supervisor's decisions that do not need a process: how long
// to wait before starting a core again, and how the core's console lines are
// passed on (colours, syslog priority prefixes).
//
// Thread safety: each object belongs to one thread (the supervisor's loop).

#ifndef DVR_SUPERVISOR_SUPERVISOR_POLICY_H_
#define DVR_SUPERVISOR_SUPERVISOR_POLICY_H_

#include <cstddef>
#include <string>

#include "devsup_output.h"

namespace dvr::supervisor {

// Restart waits: 1 s after the first failure, doubled after each further
// quick failure up to 30 s; a core that ran at least 60 s before it ended
// starts the series again. `scale` multiplies every time (1 in production;
// tests shrink it).
class RestartBackoff {
 public:
  static constexpr double kFirst = 1.0;
  static constexpr double kMax = 30.0;
  static constexpr double kHealthyRun = 60.0;

  explicit RestartBackoff(double scale = 1.0) : scale_(scale) {}
  // The wait before the next start, for a core that ran `ranFor` seconds.
  double next(double ranFor);

 private:
  double scale_;
  double wait_ = kFirst;
};

// The syslog priority (2 critical .. 7 debug) of a core console line, read
// from the colour the core's logger puts at its start; -1 for a line without
// one (the relay then keeps the priority of the line before).
int linePriority(const char* line, size_t length);

// Passes the core's console output on line by line: with `plain`, colour
// codes taken out and each line prefixed with "<N>", its syslog priority
// (what the journal reads from a service's standard output); otherwise (a
// terminal) unchanged. A line longer than kMaxLine is passed on in pieces.
class ConsoleRelay {
 public:
  static constexpr size_t kMaxLine = 16384;

  explicit ConsoleRelay(bool plain) : plain_(plain) {}
  // The text to write for `length` more bytes of output.
  std::string feed(const char* data, size_t length);
  // The rest of an unfinished line (the core has ended), with a newline.
  std::string flush();

 private:
  void emit(const std::string& line, std::string* out);

  bool plain_;
  int priority_ = 6;  // of the record a continuation line belongs to
  std::string pending_;
  devsup::ColourStripper stripper_;
};

}  // namespace dvr::supervisor

#endif  // DVR_SUPERVISOR_SUPERVISOR_POLICY_H_
