/*
 * Measures each reading against a baseline kept from earlier ones, so the first usable reading
 * only sets that baseline and gives nothing back.
 */
#include "core/heap_trim.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "core/system_monitor.h"
#include "events/payload_block.h"
#include "log/format_size.h"
#include "log/log.h"

namespace dvr {

HeapTrim::Sources HeapTrim::systemSources() {
  return Sources{[] { return getHeapAlloc(); },
                 [] { return static_cast<int64_t>(blockCounters().liveBytes()); },
                 [] { malloc_trim(0); }};
}

HeapTrim::HeapTrim(Sources sources) : sources_(std::move(sources)) {}

bool HeapTrim::check(int64_t nowNs) {
  if (started_ && nowNs - lastCheck_ < kSecond) return false;
  lastCheck_ = nowNs;
  const int64_t resident = sources_.resident();
  if (resident <= 0) return false;  // no reading
  const int64_t live = sources_.liveBytes();
  const int64_t slack = resident - live;
  if (!started_) {
    started_ = true;
    floor_ = slack;
    // Backdated by the full gap, so the very next check may already give back.
    lastGiveBack_ = nowNs - kMinGap;
    return false;
  }
  floor_ = std::min(floor_, slack);
  // With a floor of 30 MiB and 20 MiB live the limit is 40.5 MiB, so a resident size of 100 MiB
  // (slack 80) passes.
  if (slack <= floor_ + kMargin + live / 8 || nowNs - lastGiveBack_ < kMinGap) return false;
  sources_.giveBack();
  ++giveBacks_;
  lastGiveBack_ = nowNs;
  const int64_t after = sources_.resident();
  // If the second reading fails, the old slack becomes the floor.
  floor_ = after > 0 ? after - sources_.liveBytes() : slack;
  logMessage(Debug, "heap given back: resident {} -> {}, payload blocks {}", formatSize(resident),
             formatSize(after), formatSize(live));
  return true;
}

}  // namespace dvr
