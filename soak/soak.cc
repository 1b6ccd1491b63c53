// dvrsoak: runs the real dvrcore under load for a while and checks that it
// stays sound.
//
// The program is the core's supervisor. It lays out a runtime folder (a copy
// of dvrcore, plugins/ with LogPI and the soak plugins, core.xml with the
// core's log threshold at Debug so that its exit report shows), starts the
// core on one end of a sequenced-packet socket pair and sends the start-up
// packet. Once the core answers, it reads the idle core's resident memory
// over two quiet seconds and then lets the load start (the go file). While it
// runs, three producers post live video, audio and alarms, two consumers keep
// and give back payloads, a requester starts and cancels searches that two
// providers answer (none with --searches 0), and this program sends packets
// to the echo plugin and checks every reply against what it sent. Every
// second it samples the core's resident memory; with --idle-after the load
// ends after SECONDS and the sampling goes on that long. Then it sends the
// stop packet and checks: exit status 0, an empty exit report of held
// references, no sanitizer report on the core's standard error, every
// plugin's counters (nothing corrupt, out of order, lost or still kept), a
// flat resident memory after the warm-up (least-squares slope in KiB/min of
// its floor, the lowest sample of each --floor-window seconds, so that a
// moment's swing of payloads in flight does not count but memory kept after
// it does), and with --idle-after the core back within --max-idle-rise of its
// idle size. An address sanitizer build of the core runs with a 16 MiB
// quarantine unless ASAN_OPTIONS names one. The runtime folder (with rss.txt,
// the samples) is removed after a passing run unless --keep is given.
//
// Usage: dvrsoak SECONDS [options]  (see usage())
// Exit status 0 when every check passed, 1 when one failed, 2 on bad usage.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dvrcore/plugin_api.h"
#include "soak_common.h"
#include "soak_stats.h"
#include "tools/devsup_packets.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using soak::kEchoType;
using soak::kPingType;
constexpr char kQuarantine[] = "quarantine_size_mb=16";

struct Options {
  double seconds = 0;
  double warmup = -1;           // -1: a quarter of the run, 5..60 s
  double floorWindow = 0;       // s of samples each floor sample is the lowest of; 0: raw
  double idleAfter = 0;         // s of sampling after the load, before the stop packet
  double maxIdleRise = 16384;   // KiB above the idle core's allowed at the end of idleAfter
  double maxSlope = 4096;       // KiB/min
  uint64_t rate = 500;          // events/s per producer
  uint64_t packetRate = 200;    // packets/s to the echo plugin
  uint64_t window = 256;        // producer events between post and delivery
  uint64_t searches = 3;        // searches running at once; 0: none
  uint64_t results = 0;         // results per provider and search; 0: 1..200 at random
  uint64_t resultBytes = 0;     // 0: 64 B .. 16 KiB at random
  uint64_t cancelEvery = 0;     // 0: about half the searches cancelled, at random
  double stopTimeout = 120;     // s for the core to exit after the stop packet
  bool throttling = true;
  bool slopeCheck = true;
  bool keep = false;
  std::string core = DVRSOAK_CORE;
  std::string plugins = DVRSOAK_PLUGINS;
};

void usage() {
  std::fprintf(stderr,
               "Usage: dvrsoak SECONDS [--rate N] [--packet-rate N] [--window N] [--warmup S]\n"
               "               [--searches N] [--results N] [--result-bytes N] [--cancel-every N]\n"
               "               [--max-slope KIB_PER_MIN | --no-slope-check] [--floor-window S]\n"
               "               [--idle-after S [--max-idle-rise KIB]] [--stop-timeout S]\n"
               "               [--no-throttling] [--keep] [--core PATH] [--plugins DIR]\n"
               "Runs dvrcore under load for SECONDS and checks it (exit 0 = all checks passed).\n");
}

bool parseOptions(int argc, char** argv, Options& o) {
  if (argc < 2) return false;
  char* end = nullptr;
  o.seconds = std::strtod(argv[1], &end);
  if (*end != '\0' || o.seconds <= 0) return false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--keep") {
      o.keep = true;
    } else if (a == "--no-throttling") {
      o.throttling = false;
    } else if (a == "--no-slope-check") {
      o.slopeCheck = false;
    } else if (!hasValue) {
      return false;
    } else if (a == "--rate") {
      o.rate = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--packet-rate") {
      o.packetRate = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--window") {
      o.window = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--searches") {
      o.searches = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--results") {
      o.results = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--result-bytes") {
      o.resultBytes = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--cancel-every") {
      o.cancelEvery = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--warmup") {
      o.warmup = std::strtod(argv[++i], nullptr);
    } else if (a == "--floor-window") {
      o.floorWindow = std::strtod(argv[++i], nullptr);
    } else if (a == "--idle-after") {
      o.idleAfter = std::strtod(argv[++i], nullptr);
    } else if (a == "--max-idle-rise") {
      o.maxIdleRise = std::strtod(argv[++i], nullptr);
    } else if (a == "--max-slope") {
      o.maxSlope = std::strtod(argv[++i], nullptr);
    } else if (a == "--stop-timeout") {
      o.stopTimeout = std::strtod(argv[++i], nullptr);
    } else if (a == "--core") {
      o.core = argv[++i];
    } else if (a == "--plugins") {
      o.plugins = argv[++i];
    } else {
      return false;
    }
  }
  if (o.warmup < 0) o.warmup = std::min(60.0, std::max(5.0, o.seconds / 4));
  const bool resultSizeOk =
      o.resultBytes == 0 || (o.resultBytes >= soak::kMinPayload && o.resultBytes <= soak::kMaxPayload);
  return o.rate > 0 && o.packetRate > 0 && o.window > 0 && o.floorWindow >= 0 &&
         o.idleAfter >= 0 && resultSizeOk;
}

void writeFile(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The soak plugins' file names (without .so), as the CMake file builds them.
std::vector<std::string> soakPlugins() {
  return {"soak_producer_1", "soak_producer_2", "soak_producer_3", "soak_consumer_1",
          "soak_consumer_2", "soak_requester", "soak_provider_1", "soak_provider_2",
          "soak_echo"};
}

void layOut(const fs::path& dir, const Options& o) {
  fs::create_directories(dir / "plugins");
  fs::copy_file(o.core, dir / "dvrcore");
  fs::copy_file(fs::path(o.plugins) / "LogPI.so", dir / "plugins/LogPI.so");
  for (const std::string& p : soakPlugins()) {
    fs::copy_file(fs::path(o.plugins) / (p + ".so"), dir / "plugins" / (p + ".so"));
  }
  writeFile(dir / "scripts/get_id.sh", "#!/bin/sh\necho soak-machine-identity\n",
            fs::perms(0755));
  // The core's threshold at Debug: the exit report of held references is
  // logged at Debug.
  writeFile(dir / "core.xml",
            std::string("<?xml?>\n<Nvrx>\n\t<Memory ID=\"-2147483648\" Throttling=\"") +
                (o.throttling ? "1" : "0") +
                "\"/>\n\t<Modules>\n\t\t<Module ID=\"-2147483648\" Name=\"Core\">\n"
                "\t\t\t<Plugin ID=\"-2147483648\" Filename=\"dvrcore\" LogLevel=\"0\"/>\n"
                "\t\t</Module>\n\t</Modules>\n</Nvrx>\n",
            fs::perms(0600));
  writeFile(dir / soak::kSettingsFile, "rate " + std::to_string(o.rate) + "\nwindow " +
                                           std::to_string(o.window) + "\nproviders 2\nseed " +
                                           std::to_string(static_cast<uint64_t>(getpid())) +
                                           "\nsearches " + std::to_string(o.searches) +
                                           "\nresults " + std::to_string(o.results) +
                                           "\nresult_bytes " + std::to_string(o.resultBytes) +
                                           "\ncancel_every " + std::to_string(o.cancelEvery) +
                                           "\nload_ms " +
                                           std::to_string(o.idleAfter > 0
                                                              ? static_cast<uint64_t>(o.seconds * 1000)
                                                              : 0) +
                                           "\n");
}

// The core process with its supervisor socket.
struct Core {
  pid_t pid = -1;
  int fd = -1;
  int status = -1;  // exit status once reaped: code, or 128 + signal
  bool reaped = false;

  bool start(const fs::path& dir) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const std::string out = (dir / "console.txt").string();
    const std::string err = (dir / "stderr.txt").string();
    // A sanitizer build of the core keeps freed memory in a quarantine of
    // 256 MiB by default, which would show as resident memory growing for
    // minutes; a smaller one keeps the trend readable.
    std::vector<std::string> env;
    bool asanSet = false;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      if (v.rfind("ASAN_OPTIONS=", 0) == 0) {
        asanSet = true;
        if (v.find("quarantine_size_mb") == std::string::npos) v += std::string(":") + kQuarantine;
      }
      env.push_back(std::move(v));
    }
    if (!asanSet) env.push_back(std::string("ASAN_OPTIONS=") + kQuarantine);
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(120);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(121);
      const int child = fcntl(pair[1], F_DUPFD, 10);  // without close-on-exec
      std::string arg = std::to_string(child);
      char prog[] = "./dvrcore";
      char* argv[] = {prog, arg.data(), nullptr};
      execve(argv[0], argv, envp.data());
      _exit(122);
    }
    close(pair[1]);
    fd = pair[0];
    const timeval tv{1, 0};  // sends never block for long
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return true;
  }

  bool poll() {  // true once the process has ended
    if (reaped) return true;
    int s = 0;
    if (waitpid(pid, &s, WNOHANG) != pid) return false;
    reaped = true;
    status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    return true;
  }

  bool waitExit(double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!poll()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  void kill() {
    if (!reaped && pid > 0) {
      ::kill(pid, SIGKILL);
      waitExit(10);
    }
  }

  bool send(const std::vector<uint8_t>& packet) const {
    return ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(packet.size());
  }
};

// Packets to the echo plugin and the check of its replies: the core routes
// packets in order and the echo answers on the same thread, so each reply
// must equal the oldest packet not yet answered. Pings (kPingType) are apart:
// the core drops packets for a plugin it has not loaded yet, so the first
// ones may go unanswered.
class EchoCheck {
 public:
  void sent(std::vector<uint8_t> packet) {
    std::lock_guard<std::mutex> hold(mu_);
    waiting_.push_back(std::move(packet));
    ++sent_;
  }

  void received(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> hold(mu_);
    uint32_t type = 0;
    if (length >= 16) std::memcpy(&type, data + 8, 4);
    if (type == kPingType) {
      ++pings_;
      cv_.notify_all();
      return;
    }
    if (!waiting_.empty() && waiting_.front().size() == length &&
        std::memcmp(waiting_.front().data(), data, length) == 0) {
      waiting_.pop_front();
      ++replies_;
    } else {
      ++unexpected_;
    }
    cv_.notify_all();
  }

  // Waits until at most `n` packets are unanswered; false after `limit`.
  bool waitOutstanding(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, limit, [&] { return waiting_.size() <= n; });
  }

  // Waits for an answer to any ping; false after `limit`.
  bool waitPing(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, limit, [&] { return pings_ > 0; });
  }

  uint64_t sentCount() { std::lock_guard<std::mutex> h(mu_); return sent_; }
  uint64_t replies() { std::lock_guard<std::mutex> h(mu_); return replies_; }
  uint64_t unexpected() { std::lock_guard<std::mutex> h(mu_); return unexpected_; }
  uint64_t outstanding() { std::lock_guard<std::mutex> h(mu_); return waiting_.size(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> waiting_;  // guarded by mu_
  uint64_t sent_ = 0, replies_ = 0, unexpected_ = 0, pings_ = 0;  // guarded by mu_
};

// Reads packets until the core closes its end or `stop` is set.
void readPackets(int fd, EchoCheck& echo, std::atomic<bool>& stop) {
  const timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> buf(70000);
  while (!stop.load()) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      echo.received(buf.data(), static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return;  // the core is gone
    }
  }
}

// VmRSS of `pid` in KiB, or -1.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::vector<uint8_t> echoPacket(soak::Rng& rng, uint32_t number) {
  const uint32_t length = rng.logSize(16, lm::core::IpcMaxPacket);
  std::vector<uint8_t> payload;
  if (length >= 16 + soak::kHeadSize) soak::fillPayload(payload, length - 16, 0, number);
  return devsup::makePacket(kEchoType, lm::core::IpcRouteTo(soak::kEchoId), number,
                            std::string_view(reinterpret_cast<const char*>(payload.data()),
                                             payload.size()));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, o)) {
    usage();
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/dvrsoak-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("dvrsoak: mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  soak::Checks checks;
  try {
    layOut(dir, o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dvrsoak: cannot lay out %s: %s\n", dir.c_str(), e.what());
    return 1;
  }

  Core core;
  if (!core.start(dir)) {
    std::perror("dvrsoak: starting the core");
    return 1;
  }
  EchoCheck echo;
  std::atomic<bool> stopReading{false};
  std::thread reader([&] { readPackets(core.fd, echo, stopReading); });
  soak::Rng rng(static_cast<uint64_t>(getpid()) * 7919u);
  uint32_t number = 0;
  std::vector<soak::RssSample> samples;  // under load
  std::vector<soak::RssSample> idleSamples;  // after it (--idle-after)
  double elapsed = 0;

  checks.expect(core.send(devsup::makeStartupPacket("dvrsoak", DVR_CORE_VERSION, false)),
                "start-up packet sent");
  // Ready once the echo plugin answers a ping: every plugin is loaded by
  // then, and opened soon after.
  {
    bool answered = false;
    for (int i = 0; i < 60 && !answered && !core.poll(); ++i) {
      core.send(devsup::makePacket(kPingType, lm::core::IpcRouteTo(soak::kEchoId), 0, "ping"));
      answered = echo.waitPing(std::chrono::seconds(1));
    }
    checks.expect(answered, "the core answers within 60 s of its start");
  }

  // The idle core's memory, with every plugin loaded and opened: read over
  // two quiet seconds before the load starts.
  long idleKiB = -1;
  if (checks.ok()) {
    for (int i = 0; i < 8 && !core.poll(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      idleKiB = residentKiB(core.pid);
    }
    writeFile(dir / soak::kGoFile, "");
  }

  if (checks.ok()) {
    std::printf("dvrsoak: core %d running in %s for %.0f s (idle: %ld KiB)\n",
                static_cast<int>(core.pid), dir.c_str(), o.seconds, idleKiB);
    std::fflush(stdout);
    const auto start = Clock::now();
    const auto period = std::chrono::nanoseconds(1000000000 / o.packetRate);
    auto nextPacket = start;
    auto nextSample = start;
    // The plugins end their load after o.seconds from their own start, a
    // little before this loop's when --idle-after asks for a quiet end.
    double now_s = 0;
    while (now_s < o.seconds + o.idleAfter) {
      const auto now = Clock::now();
      now_s = std::chrono::duration<double>(now - start).count();
      const bool loaded = now_s < o.seconds;
      if (loaded) elapsed = now_s;
      if (now >= nextSample) {
        nextSample += std::chrono::seconds(1);
        const long kib = residentKiB(core.pid);
        if (kib >= 0) (loaded ? samples : idleSamples).push_back({now_s, static_cast<double>(kib)});
        if (core.poll()) break;
      }
      if (!loaded) {
        std::this_thread::sleep_until(nextSample);
        continue;
      }
      if (now >= nextPacket) {
        nextPacket += period;
        if (nextPacket < now - std::chrono::milliseconds(100)) nextPacket = now;
        // At most 16 unanswered packets: a slow core slows the sender.
        if (echo.waitOutstanding(15, std::chrono::milliseconds(100))) {
          std::vector<uint8_t> p = echoPacket(rng, ++number);
          echo.sent(p);
          if (!core.send(p)) {
            checks.expect(false, "packet to the echo plugin sent");
            break;
          }
        }
      }
      std::this_thread::sleep_until(std::min(nextPacket, nextSample));
    }
    checks.expect(!core.poll(), "the core runs until the stop packet");
    checks.expect(echo.waitOutstanding(0, std::chrono::seconds(30)),
                  "every packet to the echo plugin answered before the stop");
  }
  checks.expect(core.send(devsup::makeStopPacket()), "stop packet sent");
  const bool exited = core.waitExit(o.stopTimeout);
  checks.expect(exited, "the core exits after the stop packet");
  if (!exited) core.kill();
  stopReading.store(true);
  reader.join();
  close(core.fd);

  checks.expect(core.status == 0, "exit status 0 (got " + std::to_string(core.status) + ")");
  const std::string console = readFile(dir / "console.txt");
  // The exit report: "refblks: N(BYTES)" and one line per module still
  // holding references (the periodic status line has "refblks:N", no space).
  checks.expect(console.find("refblks: ") == std::string::npos &&
                    console.find("event reference(s)") == std::string::npos,
                "every payload block given back (no exit report of held references)");
  const std::string errText = readFile(dir / "stderr.txt");
  const bool sanitizerReport = errText.find("Sanitizer") != std::string::npos ||
                               errText.find("runtime error") != std::string::npos;
  checks.expect(!sanitizerReport, "no sanitizer report");
  if (sanitizerReport || core.status != 0) {
    std::fprintf(stderr, "---- core stderr ----\n%s\n----\n", errText.substr(0, 8000).c_str());
  }
  checks.expect(echo.unexpected() == 0, "every reply equals its packet, in order (" +
                                            std::to_string(echo.unexpected()) + " did not)");

  {
    std::ofstream rss(dir / "rss.txt");
    for (const soak::RssSample& s : samples) rss << s.seconds << ' ' << s.kib << '\n';
    for (const soak::RssSample& s : idleSamples) rss << s.seconds << ' ' << s.kib << '\n';
  }
  const soak::Figures f =
      soak::evaluate(dir, elapsed, echo.sentCount(), echo.replies(), samples, o.warmup,
                     o.floorWindow, o.slopeCheck ? o.maxSlope : -1, o.searches > 0, checks);
  soak::printFigures(f);
  if (o.idleAfter > 0) {
    const double after = idleSamples.empty() ? -1 : idleSamples.back().kib;
    std::printf("  idle:     RSS %ld KiB before the load, %.0f KiB %.0f s after it\n", idleKiB,
                after, idleSamples.empty() ? 0.0 : idleSamples.back().seconds - o.seconds);
    char text[200];
    std::snprintf(text, sizeof text,
                  "resident memory given back after the load: %.0f KiB after %.0f s, idle core "
                  "%ld KiB (bound +%.0f)",
                  after, o.idleAfter, idleKiB, o.maxIdleRise);
    checks.expect(idleKiB > 0 && after > 0 && after <= idleKiB + o.maxIdleRise, text);
  }
  checks.print();
  if (checks.ok() && !o.keep) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  } else {
    std::printf("dvrsoak: runtime folder kept: %s\n", dir.c_str());
  }
  std::printf("dvrsoak: %s\n", checks.ok() ? "PASS" : "FAIL");
  return checks.ok() ? 0 : 1;
}
