/*
 * Stores each line at its sequence number modulo the ring's size, so a new line overwrites the
 * oldest and a reader's position leads straight to its slot.
 */
#include "log_tail.h"

#include <algorithm>

namespace admin {

// At least one slot, as the size is used as a divisor.
LogTail::LogTail(size_t capacity) : ring_(std::max<size_t>(capacity, 1)) {}

void LogTail::add(int64_t timeMs, int32_t level, uint32_t source, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0')) {
    text.remove_suffix(1);
  }
  if (text.size() > kMaxText) text = text.substr(0, kMaxText);
  std::lock_guard<std::mutex> hold(mu_);
  LogLine& line = ring_[next_ % ring_.size()];
  line.seq = next_;
  line.timeMs = timeMs;
  line.level = level;
  line.source = source;
  line.text.assign(text.data(), text.size());
  ++next_;
}

LogTail::Batch LogTail::read(uint64_t from, size_t max) const {
  Batch b;
  std::lock_guard<std::mutex> hold(mu_);
  // With 100 slots and next_ at 250 the oldest line is 150; a reader at 120 has lost 30.
  const uint64_t oldest = next_ > ring_.size() ? next_ - ring_.size() : 0;
  if (from < oldest) {
    b.lost = oldest - from;
    from = oldest;
  }
  const uint64_t end = std::min<uint64_t>(next_, from + max);
  if (end > from) b.lines.reserve(static_cast<size_t>(end - from));
  for (uint64_t n = from; n < end; ++n) b.lines.push_back(ring_[n % ring_.size()]);
  // A position beyond the newest line is handed back unchanged, with no lines.
  b.next = std::max(from, end);
  return b;
}

uint64_t LogTail::next() const {
  std::lock_guard<std::mutex> hold(mu_);
  return next_;
}

}  // namespace admin
