#include "access_unit.h"

#include <algorithm>

#include "codec_params.h"

namespace dvr::cam {

NalRole RoleOf(rec::Codec codec, std::string_view nal) {
  const int t = NalType(codec, nal);
  if (codec == rec::kCodecH264) {
    if (t == 9) return NalRole::kDelimiter;
    if (t == 6 || t == 7 || t == 8 || (t >= 14 && t <= 18)) return NalRole::kLeading;
    // A slice with a header (data partitions B and C have none): the first
    // bit after the NAL header is first_mb_in_slice's ue(v), "1" for 0.
    if (t == 1 || t == 2 || t == 5) {
      return nal.size() >= 2 && (static_cast<uint8_t>(nal[1]) & 0x80) != 0 ? NalRole::kFirstSlice
                                                                          : NalRole::kSlice;
    }
    return t == 3 || t == 4 ? NalRole::kSlice : NalRole::kOther;
  }
  if (codec == rec::kCodecH265) {
    if (t < 0) return NalRole::kOther;
    // Units of other layers belong to the base layer's access unit.
    const int layer =
        ((static_cast<uint8_t>(nal[0]) & 1) << 5) | (static_cast<uint8_t>(nal[1]) >> 3);
    if (layer != 0) return NalRole::kOther;
    if (t == 35) return NalRole::kDelimiter;
    if ((t >= 32 && t <= 34) || t == 39 || (t >= 41 && t <= 44) || (t >= 48 && t <= 55)) {
      return NalRole::kLeading;
    }
    // first_slice_segment_in_pic_flag, the first bit after the header.
    if (t <= 31) {
      return nal.size() >= 3 && (static_cast<uint8_t>(nal[2]) & 0x80) != 0 ? NalRole::kFirstSlice
                                                                          : NalRole::kSlice;
    }
    return NalRole::kOther;
  }
  return NalRole::kOther;
}

void AccessUnitSplitter::Push(std::string_view packet, int64_t pts, int64_t mono,
                              const Sink& done) {
  size_t codeLen = 0;
  size_t at = NextStartCode(packet, 0, codeLen);
  size_t from = 0;
  if (at != 0 && pending_.empty()) {
    // The rest of a NAL unit whose start was missed: no start of anything.
    if (at == std::string_view::npos) return;
    from = at;
  }
  // packet[i] is pending_[i + shift] from here on.
  ptrdiff_t shift = static_cast<ptrdiff_t>(pending_.size()) - static_cast<ptrdiff_t>(from);
  pending_.append(packet.substr(from));
  while (at != std::string_view::npos) {
    const size_t begin = at + codeLen;
    size_t nextLen = 0;
    const size_t next = NextStartCode(packet, begin, nextLen);
    const size_t end = next == std::string_view::npos ? packet.size() : next;
    const NalRole role = RoleOf(codec_, packet.substr(begin, std::min<size_t>(3, end - begin)));
    const size_t pos = static_cast<size_t>(static_cast<ptrdiff_t>(at) + shift);
    if (pendingHasSlice_) {
      size_t cut = std::string::npos;
      switch (role) {
        case NalRole::kDelimiter: cut = pos; break;
        case NalRole::kFirstSlice: cut = leadingAt_ != std::string::npos ? leadingAt_ : pos; break;
        case NalRole::kSlice: leadingAt_ = std::string::npos; break;  // still the same picture
        case NalRole::kLeading:
          if (leadingAt_ == std::string::npos) leadingAt_ = pos;
          break;
        case NalRole::kOther: break;
      }
      if (cut != std::string::npos) {
        Unit u;
        u.data = std::string_view(pending_.data(), cut);
        u.pts = pendingPts_;
        u.mono = pendingMono_;
        done(u);
        pending_.erase(0, cut);
        shift -= static_cast<ptrdiff_t>(cut);
        pendingHasSlice_ = false;
        leadingAt_ = std::string::npos;
      }
    }
    if (!pendingHasSlice_ && (role == NalRole::kFirstSlice || role == NalRole::kSlice)) {
      pendingHasSlice_ = true;
      pendingPts_ = pts;
      pendingMono_ = mono;
    }
    at = next;
    codeLen = nextLen;
  }
}

}  // namespace dvr::cam
