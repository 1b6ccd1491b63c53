// The recorder's answers as the console reads them: the texts of a
// `summary` search and the frames of a `latest` search (both documented in
// recorder/README.md). Results of other providers fail these checks and are
// ignored by the caller.
//
// Thread safety: pure functions; any thread.

#ifndef DVR_SAMPLES_ADMIN_RECORDER_RESULTS_H_
#define DVR_SAMPLES_ADMIN_RECORDER_RESULTS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "search_query.h"

namespace admin {

// "summary stream=N first=US last=US stored_us=US bytes=N segments=N
// dropped=N not_written=N restamped=N held_us=US", read into the recorder's
// own record of it: dropped, not_written and restamped (frames of this
// recorder run dropped for a slow store, not written, stored under their
// arrival time) are 0 and held_us (how far back the stream's recordings
// will reach at its rate) -1 when a recorder does not send them.
using RecordedStream = dvr::rec::StreamSummary;

// "summary streams=N bytes=N index_bytes=N limit=N free=N reserve=N": the
// last text.
struct RecorderDisk {
  int64_t streams = 0;
  int64_t bytes = 0;
  int64_t indexBytes = 0;
  int64_t limitBytes = 0;    // the room the recordings have now; 0: no limit
  int64_t freeBytes = -1;    // -1: unknown
  int64_t reserveBytes = 0;  // free space the recorder keeps; 0: none (or not said)
};

enum class SummaryText { kNone, kStream, kDisk };

// Which summary text `text` is, filling `stream` or `disk`. kNone for
// anything else, a missing or non-numeric field, or a value out of range.
// Words the console does not know are skipped.
SummaryText parseSummaryText(std::string_view text, RecordedStream& stream, RecorderDisk& disk);

// A recorder frame: 32-byte header (magic "FRAM", version 1 or 2, kind,
// stream, sequence, capture time, data length, data CRC), then the data (a
// version 1 video frame: one JPEG; version 2: a camera's media frame, read
// here no further).
constexpr uint16_t kFrameEnd = 0;  // end of a search's results
constexpr uint16_t kFrameVideo = 1;

struct RecorderFrame {
  uint16_t version = 0;
  uint16_t kind = 0;
  uint32_t stream = 0;
  uint32_t sequence = 0;
  int64_t captureUs = 0;
  std::string_view data;  // within the parsed buffer
};

// False unless `length` bytes at `data` are a frame with a well-formed
// header whose data length matches (the data checksum is not checked).
bool parseRecorderFrame(const void* data, size_t length, RecorderFrame& frame);

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_RECORDER_RESULTS_H_
