/*
 * Keeps the process-wide log target and the per-thread message buffer.
 */
#include "log/log.h"

#include <atomic>

namespace dvr {
namespace {
std::atomic<LogTarget*> g_target{nullptr};
}  // namespace

LogTarget* logTarget() { return g_target.load(std::memory_order_acquire); }

// Release pairs with the acquire load above, so a thread that sees the pointer also sees what was
// written to the target before this call.
void setLogTarget(LogTarget* target) { g_target.store(target, std::memory_order_release); }

namespace detail {
std::string& messageBuffer() {
  thread_local std::string buffer = [] {
    std::string s;
    s.reserve(2048);
    return s;
  }();
  return buffer;
}
}  // namespace detail

}  // namespace dvr
