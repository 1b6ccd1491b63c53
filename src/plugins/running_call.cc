#include "plugins/running_call.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace dvr {
namespace {

// Room for the fatal-signal report: a backtrace and its symbol lookup.
constexpr size_t kMinimumStack = 64 * 1024;

}  // namespace

SignalStack::SignalStack() {
  const long fromSystem = sysconf(_SC_SIGSTKSZ);
  size_t size = std::max(kMinimumStack, fromSystem > 0 ? static_cast<size_t>(fromSystem) : 0);
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) size = (size + page - 1) / page * page;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (sigaltstack(&stack, &previous_) != 0) {
    munmap(memory, size);
    return;
  }
  memory_ = memory;
  size_ = size;
}

SignalStack::~SignalStack() {
  if (memory_ == nullptr) return;
  stack_t none{};
  none.ss_flags = SS_DISABLE;
  // Back to the stack that was there before, or to none.
  const bool hadOne = (previous_.ss_flags & SS_DISABLE) == 0 && previous_.ss_sp != nullptr;
  sigaltstack(hadOne ? &previous_ : &none, nullptr);
  munmap(memory_, size_);
}

}  // namespace dvr
