/*
 * Turns raw search results into plain structs and refuses what does not fit, which is how a caller
 * tells foreign results apart. The text parser first collects the words into an array by field
 * number, with a bit mask of the fields seen, and then decides from that mask which of the two
 * texts it has. The frame parser leaves the header to ParseFrame and copies the fields out.
 * Neither touches its outputs when it refuses.
 */
#include "recorder_results.h"

#include <charconv>
#include <initializer_list>

#include "frame.h"

namespace admin {
namespace {

// A whole decimal integer (optional leading '-'), nothing else.
bool number(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // Both tests are needed: "12x" converts to 12 without an error but stops before the end, while a
  // number too large for int64_t sets ec.
  return ec == std::errc() && ptr == end;
}

}  // namespace

SummaryText parseSummaryText(std::string_view text, RecordedStream& stream, RecorderDisk& disk) {
  constexpr std::string_view kTag = "summary ";
  if (text.substr(0, kTag.size()) != kTag) return SummaryText::kNone;
  text.remove_prefix(kTag.size());
  // Fields as found: bit i set when field i was read.
  enum {
    kStream, kFirst, kLast, kStored, kBytes, kSegments, kDropped, kNotWritten, kRestamped,
    kHeld, kStreams, kIndex, kLimit, kFree, kReserve, kCount
  };
  static constexpr std::string_view kKeys[kCount] = {
      "stream", "first", "last", "stored_us", "bytes", "segments", "dropped", "not_written",
      "restamped", "held_us", "streams", "index_bytes", "limit", "free", "reserve"};
  int64_t values[kCount] = {};
  // An absent held_us must read as -1, since 0 is a valid value; the other optional fields keep
  // their 0.
  values[kHeld] = -1;
  uint32_t seen = 0;
  while (!text.empty()) {
    const size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    if (word.empty()) continue;
    const size_t eq = word.find('=');
    // A word without '=' refuses the whole text, whereas an unknown key with one matches nothing
    // below and is passed over.
    if (eq == std::string_view::npos) return SummaryText::kNone;
    for (int i = 0; i < kCount; ++i) {
      if (word.substr(0, eq) != kKeys[i]) continue;
      // A known field given twice is refused too, so no value can silently replace an earlier one.
      if ((seen & (1u << i)) != 0 || !number(word.substr(eq + 1), values[i])) {
        return SummaryText::kNone;
      }
      seen |= 1u << i;
    }
  }
  auto has = [&](std::initializer_list<int> fields) {
    for (int f : fields) {
      if ((seen & (1u << f)) == 0) return false;
    }
    return true;
  };
  // Keys are compared whole, so "streams=4" does not set kStream and the disk text falls through
  // to the checks below.
  if (has({kStream})) {
    if (!has({kFirst, kLast, kStored, kBytes, kSegments}) || values[kStream] < 1 ||
        values[kStream] > 999 || values[kFirst] > values[kLast] || values[kStored] < 0 ||
        values[kBytes] < 0 || values[kSegments] < 0 || values[kDropped] < 0 ||
        values[kNotWritten] < 0 || values[kRestamped] < 0 || values[kHeld] < -1) {
      return SummaryText::kNone;
    }
    // Filled by position: the order here must follow the members of the struct.
    stream = RecordedStream{static_cast<uint32_t>(values[kStream]), values[kFirst], values[kLast],
                            values[kStored], values[kBytes], values[kSegments],
                            values[kDropped], values[kNotWritten], values[kRestamped],
                            values[kHeld]};
    return SummaryText::kStream;
  }
  // reserve is not required here and stays 0 when absent; free may be -1, for unknown.
  if (!has({kStreams, kBytes, kIndex, kLimit, kFree}) || values[kStreams] < 0 ||
      values[kBytes] < 0 || values[kIndex] < 0 || values[kLimit] < 0 || values[kFree] < -1 ||
      values[kReserve] < 0) {
    return SummaryText::kNone;
  }
  disk = RecorderDisk{values[kStreams], values[kBytes], values[kIndex], values[kLimit],
                      values[kFree], values[kReserve]};
  return SummaryText::kDisk;
}

bool parseRecorderFrame(const void* data, size_t length, RecorderFrame& frame) {
  dvr::rec::FrameHeader h;
  if (data == nullptr || !dvr::rec::ParseFrame(data, length, h)) return false;
  frame.version = h.version;
  frame.kind = h.kind;
  frame.stream = h.stream;
  frame.sequence = h.sequence;
  frame.captureUs = h.captureUs;
  // A view, not a copy: it is valid only as long as the caller's buffer.
  frame.data = std::string_view(static_cast<const char*>(data) + dvr::rec::kFrameHeaderSize,
                                h.dataLen);
  return true;
}

}  // namespace admin
