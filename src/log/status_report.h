// The once-a-minute status report: three lines with the dispatcher's figures,
// the supervisor traffic, the searches, memory in use, live payload blocks and
// the modules holding most references. Built on the dispatcher thread from the
// dispatcher's own statistics and the process-wide counters, posted as a core
// log record at Info.
//
// Thread safety: dispatcher thread only.

#ifndef DVR_LOG_STATUS_REPORT_H_
#define DVR_LOG_STATUS_REPORT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"

namespace dvr {

// Statistics of the dispatch loop.
struct DispatchStats {
  uint32_t inQueue = 0;        // records left after the last take; 0 after an idle wait
  uint64_t events = 0;         // records taken since the last report
  uint64_t idleSeconds = 0;    // one-second waits that ended empty
  uint64_t logDeliveryUs = 0;  // time spent delivering live log records
};

class StatusReporter {
 public:
  // `nameOf(id)` names a plugin id for the top list ("Core" for 0).
  // `refCount(id)` reads the references a module slot holds.
  StatusReporter(LogTarget& target, std::function<std::string(uint32_t)> nameOf,
                 std::function<int32_t(uint32_t)> refCount,
                 std::function<uint32_t()> liveBlocks, std::function<uint32_t()> liveBytes,
                 int64_t periodNs = kPeriodNs);

  // Starts the minute so that the first check reports at once.
  void start(int64_t nowNs) { lastReportNs_ = nowNs - periodNs_; }

  // Reports when a minute (the period) has passed since the last report; returns whether
  // it was due (the counters are reset then, written or not).
  bool maybeReport(DispatchStats& stats, int64_t nowNs);

  static constexpr int64_t kPeriodNs = 60'000'000'000;

 private:
  LogTarget& target_;
  const std::function<std::string(uint32_t)> nameOf_;
  const std::function<int32_t(uint32_t)> refCount_;
  const std::function<uint32_t()> liveBlocks_;
  const std::function<uint32_t()> liveBytes_;
  const int64_t periodNs_;

  int64_t lastReportNs_ = 0;
  int64_t previousMemory_ = 0;
  std::string top_;
  std::string text_;
  std::vector<std::pair<uint32_t, int32_t>> scratch_;
};

}  // namespace dvr

#endif  // DVR_LOG_STATUS_REPORT_H_
