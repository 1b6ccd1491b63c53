// Makes H.264 / H.265 access units (one picture each, Annex B) from the
// packets of an RTP video stream as libavformat hands them over with its
// frame parser off: a packet holds one NAL unit, a few (each after a start
// code), or a fragment of one (the first with a start code, the rest
// without).
//
// Where a unit ends is decided by the codec's own rules, never by the
// packets' times: those are derived by libavformat (from the RTP time and
// the sender reports) and the slices of one picture may come a tick apart.
// Once the current unit holds a slice, a new one starts
//   - at an access unit delimiter;
//   - at the first slice of the next picture (H.264: first_mb_in_slice 0;
//     H.265: first_slice_segment_in_pic_flag 1), together with the NAL
//     units that may only lead a picture which came after the last slice
//     (H.264: SPS, PPS, SEI, types 14..18; H.265, base layer: VPS, SPS,
//     PPS, prefix SEI, types 41..44 and 48..55). Followed by another slice
//     of the same picture instead (cameras repeat the parameter sets before
//     every slice of a key frame), those stay in the current unit.
// NAL units before the first slice (parameter sets sent apart) stay in
// front of that slice, so every unit handed out holds a picture. A unit is
// complete when the next one's first slice or delimiter arrives.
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

// What a NAL unit (`nal`: its first bytes, header first, no start code)
// says about where access units begin, as above.
enum class NalRole {
  kDelimiter,   // an access unit delimiter
  kLeading,     // may only lead a picture (parameter sets, prefix SEI, ...)
  kFirstSlice,  // the first slice of a picture
  kSlice,       // another slice (or one whose header is cut short)
  kOther,       // belongs to the unit it follows
};
NalRole RoleOf(rec::Codec codec, std::string_view nal);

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
  size_t leadingAt_ = std::string::npos;  // where the next unit begins if a first slice follows
  int64_t pendingPts_ = 0, pendingMono_ = 0;
};

}  // namespace dvr::cam

#endif  // DVR_PLUGINS_CAMERA_ACCESS_UNIT_H_
