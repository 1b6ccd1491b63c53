// Memory and clock monitor: the work of one monitor timer tick.
//
// Every tick (the owner's steady timer fires every 250 ms) the monitor logs
// the memory limits once, and about once a second it compares the wall clock
// with the steady clock and reads the resident memory. Memory above the
// throttling threshold closes the event gate for live video and audio at once
// (the throttling-active flag); the gate opens again with the first reading at
// or below the threshold. A low period is announced when it starts and its end
// once a minute has passed without a low reading: each announcement is a
// Warning message and a memory notice handed to the owner's postNotice.
//
// The monitor knows nothing about timers or event loops: its owner calls
// tick(), then re-arms the timer 250 ms later. Clocks, the memory reading and
// the stack limit are seams so that tests can drive the monitor.
//
// Thread note: tick() and reportMemory() on the I/O thread only, one at a
// time. memoryNoticeText() and postMemoryNotice() touch only the clock and the
// atomic flags, so the main thread may also call them (the start-up notice).

#ifndef DVR_CORE_SYSTEM_MONITOR_H_
#define DVR_CORE_SYSTEM_MONITOR_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace dvr {

// Resident memory above this many bytes (190 MiB) throttles.
constexpr int64_t kThrottleThreshold = 199229440;

// Resident memory of the process in bytes, from "/proc/self/statm"; 0 when
// the file cannot be read or holds fewer than two numbers.
int64_t getHeapAlloc();
// The same from another statm-format file.
int64_t getHeapAlloc(const char* statmPath);

// Soft limit of the process stack size in bytes (unlimited: INT64_MAX).
int64_t stackSizeLimit();

class SystemMonitor {
 public:
  // Seams; every function returns nanoseconds or bytes.
  struct Sources {
    std::function<int64_t()> steadyNow;   // steady clock, ns
    std::function<int64_t()> systemNow;   // wall clock, ns since the epoch
    std::function<int64_t()> heapAlloc;   // resident memory, bytes
    std::function<int64_t()> stackLimit;  // read once, at the first tick
  };
  // The real clocks, getHeapAlloc() and stackSizeLimit().
  static Sources systemSources();

  // `throttlingEnabled` (from core.xml) and `throttlingActive` (read by the
  // event gate) belong to the owner and must outlive the monitor. postNotice
  // receives the text of each memory notice to queue as an alarm event.
  SystemMonitor(const std::atomic<bool>& throttlingEnabled, std::atomic<bool>& throttlingActive,
                std::function<void(const std::string& xmlText)> postNotice,
                Sources sources = systemSources(), int64_t threshold = kThrottleThreshold);

  SystemMonitor(const SystemMonitor&) = delete;
  SystemMonitor& operator=(const SystemMonitor&) = delete;

  // One timer tick. The owner re-arms its timer 250 ms after now.
  void tick();

  // The throttle state machine, given whether the latest reading is low.
  void reportMemory(bool low);

  // The compact memory notice, e.g.
  // <?xml?><Nvrx><Memory ID="-2147483648" Throttling="0" Time="12" mseTime="12345"/></Nvrx>
  std::string memoryNoticeText() const;

  // Hands memoryNoticeText() to postNotice.
  void postMemoryNotice();

  int64_t threshold() const { return threshold_; }

 private:
  static constexpr int64_t kNoLowPeriod = std::numeric_limits<int64_t>::max();

  // Constant after construction.
  const std::atomic<bool>& enabled_;
  std::atomic<bool>& active_;  // written here (relaxed); the gate may see it one event late
  const std::function<void(const std::string&)> postNotice_;
  const Sources sources_;
  const int64_t threshold_;

  // I/O thread only.
  bool started_ = false;
  int64_t stackLimit_ = 0;
  int64_t lastSteadyCheck_ = 0;
  int64_t lastSystemCheck_ = 0;
  int64_t lastLowReport_ = kNoLowPeriod;  // steady ns of the last low reading
};

}  // namespace dvr

#endif  // DVR_CORE_SYSTEM_MONITOR_H_
