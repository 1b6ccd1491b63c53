// The recorded runs of a stream in a time window, and the gaps between
// them, for a timeline: consecutive frames closer than `gapUs` to each other
// belong to one run.
//
// Thread safety: ListRuns uses only its arguments.

#ifndef DVR_RECORDER_RECORDING_RUNS_H_
#define DVR_RECORDER_RECORDING_RUNS_H_

#include <cstdint>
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

// The runs of `stream` that overlap [fromUs, toUs), oldest first, cut to
// the window. False with `error` set when the index cannot be read.
bool ListRuns(StoreReader& reader, uint32_t stream, int64_t fromUs, int64_t toUs, int64_t gapUs,
              std::vector<RecordedRun>& runs, std::string& error);

}  // namespace dvr::rec

#endif  // DVR_RECORDER_RECORDING_RUNS_H_
