// What the plugin records on the dispatcher and the console's server thread
// reads: event rates, the log ring, the latest module status document, the
// core's latest delivery times and the memory throttling state.
//
// Thread safety: any thread (see each member).

#ifndef DVR_SAMPLES_ADMIN_CONSOLE_STATE_H_
#define DVR_SAMPLES_ADMIN_CONSOLE_STATE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "event_rates.h"
#include "log_tail.h"

namespace admin {

class ConsoleState {
 public:
  explicit ConsoleState(size_t logLines) : tail(logLines) {}
  ConsoleState(const ConsoleState&) = delete;
  ConsoleState& operator=(const ConsoleState&) = delete;

  EventRates rates;  // written by the dispatcher only
  LogTail tail;      // its own lock
  // From the core's memory notices; relaxed: a plain flag shown on the page.
  std::atomic<bool> throttlingActive{false};

  // Keeps a copy of a module status document and counts it.
  void setStatus(const char* xml, size_t length) {
    std::lock_guard<std::mutex> hold(statusMu_);
    statusXml_.assign(xml, length);
    ++statusSeq_;
  }
  // The latest document and its number (0: none yet).
  std::pair<uint64_t, std::string> status() const {
    std::lock_guard<std::mutex> hold(statusMu_);
    return {statusSeq_, statusXml_};
  }
  uint64_t statusSeq() const {
    std::lock_guard<std::mutex> hold(statusMu_);
    return statusSeq_;
  }

  // The same for the core's delivery times (metrics_text.h).
  void setDeliveryTimes(const char* xml, size_t length) {
    std::lock_guard<std::mutex> hold(statusMu_);
    deliveryXml_.assign(xml, length);
    ++deliverySeq_;
  }
  std::pair<uint64_t, std::string> deliveryTimes() const {
    std::lock_guard<std::mutex> hold(statusMu_);
    return {deliverySeq_, deliveryXml_};
  }

 private:
  mutable std::mutex statusMu_;
  std::string statusXml_;  // GUARDED_BY(statusMu_)
  uint64_t statusSeq_ = 0;  // GUARDED_BY(statusMu_)
  std::string deliveryXml_;  // GUARDED_BY(statusMu_)
  uint64_t deliverySeq_ = 0;  // GUARDED_BY(statusMu_)
};

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_CONSOLE_STATE_H_
