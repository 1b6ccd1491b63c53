// The recorded runs of a stream in a time window, and the gaps between
// them, for a timeline: consecutive frames closer than `gapUs` to each other
// belong to one run.
//
// Thread safety: ListRuns uses only its arguments.

#ifndef DVR_STORE_RECORDING_RUNS_H_
#define DVR_STORE_RECORDING_RUNS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store.h"

namespace dvr::rec {

struct RecordedRun {
  int64_t fromUs = 0;  // capture time of its first frame
  int64_t toUs = 0;    // capture time of its last frame
  std::string codec;   // CodecName() of its video (or of its audio without video); "jpeg" for old frames
                       // ("pcm" for old sound without pictures)
  int64_t bytes = 0;   // stored bytes of its frames
  uint64_t frames = 0;
};

// StoreReader::Query over a long range, asked in windows of 8 s (and past
// empty stretches at once): each page of one long query costs time in
// proportion to the rows before it in the range, so an hour asked at once
// would cost the square of its frames. Same records, same order; `limit`
// is not used.
bool QueryInWindows(StoreReader& reader, const SearchQuery& query,
                    const std::function<bool(const IndexedRecord&)>& each, std::string& error);

// The runs of `stream` that overlap [fromUs, toUs), oldest first, cut to
// the window. False with `error` set when the index cannot be read.
bool ListRuns(StoreReader& reader, uint32_t stream, int64_t fromUs, int64_t toUs, int64_t gapUs,
              std::vector<RecordedRun>& runs, std::string& error);

}  // namespace dvr::rec

#endif  // DVR_STORE_RECORDING_RUNS_H_
