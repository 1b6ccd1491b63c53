// dvrcore-supervisor: the production supervisor of the core. It starts the
// core with its end of a local sequenced-packet socket pair as the only
// argument, sends the start-up packet, passes the core's console on to its
// own standard output (the journal under systemd), and keeps the core
// running:
//
//   - a core that ends without being asked (crash, kill, exit of its own,
//     status 0 included) is started again after 1 s, then 2, 4, 8, 16 and
//     at most 30 s while it keeps failing quickly; a core that ran 60 s
//     starts the series again;
//   - the heartbeat plugin (id 0x35) is pinged every few seconds; a core that
//     has not answered for --hang-s seconds (--start-s before its first
//     answer) gets SIGABRT, so that its crash report names the stuck call and
//     a core dump can be taken, and SIGKILL --abort-s seconds later if it is
//     still there; then it is started again like a crashed one;
//   - SIGTERM and SIGINT send the stop packet; a core that has not ended
//     --grace-s seconds later is killed; then the supervisor exits 0;
//   - under systemd (NOTIFY_SOCKET): READY=1 at the first answer, STATUS= at
//     each change, WATCHDOG=1 at half the watchdog interval while the core
//     answers (its last answer within --hang-s), STOPPING=1 at the stop.
//
// It writes nothing but its standard output, and a failed write there is
// ignored, so a full or read-only disk does not stop it.
//
// Single-threaded: one poll loop over the signal pipe, the core's socket and
// its output pipe, with the timers of the pings, the hang limit, the restart
// and the stop.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devsup_packets.h"
#include "ipc/ipc_framer.h"
#include "supervisor_options.h"
#include "supervisor_policy.h"

namespace {

using dvr::supervisor::ConsoleRelay;
using dvr::supervisor::Options;
using dvr::supervisor::RestartBackoff;

constexpr char kName[] = "dvrcore-supervisor";
constexpr uint32_t kHeartbeatId = 0x35;
constexpr uint32_t kPingType = 0x100;
// Pings until the first answer (the plugins are still loading): often, so
// that a started core is seen answering soon.
constexpr double kEarlyPing = 0.1;
// Pings once the core answers: a few a hang limit, at most every 5 s.
constexpr double kPingMax = 5.0;

int signalPipe[2] = {-1, -1};
bool plainOutput = true;  // standard output is not a terminal

void onSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  if (write(signalPipe[1], &b, 1) < 0) {
  }
  errno = saved;
}

double nowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Writes all of `text` to standard output; a failure (a full disk behind a
// redirection, a reader gone) loses the text and nothing else.
void writeOut(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(1, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// One line of the supervisor's own, with its syslog priority when the
// output is not a terminal.
__attribute__((format(printf, 2, 3))) void say(int priority, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string line;
  if (plainOutput) line = "<" + std::to_string(priority) + ">";
  line += kName;
  line += ": ";
  line += text;
  line += '\n';
  writeOut(line);
}

void notify(const std::string& state) {
  if (sd_notify(0, state.c_str()) < 0) {
    // The notify socket is systemd's; nothing the supervisor can mend.
  }
}

// One run of the core.
struct Core {
  pid_t pid = -1;
  int sock = -1;  // the supervisor's end of the pair
  int out = -1;   // the read end of its console pipe
  double started = 0;
  uint64_t firstPing = 0;   // answers to earlier pings belong to an earlier core
  double lastAnswer = -1;   // of this run; -1 before the first
  double nextPing = 0;
  bool hung = false;        // SIGABRT (or SIGKILL) sent for a hang
  double killAt = -1;       // SIGKILL for a hung core, or for one not ending after a stop
  bool killed = false;
  std::unique_ptr<dvr::IpcFramer> framer;
};

class Supervisor {
 public:
  explicit Supervisor(const Options& o)
      : o_(o), backoff_(o.timeScale), relay_(plainOutput) {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) feedEvery_ = static_cast<double>(usec) / 2e6;
    // systemd's notify settings are the supervisor's, not the core's.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.rfind("NOTIFY_SOCKET=", 0) == 0 || entry.rfind("WATCHDOG_USEC=", 0) == 0 ||
          entry.rfind("WATCHDOG_PID=", 0) == 0) {
        continue;
      }
      environment_.push_back(entry);
    }
    for (std::string& e : environment_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    pingEvery_ = o.hangS / 4 < kPingMax ? o.hangS / 4 : kPingMax;
  }

  int run() {
    startCore();
    for (;;) {
      if (core_.pid < 0 && stopping_) break;
      const double wake = nextWake();
      int timeoutMs = -1;
      if (wake >= 0) {
        const double left = wake - nowSeconds();
        timeoutMs = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
      }
      pollfd fds[3] = {{signalPipe[0], POLLIN, 0}, {core_.out, POLLIN, 0}, {core_.sock, POLLIN, 0}};
      const int n = poll(fds, 3, timeoutMs);
      if (n < 0 && errno != EINTR) {
        say(3, "poll failed: %s", std::strerror(errno));
        return 1;
      }
      if (n > 0) {
        if (fds[1].revents != 0) passOutput();
        if (fds[2].revents != 0) receive();
        if (fds[0].revents != 0) signals();
      }
      timers(nowSeconds());
    }
    say(6, "stopped");
    return 0;
  }

 private:
  double nextWake() const {
    double wake = -1;
    auto by = [&wake](double t) {
      if (t >= 0 && (wake < 0 || t < wake)) wake = t;
    };
    if (core_.pid >= 0) {
      by(core_.killAt);
      if (o_.heartbeat && !core_.hung && !stopping_) {
        by(core_.nextPing);
        by(hangDeadline());
      }
    } else if (!stopping_) {
      by(restartAt_);
    }
    if (feedEvery_ > 0) by(nextFeed_);
    return wake;
  }

  double hangDeadline() const {
    return core_.lastAnswer >= 0 ? core_.lastAnswer + o_.hangS : core_.started + o_.startS;
  }

  void setStatus(const std::string& text) {
    if (text == status_) return;
    status_ = text;
    notify("STATUS=" + text);
  }

  void startCore() {
    int pair[2];
    int out[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      say(3, "socketpair failed: %s", std::strerror(errno));
      scheduleRestart(0);
      return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
      say(3, "pipe failed: %s", std::strerror(errno));
      close(pair[0]);
      close(pair[1]);
      scheduleRestart(0);
      return;
    }
    const std::string fdText = std::to_string(pair[1]);
    char* const args[] = {const_cast<char*>(o_.core.c_str()), const_cast<char*>(fdText.c_str()),
                          nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
      // Child: only async-signal-safe calls from here on.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(SIGPIPE, &dfl, nullptr);
      sigaction(SIGHUP, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (dup2(out[1], 1) != 1) _exit(126);
      if (!o_.dir.empty() && chdir(o_.dir.c_str()) != 0) _exit(126);
      if (fcntl(pair[1], F_SETFD, 0) != 0) _exit(126);  // the core's end stays across exec
      execve(args[0], args, envp_.data());
      _exit(127);
    }
    close(pair[1]);
    close(out[1]);
    if (pid < 0) {
      say(3, "fork failed: %s", std::strerror(errno));
      close(pair[0]);
      close(out[0]);
      scheduleRestart(0);
      return;
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    core_ = Core();
    core_.pid = pid;
    core_.sock = pair[0];
    core_.out = out[0];
    core_.started = nowSeconds();
    core_.firstPing = counter_ + 1;
    core_.nextPing = core_.started;
    core_.framer = std::make_unique<dvr::IpcFramer>();
    say(6, "started core %s (pid %d) in %s", o_.core.c_str(), static_cast<int>(pid),
        o_.dir.empty() ? "the current folder" : o_.dir.c_str());
    // Without the background flag the core writes its console lines, which
    // this supervisor passes on to the journal.
    sendPacket(devsup::makeStartupPacket(kName, DVR_CORE_VERSION, false));
    if (!o_.heartbeat) {
      setStatus("core running (pid " + std::to_string(pid) + "), no heartbeat");
      ready();
    } else {
      setStatus("core starting (pid " + std::to_string(pid) + "), waiting for its first answer");
    }
  }

  void ready() {
    if (readySent_) return;
    readySent_ = true;
    notify("READY=1");
  }

  void sendPacket(const std::vector<uint8_t>& p) {
    if (core_.sock < 0) return;
    // A full socket (a core that reads nothing) drops the packet: a hang the
    // heartbeat notices anyway.
    if (::send(core_.sock, p.data(), p.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EAGAIN && errno != EWOULDBLOCK) {
      // The core is ending; its exit is reported when it is reaped.
    }
  }

  void ping(double now) {
    ++counter_;
    std::string payload(sizeof counter_, '\0');
    std::memcpy(&payload[0], &counter_, sizeof counter_);
    sendPacket(devsup::makePacket(kPingType, lm::core::IpcRouteTo(kHeartbeatId), 0, payload));
    core_.nextPing = now + (core_.lastAnswer >= 0 ? pingEvery_ : kEarlyPing);
  }

  void passOutput() {
    char buf[8192];
    for (;;) {
      const ssize_t got = read(core_.out, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) {  // every writer is gone
        writeOut(relay_.flush());
        close(core_.out);
        core_.out = -1;
        return;
      }
      writeOut(relay_.feed(buf, static_cast<size_t>(got)));
    }
  }

  void receive() {
    const ssize_t got = recv(core_.sock, core_.framer->space(), core_.framer->room(), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {  // the core closed its end; its exit follows
      close(core_.sock);
      core_.sock = -1;
      return;
    }
    core_.framer->received(
        static_cast<uint32_t>(got),
        [&](const uint8_t* p, uint32_t len) {
          const dvr::IpcPacketHead h = dvr::readIpcHead(p);
          if (h.type != kPingType || dvr::ipcAddressee(h.route) != static_cast<int32_t>(kHeartbeatId) ||
              len != dvr::IpcFramer::kHeaderSize + sizeof(uint64_t)) {
            return;  // other plugins' packets are not the supervisor's business
          }
          uint64_t c = 0;
          std::memcpy(&c, p + dvr::IpcFramer::kHeaderSize, sizeof c);
          if (c < core_.firstPing || c > counter_) return;
          answered(nowSeconds());
        },
        [](uint32_t) {});
  }

  void answered(double now) {
    const bool first = core_.lastAnswer < 0;
    core_.lastAnswer = now;
    lastAnswerAny_ = now;
    if (!first || core_.hung) return;
    core_.nextPing = now + pingEvery_;
    if (endedAt_ >= 0) {
      say(6, "core (pid %d) answers, %.2f s after its start, %.2f s after the last core ended",
          static_cast<int>(core_.pid), now - core_.started, now - endedAt_);
    } else {
      say(6, "core (pid %d) answers, %.2f s after its start", static_cast<int>(core_.pid),
          now - core_.started);
    }
    setStatus("core running (pid " + std::to_string(core_.pid) + "), answering");
    ready();
    // Feed at once: the first answer may end a spell without feeding.
    nextFeed_ = now;
  }

  void signals() {
    unsigned char sig[64];
    const ssize_t got = read(signalPipe[0], sig, sizeof sig);
    bool child = false;
    for (ssize_t i = 0; i < got; ++i) {
      if (sig[i] == SIGCHLD) {
        child = true;
      } else {
        beginStop(sig[i] == SIGINT ? "SIGINT" : "SIGTERM");
      }
    }
    if (child) reap();
  }

  void beginStop(const char* why) {
    if (stopping_) {
      say(6, "%s: already stopping", why);
      return;
    }
    stopping_ = true;
    notify("STOPPING=1");
    setStatus("stopping");
    if (core_.pid < 0) {
      say(6, "%s: stopping (no core running)", why);
      return;
    }
    say(6, "%s: sending the core the stop packet; killing it after %g s", why, o_.graceS);
    sendPacket(devsup::makeStopPacket());
    const double killAt = nowSeconds() + o_.graceS;
    if (core_.killAt < 0 || killAt < core_.killAt) core_.killAt = killAt;
  }

  void reap() {
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid < 0 && errno == EINTR) continue;
      if (pid <= 0) return;
      if (pid == core_.pid) ended(status);
    }
  }

  void ended(int status) {
    const double now = nowSeconds();
    // What the core wrote before it ended; a process it left behind may
    // hold the pipe, so no waiting for the pipe's end.
    if (core_.out >= 0) passOutput();
    if (core_.out >= 0) {
      writeOut(relay_.flush());
      close(core_.out);
    }
    if (core_.sock >= 0) close(core_.sock);
    const double ran = now - core_.started;
    const bool hung = core_.hung;
    const pid_t pid = core_.pid;
    core_ = Core();
    endedAt_ = now;

    std::string what;
    char text[160];
    if (WIFEXITED(status)) {
      std::snprintf(text, sizeof text, "core exited with status %d", WEXITSTATUS(status));
      what = text;
      if (WEXITSTATUS(status) == 127 || WEXITSTATUS(status) == 126) {
        what += " (it could not be started)";
      } else if (WEXITSTATUS(status) == 0 && !stopping_) {
        what += " without being asked to stop";
      }
    } else if (WIFSIGNALED(status)) {
      std::snprintf(text, sizeof text, "core killed by signal %d (%s)", WTERMSIG(status),
                    strsignal(WTERMSIG(status)));
      what = text;
    } else {
      what = "core ended";
    }
    if (hung) what += " after it stopped answering";
    std::snprintf(text, sizeof text, " (pid %d, ran %.1f s)", static_cast<int>(pid), ran);
    what += text;
    if (stopping_) {
      say(6, "%s", what.c_str());
      return;
    }
    scheduleRestart(ran, what);
  }

  void scheduleRestart(double ran, const std::string& what = "the core could not be started") {
    const double wait = backoff_.next(ran);
    restartAt_ = nowSeconds() + wait;
    say(4, "%s; restart in %g s", what.c_str(), wait);
    setStatus("restarting in " + fmtSeconds(wait) + " after " + what);
  }

  static std::string fmtSeconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
  }

  void timers(double now) {
    if (core_.pid >= 0) {
      if (core_.killAt >= 0 && now >= core_.killAt && !core_.killed) {
        if (stopping_ && !core_.hung) {
          say(4, "the core did not end within %g s of the stop; killing it", o_.graceS);
        } else {
          say(4, "the core (pid %d) is still there %g s after SIGABRT; killing it",
              static_cast<int>(core_.pid), o_.abortS);
        }
        kill(core_.pid, SIGKILL);
        core_.killed = true;
        core_.killAt = -1;
      }
      if (o_.heartbeat && !core_.hung && !stopping_) {
        if (now >= hangDeadline()) {
          hang(now);
        } else if (now >= core_.nextPing) {
          ping(now);
        }
      }
    } else if (!stopping_ && restartAt_ >= 0 && now >= restartAt_) {
      restartAt_ = -1;
      startCore();
    }
    if (feedEvery_ > 0 && now >= nextFeed_) {
      nextFeed_ = now + feedEvery_;
      if (healthy(now)) notify("WATCHDOG=1");
    }
  }

  // Whether the watchdog is fed: the core answered within the hang limit
  // (any core: a restart in time keeps it fed), or there is no heartbeat.
  bool healthy(double now) const {
    if (!o_.heartbeat) return true;
    if (core_.hung) return false;
    return lastAnswerAny_ >= 0 && now - lastAnswerAny_ <= o_.hangS;
  }

  void hang(double now) {
    core_.hung = true;
    if (core_.lastAnswer >= 0) {
      say(3, "the core (pid %d) has not answered for %.1f s", static_cast<int>(core_.pid),
          now - core_.lastAnswer);
    } else {
      say(3, "the core (pid %d) has not answered within %.1f s of its start",
          static_cast<int>(core_.pid), now - core_.started);
    }
    setStatus("core (pid " + std::to_string(core_.pid) + ") hung, killing it");
    if (o_.abortS <= 0) {
      say(3, "killing it (SIGKILL)");
      kill(core_.pid, SIGKILL);
      core_.killed = true;
      return;
    }
    // SIGCONT lets a stopped core take the SIGABRT.
    say(3, "sending SIGABRT (SIGKILL in %g s)", o_.abortS);
    kill(core_.pid, SIGABRT);
    kill(core_.pid, SIGCONT);
    core_.killAt = now + o_.abortS;
  }

  const Options o_;
  std::vector<std::string> environment_;  // the core's
  std::vector<char*> envp_;
  RestartBackoff backoff_;
  ConsoleRelay relay_;
  Core core_;
  uint64_t counter_ = 0;
  double pingEvery_ = kPingMax;
  double feedEvery_ = 0;  // 0: no watchdog
  double nextFeed_ = 0;
  double lastAnswerAny_ = -1;
  double restartAt_ = -1;
  double endedAt_ = -1;
  bool stopping_ = false;
  bool readySent_ = false;
  std::string status_;
};

}  // namespace

int main(int argc, char** argv) {
  plainOutput = isatty(1) == 0;
  Options o;
  const int parsed = dvr::supervisor::parseOptions(argc, argv, &o);
  if (parsed != 0) return parsed == 1 ? 0 : 2;

  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    say(3, "pipe failed: %s", std::strerror(errno));
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGCHLD, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  Supervisor s(o);
  return s.run();
}
