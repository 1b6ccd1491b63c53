// One network camera: a thread of its own that pulls the camera's RTSP
// stream with libavformat and hands every access unit, as it arrived (never
// decoded), to a sink as a version 2 frame (frame.h). A camera that goes
// away (refused, cut, stalled, bad data) is retried with backoff, and tried
// at once when a probe between tries finds it answering again
// (camera_probe.h); every blocking libavformat call is bounded by an
// interrupt callback with a deadline, stop() and a budget of the memory the
// call makes the thread take (memory_budget.h), and the host name is
// resolved with the same deadline before libavformat sees the URL
// (host_resolver.h), so the thread always ends within a second of stop().
//
// Thread safety: start() and stop() from one controlling thread; state()
// from any thread; the sink runs on the camera's thread.

#ifndef DVR_PLUGINS_CAMERA_RTSP_CAMERA_H_
#define DVR_PLUGINS_CAMERA_RTSP_CAMERA_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "camera_config.h"
#include "camera_probe.h"
#include "camera_state.h"
#include "host_resolver.h"

namespace dvr::cam {

class RtspCamera {
 public:
  // Posts one frame; the result as the core's: 0 taken, 5 throttled, else
  // refused.
  // The frame is valid during the call only.
  using Sink = std::function<int32_t(uint16_t kind, std::string_view frame)>;
  using Logger = std::function<void(int level, const std::string& text)>;

  RtspCamera(CameraConfig config, int backoffMinMs, int backoffMaxMs, Sink sink, Logger log);
  ~RtspCamera();  // stops

  void start();
  // Asks the thread to end and joins it.
  void stop();
  CameraState state() const;

 private:
  struct Connection;
  void run();
  // One connection, until it fails or stop; the error text (empty on stop).
  // `silent`: the camera stopped answering rather than answered with an
  // error (RetrySchedule).
  std::string session(bool& delivered, bool& silent);
  void setState(const std::function<void(CameraState&)>& change) const;
  bool waitFor(int ms);
  // Waits `ms` before the next try, probing the camera meanwhile: returns
  // early when it answers again (true) or on stop.
  bool waitForReturn(int ms, RetrySchedule& schedule);

  const CameraConfig config_;
  const int backoffMinMs_, backoffMaxMs_;
  const Sink sink_;
  const Logger log_;
  std::string who_;  // "camera <stream>" and the name, in log lines
  HostResolver resolver_;  // the camera's thread only
  ProbeTarget probe_;      // the camera's thread only
  bool canProbe_ = false;  // probe_ is set: the host was resolved once
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  mutable std::mutex stateMu_;
  mutable CameraState state_;
};

}  // namespace dvr::cam

#endif  // DVR_PLUGINS_CAMERA_RTSP_CAMERA_H_
