#include "supervisor_policy.h"

#include <cstring>

namespace dvr::supervisor {

double RestartBackoff::next(double ranFor) {
  if (ranFor >= kHealthyRun * scale_) wait_ = kFirst;
  const double now = wait_;
  wait_ = wait_ * 2 < kMax ? wait_ * 2 : kMax;
  return now * scale_;
}

int linePriority(const char* line, size_t length) {
  // The colours the core's logger opens each record with, by level band.
  static const struct {
    const char* colour;
    int priority;
  } kBands[] = {
      {"\x1b[38;5;37m\x1b[38;5;1m", 2},  // critical (100 and above)
      {"\x1b[38;5;196m", 3},             // error (75..99)
      {"\x1b[38;5;227m", 4},             // warning (50..74)
      {"\x1b[32m", 6},                   // info (25..49)
      {"\x1b[38;5;248m", 7},             // debug (0..24)
  };
  for (const auto& b : kBands) {
    const size_t n = std::strlen(b.colour);
    if (length >= n && std::memcmp(line, b.colour, n) == 0) return b.priority;
  }
  return -1;
}

void ConsoleRelay::emit(const std::string& line, std::string* out) {
  if (!plain_) {
    out->append(line);
    return;
  }
  // A line the logger did not open (the rest of a record with a line break
  // in its text) keeps its record's priority.
  const int p = linePriority(line.data(), line.size());
  if (p >= 0) priority_ = p;
  out->push_back('<');
  out->push_back(static_cast<char>('0' + priority_));
  out->push_back('>');
  // The logger closes every colour on the line it opened it: each line is
  // filtered afresh, so a code cut off by a killed core ends with its line.
  stripper_ = devsup::ColourStripper();
  out->append(stripper_.filter(line.data(), line.size()));
  if (out->empty() || out->back() != '\n') out->push_back('\n');
}

std::string ConsoleRelay::feed(const char* data, size_t length) {
  std::string out;
  while (length > 0) {
    const void* nl = std::memchr(data, '\n', length);
    const size_t take = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - data) + 1
                                      : length;
    const size_t room = kMaxLine - pending_.size();
    if (take > room) {
      pending_.append(data, room);
      pending_.push_back('\n');
      emit(pending_, &out);
      pending_.clear();
      data += room;
      length -= room;
      continue;
    }
    pending_.append(data, take);
    data += take;
    length -= take;
    if (nl != nullptr) {
      emit(pending_, &out);
      pending_.clear();
    }
  }
  return out;
}

std::string ConsoleRelay::flush() {
  std::string out;
  if (pending_.empty()) return out;
  pending_.push_back('\n');
  emit(pending_, &out);
  pending_.clear();
  return out;
}

}  // namespace dvr::supervisor
