/*
 * Keeps one deque of waiting frames per stream. Push numbers arrivals with a counter shared by all
 * streams and trims only the stream it added to; Pop merges the deques by that number. The byte
 * totals and size_ must change together with the deques.
 */
#include "write_queue.h"

#include "frame.h"

namespace dvr::rec {

void WriteQueue::Count(uint32_t stream, const QueuedFrame& frame) {
  DropCount& d = drops_[stream];
  ++d.frames;
  d.bytes += frame.length;
}

void WriteQueue::Drop(Stream& s, uint32_t stream, size_t count,
                      std::vector<QueuedFrame>& dropped) {
  for (size_t i = 0; i < count; ++i) {
    // f refers into the deque, so it must be counted and copied before pop_front.
    const QueuedFrame& f = s.waiting.front().frame;
    Count(stream, f);
    s.bytes -= f.length;
    dropped.push_back(f);
    s.waiting.pop_front();
    --size_;
  }
}

void WriteQueue::Push(const QueuedFrame& frame, std::vector<QueuedFrame>& dropped) {
  Stream& s = streams_[frame.stream];
  if (frame.kind == kVideo) s.hasVideo = true;
  // Once a stream has shown video, its later audio and alarm frames no longer start units.
  const bool startsUnit = frame.kind == kVideo ? frame.key : !s.hasVideo;
  if (s.awaitKey) {
    if (!startsUnit) {
      // Belongs to a unit whose start was dropped.
      Count(frame.stream, frame);
      dropped.push_back(frame);
      return;
    }
    s.awaitKey = false;
  }
  s.waiting.push_back({frame, nextOrder_++, startsUnit});
  s.bytes += frame.length;
  ++size_;
  while (s.bytes > bound_ && s.waiting.size() > 1) {
    // The oldest unit: up to the next frame that starts one.
    size_t cut = 1;
    while (cut < s.waiting.size() && !s.waiting[cut].startsUnit) ++cut;
    // With bound 1000, a key frame of 400 and three frames of 300 make 1300: cut reaches 4 and the
    // queue empties.
    if (cut == s.waiting.size()) {
      // One unit, over the bound: all of it, and what follows up to the
      // stream's next unit.
      s.awaitKey = true;
    }
    Drop(s, frame.stream, cut, dropped);
  }
}

size_t WriteQueue::Pop(size_t limit, std::vector<QueuedFrame>& out) {
  size_t taken = 0;
  while (taken < limit && size_ > 0) {
    Stream* oldest = nullptr;
    for (auto& [number, s] : streams_) {
      // Each deque is in arrival order, so the smallest front is the oldest frame overall.
      if (!s.waiting.empty() &&
          (oldest == nullptr || s.waiting.front().order < oldest->waiting.front().order)) {
        oldest = &s;
      }
    }
    out.push_back(oldest->waiting.front().frame);
    oldest->bytes -= oldest->waiting.front().frame.length;
    oldest->waiting.pop_front();
    --size_;
    ++taken;
  }
  return taken;
}

int64_t WriteQueue::Bytes(uint32_t stream) const {
  const auto it = streams_.find(stream);
  return it == streams_.end() ? 0 : it->second.bytes;
}

}  // namespace dvr::rec
