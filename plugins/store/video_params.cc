// Codec parameters of stored video (see video_params.h for the contract).

#include "video_params.h"

#include <algorithm>

#include "frame.h"
#include "recording_runs.h"

namespace dvr::rec {

// Recovers codec parameters from two places: the start codes of one raw access unit, and the
// frames already in the store. The scan here stands apart from the store; it cuts the unit at 3-
// or 4-byte start codes and keeps the parameter sets that precede the first picture, so the result
// is empty when there are none. The two store lookups share one backward search, which reads the
// index in growing windows and stops after the first window with a hit. Finding nothing there is
// still success: callers must check out.found, while false means an index error or cancellation.
std::string InBandParameterSets(uint16_t codec, std::string_view au) {
  std::string out;
  size_t i = 0;
  const size_t n = au.size();
  auto findStart = [&](size_t from, size_t& codeLen) -> size_t {
    for (size_t k = from; k + 3 <= n; ++k) {
      if (au[k] == 0 && au[k + 1] == 0) {
        if (au[k + 2] == 1) {
          codeLen = 3;
          return k;
        }
        // Matching the longer code at its first zero keeps that zero out of the preceding unit.
        if (k + 4 <= n && au[k + 2] == 0 && au[k + 3] == 1) {
          codeLen = 4;
          return k;
        }
      }
    }
    codeLen = 0;
    return n;
  };
  size_t codeLen = 0;
  i = findStart(0, codeLen);
  while (i < n) {
    const size_t begin = i + codeLen;
    size_t nextLen = 0;
    // With no further start code this is n, so the last unit runs to the end of the buffer and the
    // loop then finishes.
    const size_t next = findStart(begin, nextLen);
    std::string_view nal = au.substr(begin, next - begin);
    while (!nal.empty() && nal.back() == 0) nal.remove_suffix(1);  // trailing zeros
    if (!nal.empty()) {
      const uint8_t b = static_cast<uint8_t>(nal[0]);
      // The unit type sits in different bits per codec: an H.264 byte 0x67 gives 0x67 & 0x1F = 7,
      // while 0x40 in the other branch gives 0x40 >> 1 = 32, both parameter sets.
      const int type = codec == kCodecH264 ? (b & 0x1F) : ((b >> 1) & 0x3F);
      const bool isParams = codec == kCodecH264 ? (type == 7 || type == 8)
                                                : (type >= 32 && type <= 34);
      const bool isPicture = codec == kCodecH264 ? (type >= 1 && type <= 5) : (type <= 31);
      if (isPicture) break;
      if (isParams) {
        // The explicit length is needed because the literal begins with zero bytes. Units that had
        // a 3-byte start code also come out with four.
        out.append("\0\0\0\1", 4);
        out.append(nal);
      }
    }
    i = next;
    codeLen = nextLen;
  }
  return out;
}

namespace {

// The newest frame of `kind` in [floorUs, beforeUs) that carries codec
// parameters of a codec of that kind (see NewestVideoParamsBefore).
// `everyFrame` false: only frames that start a run of sequence numbers (a
// connection's first, or the first after frames went missing) and the first
// of each window are read, where a source sends its parameters.
bool NewestParamsBefore(StoreReader& reader, uint32_t stream, uint16_t kind, bool everyFrame,
                        int64_t floorUs, int64_t beforeUs, StoredParams& out, std::string& error,
                        const std::atomic<bool>* cancel, bool* cancelled) {
  constexpr int64_t kFirstWindowUs = 32'000'000;
  out = StoredParams{};
  int64_t hi = beforeUs;
  int64_t width = kFirstWindowUs;
  std::string body;
  bool stopped = false;
  while (hi > floorUs && !out.found) {
    // Comparing the distance rather than computing hi - width first keeps lo from passing the
    // floor. The windows reach back 32 s, then 64 s, then 128 s, each ending where the previous
    // one began.
    const int64_t lo = hi - floorUs > width ? hi - width : floorUs;
    SearchQuery q;
    q.stream = stream;
    q.fromUs = lo;
    q.toUs = hi;
    q.kinds = kind;
    std::string why;
    bool first = true;
    uint32_t lastSequence = 0;
    const bool ok = QueryInWindows(reader, q, [&](const IndexedRecord& r) {
      if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
        stopped = true;
        return false;
      }
      // A repeated or backward number counts as a start too. lastSequence is updated even for
      // frames that are then skipped, otherwise every later frame would look like a gap.
      const bool starts = first || r.sequence == 0 || r.sequence != lastSequence + 1;
      first = false;
      lastSequence = r.sequence;
      if (!everyFrame && !starts) return true;
      // The codec test comes first so that records without one cost no body read. Unreadable or
      // unparsable frames are passed over, not treated as errors.
      if (r.codec == kCodecNone || !reader.Read(r, body)) return true;
      MediaFrame m;
      if (!ParseMediaFrame(body.data(), body.size(), m) || m.params.empty()) return true;
      if (CodecKind(m.media.codec) != kind) return true;
      // The scan goes on after a hit, so a later match in the same window replaces this one.
      out.found = true;
      out.us = r.captureUs;
      out.codec = m.media.codec;
      out.params.assign(m.params);
      return true;
    }, why);
    if (!ok) {
      error = "cannot read the index: " + why;
      return false;
    }
    if (stopped) {
      if (cancelled != nullptr) *cancelled = true;
      error = "cancelled";
      return false;
    }
    hi = lo;
    // Saturates instead of overflowing when the range is very long.
    width = width > INT64_MAX / 2 ? INT64_MAX : width * 2;
  }
  return true;
}

}  // namespace

bool NewestVideoParamsBefore(StoreReader& reader, uint32_t stream, int64_t floorUs,
                             int64_t beforeUs, StoredParams& out, std::string& error,
                             const std::atomic<bool>* cancel, bool* cancelled) {
  // Video passes everyFrame as true, so parameters are found even in the middle of an unbroken
  // run.
  return NewestParamsBefore(reader, stream, kVideo, true, floorUs, beforeUs, out, error, cancel,
                            cancelled);
}

bool NewestAudioParamsBefore(StoreReader& reader, uint32_t stream, int64_t floorUs,
                             int64_t beforeUs, StoredParams& out, std::string& error,
                             const std::atomic<bool>* cancel, bool* cancelled) {
  // Where the connection's first audio frame should be: the sequence number
  // of the newest frame at beforeUs counts the frames since then, at the
  // spacing of the last seconds. Looked for there first.
  SearchQuery q;
  q.stream = stream;
  q.kinds = kAudio;
  q.fromUs = beforeUs > floorUs + 10'000'000 ? beforeUs - 10'000'000 : floorUs;
  // The extra microsecond takes in a frame captured exactly at beforeUs.
  q.toUs = beforeUs + 1;
  bool any = false;
  IndexedRecord first, last;
  std::string why;
  if (!QueryInWindows(reader, q, [&](const IndexedRecord& r) {
        if (!any) first = r;
        any = true;
        last = r;
        return true;
      }, why)) {
    error = "cannot read the index: " + why;
    return false;
  }
  // Both differences must be positive, which rules out a zero divisor and unsigned wraparound.
  // Otherwise no estimate is made and the full search below runs.
  if (any && last.sequence > first.sequence && last.captureUs > first.captureUs) {
    const double spacing = static_cast<double>(last.captureUs - first.captureUs) /
                           static_cast<double>(last.sequence - first.sequence);
    const int64_t back = static_cast<int64_t>(spacing * static_cast<double>(last.sequence));
    const int64_t estUs = last.captureUs - back;
    // The margin grows by 2% of the distance to absorb error in the spacing. Sequences 3000 to
    // 3500 over 10 s give 20 ms per frame, so back is 70 s and the margin 61.4 s.
    const int64_t margin = 60'000'000 + back / 50;
    const int64_t lo = std::max(floorUs, estUs - margin);
    const int64_t hi = std::min(beforeUs, estUs + margin);
    if (lo < hi) {
      if (!NewestParamsBefore(reader, stream, kAudio, false, lo, hi, out, error, cancel,
                              cancelled)) {
        return false;
      }
      if (out.found) return true;
    }
  }
  // Reached when there was no usable estimate or its range held nothing; covers the whole range
  // from beforeUs down to the floor.
  return NewestParamsBefore(reader, stream, kAudio, false, floorUs, beforeUs, out, error, cancel,
                            cancelled);
}

}  // namespace dvr::rec
