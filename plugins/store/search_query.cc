/*
 * Translates between the one-line text of a search and SearchQuery, and turns a store summary into
 * text lines. Parsing fills in defaults first, then lets each word override them once, and gives a
 * reason for the first thing it refuses. EstimateHeld works out how long each stream's recordings
 * can be kept and writes it into the summary; FormatSummary only prints that value, so the
 * estimate has to come first.
 */
#include "search_query.h"

#include <algorithm>

#include <cerrno>
#include <cstdlib>

#include "frame.h"

namespace dvr::rec {
namespace {

// A whole decimal number (optional leading '-'), nothing else.
bool ParseInt(std::string_view text, int64_t& out) {
  // The longest int64_t, -9223372036854775808, has 20 characters.
  if (text.empty() || text.size() > 20) return false;
  // strtoll needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // errno catches values out of range and `end` catches trailing characters or a lone '-'. The
  // first character is checked because strtoll would also take leading spaces and a '+'.
  if (errno != 0 || end != s.c_str() + s.size() || !(s[0] == '-' || (s[0] >= '0' && s[0] <= '9'))) {
    return false;
  }
  out = v;
  return true;
}

// Reads a comma-separated list into a mask. A repeated name is harmless, but an empty list or an
// empty name, as in "video,,audio", is refused; `mask` may then be partly filled.
bool ParseKinds(std::string_view list, uint32_t& mask) {
  mask = 0;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    if (name == "video") {
      mask |= kVideo;
    } else if (name == "audio") {
      mask |= kAudio;
    } else if (name == "alarm") {
      mask |= kAlarm;
    } else {
      return false;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
    if (list.empty()) return false;  // trailing comma
  }
  return mask != 0;
}

}  // namespace

bool ParseSearchQuery(std::string_view text, uint32_t defaultKinds, SearchQuery& query,
                      std::string& why) {
  // Drops whatever the caller's object held. After a failure it holds the words read so far.
  query = SearchQuery{};
  query.kinds = (defaultKinds & kAllKinds) != 0 ? (defaultKinds & kAllKinds) : kAllKinds;
  bool haveStream = false, haveFrom = false, haveTo = false, haveKinds = false, haveLimit = false;
  size_t pos = text.find_first_not_of(' ');
  // Blank text leaves an empty first word, so it ends in "no stream" below.
  if (pos == std::string_view::npos) pos = text.size();
  // The form is named by a first word without '='.
  const std::string_view first = text.substr(pos, text.find(' ', pos) - pos);
  if (first == "summary") {
    if (text.find_first_not_of(' ', pos + first.size()) != std::string_view::npos) {
      why = "summary takes no words";
      return false;
    }
    query.form = QueryForm::kSummary;
    return true;
  }
  // Only the name is skipped here; its words go through the same loop as those of a range.
  if (first == "latest") {
    query.form = QueryForm::kLatest;
    pos += first.size();
  }
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(pos, end - pos);
    pos = end;
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
      why = "word without '=': " + std::string(word);
      return false;
    }
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = word.substr(eq + 1);
    int64_t n = 0;
    // Marks a key as seen and returns false with `why` set when it was seen before, so "limit=5
    // limit=5" is refused though the values agree.
    auto once = [&](bool& seen) {
      if (seen) why = "repeated " + std::string(key);
      const bool first = !seen;
      seen = true;
      return first;
    };
    if (key == "stream") {
      if (!once(haveStream)) return false;
      if (!ParseInt(value, n) || n < 1 || n > static_cast<int64_t>(kMaxStream)) {
        why = "bad stream";
        return false;
      }
      query.stream = static_cast<uint32_t>(n);
    } else if (query.form == QueryForm::kLatest && key != "kinds") {
      // Stream was handled above, so this takes from, to and limit, and unknown words as well.
      why = std::string(key) + " does not go with latest";
      return false;
    } else if (key == "from" || key == "to") {
      if (!once(key == "from" ? haveFrom : haveTo)) return false;
      if (!ParseInt(value, n) || n < 0) {
        why = "bad " + std::string(key);
        return false;
      }
      (key == "from" ? query.fromUs : query.toUs) = n;
    } else if (key == "kinds") {
      if (!once(haveKinds)) return false;
      if (!ParseKinds(value, query.kinds)) {
        why = "bad kinds";
        return false;
      }
    } else if (key == "limit") {
      if (!once(haveLimit)) return false;
      if (!ParseInt(value, n) || n < 1) {
        why = "bad limit";
        return false;
      }
      query.limit = static_cast<uint64_t>(n);
    } else {
      why = "unknown word " + std::string(key);
      return false;
    }
  }
  if (!haveStream) {
    why = "no stream";
    return false;
  }
  // `to` is exclusive, so from=100 to=100 is empty too. A bound that was not given has its
  // SearchQuery default, and so have both for latest.
  if (query.fromUs >= query.toUs) {
    why = "empty time range";
    return false;
  }
  return true;
}

// Writes kinds in a fixed order, whatever order they were parsed in. At least one known kind has
// to be set, as ParseSearchQuery refuses an empty list.
std::string FormatSearchQuery(const SearchQuery& q) {
  if (q.form == QueryForm::kSummary) return "summary";
  std::string text = q.form == QueryForm::kLatest
                         ? "latest stream=" + std::to_string(q.stream) + " kinds="
                         : "stream=" + std::to_string(q.stream) + " from=" +
                               std::to_string(q.fromUs) + " to=" + std::to_string(q.toUs) +
                               " kinds=";
  bool first = true;
  for (uint32_t k : {kVideo, kAudio, kAlarm}) {
    if ((q.kinds & k) == 0) continue;
    if (!first) text += ',';
    text += KindName(k);
    first = false;
  }
  // 0 stands for no limit and is left out, since the parser takes only 1 and up, and none at all
  // with latest.
  if (q.limit != 0 && q.form == QueryForm::kRange) text += " limit=" + std::to_string(q.limit);
  return text;
}

std::vector<std::string> FormatSummary(const StoreSummary& summary) {
  std::vector<std::string> lines;
  for (const StreamSummary& s : summary.streams) {
    lines.push_back("summary stream=" + std::to_string(s.stream) +
                    " first=" + std::to_string(s.firstUs) + " last=" + std::to_string(s.lastUs) +
                    " stored_us=" + std::to_string(s.storedUs) +
                    " bytes=" + std::to_string(s.bytes) + " segments=" + std::to_string(s.segments) +
                    " dropped=" + std::to_string(s.dropped) +
                    " not_written=" + std::to_string(s.notWritten) +
                    " restamped=" + std::to_string(s.restamped) +
                    " held_us=" + std::to_string(s.heldUs));
  }
  // The totals come last and are written even without streams, as "streams=0"; that plural key
  // tells this line from the others.
  lines.push_back("summary streams=" + std::to_string(summary.streams.size()) +
                  " bytes=" + std::to_string(summary.bytes) +
                  " index_bytes=" + std::to_string(summary.indexBytes) +
                  " limit=" + std::to_string(summary.limitBytes) +
                  " free=" + std::to_string(summary.freeBytes) +
                  " index_bytes_per_day=" + std::to_string(summary.indexBytesPerDay) +
                  " reserve=" + std::to_string(summary.reserveBytes));
  return lines;
}

// Shares the room among the streams by their byte rates. Say room is 100 bytes, A writes 1 byte/µs
// with an age limit of 20 µs and B writes 3 with none. The reach is 100 / 4 = 25 µs, so A holds
// its 20 and takes 20 bytes; B gets 80 / 3, stored as 26 µs.
void EstimateHeld(StoreSummary& summary, const std::function<int64_t(uint32_t)>& maxAgeOf) {
  // Bytes the streams may take in all.
  double room = static_cast<double>(summary.limitBytes);
  if (summary.limitBytes <= 0) {
    // Without a size limit the streams can grow into the free space on top of what they hold. A
    // negative freeBytes means unknown, and then nothing is estimated.
    room = summary.freeBytes >= 0 ? static_cast<double>(summary.bytes + summary.freeBytes) : -1;
  }
  // Streams with a rate, by age limit (none last): filled like water, the
  // ones whose age limit is below the common reach hold their limit.
  struct Rated {
    StreamSummary* stream;
    double rate;      // bytes per µs
    int64_t maxAge;   // 0: none
  };
  std::vector<Rated> rated;
  for (StreamSummary& s : summary.streams) {
    // -1 stays for a stream without an estimate. The test below also keeps the rate from dividing
    // by zero.
    s.heldUs = -1;
    if (room < 0 || s.bytes <= 0 || s.storedUs <= 0) continue;
    rated.push_back({&s, static_cast<double>(s.bytes) / static_cast<double>(s.storedUs),
                     std::max<int64_t>(0, maxAgeOf(s.stream))});
  }
  // Shortest limit first: once one limit lies beyond the reach, all later ones do too, so the loop
  // can stop there.
  std::sort(rated.begin(), rated.end(), [](const Rated& a, const Rated& b) {
    return (a.maxAge == 0 ? INT64_MAX : a.maxAge) < (b.maxAge == 0 ? INT64_MAX : b.maxAge);
  });
  double rates = 0;
  for (const Rated& r : rated) rates += r.rate;
  for (size_t i = 0; i < rated.size(); ++i) {
    const double reach = std::max(0.0, room) / rates;
    const Rated& r = rated[i];
    // Taking out a stream whose limit is within the reach never shortens the reach of the rest, so
    // limits settled earlier stay right.
    if (r.maxAge > 0 && static_cast<double>(r.maxAge) <= reach) {
      r.stream->heldUs = r.maxAge;
      room -= r.rate * static_cast<double>(r.maxAge);
      rates -= r.rate;
      continue;
    }
    // This stream and all after it share the reach.
    for (size_t j = i; j < rated.size(); ++j) {
      // Capped below INT64_MAX, because converting a double that does not fit is undefined.
      rated[j].stream->heldUs = static_cast<int64_t>(std::min(reach, 9.0e18));
    }
    break;
  }
}

}  // namespace dvr::rec
