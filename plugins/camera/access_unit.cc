#include "access_unit.h"

#include <algorithm>

#include "codec_params.h"

namespace dvr::cam {

bool IsSlice(rec::Codec codec, std::string_view nal) {
  const int t = NalType(codec, nal);
  if (codec == rec::kCodecH264) return t >= 1 && t <= 5;
  if (codec == rec::kCodecH265) return t >= 0 && t <= 31;
  return false;
}

bool StartsAccessUnit(rec::Codec codec, std::string_view nal) {
  const int t = NalType(codec, nal);
  if (codec == rec::kCodecH264) {
    if (t == 6 || t == 7 || t == 8 || t == 9 || (t >= 14 && t <= 18)) return true;
    // A slice with a header (data partitions B and C have none): the first
    // bit after the NAL header is first_mb_in_slice's ue(v), "1" for 0.
    if (t == 1 || t == 2 || t == 5) {
      return nal.size() >= 2 && (static_cast<uint8_t>(nal[1]) & 0x80) != 0;
    }
    return false;
  }
  if (codec == rec::kCodecH265) {
    if (nal.size() < 2) return false;
    // Units of other layers belong to the base layer's access unit.
    const int layer = ((static_cast<uint8_t>(nal[0]) & 1) << 5) | (static_cast<uint8_t>(nal[1]) >> 3);
    if (layer != 0) return false;
    if ((t >= 32 && t <= 35) || t == 39 || (t >= 41 && t <= 44) || (t >= 48 && t <= 55)) {
      return true;
    }
    // first_slice_segment_in_pic_flag, the first bit after the header.
    if (t <= 31) return nal.size() >= 3 && (static_cast<uint8_t>(nal[2]) & 0x80) != 0;
    return false;
  }
  return false;
}

void AccessUnitSplitter::Push(std::string_view packet, int64_t pts, int64_t mono,
                              const Sink& done) {
  size_t codeLen = 0;
  size_t at = NextStartCode(packet, 0, codeLen);
  size_t from = 0;  // bytes of `packet` before this are in pending_ or dropped
  if (at != 0 && pending_.empty()) {
    // The rest of a NAL unit whose start was missed: no start of anything.
    if (at == std::string_view::npos) return;
    from = at;
  }
  while (at != std::string_view::npos) {
    const size_t begin = at + codeLen;
    size_t nextLen = 0;
    const size_t next = NextStartCode(packet, begin, nextLen);
    // The NAL unit's first bytes: its header and the start of a slice header.
    const size_t end = next == std::string_view::npos ? packet.size() : next;
    const std::string_view head = packet.substr(begin, std::min<size_t>(3, end - begin));
    if (pendingHasSlice_ && StartsAccessUnit(codec_, head)) {
      pending_.append(packet.substr(from, at - from));
      Unit u;
      u.data = pending_;
      u.pts = pendingPts_;
      u.mono = pendingMono_;
      done(u);
      pending_.clear();
      pendingHasSlice_ = false;
      from = at;
    }
    if (!pendingHasSlice_ && IsSlice(codec_, head)) {
      pendingHasSlice_ = true;
      pendingPts_ = pts;
      pendingMono_ = mono;
    }
    at = next;
    codeLen = nextLen;
  }
  pending_.append(packet.substr(from));
}

}  // namespace dvr::cam
