// Makes H.264 / H.265 access units (one picture each, Annex B) from the
// packets of an RTP video stream as libavformat hands them over with its
// frame parser off: a packet holds one NAL unit, a few (each after a start
// code), or a fragment of one (the first with a start code, the rest
// without).
//
// Where a unit ends is decided by the codec's own rules, never by the
// packets' times: those are derived by libavformat (from the RTP time and
// the sender reports) and the slices of one picture may come a tick apart.
// A new unit starts, once the current one holds a slice, at
//   H.264: an access unit delimiter, SPS, PPS, SEI or NAL types 14..18, or a
//          slice (types 1, 2, 5) whose first_mb_in_slice is 0;
//   H.265: (base layer) an access unit delimiter, VPS, SPS, PPS, prefix SEI
//          or NAL types 41..44 and 48..55, or a slice segment whose
//          first_slice_segment_in_pic_flag is 1.
// NAL units before the first slice (parameter sets sent apart) stay in
// front of that slice, so every unit handed out holds a picture. A unit is
// complete when the first NAL unit of the next one arrives.
//
// Thread safety: one per connection, used by the camera's thread only.

#ifndef DVR_PLUGINS_CAMERA_ACCESS_UNIT_H_
#define DVR_PLUGINS_CAMERA_ACCESS_UNIT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "frame.h"

namespace dvr::cam {

// True when the NAL unit `nal` (header first, no start code) starts a new
// access unit after one that already holds a slice.
bool StartsAccessUnit(rec::Codec codec, std::string_view nal);

// True when `nal` is a slice (VCL NAL unit) of a coded picture.
bool IsSlice(rec::Codec codec, std::string_view nal);

class AccessUnitSplitter {
 public:
  explicit AccessUnitSplitter(rec::Codec codec) : codec_(codec) { pending_.reserve(256 << 10); }

  struct Unit {
    std::string_view data;  // valid during the call only
    int64_t pts = 0;        // of the packet that brought the unit's first slice
    int64_t mono = 0;       // when that packet arrived
  };
  using Sink = std::function<void(const Unit&)>;

  // Adds one packet that arrived at `mono` with time `pts`; `done` gets
  // each unit the packet completes (normally none or one). Bytes that
  // continue a NAL unit whose start was never seen (the first packets of a
  // connection) are dropped.
  void Push(std::string_view packet, int64_t pts, int64_t mono, const Sink& done);

  // Bytes held for the unit being assembled.
  size_t PendingSize() const { return pending_.size(); }

 private:
  rec::Codec codec_;
  std::string pending_;
  bool pendingHasSlice_ = false;
  int64_t pendingPts_ = 0, pendingMono_ = 0;
};

}  // namespace dvr::cam

#endif  // DVR_PLUGINS_CAMERA_ACCESS_UNIT_H_
