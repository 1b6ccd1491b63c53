// Which plugin call the calling thread is running: a small record per call,
// linked into a per-thread stack, that a fatal-signal handler can read
// without locks or allocation (see core/crash_report.h). Also an alternate
// signal stack for the threads the core lends to plugins, so that such a
// handler still runs after a stack overflow in plugin code.
//
// A RunningCall::Scope is entered around every call into a plugin library.
// Scopes nest: a plugin's entry point may post an event that is handed
// straight to another plugin on the same thread, and the innermost call is
// the one running.
//
// Thread safety: each thread sees only its own records. currentCall() is
// async-signal-safe.

#ifndef DVR_PLUGINS_RUNNING_CALL_H_
#define DVR_PLUGINS_RUNNING_CALL_H_

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dvr {

// Entry point names as the core reports them.
namespace entry {
constexpr const char* kDlopen = "dlopen";  // the library's own initialisation
constexpr const char* kLoad = "Load";
constexpr const char* kUnload = "Unload";
constexpr const char* kOpen = "Open";
constexpr const char* kClose = "Close";
constexpr const char* kOnEvent = "OnEvent";
constexpr const char* kWrite = "Write";
constexpr const char* kIoctlWorker = "IOCTL code 1";
constexpr const char* kIoctlConfig = "IOCTL code 2";
constexpr const char* kIoctlIpc = "IOCTL code 4";
constexpr const char* kOnSearch = "OnSearch";
constexpr const char* kRead = "Read";
constexpr const char* kOnIpcResult = "OnIpcResult";
}  // namespace entry

struct RunningCall {
  // What the call is handling.
  enum Subject : uint8_t {
    kNothing,  // dlopen, Load, Open, Close, Unload, the worker and reader threads
    kEvent,    // a delivered event of `type`
    kSearch,   // a search request of `type`
    kPacket,   // a supervisor packet of header type `type`
  };

  const char* plugin;  // short name; outlives the call (owned by the Plugin)
  const char* entry;   // one of the entry:: names
  Subject subject;
  uint32_t type;
  const RunningCall* outer;  // the call this one is nested in, or null

  class Scope;

  // The innermost running call of this thread, or null (the core's own
  // code). Async-signal-safe.
  static const RunningCall* current() { return current_; }

 private:
  // Initial-exec TLS: reading it never allocates, so a signal handler may.
  // The core's libraries are linked into executables only.
  static inline thread_local const RunningCall* current_
      __attribute__((tls_model("initial-exec"))) = nullptr;
};

// Marks a call for the lifetime of the scope.
class RunningCall::Scope {
 public:
  Scope(const char* plugin, const char* entryName, Subject subject = kNothing, uint32_t type = 0)
      : call_{plugin, entryName, subject, type, current_} {
    // The signal fences keep the compiler from publishing the record before
    // its fields are written: a handler on this thread may read it at any
    // instruction.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    current_ = &call_;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~Scope() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    current_ = call_.outer;
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  const RunningCall call_;
};

// An alternate signal stack for the calling thread, for as long as the object
// lives; the previous one (if any) is put back afterwards. When the stack
// cannot be set up, nothing changes (handlers then run on the thread's own
// stack). Create and destroy on the same thread.
class SignalStack {
 public:
  SignalStack();
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

  bool active() const { return memory_ != nullptr; }

 private:
  void* memory_ = nullptr;
  size_t size_ = 0;
  stack_t previous_{};
};

}  // namespace dvr

#endif  // DVR_PLUGINS_RUNNING_CALL_H_
