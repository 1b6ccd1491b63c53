// The in-flight guard of one plugin library: counts the calls into the
// library that are in progress, and lets the unloading thread refuse new
// calls and wait for the running ones before the library is closed.
//
// A call is a CallGuard::Scope: entering it either counts the call or, once
// the guard is closed, refuses it. Scopes nest freely on one thread (a
// plugin's OnEvent may post a log record that is delivered straight back to
// the same plugin), because the guard counts calls, not threads.
//
// Thread safety: any thread. closeAndWait() must not be called by a thread
// that is itself inside a Scope of the same guard (it would wait for itself).

#ifndef DVR_PLUGINS_CALL_GUARD_H_
#define DVR_PLUGINS_CALL_GUARD_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace dvr {

class CallGuard {
 public:
  CallGuard() = default;
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  // One call into the library. Test it before calling: false means the
  // guard is closed and the library may be gone.
  class Scope {
   public:
    explicit Scope(CallGuard& guard) : guard_(guard), entered_(guard.enter()) {}
    ~Scope() {
      if (entered_) guard_.leave();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    CallGuard& guard_;
    const bool entered_;
  };

  // Refuses every new call from now on, then waits until the calls in
  // progress have returned. Closing twice is harmless.
  void closeAndWait();

  // True once closeAndWait() has started: no new call can enter.
  bool closed() const { return closed_.load(std::memory_order_seq_cst); }

 private:
  bool enter();
  void leave();

  // enter() increments inFlight_ and then reads closed_; closeAndWait() sets
  // closed_ and then reads inFlight_. Both are sequentially consistent, so at
  // least one side sees the other: either the call is refused, or the closer
  // waits for it.
  std::atomic<uint32_t> inFlight_{0};
  std::atomic<bool> closed_{false};

  // Only for the wake-up of the closer; the counters are not guarded by it.
  std::mutex mutex_;
  std::condition_variable drained_;
};

}  // namespace dvr

#endif  // DVR_PLUGINS_CALL_GUARD_H_
