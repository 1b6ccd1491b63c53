// The recorder's queue of frames waiting for the writer thread: bounded in
// bytes per stream, so that a slow disk costs the oldest waiting video of
// the stream that is behind and never blocks the dispatcher or grows memory
// without end.
//
// A frame is pushed with its payload (the core's block, held until the
// frame is written or dropped) and leaves either through Pop (the writer
// takes the oldest frames across all streams, in arrival order) or as a
// dropped frame handed back by Push, whose payload the caller gives back at
// once.
//
// Past the bound of a stream, Push drops that stream's oldest waiting frames
// a whole unit at a time. A unit starts at a frame a decoder can start from:
// a video key frame (version 2, flag kKeyFrame), a version 1 video frame
// (each is a whole picture) and, in a stream that has sent no video, any
// frame; the audio and alarm frames queued between two such frames belong to
// the unit of the first (the time span of that GOP). So what is stored stays
// decodable: when the stream's queue is one unit whose key frame was already
// taken (or dropped), the whole queue goes, and the stream's next frames are
// dropped on arrival until its next key frame. A single frame is never
// dropped for being over the bound on its own: a stream always keeps its
// newest frame, so the bound holds to within one frame. Streams do not share
// the bound: one slow stream never makes another drop.
//
// Thread safety: none; the recorder holds its own mutex around every call.

#ifndef DVR_STORE_WRITE_QUEUE_H_
#define DVR_STORE_WRITE_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace dvr::rec {

struct QueuedFrame {
  const void* data = nullptr;  // the payload, owned by the caller
  uint32_t length = 0;
  uint32_t stream = 0;
  uint16_t kind = 0;           // Kind (frame.h)
  bool key = true;             // a decoder can start here (see above)
  int64_t restampUs = 0;       // store under this capture time instead (0: its own)
};

// What was dropped of one stream since the queue was made.
struct DropCount {
  uint64_t frames = 0;
  uint64_t bytes = 0;
};

class WriteQueue {
 public:
  // `boundBytes`: the most a stream's waiting frames may hold (at least 1).
  explicit WriteQueue(int64_t boundBytes) : bound_(boundBytes < 1 ? 1 : boundBytes) {}

  // Queues `frame`; frames dropped to keep the bound (possibly `frame`
  // itself) are appended to `dropped`, oldest first, and counted.
  void Push(const QueuedFrame& frame, std::vector<QueuedFrame>& dropped);
  // Moves up to `limit` of the oldest waiting frames (across streams, in
  // arrival order) to the end of `out`; returns how many.
  size_t Pop(size_t limit, std::vector<QueuedFrame>& out);

  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }
  int64_t Bytes(uint32_t stream) const;
  // Streams that dropped frames, by stream number.
  const std::map<uint32_t, DropCount>& Drops() const { return drops_; }

 private:
  struct Waiting {
    QueuedFrame frame;
    uint64_t order;    // arrival number
    bool startsUnit;
  };
  struct Stream {
    std::deque<Waiting> waiting;
    int64_t bytes = 0;
    bool hasVideo = false;   // a video frame was pushed
    bool awaitKey = false;   // frames are dropped until the next unit starts
  };
  void Drop(Stream& s, uint32_t stream, size_t count, std::vector<QueuedFrame>& dropped);
  void Count(uint32_t stream, const QueuedFrame& frame);

  const int64_t bound_;
  std::map<uint32_t, Stream> streams_;
  std::map<uint32_t, DropCount> drops_;
  uint64_t nextOrder_ = 0;
  size_t size_ = 0;
};

}  // namespace dvr::rec

#endif  // DVR_STORE_WRITE_QUEUE_H_
