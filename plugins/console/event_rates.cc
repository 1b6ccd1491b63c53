/*
 * Counts events in a ring of 64 per-second slots and in running totals by type. record() turns a
 * type code into a column, takes the slot at second modulo 64 and adds to both counters;
 * snapshot() walks the 60 seconds before now and copies the slots stamped with the second it
 * wants. That stamp is what lets a reader tell a valid slot from one being reused.
 */
#include "event_rates.h"

#include "dvrcore/plugin_api.h"

namespace admin {

using namespace lm::core;

const char* EventRates::typeName(size_t column) {
  static constexpr const char* kNames[kTypes] = {"video",    "audio", "alarm",  "ptz",
                                                 "serial",   "watchdog", "log", "config",
                                                 "pos",      "analytic", "other"};
  return column < kTypes ? kNames[column] : "other";
}

size_t EventRates::columnOf(uint32_t type) {
  switch (type & ~TypeModifier) {
    case VideoType: return 0;
    case AudioType: return 1;
    case AlarmType: return 2;
    case PtzType: return 3;
    case SerialType: return 4;
    case WatchdogType: return 5;
    case LogType: return 6;
    case ConfigType: return 7;
    case PosType: return 8;
    case AnalyticType: return 9;
    default: return 10;
  }
}

void EventRates::record(uint32_t type, uint32_t second) {
  const size_t column = columnOf(type);
  Slot& slot = slots_[second % kSlots];
  // Second 130 falls in slot 130 % 64 = 2, which may still hold second 66; the differing stamp
  // forces a reset before counting.
  if (slot.second.load(std::memory_order_relaxed) != second) {
    // Readers that see kNoSecond, or a second that changed while they read,
    // ignore the slot; the release store publishes the zeroed counts.
    slot.second.store(kNoSecond, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (auto& c : slot.counts) c.store(0, std::memory_order_relaxed);
    slot.second.store(second, std::memory_order_release);
  }
  slot.counts[column].fetch_add(1, std::memory_order_relaxed);
  totals_[column].fetch_add(1, std::memory_order_relaxed);
}

EventRates::Snapshot EventRates::snapshot(uint32_t now) const {
  Snapshot s;
  s.first = now >= kSeconds ? now - kSeconds : 0;
  for (uint32_t k = 0; k < kSeconds; ++k) {
    const uint32_t second = s.first + k;
    // At now = 10 the window starts at 0 and ends after second 9; the later cells stay zero.
    if (second >= now) break;
    const Slot& slot = slots_[second % kSlots];
    // A second without events never stamped its slot, so skipping it correctly leaves zeros.
    if (slot.second.load(std::memory_order_acquire) != second) continue;
    std::array<uint32_t, kTypes> counts;
    for (size_t t = 0; t < kTypes; ++t) counts[t] = slot.counts[t].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    // Counts wait in a local array until this second look, so a slot reset during the copy leaves
    // nothing in the result.
    if (slot.second.load(std::memory_order_relaxed) != second) continue;
    for (size_t t = 0; t < kTypes; ++t) s.perSecond[t][k] = counts[t];
  }
  for (size_t t = 0; t < kTypes; ++t) s.totals[t] = totals_[t].load(std::memory_order_relaxed);
  return s;
}

}  // namespace admin
