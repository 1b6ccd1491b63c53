// Any bytes as a recorder search query (the text of a search request from
// any plugin): parse it; a query that parses must be one the recorder can
// run, and its written-out form must read back to the same query.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frame.h"
#include "search_query.h"

namespace {

bool same(const dvr::rec::SearchQuery& a, const dvr::rec::SearchQuery& b) {
  // A summary has no kinds of its own: it takes the request's.
  return a.form == b.form && a.stream == b.stream && a.fromUs == b.fromUs && a.toUs == b.toUs &&
         (a.kinds == b.kinds || a.form == dvr::rec::QueryForm::kSummary) && a.limit == b.limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dvr::rec;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SearchQuery q;
  std::string why;
  if (!ParseSearchQuery(text, kVideo, q, why)) {
    if (why.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (q.form != QueryForm::kSummary && (q.stream < 1 || q.stream > kMaxStream)) std::abort();
  if (q.form == QueryForm::kRange && q.fromUs >= q.toUs) std::abort();
  if (q.kinds == 0) std::abort();
  SearchQuery back;
  if (!ParseSearchQuery(FormatSearchQuery(q), kAlarm, back, why) || !same(q, back)) std::abort();
  return 0;
}
