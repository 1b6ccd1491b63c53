// The production supervisor with the real core and plugins (heartbeat, the
// test camera and the recorder), and a fake systemd: an AF_UNIX datagram
// socket the test binds and names in NOTIFY_SOCKET, with WATCHDOG_USEC set.
// A core killed with SIGKILL records again within seconds; a stopped (hung)
// core is noticed, killed and started again, and the watchdog is not fed
// meanwhile; READY=1 comes with the first answer, not before; a core that
// exits at once is started again with growing waits; SIGTERM ends it all
// within the grace time with status 0.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/e2e/core_harness.h"
#include "store.h"

namespace dvr::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The number after each `key` in `text`, in order.
std::vector<double> numbersAfter(const std::string& text, const std::string& key) {
  std::vector<double> out;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    out.push_back(std::strtod(text.c_str() + at + key.size(), nullptr));
  }
  return out;
}

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The fake systemd: every datagram sent to the notify socket, with the time
// it arrived.
class NotifySocket {
 public:
  struct Message {
    Clock::time_point at;
    std::string text;
  };

  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("bind notify socket");
    }
    reader_ = std::thread([this] { read(); });
  }
  ~NotifySocket() {
    done_ = true;
    reader_.join();
    close(fd_);
  }

  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> hold(mu_);
    return messages_;
  }
  // Arrival times of the messages that hold `line` as one of their lines.
  std::vector<Clock::time_point> times(const std::string& line) const {
    std::vector<Clock::time_point> out;
    for (const Message& m : messages()) {
      if (("\n" + m.text + "\n").find("\n" + line + "\n") != std::string::npos) out.push_back(m.at);
    }
    return out;
  }

 private:
  void read() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> hold(mu_);
      messages_.push_back({Clock::now(), std::string(buf, static_cast<size_t>(n))});
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<Message> messages_;
};

// A runtime folder with the core, the heartbeat plugin and the supervisor,
// and the supervisor started in it, in a process group of its own that the
// test kills whatever happens.
class SupervisorRun {
 public:
  SupervisorRun() : notify(dir.path() + "/notify.sock") {
    dir.addPlugin("heartbeat");
    std::filesystem::copy_file(buildDir() + "/src/dvrcore-supervisor",
                               dir.path() + "/dvrcore-supervisor");
    // Under the emulator the core is started through it too.
    if (underEmulator()) {
      dir.writeFile("core.sh",
                    "#!/bin/sh\nexec " + std::string(std::getenv("DVR_EMULATOR")) + " \"" +
                        dir.path() + "/dvrcore\" \"$@\"\n",
                    0755);
    }
  }
  ~SupervisorRun() {
    if (pid_ > 0 && !reaped_) {
      kill(-pid_, SIGCONT);
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // The cores' and the supervisor's standard error is in the output too.
    const std::string out = output();
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
  }

  // Starts the supervisor with `args` (the core is the folder's unless
  // --core is among them), the notify socket and a watchdog interval.
  // With `brokenOutput` its standard output and error are a pipe nobody
  // reads (a journal gone away).
  void start(std::vector<std::string> args, int watchdogMs = 200, bool brokenOutput = false) {
    bool core = false;
    for (const auto& a : args) core = core || a == "--core";
    if (!core && underEmulator()) args.insert(args.begin(), {"--core", dir.path() + "/core.sh"});
    args.insert(args.begin(), dir.path() + "/dvrcore-supervisor");
    if (underEmulator()) args.insert(args.begin(), std::getenv("DVR_EMULATOR"));
    const std::string out = dir.path() + "/out.txt";
    const std::string socketPath = dir.path() + "/notify.sock";
    const std::string usec = std::to_string(watchdogMs * 1000);
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      // No core dumps of the aborted cores in the test folders.
      rlimit none{0, 0};
      setrlimit(RLIMIT_CORE, &none);
      if (chdir(dir.path().c_str()) != 0) _exit(120);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = open("/dev/null", O_RDONLY);
      if (o < 0 || in < 0) _exit(120);
      dup2(in, 0);
      dup2(o, 1);
      dup2(o, 2);
      int gone[2];
      if (brokenOutput) {
        if (pipe(gone) != 0) _exit(120);
        close(gone[0]);
        dup2(gone[1], 1);
        dup2(gone[1], 2);
      }
      setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
      setenv("WATCHDOG_USEC", usec.c_str(), 1);
      unsetenv("WATCHDOG_PID");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(121);
    }
    setpgid(pid_, pid_);
  }

  Clock::time_point started() const { return started_; }
  std::string output() const { return dir.readFile("out.txt"); }

  // Waits until `ok` holds, at most `limit`; false otherwise.
  static bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!ok()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Waits until the output shows `text` `times` times.
  bool waitForOutput(const std::string& text, int times = 1,
                     std::chrono::milliseconds limit = patience()) const {
    return waitFor([&] { return count(output(), text) >= times; }, limit);
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // The pid of the core the supervisor started last.
  pid_t corePid() const {
    const std::string out = output();
    const size_t at = out.rfind("started core ");
    if (at == std::string::npos) return -1;
    const auto pid = numbersAfter(out.substr(at, out.find('\n', at) - at), "(pid ");
    return pid.empty() ? -1 : static_cast<pid_t>(pid.front());
  }

  void signal(int sig) { kill(pid_, sig); }
  // The supervisor's exit status, or -1 when it did not end within `limit`.
  int wait(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = waitFor(
        [&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    reaped_ = true;
    // Whatever is left in its group (a core it failed to end) goes too.
    kill(-pid_, SIGKILL);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  RuntimeDir dir;
  NotifySocket notify;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  Clock::time_point started_;
};

// A core killed with SIGKILL is started again and records within 3 s (the
// restart waits 1 s), the restart logged with the signal; SIGTERM then ends
// the core and the supervisor, with status 0, well within the grace time.
TEST(Supervisor, KilledCoreRecordsAgainSoonAndTheStopEndsAll) {
  SupervisorRun run;
  run.dir.addPlugin("testcam");
  run.dir.addPlugin("recorder");
  run.dir.writeFile("core.xml",
                    "<?xml?>\n<Nvrx>\n\t<Memory ID=\"-2147483648\" Throttling=\"0\"/>\n</Nvrx>\n");
  run.dir.writeFile("plugins.conf",
                    "testcam.streams=1\ntestcam.fps=" + std::string(underEmulator() ? "5" : "25") +
                        "\ntestcam.width=160\ntestcam.height=120\nrecorder.segment_s=1\n"
                        "recorder.reserve_mb=64\n");
  const std::string root = run.dir.path() + "/recordings";
  run.start({"--grace-s", "15"});
  ASSERT_TRUE(SupervisorRun::waitFor([&] { return !run.notify.times("READY=1").empty(); },
                                     patience()))
      << run.output();
  ASSERT_TRUE(SupervisorRun::waitFor([&] { return !rec::RecordsInFiles(root, 1).empty(); },
                                     patience()))
      << run.output();

  const pid_t first = run.corePid();
  ASSERT_GT(first, 0) << run.output();
  const int64_t killedUs = wallClockUs();
  const auto killed = Clock::now();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  auto recordsAgain = [&] {
    for (const auto& r : rec::RecordsInFiles(root, 1)) {
      if (r.captureUs > killedUs) return true;
    }
    return false;
  };
  ASSERT_TRUE(SupervisorRun::waitFor(recordsAgain, patience())) << run.output();
  const double back = since(killed);
  std::printf("recording again %.2f s after the kill\n", back);
  // Under a sanitizer the core starts slower; under the emulator much slower.
  if (!underEmulator()) {
    EXPECT_LT(back, kSanitized ? 10.0 : 3.0) << run.output();
  }

  ASSERT_TRUE(run.waitForOutput("answers,", 2)) << run.output();
  const std::string out = run.output();
  const auto answer = numbersAfter(out, "s after its start, ");
  ASSERT_EQ(answer.size(), 1u) << out;
  std::printf("answering again %.2f s after the kill (the restart waits 1 s)\n", answer[0]);
  EXPECT_NE(out.find("core killed by signal 9 (Killed) (pid " + std::to_string(first)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("; restart in 1 s"), std::string::npos) << out;
  EXPECT_NE(run.corePid(), first);
  // The core's console reaches the journal with priorities, without colours.
  EXPECT_NE(out.find("<6>dvrcore-supervisor: started core"), std::string::npos) << out;
  bool coreLine = false;  // <6>HH:MM:SS.mmm core ...
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    coreLine = coreLine || (line.size() > 21 && line.rfind("<6>", 0) == 0 &&
                            line.compare(15, 6, " core ") == 0);
  }
  EXPECT_TRUE(coreLine) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;

  const pid_t second = run.corePid();
  const auto stop = Clock::now();
  run.signal(SIGTERM);
  ASSERT_EQ(run.wait(patience()), 0) << run.output();
  EXPECT_LT(since(stop), 15.0) << "the core should end by itself, before the grace time";
  EXPECT_NE(kill(second, 0), 0) << "the core outlived its supervisor";
  const std::string end = run.output();
  EXPECT_NE(end.find("SIGTERM: sending the core the stop packet"), std::string::npos) << end;
  EXPECT_NE(end.find("core exited with status 0 (pid " + std::to_string(second)),
            std::string::npos)
      << end;
  EXPECT_EQ(SupervisorRun::count(end, "restart in"), 1) << end;
  EXPECT_EQ(run.notify.times("READY=1").size(), 1u);  // ready once, not at each restart
  EXPECT_EQ(run.notify.times("STOPPING=1").size(), 1u);
}

// A slow plugin ahead of heartbeat holds the first answer back by 2 s: READY=1
// waits for it. Then the core stops (SIGSTOP): it is noticed after the hang
// limit, aborted and started again, and while nothing answers the watchdog
// is not fed.
TEST(Supervisor, ReadyAtTheFirstAnswerAndAHungCoreIsRestartedUnfed) {
  SupervisorRun run;
  run.dir.addPlugin("slow_start", "a_slow_start.so");
  const double hang = underEmulator() ? 8 : kSanitized ? 4 : 2;
  run.start({"--hang-s", std::to_string(hang), "--abort-s", "5"});
  ASSERT_TRUE(SupervisorRun::waitFor([&] { return !run.notify.times("READY=1").empty(); },
                                     patience()))
      << run.output();
  const auto ready = run.notify.times("READY=1").front();
  EXPECT_GE(std::chrono::duration<double>(ready - run.started()).count(), 1.0)
      << "READY=1 before the slow plugin let heartbeat answer";
  for (const auto& fed : run.notify.times("WATCHDOG=1")) EXPECT_GE(fed, ready);
  ASSERT_TRUE(run.waitForOutput("answers,")) << run.output();
  // Fed while the core answers (every 0.1 s).
  ASSERT_TRUE(SupervisorRun::waitFor([&] { return run.notify.times("WATCHDOG=1").size() >= 5; },
                                     patience()));

  const pid_t hung = run.corePid();
  const auto stopped = Clock::now();
  ASSERT_EQ(kill(hung, SIGSTOP), 0);
  ASSERT_TRUE(run.waitForOutput("has not answered for")) << run.output();
  const auto noticed = Clock::now();
  EXPECT_GE(since(stopped), hang * 0.5) << run.output();
  ASSERT_TRUE(run.waitForOutput("answers,", 2)) << run.output();
  const auto answeredAgain = Clock::now();
  ASSERT_TRUE(SupervisorRun::waitFor(
      [&] {
        const auto t = run.notify.times("WATCHDOG=1");
        return !t.empty() && t.back() > answeredAgain;
      },
      patience()))
      << "the watchdog is fed again once the new core answers";
  // The next answer comes no sooner than the restart's 1 s and the slow
  // plugin's 2 s after the hang was noticed: nothing feeds the watchdog in
  // the first 2 s of that, neither the hung core nor the new one that has
  // not answered yet.
  for (const auto& fed : run.notify.times("WATCHDOG=1")) {
    EXPECT_FALSE(fed > noticed && fed < noticed + 2s) << "fed while no core answered";
  }
  const std::string out = run.output();
  EXPECT_NE(out.find("sending SIGABRT"), std::string::npos) << out;
  EXPECT_NE(out.find("core killed by signal 6 (Aborted) after it stopped answering (pid " +
                     std::to_string(hung)),
            std::string::npos)
      << out;
  EXPECT_NE(run.corePid(), hung);
  const auto statuses = run.notify.messages();
  bool restartingStatus = false;
  for (const auto& m : statuses) {
    restartingStatus = restartingStatus || m.text.find("STATUS=restarting in 1 s after") == 0;
  }
  EXPECT_TRUE(restartingStatus);
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(patience()), 0) << run.output();
}

// A core that ends at once, every time: the first time with status 0 (not
// asked to stop: started again all the same), then with status 3. The waits
// double up to the cap (scaled down 20 times here), and the restarts are
// spaced by them; SIGTERM during a wait ends the supervisor at once.
TEST(Supervisor, ACrashLoopBacksOffToTheCap) {
  SupervisorRun run;
  run.dir.writeFile("crash.sh",
                    "#!/bin/sh\n"
                    "date +%s.%N >> starts.txt\n"
                    "[ -e once ] && exit 3\n"
                    ": > once\nexit 0\n",
                    0755);
  // In a working folder of its own (--dir), where the script counts its runs.
  std::filesystem::create_directories(run.dir.path() + "/work");
  run.start({"--core", run.dir.path() + "/crash.sh", "--dir", run.dir.path() + "/work",
             "--time-scale", "0.05"});
  ASSERT_TRUE(run.waitForOutput("restart in", 8)) << run.output();
  const std::string out = run.output();
  EXPECT_NE(out.find("core exited with status 0 without being asked to stop"), std::string::npos)
      << out;
  std::vector<double> waits = numbersAfter(out, "restart in ");
  ASSERT_GE(waits.size(), 8u);
  waits.resize(8);
  EXPECT_EQ(waits, (std::vector<double>{0.05, 0.1, 0.2, 0.4, 0.8, 1.5, 1.5, 1.5})) << out;
  EXPECT_EQ(SupervisorRun::count(out, "core exited with status 3"), 7) << out;

  // The starts as the script saw them: each gap at least its wait.
  std::vector<double> starts;
  std::istringstream lines(run.dir.readFile("work/starts.txt"));
  for (double t; lines >> t;) starts.push_back(t);
  ASSERT_GE(starts.size(), 8u);
  for (size_t i = 1; i < 8; ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], waits[i - 1] * 0.9) << i;
  }
  // Never more than the cap, give or take a loaded machine.
  if (!underEmulator()) {
    EXPECT_LT(starts[7] - starts[6], 1.5 + 1.0);
  }

  const auto stop = Clock::now();
  run.signal(SIGTERM);
  ASSERT_EQ(run.wait(patience()), 0) << run.output();
  EXPECT_LT(since(stop), 1.0);
  EXPECT_NE(run.output().find("SIGTERM: stopping (no core running)"), std::string::npos)
      << run.output();
}

// Standard output is all the supervisor writes: when it fails (a journal
// gone: EPIPE), the supervisor goes on restarting the core, and stops on
// SIGTERM with status 0.
TEST(Supervisor, KeepsGoingWhenItsOutputFails) {
  SupervisorRun run;
  run.dir.writeFile("crash.sh", "#!/bin/sh\ndate +%s.%N >> starts.txt\necho a core line\nexit 3\n",
                    0755);
  run.start({"--core", run.dir.path() + "/crash.sh", "--time-scale", "0.02"}, 200, true);
  const auto starts = [&] { return SupervisorRun::count(run.dir.readFile("starts.txt"), "\n"); };
  ASSERT_TRUE(SupervisorRun::waitFor([&] { return starts() >= 5; }, patience())) << starts();
  run.signal(SIGTERM);
  ASSERT_EQ(run.wait(patience()), 0);
  EXPECT_EQ(run.notify.times("STOPPING=1").size(), 1u);
}

// A core that ignores the stop packet is killed after the grace time, and
// the supervisor still exits 0. The core does not get systemd's notify
// settings.
TEST(Supervisor, ACoreThatIgnoresTheStopIsKilledAfterTheGraceTime) {
  SupervisorRun run;
  run.dir.writeFile("deaf.sh",
                    "#!/bin/sh\necho \"deaf core up, notify [${NOTIFY_SOCKET:-}] watchdog "
                    "[${WATCHDOG_USEC:-}]\"\nexec sleep 600\n",
                    0755);
  run.start({"--core", run.dir.path() + "/deaf.sh", "--no-heartbeat", "--grace-s", "1"});
  ASSERT_TRUE(run.waitForOutput("deaf core up")) << run.output();
  // Without a heartbeat the supervisor is ready as soon as the core started.
  EXPECT_EQ(run.notify.times("READY=1").size(), 1u);
  const auto stop = Clock::now();
  run.signal(SIGTERM);
  ASSERT_EQ(run.wait(patience()), 0) << run.output();
  EXPECT_GE(since(stop), 0.9);
  EXPECT_LT(since(stop), 10.0);
  const std::string out = run.output();
  // systemd's notify settings are the supervisor's alone.
  EXPECT_NE(out.find("<6>deaf core up, notify [] watchdog []"), std::string::npos) << out;
  EXPECT_NE(out.find("the core did not end within 1 s of the stop; killing it"), std::string::npos)
      << out;
  EXPECT_NE(out.find("core killed by signal 9 (Killed)"), std::string::npos) << out;
}

}  // namespace
}  // namespace dvr::test
