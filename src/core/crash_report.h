// The fatal-signal report. On SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT the
// core writes one line to standard error (and to syslog at critical) naming
// the plugin and entry point the crashing thread was running (from its
// RunningCall records), the event type being handled and the thread, then a
// backtrace; then it restores the default action and raises the signal
// again, so that the exit status and the core dump are those of the signal.
//
//   dvrcore: fatal signal SIGSEGV (address 0x0) in plugin tp_crash (OnEvent,
//   video event) on thread 1234 (dvrcore)
//
// A thread that runs no plugin call is reported "in the core". When several
// threads fail at once, the first one reports; the others wait for it (a few
// seconds at most) and then die by their own signal.
//
// Thread safety: installCrashReport() on the main thread, before other
// threads start. formatCrashLine() is async-signal-safe and pure.

#ifndef DVR_CORE_CRASH_REPORT_H_
#define DVR_CORE_CRASH_REPORT_H_

#include <signal.h>

#include <cstddef>

#include "plugins/running_call.h"

namespace dvr {

// Installs the handlers (with SA_ONSTACK), an alternate signal stack for the
// calling thread and a socket for the syslog line, and loads what backtrace()
// needs, so that the handler allocates nothing. False when a handler could
// not be installed.
bool installCrashReport();

// The report line (with its newline) of `signal` on a thread running `call`
// (null: the core's own code), into `out`; returns its length. A line that
// does not fit is cut short and still ends with a newline.
size_t formatCrashLine(char* out, size_t capacity, int signal, const siginfo_t* info,
                       const RunningCall* call, long threadId, const char* threadName);

}  // namespace dvr

#endif  // DVR_CORE_CRASH_REPORT_H_
