// The cameras' live frames on their way to the console's live viewers.
//
//   dispatcher thread   push(): a copy of a version 2 video or audio frame
//                       into its stream's bounded input queue (a full queue
//                       drops the frame and counts it); never waits on
//                       anything but that queue's lock.
//   live thread         per stream: the frames since the newest key frame
//                       (bounded in bytes: beyond it nothing is kept until
//                       the next key frame), the codec parameters of the
//                       connection, and, while somebody watches, one
//                       LiveMuxer whose init and segments every viewer of
//                       the stream gets; a stream nobody watches is not
//                       muxed. A new viewer gets the init and the segments
//                       since the newest key frame at once. No frame for
//                       the stall time: a "stalled" state to its viewers,
//                       "live" when frames come again.
//   server thread       a viewer's socket takes its messages (take()); the
//                       camera plugin's state, polled, tells the live
//                       thread which cameras lost their connection
//                       (cameraLinks()): their viewers get "gone" at once,
//                       "live" and a new init when frames come again.
//
// A camera's main stream and its live sub-stream (frames with flag 8) are
// two streams of the hub, keyed by key(stream, sub).
//
// Each viewer has a queue bounded in bytes and messages: when a segment
// does not fit, the queued segments are dropped and the viewer gets a
// "skip" message and segments again from the next key frame; it never
// holds more than its bound nor slows the camera or other viewers.
//
// Thread safety: as above; join(), leave(), known() from any thread.

#ifndef DVR_SAMPLES_ADMIN_LIVE_HUB_H_
#define DVR_SAMPLES_ADMIN_LIVE_HUB_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera_list.h"

namespace admin {

struct LiveLimits {
  size_t inputFrames = 256;         // per stream, waiting for the live thread
  size_t inputBytes = 8u << 20;     // per stream, likewise
  size_t keptBytes = 4u << 20;      // per stream: the frames since the key frame
  size_t viewerBytes = 8u << 20;    // per viewer, queued for its socket
  size_t viewerMessages = 1024;     // per viewer, likewise
  std::chrono::milliseconds stall{2000};
  size_t maxViewers = 32;
};

// One viewer's queue. The live thread fills it, the socket empties it.
class LiveViewer {
 public:
  struct Message {
    bool text = false;
    std::shared_ptr<const std::string> bytes;
  };
  LiveViewer(uint32_t stream, LiveLimits limits, std::function<void()> wake)
      : stream_(stream), limits_(limits), wake_(std::move(wake)) {}

  uint32_t stream() const { return stream_; }
  // Moves the queued messages to `out` (server thread); the next message
  // queued wakes the socket again.
  void take(std::deque<Message>& out);
  // Bytes queued now (a test's measure of the bound).
  size_t queuedBytes() const;
  uint64_t skippedFrames() const;

  // Live thread.
  void sendText(std::string text);
  void sendInit(std::string text, std::shared_ptr<const std::string> segment);
  void sendSegment(std::shared_ptr<const std::string> segment, bool video, bool key);
  // Frames the viewer misses (dropped before the live thread saw them):
  // segments resume at the next key frame.
  void lose(uint64_t frames);

 private:
  void queue(Message m, bool wake);
  void dropSegments();

  const uint32_t stream_;
  const LiveLimits limits_;
  const std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::deque<Message> queue_;   // guarded
  std::deque<bool> isSegment_;  // guarded: per queued message
  size_t bytes_ = 0;            // guarded
  bool waitKey_ = false;        // guarded: segments resume at a key frame
  bool woken_ = false;          // guarded: a wake-up is on its way
  uint64_t missed_ = 0;         // guarded: frames left out since the last skip message
  uint64_t skippedTotal_ = 0;   // guarded
};

class LiveHub {
 public:
  explicit LiveHub(LiveLimits limits = {});
  ~LiveHub();
  LiveHub(const LiveHub&) = delete;
  LiveHub& operator=(const LiveHub&) = delete;

  void start();
  void stop();

  // The hub's stream of camera stream n's main stream or live sub-stream.
  static uint32_t key(uint32_t stream, bool sub) { return stream | (sub ? kSubKey : 0); }

  // Dispatcher thread: a live video or audio event's payload.
  void push(const void* data, size_t length);
  // Whether stream n (its live sub-stream with `sub`) delivered a live frame
  // since the start.
  bool known(uint32_t stream, bool sub = false) const;
  // The cameras' connections as the camera plugin last told, asked for at
  // `asked`: a stream whose connection is down and that delivered no frame
  // since `asked` is gone.
  void cameraLinks(std::vector<CameraLink> links, std::chrono::steady_clock::time_point asked);
  // A new viewer of hub stream `key` (key()); null at the viewers' limit.
  // `wake` is called (from the live thread) when its queue gets a message
  // after being taken empty.
  std::shared_ptr<LiveViewer> join(uint32_t key, std::function<void()> wake);
  void leave(const std::shared_ptr<LiveViewer>& viewer);
  // Frames dropped at the input queues so far.
  uint64_t dropped() const;
  size_t viewers() const;

 private:
  struct Input {
    std::deque<std::shared_ptr<const std::string>> frames;
    size_t bytes = 0;
    uint64_t lost = 0;  // dropped since the live thread last took
  };
  static constexpr uint32_t kSubKey = 1u << 16;
  struct Stream;
  void run();
  void applyLinks();
  void handle(uint32_t n, Stream& s, const std::shared_ptr<const std::string>& frame);
  void startMuxer(uint32_t n, Stream& s);
  void deliver(uint32_t n, Stream& s, const std::vector<struct LivePiece>& pieces);
  void checkStalls();

  const LiveLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;                                             // guarded
  std::map<uint32_t, Input> inputs_;                                 // guarded
  std::set<uint32_t> known_;                                         // guarded
  std::vector<std::shared_ptr<LiveViewer>> joining_, leaving_;       // guarded
  std::vector<CameraLink> links_;                                    // guarded: not yet applied
  std::chrono::steady_clock::time_point linksAsked_{};               // guarded
  bool linksNew_ = false;                                            // guarded
  size_t viewers_ = 0;                                               // guarded
  uint64_t dropped_ = 0;                                             // guarded
  std::thread thread_;

  // Live thread only.
  std::map<uint32_t, std::unique_ptr<Stream>> streams_;
};

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_LIVE_HUB_H_
