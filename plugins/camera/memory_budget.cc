/*
 * Estimates the fresh memory a call takes from the calling thread's page faults: Begin opens the
 * measurement and Exceeded, polled during the call, compares it with the limit.
 */
#include "memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

namespace dvr::cam {

namespace {

int64_t PageSize() {
  static const int64_t size = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  return size;
}

}  // namespace

int64_t ThreadPageFaults() {
  rusage r{};
  if (getrusage(RUSAGE_THREAD, &r) != 0) return 0;
  return static_cast<int64_t>(r.ru_minflt) + static_cast<int64_t>(r.ru_majflt);
}

MemoryBudget::MemoryBudget(int64_t maxBytes) : maxBytes_(maxBytes) {}

void MemoryBudget::Begin(int64_t nowUs, bool counted) {
  startUs_ = nowUs;
  taken_ = 0;
  baseline_ = counted ? ThreadPageFaults() : -1;
}

bool MemoryBudget::Exceeded(int64_t nowUs) {
  if (nowUs - startUs_ < kGraceUs) return false;
  if (baseline_ < 0) {
    baseline_ = ThreadPageFaults();
    return false;
  }
  // Pages count once touched, not when reserved: 1100 faults on 4096-byte pages give 4'505'600
  // bytes.
  taken_ = (ThreadPageFaults() - baseline_) * PageSize();
  return taken_ > maxBytes_;
}

}  // namespace dvr::cam
