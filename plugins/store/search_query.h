// The search query of the recorder: the payload text of a search request,
// space-separated words. Three forms:
//
//   stream=1 from=1765800000000000 to=1765800005000000 kinds=video,audio limit=100
//   latest stream=1 kinds=video
//   summary
//
// The range form (key=value words only) selects the stored frames of a
// stream in a time range:
//
//   stream=N    required: the stream number (1..999)
//   from=US     first capture time, microseconds since 1970 UTC (default 0)
//   to=US       end of the range, exclusive (default: no end); from < to
//   kinds=LIST  comma-separated video, audio, alarm (default: the kind of the
//               request's event type, or all three for another type)
//   limit=N     at most N results (default: no limit; N >= 1)
//
// `latest` selects the newest stored frame of a stream among `kinds` (same
// default); only stream= (required) and kinds= may follow. `summary`, alone,
// asks for the stored time and size of every stream and the disk use (the
// answer texts below).
//
// A text that does not follow this form is not a recorder query: the
// recorder sends no results for it (other providers may answer it).
//
// Thread safety: pure functions; any thread.

#ifndef DVR_STORE_SEARCH_QUERY_H_
#define DVR_STORE_SEARCH_QUERY_H_

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::rec {

enum class QueryForm { kRange, kLatest, kSummary };

struct SearchQuery {
  QueryForm form = QueryForm::kRange;
  uint32_t stream = 0;  // 0 for a summary
  int64_t fromUs = 0;
  int64_t toUs = std::numeric_limits<int64_t>::max();
  uint32_t kinds = 0;  // mask of Kind values
  uint64_t limit = 0;  // 0 = no limit
};

// The answer to a summary: one text result per stream that has records,
//
//   summary stream=1 first=US last=US stored_us=US bytes=N segments=N
//           dropped=N not_written=N restamped=N held_us=US
//
// then one for the whole store, which ends the answer:
//
//   summary streams=N bytes=N index_bytes=N limit=N free=N index_bytes_per_day=N
//           reserve=N
//
// first and last are the capture times of the stream's oldest and newest
// records; stored_us is the time its records cover: from first to last, less
// every pause of more than kSummaryGapUs between one record and the next (the
// recorded time, as a timeline of the stream's runs counts it); bytes are the
// sizes of its segment files; held_us how far back its recordings will reach
// once the store is full (EstimateHeld; -1: unknown). For the
// store: bytes of all segment files (what the size limit counts), bytes of
// the index database and its write-ahead log, the room the segment files
// have now (the size limit or what the reserve leaves, whichever is
// smaller; 0: none), the space left on the file system (-1: unknown), the
// index's bytes per day of recorded time of one stream (index_bytes over the
// sum of the streams' stored_us, in days; 0 with nothing recorded) and the
// free space the recordings leave on the file system (0: none). dropped, not_written
// and restamped count the stream's frames since the recorder started:
// dropped while waiting for a store slower than the stream, not written for
// a store error (a full disk it could not make room on), stored under their
// arrival time for an implausible stamp. A stream with counts but no records
// has a text with first, last and the sizes 0.
constexpr int64_t kSummaryGapUs = 1'000'000;

struct StreamSummary {
  uint32_t stream = 0;
  int64_t firstUs = 0;
  int64_t lastUs = 0;
  int64_t storedUs = 0;
  int64_t bytes = 0;
  int64_t segments = 0;
  int64_t dropped = 0;
  int64_t notWritten = 0;
  int64_t restamped = 0;
  int64_t heldUs = -1;
};

struct StoreSummary {
  std::vector<StreamSummary> streams;  // by stream number
  int64_t bytes = 0;
  int64_t indexBytes = 0;
  int64_t indexBytesPerDay = 0;
  int64_t limitBytes = 0;
  int64_t freeBytes = -1;
  int64_t reserveBytes = 0;
};

// The result texts of a summary, in the order they are sent.
std::vector<std::string> FormatSummary(const StoreSummary& summary);

// Sets each stream's heldUs: the time its recordings will reach back once
// the segment files fill their room (limitBytes, or with none the files and
// the free space), each stream going on at the rate it recorded at so far
// (bytes over stored_us). Retention deletes the oldest segments of all
// streams alike, so the streams share one reach; a stream whose age limit
// (maxAgeOf, 0: none) is shorter holds that long, and leaves its room to the
// others. -1 for a stream with nothing recorded, or when the room is
// unknown.
void EstimateHeld(StoreSummary& summary, const std::function<int64_t(uint32_t)>& maxAgeOf);

// Parses `text`; `defaultKinds` is the mask used without a kinds= word. False
// with the reason in `why` for anything else than the form above.
bool ParseSearchQuery(std::string_view text, uint32_t defaultKinds, SearchQuery& query,
                      std::string& why);

// The text of `query` (every word written out), which ParseSearchQuery reads back.
std::string FormatSearchQuery(const SearchQuery& query);

}  // namespace dvr::rec

#endif  // DVR_STORE_SEARCH_QUERY_H_
