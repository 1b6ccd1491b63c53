#include "plugins/call_guard.h"

namespace dvr {

bool CallGuard::enter() {
  inFlight_.fetch_add(1, std::memory_order_seq_cst);
  if (closed_.load(std::memory_order_seq_cst)) {
    leave();
    return false;
  }
  return true;
}

void CallGuard::leave() {
  if (inFlight_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      closed_.load(std::memory_order_seq_cst)) {
    // Taking the mutex orders this wake-up after the closer's predicate test
    // or before it, so the wake-up cannot be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    drained_.notify_all();
  }
}

void CallGuard::closeAndWait() {
  closed_.store(true, std::memory_order_seq_cst);
  std::unique_lock<std::mutex> lock(mutex_);
  drained_.wait(lock, [this] { return inFlight_.load(std::memory_order_seq_cst) == 0; });
}

}  // namespace dvr
