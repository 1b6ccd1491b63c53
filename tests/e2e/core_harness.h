// Test harness for the dvrcore executable: a runtime folder (the executable
// with plugins/ beside it, settings files, identity scripts) and a core
// process started in it with one end of a socket pair as its supervisor
// channel; the test holds the other end and plays the supervisor.

#ifndef DVR_TESTS_E2E_CORE_HARNESS_H_
#define DVR_TESTS_E2E_CORE_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dvr::test {

std::string buildDir();      // DVR_BINARY_DIR
std::string pluginBuildDir();  // DVR_TEST_PLUGIN_DIR

// True under an emulator (DVR_EMULATOR set: the armhf tests under qemu-arm),
// where everything runs many times slower.
bool underEmulator();
// The longest a test waits for what a core run should do soon: 60 s, or
// 240 s under an emulator.
std::chrono::milliseconds patience();
// The wall clock in µs since 1970 UTC, as the cameras stamp their frames.
int64_t wallClockUs();

// A temporary runtime folder holding a copy of the dvrcore executable.
class RuntimeDir {
 public:
  RuntimeDir();
  ~RuntimeDir();
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;

  const std::string& path() const { return path_; }
  // Copies NAME.so from the plugin build folder into plugins/ (or `folder`),
  // under `as` when given.
  void addPlugin(const std::string& name, const std::string& as = "",
                 const std::string& folder = "plugins");
  void writeFile(const std::string& relative, const std::string& content, int mode = 0644);
  std::string readFile(const std::string& relative) const;
  bool exists(const std::string& relative) const;

 private:
  std::string path_;
};

// One run of the core.
class CoreProcess {
 public:
  // Starts dvrcore in `dir`. With `withChannel` the core gets one end of a
  // SOCK_SEQPACKET pair as its descriptor; otherwise no argument.
  CoreProcess(const RuntimeDir& dir, bool withChannel = true,
              const std::vector<std::string>& extraArgs = {});
  ~CoreProcess();  // kills a core that still runs
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  pid_t pid() const { return pid_; }
  int channel() const { return fd_; }

  // Sends one packet: header (length, route, type, extra) and payload.
  void sendPacket(uint32_t route, uint32_t type, const std::string& payload, uint32_t extra = 0);
  void sendRaw(const void* data, size_t length);
  void sendStartup(const std::string& payload);
  void sendStop();
  void closeChannel();
  // The next packet from the core, or nothing within `timeout`.
  std::optional<std::string> receivePacket(std::chrono::milliseconds timeout);

  void signal(int sig);
  // Exit status, or -1 when the core did not end within `timeout` (it is
  // then killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Console output so far, colour codes removed.
  std::string console() const;
  std::string stderrText() const;
  // Waits until the console shows `text`.
  bool waitForConsole(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  const RuntimeDir& dir_;
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
};

// Removes ANSI colour sequences.
std::string stripColours(const std::string& text);

// Runs `argv` (argv[0] looked up in PATH, or a path) in `cwd` with standard
// output and error going to the file `output`, in a process group of its own.
// Its exit status (128 + signal when killed by one), or -1 when it did not end
// within `timeout`: the whole group is then killed.
int runCommand(const std::vector<std::string>& argv, const std::string& cwd,
               const std::string& output, std::chrono::milliseconds timeout);

}  // namespace dvr::test

#endif  // DVR_TESTS_E2E_CORE_HARNESS_H_
