/*
 * Builds the periodic status text and zeroes the per-period figures. maybeReport() first checks
 * the time, then ranks the slots by reference count, works out the memory change since the
 * previous report, and posts the text if the core's threshold lets Info through. The resets at the
 * end run whether or not text was posted, so a suppressed period does not add to the next one.
 */
#include "log/status_report.h"

#include <fmt/format.h>

#include "log/format_size.h"
#include "log/status_counters.h"

namespace dvr {

StatusReporter::StatusReporter(LogTarget& target, std::function<std::string(uint32_t)> nameOf,
                               std::function<int32_t(uint32_t)> refCount,
                               std::function<uint32_t()> liveBlocks,
                               std::function<uint32_t()> liveBytes, int64_t periodNs)
    : target_(target),
      nameOf_(std::move(nameOf)),
      refCount_(std::move(refCount)),
      liveBlocks_(std::move(liveBlocks)),
      liveBytes_(std::move(liveBytes)),
      periodNs_(periodNs) {
  text_.reserve(2048);
}

bool StatusReporter::maybeReport(DispatchStats& stats, int64_t nowNs) {
  if (nowNs - lastReportNs_ < periodNs_) return false;
  // Set to now rather than moved on by one period: a late check delays the next report, and missed
  // periods are not made up.
  lastReportNs_ = nowNs;

  // Up to five slots with the most references; equal counts keep id order.
  scratch_.clear();
  for (uint32_t id = 0; id < 256; ++id) {
    const int32_t count = refCount_(id);
    if (count == 0) continue;
    auto at = scratch_.begin();
    while (at != scratch_.end() && at->second >= count) ++at;
    // Inserts behind equal counts: ids 1, 2, 3 with counts 5, 9, 5 end up in the order 2, 1, 3.
    scratch_.insert(at, {id, count});
    if (scratch_.size() > 5) scratch_.resize(5);
  }
  top_.clear();
  for (const auto& [id, count] : scratch_) {
    fmt::format_to(std::back_inserter(top_), logLocale(), "{}{} {:L}", top_.empty() ? "" : ", ",
                   nameOf_(id), count);
  }

  StatusCounters& c = statusCounters();
  const int64_t memory = c.memoryInUse.load(std::memory_order_relaxed);
  std::string memoryText = formatSize(memory);
  if (memory != previousMemory_) {
    const int64_t change = memory - previousMemory_;
    // formatSize supplies the minus itself: going from 200KiB to 100KiB reads "100KiB -100KiB".
    memoryText += change > 0 ? " +" : " ";
    memoryText += formatSize(change);
  }

  if (target_.logThreshold(0) <= Info) {
    text_.clear();
    fmt::format_to(
        std::back_inserter(text_), logLocale(),
        "InQ:{:L} events:{:L} idle:{}s throttled[v:{:L} a:{:L}]\n"
        "ltm:{:L}us ipc[r:{:L} p:{:L} d:{}] srch[r:{:L} c:{:L} p:{:L} d:{}]\n"
        "memory[inuse:{}] refblks:{:L}({}) top: {}",
        stats.inQueue, stats.events, stats.idleSeconds, c.throttledVideo.load(),
        c.throttledAudio.load(), stats.logDeliveryUs, c.ipcSent.load(), c.ipcRouted.load(),
        formatSize(c.ipcRoutedBytes.load()), c.searchRequests.load(), c.searchCancels.load(),
        c.searchResults.load(), formatSize(c.searchResultBytes.load()), memoryText,
        liveBlocks_(), formatSize(liveBytes_()), top_);
    target_.postLog(Info, text_.size(), text_.data());
  }

  // inQueue is left alone, being a current depth and not a sum over the period.
  stats.events = 0;
  stats.idleSeconds = 0;
  stats.logDeliveryUs = 0;
  for (auto* counter : {&c.throttledVideo, &c.throttledAudio, &c.ipcSent, &c.ipcRouted,
                        &c.ipcRoutedBytes, &c.searchRequests, &c.searchCancels, &c.searchResults,
                        &c.searchResultBytes}) {
    counter->store(0, std::memory_order_relaxed);
  }
  previousMemory_ = memory;
  return true;
}

}  // namespace dvr
