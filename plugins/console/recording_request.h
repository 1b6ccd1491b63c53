// What a request for recordings carries, read without a socket: the query
// parameters (from, to, flags, a link's ticket), an HTTP Range header against
// a file's size, entity tags of conditional requests, and the times shown in
// file names and messages. The fuzz target drives these functions too.
//
// Thread safety: plain functions; any thread.

#ifndef DVR_SAMPLES_ADMIN_RECORDING_REQUEST_H_
#define DVR_SAMPLES_ADMIN_RECORDING_REQUEST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace admin {

// The value of the first `name=` parameter of the target's query as
// written (values read here are numbers, flags and hex tickets, so nothing
// is percent-decoded); nothing when the parameter is absent.
std::optional<std::string_view> queryParam(std::string_view target, std::string_view name);
// Whether `name=1` is in the query.
bool queryFlag(std::string_view target, std::string_view name);

struct TimeWindow {
  int64_t fromUs = 0;  // µs since 1970 UTC
  int64_t toUs = 0;    // exclusive; fromUs < toUs
};

// from= and to= of the target: to defaults to `nowUs`, from to to −
// `defaultUs`. Nothing, with the reason in `error`, when one is not a whole
// number >= 0, from is not before to, or the window is longer than `maxUs`.
std::optional<TimeWindow> requestedWindow(std::string_view target, int64_t nowUs, int64_t defaultUs,
                                          int64_t maxUs, std::string& error);

struct ByteRange {
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  uint64_t first = 0;  // kPart: the bytes first..last, both included
  uint64_t last = 0;
};

// The part of a `size`-byte file a Range header asks for. kWhole without a
// header, for one of another unit and for one that does not parse (such a
// header is ignored); the first satisfiable range of several (the others
// are not served); kUnsatisfiable when none is.
ByteRange requestedRange(std::string_view header, uint64_t size);

// Whether `etag` (quoted, strong) is in an If-None-Match list (weak
// comparison, "*" matching any).
bool etagListed(std::string_view list, std::string_view etag);

// UTC times: "20261215-120000" (compact, for file names) or
// "2026-12-15 12:00:00.250 UTC".
std::string utcText(int64_t us, bool compact);

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_RECORDING_REQUEST_H_
