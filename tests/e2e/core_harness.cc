/*
 * Builds a throwaway folder around a copy of the core, forks the core inside it and watches it
 * from the parent. Control goes to the child as packets over a socket pair or as signals; its
 * output comes back through two files in the folder, which are read afresh at each query. A
 * process object keeps only a reference to its folder, so the folder must be declared first and
 * outlive it. A separate fork path runs ordinary commands in a process group, so that their
 * descendants can be ended with them.
 */
#include "core_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "dvrcore/plugin_api.h"

namespace fs = std::filesystem;

namespace dvr::test {

bool underEmulator() {
  // An empty variable counts as unset, the same test that decides whether the emulator is put in
  // front of the core's command line.
  const char* e = std::getenv("DVR_EMULATOR");
  return e != nullptr && *e != '\0';
}

std::chrono::milliseconds patience() {
  return std::chrono::seconds(underEmulator() ? 240 : 60);
}

int64_t wallClockUs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Widened to 64 bits before multiplying, as time_t may be 32 bits. The nanoseconds are
  // truncated: 2 s and 5,000,999 ns give 2,005,000.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::string buildDir() {
  const char* d = std::getenv("DVR_BINARY_DIR");
  return d != nullptr ? d : ".";
}

std::string pluginBuildDir() {
  const char* d = std::getenv("DVR_TEST_PLUGIN_DIR");
  return d != nullptr ? d : buildDir() + "/testplugins";
}

RuntimeDir::RuntimeDir() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/dvrcore-e2e-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
  fs::create_directories(path_ + "/plugins");
  fs::copy_file(buildDir() + "/src/dvrcore", path_ + "/dvrcore");
  // An identity script, so that the fallback identity is not reported.
  writeFile("scripts/get_id.sh", "#!/bin/sh\necho test-machine-identity\n", 0755);
}

RuntimeDir::~RuntimeDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

void RuntimeDir::addPlugin(const std::string& name, const std::string& as, const std::string& folder) {
  fs::create_directories(path_ + "/" + folder);
  fs::copy_file(pluginBuildDir() + "/" + name + ".so",
                path_ + "/" + folder + "/" + (as.empty() ? name + ".so" : as),
                fs::copy_options::overwrite_existing);
}

void RuntimeDir::writeFile(const std::string& relative, const std::string& content, int mode) {
  const fs::path p = fs::path(path_) / relative;
  fs::create_directories(p.parent_path());
  {
    // The inner scope closes the stream before chmod, so the content is flushed and a script is no
    // longer open for writing when it gets run. chmod also sets the exact mode, whatever the
    // umask.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string RuntimeDir::readFile(const std::string& relative) const {
  // A file that can't be opened reads as an empty string, so the console can be polled before the
  // child has created it.
  std::ifstream in(fs::path(path_) / relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool RuntimeDir::exists(const std::string& relative) const {
  return fs::exists(fs::path(path_) / relative);
}

CoreProcess::CoreProcess(const RuntimeDir& dir, bool withChannel,
                         const std::vector<std::string>& extraArgs)
    : dir_(dir) {
  int pair[2] = {-1, -1};
  // SOCK_SEQPACKET keeps message boundaries: one send arrives as one recv. Both ends start
  // close-on-exec.
  if (withChannel && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  const std::string out = dir.path() + "/console.txt";
  const std::string err = dir.path() + "/stderr.txt";
  pid_ = fork();
  if (pid_ == 0) {
    // The child leaves with _exit so that it doesn't run the test program's exit handlers or flush
    // its copied buffers. Status 120 means the folder could not be entered, 121 that exec failed.
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<std::string> args;
    if (const char* emu = std::getenv("DVR_EMULATOR"); emu != nullptr && *emu != '\0') {
      args.push_back(emu);
    }
    args.push_back("./dvrcore");
    if (withChannel) {
      // The core's end stays open across exec; the test's end does not.
      const int child = fcntl(pair[1], F_DUPFD, 10);
      // F_DUPFD gives the lowest free descriptor from 10 up, with close-on-exec cleared; its
      // number becomes the core's argument.
      args.push_back(std::to_string(child));
    }
    for (const auto& a : extraArgs) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(121);
  }
  if (withChannel) {
    // With the parent's copy closed, the core's end is held by the child alone, so recv here can
    // report the end of the channel once the core is gone.
    close(pair[1]);
    fd_ = pair[0];
  }
}

CoreProcess::~CoreProcess() {
  // After a wait has collected the process its id may belong to another one, so it must not be
  // signalled again.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

void CoreProcess::sendRaw(const void* data, size_t length) {
  // MSG_NOSIGNAL turns a send to an ended core into a test failure instead of a SIGPIPE that would
  // kill the test program.
  ASSERT_EQ(send(fd_, data, length, MSG_NOSIGNAL), static_cast<ssize_t>(length)) << strerror(errno);
}

void CoreProcess::sendPacket(uint32_t route, uint32_t type, const std::string& payload, uint32_t extra) {
  std::string packet(16, '\0');
  // The length field counts the header too: a 3-byte payload gives 19.
  const uint32_t header[4] = {static_cast<uint32_t>(16 + payload.size()), route, type, extra};
  std::memcpy(packet.data(), header, 16);
  packet += payload;
  sendRaw(packet.data(), packet.size());
}

void CoreProcess::sendStartup(const std::string& payload) { sendPacket(0, lm::core::IpcStartup, payload); }

void CoreProcess::sendStop() { sendPacket(0, lm::core::IpcStop, ""); }

void CoreProcess::closeChannel() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::optional<std::string> CoreProcess::receivePacket(std::chrono::milliseconds timeout) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500,000 µs. The kernel takes a zero time as no limit, so the timeout
  // should be at least 1 ms.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string buf(70000, '\0');
  const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
  // A timeout, an error and a closed channel all come back as nothing.
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

void CoreProcess::signal(int sig) { kill(pid_, sig); }

int CoreProcess::wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by a signal is told apart from an exit status as in a shell: SIGKILL (9) gives 137.
  return 128 + WTERMSIG(status);
}

std::string CoreProcess::console() const { return stripColours(dir_.readFile("console.txt")); }

std::string CoreProcess::stderrText() const { return dir_.readFile("stderr.txt"); }

bool CoreProcess::waitForConsole(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (console().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int runCommand(const std::vector<std::string>& argv, const std::string& cwd,
               const std::string& output, std::chrono::milliseconds timeout) {
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(cwd.c_str()) != 0) _exit(120);
    // Opened after the chdir, so a relative output path is resolved against cwd.
    const int o = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (o < 0 || in < 0) _exit(120);
    dup2(in, 0);
    dup2(o, 1);
    dup2(o, 2);
    execvp(raw[0], raw.data());
    _exit(121);
  }
  setpgid(pid, pid);  // either side may get there first
  const auto end = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  for (;;) {
    // Not reaped yet: the group stays the command's while it is a zombie.
    siginfo_t info{};
    // WNOWAIT reports the exit but leaves the zombie, which keeps the pid from being reused before
    // the group kill. While the command still runs the call succeeds with si_pid left 0.
    const int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) break;
    if (r != 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > end) {
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Whatever the command left behind in its group goes too.
  kill(-pid, SIGKILL);
  int status = 0;
  // Now the command is really reaped. The group kill doesn't alter the status of one that had
  // already ended.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

std::string stripColours(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The skip stops on the closing m and the loop's own increment steps past it, so ESC[31mred
    // leaves red. A sequence without an m drops the rest of the text.
    if (text[i] == '\x1b') {
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace dvr::test
