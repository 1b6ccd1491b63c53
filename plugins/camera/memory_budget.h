// What one library call may make a camera's thread take of fresh memory.
// Libavformat's RTSP client allocates what a camera announces (a reply's
// Content-Length, a picture its depacketizer gathers until the camera marks
// its end) and fills it as the bytes come: a camera could make the process
// hold a gigabyte. The camera's thread counts the pages it faults in during
// each libavformat call (getrusage, the thread's own count, so the other
// cameras' memory does not count), and the interrupt callback ends a call
// that took more than the budget.
//
// A look costs a system call, so a call is looked at only once it has run
// for kGraceUs (one that returns at once, as most reads do, costs nothing):
// a read's count starts at its first look, so the budget can be overrun by
// what the thread takes in its first kGraceUs, at most a socket buffer.
//
// Thread safety: one per camera thread; Begin and Exceeded on that thread.

#ifndef DVR_PLUGINS_CAMERA_MEMORY_BUDGET_H_
#define DVR_PLUGINS_CAMERA_MEMORY_BUDGET_H_

#include <cstdint>

namespace dvr::cam {

class MemoryBudget {
 public:
  static constexpr int64_t kGraceUs = 1000;

  explicit MemoryBudget(int64_t maxBytes);

  // A call starts at `nowUs` (monotonic). `counted`: its count starts now
  // (one look at once), else at its first look after kGraceUs.
  void Begin(int64_t nowUs, bool counted);
  // True once the thread has faulted in more than the budget since the
  // count started; looks at most once per callback, none in the grace time.
  bool Exceeded(int64_t nowUs);
  // The bytes faulted in at the last look since the count started.
  int64_t taken() const { return taken_; }
  int64_t maxBytes() const { return maxBytes_; }

 private:
  int64_t maxBytes_;
  int64_t startUs_ = 0;
  int64_t baseline_ = -1;  // pages at the count's start; -1 before it
  int64_t taken_ = 0;
};

// The pages the calling thread has faulted in since it started.
int64_t ThreadPageFaults();

}  // namespace dvr::cam

#endif  // DVR_PLUGINS_CAMERA_MEMORY_BUDGET_H_
