// Test helper: one rtsp_testcam process (the loopback RTSP test camera) for
// the tests of the camera plugin and the console. start() waits for the
// camera's ready line and keeps its port, so that a second start() is the
// same camera coming back; stop() ends it (a stopped one too).
//
// The test target defines DVR_RTSP_TESTCAM, the program's path.
//
// Thread safety: one object per thread.
#ifndef DVR_TOOLS_RTSP_TESTCAM_TESTCAM_PROCESS_H_
#define DVR_TOOLS_RTSP_TESTCAM_TESTCAM_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testcam {

class TestCamera {
 public:
  explicit TestCamera(std::vector<std::string> args) : args_(std::move(args)) {}
  ~TestCamera() { stop(); }
  TestCamera(const TestCamera&) = delete;
  TestCamera& operator=(const TestCamera&) = delete;

  // Starts it (on the port of the last run, if any) and waits up to 30 s
  // until it listens. False, with the output so far in output(), when it
  // does not.
  bool start() {
    using Clock = std::chrono::steady_clock;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv = {DVR_RTSP_TESTCAM, "--port", std::to_string(port_)};
    argv.insert(argv.end(), args_.begin(), args_.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    output_.clear();
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<size_t>(n));
      const size_t at = output_.find("ready port=");
      if (at != std::string::npos && output_.find('\n', at) != std::string::npos) {
        port_ = std::atoi(output_.c_str() + at + 11);
        return port_ > 0;
      }
    }
    return false;
  }

  // Ends it: SIGTERM, SIGKILL after 10 s.
  void stop() {
    using Clock = std::chrono::steady_clock;
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    close(fd_);
    fd_ = -1;
  }

  void signal(int sig) const { kill(pid_, sig); }
  int port() const { return port_; }
  // The URL of stream k, with `credentials` ("user:password@") if given.
  std::string url(int k = 1, const std::string& credentials = "") const {
    return "rtsp://" + credentials + "127.0.0.1:" + std::to_string(port_) + "/stream" + std::to_string(k);
  }
  const std::string& output() const { return output_; }

 private:
  std::vector<std::string> args_;
  int port_ = 0;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
};

}  // namespace testcam

#endif  // DVR_TOOLS_RTSP_TESTCAM_TESTCAM_PROCESS_H_
