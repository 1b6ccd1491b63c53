// The search query of the recorder: the payload text of a search request,
// space-separated key=value words, for example
//
//   stream=1 from=1765800000000000 to=1765800005000000 kinds=video,audio limit=100
//
//   stream=N    required: the stream number (1..999)
//   from=US     first capture time, microseconds since 1970 UTC (default 0)
//   to=US       end of the range, exclusive (default: no end); from < to
//   kinds=LIST  comma-separated video, audio, alarm (default: the kind of the
//               request's event type, or all three for another type)
//   limit=N     at most N results (default: no limit; N >= 1)
//
// A text that does not follow this form is not a recorder query: the
// recorder sends no results for it (other providers may answer it).
//
// Thread safety: pure functions; any thread.

#ifndef DVR_RECORDER_SEARCH_QUERY_H_
#define DVR_RECORDER_SEARCH_QUERY_H_

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace dvr::rec {

struct SearchQuery {
  uint32_t stream = 0;
  int64_t fromUs = 0;
  int64_t toUs = std::numeric_limits<int64_t>::max();
  uint32_t kinds = 0;  // mask of Kind values
  uint64_t limit = 0;  // 0 = no limit
};

// Parses `text`; `defaultKinds` is the mask used without a kinds= word. False
// with the reason in `why` for anything else than the form above.
bool ParseSearchQuery(std::string_view text, uint32_t defaultKinds, SearchQuery& query,
                      std::string& why);

// The text of `query` (every word written out), which ParseSearchQuery reads back.
std::string FormatSearchQuery(const SearchQuery& query);

}  // namespace dvr::rec

#endif  // DVR_RECORDER_SEARCH_QUERY_H_
