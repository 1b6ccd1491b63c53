// The plugin phase calls (Open, Close, Unload) under watch. A call that has
// not returned after the threshold is reported at Warning in the form the
// delivery watchdog uses:
//
//   Plugin 41:tp_crash in Close has not returned for 0.5 s
//   Plugin 41:tp_crash in Close returned after 0.8 s
//
// A bounded call runs on a thread of its own while the caller waits; once it
// has been running for the limit the caller gives up on it and goes on. A
// thread stuck in a plugin cannot be stopped: it is left running (detached),
// and the work it owns (the plugin reference held by `call`) is never
// released, so the library it is inside stays mapped.
//
// Thread safety: any thread; calls are independent. The report lines are
// logged on the waiting thread (bounded) or on a short-lived watcher thread.

#ifndef DVR_PLUGINS_PHASE_CALL_H_
#define DVR_PLUGINS_PHASE_CALL_H_

#include <cstdint>
#include <functional>
#include <string>

namespace dvr {

// Runs `call` on the calling thread; a watcher thread reports it when it
// runs past `thresholdNs`. `what` is "41:tp_crash in Open".
void runWatchedCall(const std::string& what, int64_t thresholdNs,
                    const std::function<void()>& call);

// Runs `call` on a thread of its own and waits for it, reporting it past
// `thresholdNs`. True when it returned; false when it was still running
// after `limitNs` (>= thresholdNs): the thread is left running with `call`.
bool runBoundedCall(const std::string& what, int64_t thresholdNs, int64_t limitNs,
                    std::function<void()> call);

}  // namespace dvr

#endif  // DVR_PLUGINS_PHASE_CALL_H_
