#include "core/crash_report.h"

#include <errno.h>
#include <execinfo.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "dvrcore/plugin_api.h"

namespace dvr {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 64;
// How long a thread that fails while another one reports waits for it.
constexpr int kWaitSteps = 300;  // of 10 ms

// Set at installation, read by the handler.
int g_syslogSocket = -1;
sockaddr_un g_syslogAddress{};
char g_syslogPrefix[64] = "";  // "<10>dvrcore[pid]: "

// The thread id of the thread that reports, or 0.
std::atomic<long> g_reporter{0};

// Appends to a fixed buffer, cutting what does not fit. Async-signal-safe.
class Line {
 public:
  Line(char* out, size_t capacity) : out_(out), capacity_(capacity) {}

  // Keeps room for the newline and the terminating NUL of finish().
  Line& chars(const char* s, size_t n) {
    for (size_t i = 0; i < n && s[i] != '\0' && length_ + 2 < capacity_; ++i) out_[length_++] = s[i];
    return *this;
  }
  Line& text(const char* s) { return s == nullptr ? *this : chars(s, SIZE_MAX); }
  Line& decimal(unsigned long long v) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    char reversed[24];
    for (int i = 0; i < n; ++i) reversed[i] = digits[n - 1 - i];
    reversed[n] = '\0';
    return text(reversed);
  }
  Line& hex(uintptr_t v) {
    static const char kDigits[] = "0123456789abcdef";
    char buf[2 + 2 * sizeof(uintptr_t) + 1];
    char* p = buf + sizeof(buf) - 1;
    *p = '\0';
    do {
      *--p = kDigits[v & 15];
      v >>= 4;
    } while (v != 0);
    *--p = 'x';
    *--p = '0';
    return text(p);
  }
  // Ends the line with a newline and a NUL; returns its length (newline
  // included, NUL not).
  size_t finish() {
    if (capacity_ < 2) {
      if (capacity_ == 1) out_[0] = '\0';
      return 0;
    }
    out_[length_++] = '\n';
    out_[length_] = '\0';
    return length_;
  }

 private:
  char* const out_;
  const size_t capacity_;
  size_t length_ = 0;
};

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return nullptr;
  }
}

// "tp_crash (OnEvent, video event)"
void describeCall(Line& line, const RunningCall& call) {
  line.text(call.plugin).text(" (").text(call.entry);
  switch (call.subject) {
    case RunningCall::kEvent:
      line.text(", ").text(lm::core::TypeName(call.type)).text(" event");
      break;
    case RunningCall::kSearch:
      line.text(", ").text(lm::core::TypeName(call.type)).text(" search");
      break;
    case RunningCall::kPacket:
      line.text(", supervisor packet type ").decimal(call.type);
      break;
    case RunningCall::kNothing:
      break;
  }
  line.text(")");
}

void writeAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void sendToSyslog(const char* line, size_t length) {
  if (g_syslogSocket < 0 || length == 0) return;
  char message[600];
  Line m(message, sizeof message);
  m.text(g_syslogPrefix).chars(line, length - 1);  // without the newline
  const size_t total = m.finish() - 1;
  sendto(g_syslogSocket, message, total, MSG_NOSIGNAL,
         reinterpret_cast<const sockaddr*>(&g_syslogAddress), sizeof g_syslogAddress);
}

void report(int signal, const siginfo_t* info, long tid) {
  char threadName[17] = "";
  prctl(PR_GET_NAME, threadName, 0, 0, 0);
  threadName[16] = '\0';
  char line[512];
  const size_t length =
      formatCrashLine(line, sizeof line, signal, info, RunningCall::current(), tid, threadName);
  writeAll(STDERR_FILENO, line, length);
  sendToSyslog(line, length);

  static const char kHeading[] = "dvrcore: backtrace:\n";
  writeAll(STDERR_FILENO, kHeading, sizeof kHeading - 1);
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

void restoreDefault(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void onFatalSignal(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  const long tid = syscall(SYS_gettid);
  long reporter = 0;
  if (g_reporter.compare_exchange_strong(reporter, tid)) {
    report(signal, info, tid);
  } else if (reporter != tid) {
    // Another thread is writing its report: let it finish; it ends the
    // process when it returns.
    const timespec step{0, 10 * 1000 * 1000};
    for (int i = 0; i < kWaitSteps; ++i) nanosleep(&step, nullptr);
  }
  // The signal stays blocked until the handler returns; it is then delivered
  // again with the default action (for a fault, the faulting instruction
  // runs again and faults once more).
  restoreDefault(signal);
  raise(signal);
  errno = savedErrno;
}

void openSyslogSocket() {
  g_syslogSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (g_syslogSocket < 0) return;
  g_syslogAddress.sun_family = AF_UNIX;
  std::strncpy(g_syslogAddress.sun_path, "/dev/log", sizeof g_syslogAddress.sun_path - 1);
  // LOG_USER | LOG_CRIT, as the log's critical lines.
  Line prefix(g_syslogPrefix, sizeof g_syslogPrefix);
  prefix.text("<10>dvrcore[").decimal(static_cast<unsigned long long>(getpid())).text("]: ");
}

}  // namespace

size_t formatCrashLine(char* out, size_t capacity, int signal, const siginfo_t* info,
                       const RunningCall* call, long threadId, const char* threadName) {
  Line line(out, capacity);
  line.text("dvrcore: fatal signal ");
  if (const char* name = signalName(signal)) {
    line.text(name);
  } else {
    line.text("signal ").decimal(static_cast<unsigned long long>(signal));
  }
  // A fault raised by the processor carries the address; a signal sent by
  // kill or abort does not.
  if (info != nullptr && info->si_code > 0 && signal != SIGABRT) {
    line.text(" (address ").hex(reinterpret_cast<uintptr_t>(info->si_addr)).text(")");
  }
  if (call == nullptr) {
    line.text(" in the core");
  } else {
    line.text(" in plugin ");
    describeCall(line, *call);
    for (const RunningCall* outer = call->outer; outer != nullptr; outer = outer->outer) {
      line.text(", called from plugin ");
      describeCall(line, *outer);
    }
  }
  line.text(" on thread ").decimal(static_cast<unsigned long long>(threadId));
  if (threadName != nullptr && *threadName != '\0') line.text(" (").text(threadName).text(")");
  return line.finish();
}

bool installCrashReport() {
  // The first call of backtrace() loads the unwinder, which allocates: do it
  // now, not in the handler.
  void* frame[2];
  backtrace(frame, 2);
  openSyslogSocket();

  // The main thread's alternate stack lives as long as the process.
  static SignalStack mainThreadStack;

  bool installed = true;
  for (int signal : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = &onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) != 0) installed = false;
  }
  return installed;
}

}  // namespace dvr
