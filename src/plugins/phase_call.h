// The plugin phase calls (Open, Close, Unload) under watch. A call that has
// not returned after the threshold is reported at Warning in the form the
// delivery watchdog uses:
//
//   Plugin 41:tp_crash in Close has not returned for 0.5 s
//   Plugin 41:tp_crash in Close returned after 0.8 s
//
// Every call is made on the calling thread (the main thread for the phases),
// so a plugin finds Close and Unload on the thread of its Load and Open. A
// watcher thread only looks at the clock.
//
// Shut-down is bounded: its steps (the plugins' Close and Unload calls and
// the core's work between them) are a ShutdownSteps list. When a call has
// been running for the limit, the watcher gives up on it: it reports it,
// takes over the list and makes the remaining steps itself, then the list's
// end step. A thread stuck in a plugin cannot be stopped; the plugin given up
// on is kept (its library stays mapped), and the stuck thread, should the
// call ever return, touches nothing the remaining steps own.
//
// Thread safety: any thread; calls and lists are independent. The report
// lines are logged on the watcher thread (stuck) or on the calling thread
// (returned).

#ifndef DVR_PLUGINS_PHASE_CALL_H_
#define DVR_PLUGINS_PHASE_CALL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dvr {

// Runs `call` on the calling thread; a watcher thread reports it when it
// runs past `thresholdNs`. `what` is "41:tp_crash in Open".
void runWatchedCall(const std::string& what, int64_t thresholdNs,
                    const std::function<void()>& call);

// The steps of a shut-down, made in order by one thread at a time: the thread
// that calls run(), or, once a plugin call has been stuck for the limit, the
// watcher that gave up on it.
class ShutdownSteps {
 public:
  using Step = std::function<void()>;

  // Report a call after `thresholdNs`, give up on it after `limitNs` (at
  // least the threshold).
  ShutdownSteps(int64_t thresholdNs, int64_t limitNs);

  // A step of the core's own, not watched.
  void add(Step step);
  // A plugin call, watched; `what` is "41:tp_crash in Close". When the call
  // is given up on, `leftBehind` is made on the watcher before the next step.
  void addCall(std::string what, Step call, Step leftBehind);

  // Makes the steps in order on the calling thread; true when it made them
  // all. False when a call was given up on: the watcher made the rest and
  // then `end` (on the shut-down of the process, `end` ends the process and
  // does not return); this thread came back from the stuck call later, and
  // must leave everything the steps use to the watcher. Once only.
  bool run(Step end);

  struct Entry {
    std::string what;  // empty: a step of the core's own
    Step step;
    Step leftBehind;
  };

 private:
  int64_t thresholdNs_;
  int64_t limitNs_;
  std::vector<Entry> entries_;
};

}  // namespace dvr

#endif  // DVR_PLUGINS_PHASE_CALL_H_
