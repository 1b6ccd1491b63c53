// The last log records, for the live log streams.
//
// A fixed number of lines in a ring, each with a sequence number. Every
// stream keeps its own position; a stream that falls further behind than the
// ring holds loses its oldest unread lines and is told how many.
//
// Thread safety: any thread. add() (the dispatcher, for log records only) and
// read() hold the mutex while they copy at most a few lines; nothing blocks
// inside it.

#ifndef DVR_SAMPLES_ADMIN_LOG_TAIL_H_
#define DVR_SAMPLES_ADMIN_LOG_TAIL_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace admin {

struct LogLine {
  uint64_t seq = 0;
  int64_t timeMs = 0;  // wall clock, ms since the epoch
  int32_t level = 0;
  uint32_t source = 0;  // sender's module address
  std::string text;
};

class LogTail {
 public:
  // Longer texts are cut to this many bytes.
  static constexpr size_t kMaxText = 2048;

  explicit LogTail(size_t capacity);
  LogTail(const LogTail&) = delete;
  LogTail& operator=(const LogTail&) = delete;

  // Adds a line; trailing line breaks and NULs are left out.
  void add(int64_t timeMs, int32_t level, uint32_t source, std::string_view text);

  struct Batch {
    std::vector<LogLine> lines;
    uint64_t lost = 0;  // lines between `from` and the oldest one still held
    uint64_t next = 0;  // where the next read continues
  };
  // Up to `max` lines from sequence number `from` on.
  Batch read(uint64_t from, size_t max) const;

  // The sequence number the next line will get.
  uint64_t next() const;
  size_t capacity() const { return ring_.size(); }

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> ring_;  // GUARDED_BY(mu_); line n at n % size
  uint64_t next_ = 0;          // GUARDED_BY(mu_)
};

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_LOG_TAIL_H_
