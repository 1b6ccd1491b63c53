// devsup: a development stand-in for the supervising daemon. It starts the
// core on one end of a local sequenced-packet socket pair, sends the start-up
// packet, prints every packet the plugins send, sends packets to plugins from
// the command line or standard input, turns SIGINT and SIGTERM into a stop
// packet, and returns the core's exit status. With --scratch it first lays
// out a runtime folder of its own from the installed core, its plugins and
// the author's plugin files (devsup_scratch.h), and runs the core there.
//
// The core's console lines carry colour codes. On a terminal they pass
// through; when devsup's output is a file or a pipe, the core writes into a
// pipe and devsup passes its output on without them.
//
// A packet sent before the core has loaded its addressee is routed to nobody
// and dropped, and the core tells nobody when its plugins are ready. So each
// --send packet is sent again until a packet comes back from its plugin (one
// whose route names it), for at most --timeout seconds; a core that does not
// end within --timeout seconds of a stop is killed. Either way devsup says so
// and exits with status 3, so scripts and tests never wait forever.
//
// Single-threaded: one poll loop over the socket, standard input, the
// signal pipe and the core's output pipe.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "devsup_output.h"
#include "devsup_packets.h"
#include "devsup_scratch.h"
#include "ipc/ipc_framer.h"

namespace {

const char kUsage[] =
    "usage: devsup [options]\n"
    "  --core PATH          core binary (default: dvrcore beside devsup)\n"
    "  --dir DIR            working directory of the core (default: current)\n"
    "  --scratch DIR        lay out DIR as a runtime folder and run the core there:\n"
    "                       a copy of the core, its plugins/ (LogPI ...) and\n"
    "                       the installed samples/, the --plugin files and the\n"
    "                       identity script; DIR must be new, empty or laid out\n"
    "                       by --scratch before (its core.xml and log are kept)\n"
    "  --plugin FILE.so     with --scratch: add this plugin (repeatable)\n"
    "  --name TEXT          supervisor file name sent at start-up (default: devsup)\n"
    "  --version TEXT       supervisor version sent at start-up (default: 1.0)\n"
    "  --background         add \"Background:true\" to the start-up packet\n"
    "  --send ID:TEXT       after start-up, send TEXT to plugin ID (repeatable)\n"
    "  --send-delay SECONDS wait this long before the --send packets (default: 0.2);\n"
    "                       a --send packet is sent again (after 0.25 s, then less\n"
    "                       often) until its plugin sends a packet back, since\n"
    "                       plugins get packets only once the core has loaded them\n"
    "  --type N             packet type of sent packets (default: 1)\n"
    "  --exit-after-reply   stop the core once every --send has had a packet back\n"
    "                       from its plugin (or after the first packet when there\n"
    "                       is no --send)\n"
    "  --timeout SECONDS    give up on replies after this long (default: 30): stop\n"
    "                       resending; with --exit-after-reply stop the core and\n"
    "                       exit with status 3. Also how long the core may take to\n"
    "                       end after a stop before it is killed (status 3)\n"
    "  --stop-after SECONDS stop the core after this many seconds\n"
    "  -h, --help           this text\n"
    "standard input: \"ID TEXT\" sends TEXT to plugin ID, \"stop\" stops the core.\n"
    "SIGINT and SIGTERM send a stop packet. Exit status: the core's, or 3 when\n"
    "devsup gave up (no reply, or a core that did not end after a stop).\n";

// Exit status when devsup gives up waiting (the core's own are 0..2 or 128+).
constexpr int kGaveUp = 3;
// First resend interval; each resend doubles it up to kResendMax.
constexpr double kResendFirst = 0.25;
constexpr double kResendMax = 2.0;

struct Options {
  std::string core;
  std::string dir;
  std::string scratch;
  std::vector<std::string> plugins;
  std::string name = "devsup";
  std::string version = "1.0";
  bool background = false;
  std::vector<devsup::Outgoing> sends;
  uint32_t type = 1;
  bool exitAfterReply = false;
  double stopAfter = -1;
  double sendDelay = 0.2;
  double timeout = 30.0;
};

int signalPipe[2] = {-1, -1};

void onSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  if (write(signalPipe[1], &b, 1) < 0) {
  }
  errno = saved;
}

std::string besideSelf(const char* name) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  std::string path(self, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return path.substr(0, slash + 1) + name;
}

// 0 = run, 1 = help printed, 2 = bad usage.
int parseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "devsup: %s needs %s\n", a.c_str(), what);
        return nullptr;
      }
      return argv[++i];
    };
    const char* v = nullptr;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 1;
    } else if (a == "--background") {
      o->background = true;
    } else if (a == "--exit-after-reply") {
      o->exitAfterReply = true;
    } else if (a == "--core" || a == "--dir" || a == "--name" || a == "--version" ||
               a == "--scratch") {
      if ((v = value("a value")) == nullptr) return 2;
      (a == "--core"      ? o->core
       : a == "--dir"     ? o->dir
       : a == "--scratch" ? o->scratch
       : a == "--name"    ? o->name
                          : o->version) = v;
    } else if (a == "--plugin") {
      if ((v = value("a plugin file")) == nullptr) return 2;
      o->plugins.push_back(v);
    } else if (a == "--send") {
      if ((v = value("ID:TEXT")) == nullptr) return 2;
      const auto out = devsup::parseSendOption(v);
      if (!out) {
        std::fprintf(stderr, "devsup: bad --send %s (want ID:TEXT, ID 0..255)\n", v);
        return 2;
      }
      o->sends.push_back(*out);
    } else if (a == "--type") {
      if ((v = value("a number")) == nullptr) return 2;
      char* end = nullptr;
      const unsigned long t = std::strtoul(v, &end, 0);
      if (*v == '\0' || *end != '\0' || t > 0xFFFFFFFFul || t == 7 || t == 8) {
        std::fprintf(stderr, "devsup: bad --type %s (7 and 8 are the core's own)\n", v);
        return 2;
      }
      o->type = static_cast<uint32_t>(t);
    } else if (a == "--stop-after" || a == "--send-delay" || a == "--timeout") {
      if ((v = value("seconds")) == nullptr) return 2;
      char* end = nullptr;
      const double seconds = std::strtod(v, &end);
      if (*v == '\0' || *end != '\0' || !(seconds >= 0) || seconds > 1e6 ||
          (a == "--timeout" && seconds == 0)) {
        std::fprintf(stderr, "devsup: bad %s %s\n", a.c_str(), v);
        return 2;
      }
      (a == "--stop-after" ? o->stopAfter : a == "--send-delay" ? o->sendDelay : o->timeout) =
          seconds;
    } else {
      std::fprintf(stderr, "devsup: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (o->core.empty()) o->core = besideSelf("dvrcore");
  if (!o->plugins.empty() && o->scratch.empty()) {
    std::fprintf(stderr, "devsup: --plugin needs --scratch DIR\n");
    return 2;
  }
  if (!o->scratch.empty() && !o->dir.empty()) {
    std::fprintf(stderr, "devsup: --scratch DIR is the core's folder; give no --dir with it\n");
    return 2;
  }
  return 0;
}

double nowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool sendPacket(int fd, const std::vector<uint8_t>& p) {
  if (::send(fd, p.data(), p.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(p.size())) return true;
  std::fprintf(stderr, "devsup: send failed: %s\n", std::strerror(errno));
  return false;
}

bool sendTo(int fd, const Options& o, const devsup::Outgoing& out) {
  std::printf("devsup: -> plugin 0x%02x: %zu bytes\n", out.pluginId, out.text.size());
  return sendPacket(fd, devsup::makePacket(o.type, lm::core::IpcRouteTo(out.pluginId), 0, out.text));
}

// Starts the core with its end of the pair as the only argument and, when
// `output` is not -1, that pipe end as its standard output.
pid_t startCore(const Options& o, int coreEnd, int ownEnd, int output) {
  const std::string fdText = std::to_string(coreEnd);
  char* const args[] = {const_cast<char*>(o.core.c_str()), const_cast<char*>(fdText.c_str()),
                        nullptr};
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  close(ownEnd);
  if (output >= 0 && dup2(output, 1) != 1) _exit(126);
  if (!o.dir.empty() && chdir(o.dir.c_str()) != 0) _exit(126);
  if (fcntl(coreEnd, F_SETFD, 0) != 0) _exit(126);  // keep the core's end across exec
  execv(args[0], args);
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = parseOptions(argc, argv, &o);
  if (parsed != 0) return parsed == 1 ? 0 : 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  if (!o.scratch.empty()) {
    // Absolute, since the core is started by this path after the chdir.
    o.scratch = std::filesystem::absolute(o.scratch).lexically_normal().string();
    if (o.scratch.size() > 1 && o.scratch.back() == '/') o.scratch.pop_back();
    std::vector<std::string> notes;
    std::string error;
    if (!devsup::layOutScratch({o.scratch, o.core, o.plugins}, &notes, &error)) {
      std::fprintf(stderr, "devsup: %s\n", error.c_str());
      return 2;
    }
    for (const std::string& n : notes) std::printf("devsup: %s\n", n.c_str());
    o.dir = o.scratch;
    o.core = o.scratch + "/dvrcore";
  }

  // The core's output comes through a pipe unless devsup writes to a terminal.
  int outPipe[2] = {-1, -1};
  if (!isatty(1) && pipe2(outPipe, O_CLOEXEC) != 0) {
    std::perror("devsup: pipe");
    return 1;
  }
  devsup::ColourStripper stripper;
  auto passOn = [&] {  // after poll; false once the core's output has ended
    char buf[8192];
    const ssize_t got = read(outPipe[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) return false;
    const std::string text = stripper.filter(buf, static_cast<size_t>(got));
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return true;
  };

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 ||
      pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("devsup: socketpair/pipe");
    return 1;
  }
  const int sock = pair[0];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const pid_t child = startCore(o, pair[1], sock, outPipe[1]);
  if (child < 0) {
    std::perror("devsup: fork");
    return 1;
  }
  close(pair[1]);
  if (outPipe[1] >= 0) close(outPipe[1]);
  std::printf("devsup: started %s %d (pid %d)\n", o.core.c_str(), pair[1], static_cast<int>(child));

  sendPacket(sock, devsup::makeStartupPacket(o.name, o.version, o.background));

  // Replies: each --send is answered by a packet whose route names its plugin;
  // with no --send, --exit-after-reply waits for any packet.
  std::vector<bool> answered(o.sends.size(), false);
  size_t unanswered = o.sends.size();
  bool waiting = !o.sends.empty() || o.exitAfterReply;
  const double replyDeadline = nowSeconds() + o.timeout;
  double sendAt = o.sends.empty() ? -1 : nowSeconds() + o.sendDelay;
  double resendGap = kResendFirst;
  bool sentOnce = false;

  const double deadline = o.stopAfter >= 0 ? nowSeconds() + o.stopAfter : -1;
  double killAt = -1;
  bool stopSent = false;
  bool gaveUp = false;
  bool stdinOpen = true;
  std::string stdinLine;
  auto sendStop = [&](const char* why) {
    std::printf("devsup: %s, sending stop\n", why);
    sendPacket(sock, devsup::makeStopPacket());
    if (!stopSent) killAt = nowSeconds() + o.timeout;
    stopSent = true;
    sendAt = -1;
  };
  auto doneWaiting = [&] {
    waiting = false;
    sendAt = -1;
  };
  auto framer = std::make_unique<dvr::IpcFramer>();

  for (;;) {
    pollfd fds[4] = {{sock, POLLIN, 0},
                     {signalPipe[0], POLLIN, 0},
                     {stdinOpen ? 0 : -1, POLLIN, 0},
                     {outPipe[0], POLLIN, 0}};
    double wake = -1;
    auto wakeBy = [&wake](double t) {
      if (t >= 0 && (wake < 0 || t < wake)) wake = t;
    };
    wakeBy(sendAt);
    if (waiting && !stopSent) wakeBy(replyDeadline);
    if (!stopSent) wakeBy(deadline);
    wakeBy(killAt);
    int timeoutMs = -1;
    if (wake >= 0) {
      const double left = wake - nowSeconds();
      timeoutMs = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
    }
    const int n = poll(fds, 4, timeoutMs);
    if (n < 0 && errno != EINTR) {
      std::perror("devsup: poll");
      break;
    }
    const double now = nowSeconds();
    if (killAt >= 0 && now >= killAt) {
      std::fprintf(stderr, "devsup: the core did not end within %g s of the stop; killing it\n",
                   o.timeout);
      kill(child, SIGKILL);
      gaveUp = true;
      break;
    }
    if (waiting && !stopSent && now >= replyDeadline) {
      if (o.sends.empty()) {
        std::fprintf(stderr, "devsup: no packet from the core within %g s\n", o.timeout);
      }
      for (size_t i = 0; i < o.sends.size(); ++i) {
        if (answered[i]) continue;
        std::fprintf(stderr,
                     "devsup: no reply from plugin 0x%02x within %g s (is it loaded, and does it "
                     "answer with its own route?)\n",
                     o.sends[i].pluginId, o.timeout);
      }
      doneWaiting();
      if (o.exitAfterReply) {
        gaveUp = true;
        sendStop("gave up waiting for replies");
      }
    }
    if (sendAt >= 0 && now >= sendAt) {
      for (size_t i = 0; i < o.sends.size(); ++i) {
        if (answered[i]) continue;
        if (sentOnce) std::printf("devsup: no reply from plugin 0x%02x yet, sending again\n",
                                  o.sends[i].pluginId);
        sendTo(sock, o, o.sends[i]);
      }
      sentOnce = true;
      sendAt = now + resendGap;
      resendGap = resendGap * 2 < kResendMax ? resendGap * 2 : kResendMax;
    }
    if (deadline >= 0 && !stopSent && now >= deadline) sendStop("time is up");
    if (n <= 0) continue;

    if (fds[3].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!passOn()) {
        close(outPipe[0]);
        outPipe[0] = -1;
      }
    }
    if (fds[1].revents & POLLIN) {
      unsigned char sig[16];
      const ssize_t got = read(signalPipe[0], sig, sizeof sig);
      for (ssize_t i = 0; i < got; ++i) sendStop(sig[i] == SIGINT ? "SIGINT" : "SIGTERM");
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = recv(sock, framer->space(), framer->room(), 0);
      if (got <= 0) {
        std::printf("devsup: core closed the channel\n");
        break;
      }
      framer->received(
          static_cast<uint32_t>(got),
          [&](const uint8_t* p, uint32_t len) {
            std::printf("devsup: <- %s\n", devsup::describePacket(p, len).c_str());
            if (!waiting) return;
            if (o.sends.empty()) {
              doneWaiting();
              return;
            }
            const uint32_t from = (dvr::readIpcHead(p).route >> 20) & 0xFFu;
            for (size_t i = 0; i < o.sends.size(); ++i) {
              if (answered[i] || o.sends[i].pluginId != from) continue;
              answered[i] = true;
              if (--unanswered == 0) doneWaiting();
              break;
            }
          },
          [&](uint32_t len) { std::printf("devsup: <- bad packet length %u, discarded\n", len); });
      if (o.exitAfterReply && !stopSent && !gaveUp && !waiting) sendStop("replies complete");
    }
    if (fds[2].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      const ssize_t got = read(0, buf, sizeof buf);
      if (got <= 0) {
        stdinOpen = false;
      } else {
        stdinLine.append(buf, static_cast<size_t>(got));
      }
      size_t nl;
      while ((nl = stdinLine.find('\n')) != std::string::npos || (!stdinOpen && !stdinLine.empty())) {
        if (nl == std::string::npos) nl = stdinLine.size();
        const devsup::Command c = devsup::parseCommand(std::string_view(stdinLine).substr(0, nl));
        stdinLine.erase(0, nl + 1 > stdinLine.size() ? stdinLine.size() : nl + 1);
        if (c.kind == devsup::Command::Stop) {
          sendStop("stop command");
        } else if (c.kind == devsup::Command::Send) {
          sendTo(sock, o, c.packet);
        } else if (c.kind == devsup::Command::Invalid) {
          std::fprintf(stderr, "devsup: commands are \"ID TEXT\" (ID 0..255) and \"stop\"\n");
        }
      }
    }
  }

  close(sock);
  // The rest of the core's output, up to its end (the core exiting), for at
  // most --timeout seconds more.
  if (outPipe[0] >= 0) {
    const double end = nowSeconds() + o.timeout;
    bool open = true;
    while (open) {
      const double left = end - nowSeconds();
      if (left <= 0) {
        std::fprintf(stderr, "devsup: the core did not end within %g s; killing it\n", o.timeout);
        kill(child, SIGKILL);
        gaveUp = true;
        break;
      }
      pollfd p = {outPipe[0], POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
      if (ready > 0) open = passOn();
    }
    close(outPipe[0]);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 126 || code == 127) std::fprintf(stderr, "devsup: could not start %s\n", o.core.c_str());
    std::printf("devsup: core exited with status %d\n", code);
    return gaveUp ? kGaveUp : code;
  }
  if (WIFSIGNALED(status)) {
    std::printf("devsup: core killed by signal %d\n", WTERMSIG(status));
    return gaveUp ? kGaveUp : 128 + WTERMSIG(status);
  }
  return 1;
}
