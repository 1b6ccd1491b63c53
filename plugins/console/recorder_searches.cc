/*
 * Each question becomes a Search in running_, keyed by the number its results carry. ask()
 * registers it, starts its timer and posts the query; onResult() fills the answer under mu_ and,
 * once it is whole, posts finish() to the io_context. finish() and expire() compete to take the
 * search out of the map, and the one that does calls the waiters, so each waiter is called at most
 * once. attach() must come before the first question, which is otherwise refused.
 */
#include "recorder_searches.h"

#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "alarm_list.h"
#include "camera_list.h"

namespace admin {

namespace net = boost::asio;

// running_ holds the lasting reference; the timer handler and the posted finish() hold weak ones,
// so dropping the map entry lets the search go.
struct RecorderSearches::Search {
  Search(uint32_t n, std::string q, Kind k, uint32_t st, net::io_context& io)
      : number(n), query(std::move(q)), kind(k), stream(st), timer(io) {}

  // Constant.
  const uint32_t number;
  const std::string query;
  const Kind kind;
  const uint32_t stream;  // latest and motion only

  // Guarded by the owner's mu_ until `complete` is set; constant afterwards.
  uint32_t source = 0;  // the provider whose results count; 0: none yet
  bool complete = false;
  bool picture = false;
  RecorderAnswer answer;

  // Server thread only.
  net::steady_timer timer;
  std::vector<Done> waiters;
};

RecorderSearches::RecorderSearches(Hooks hooks, std::chrono::milliseconds timeout)
    : hooks_(std::move(hooks)), timeout_(timeout) {}

RecorderSearches::~RecorderSearches() { close(); }

void RecorderSearches::attach(net::io_context& io) { io_ = &io; }

bool RecorderSearches::askSummary(Done done) { return ask(Kind::kSummary, 0, std::move(done)); }

bool RecorderSearches::askLatest(uint32_t stream, Done done) {
  if (stream < 1 || stream > kMaxStreams) return false;
  return ask(Kind::kLatest, stream, std::move(done));
}

bool RecorderSearches::askCameras(Done done) { return ask(Kind::kCameras, 0, std::move(done)); }

bool RecorderSearches::askMotion(uint32_t stream, Done done) {
  if (stream < 1 || stream > kMaxStreams) return false;
  return ask(Kind::kMotion, stream, std::move(done));
}

// Returns true when `done` has been queued, on a new search or a running one. The query text is
// the identity of a search, so the same kind for another stream is a separate one.
bool RecorderSearches::ask(Kind kind, uint32_t stream, Done done) {
  const std::string query =
      kind == Kind::kSummary   ? "summary"
      : kind == Kind::kCameras ? "cameras"
      : kind == Kind::kMotion  ? "motion scores stream=" + std::to_string(stream)
                               : "latest stream=" + std::to_string(stream) + " kinds=video";
  const auto& post = kind == Kind::kMotion ? hooks_.searchAlarms : hooks_.search;
  std::shared_ptr<Search> search;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (closed_ || io_ == nullptr || !post) return false;
    for (auto& [number, s] : running_) {
      if (s->query == query) {
        // The timer is not restarted, so a late joiner waits only for what is left of the first
        // one's time-out. A search that is complete but not yet finished can still be joined.
        s->waiters.push_back(std::move(done));  // the same question: one search
        return true;
      }
    }
    if (running_.size() >= kMaxSearches) return false;
    do {
      // Cycles through 1 to 65535 and never gives 0: 65534 % 65535 + 1 is 65535, and 65535 % 65535
      // + 1 is 1. Numbers still running are skipped, which ends quickly as few searches run at
      // once.
      lastNumber_ = lastNumber_ % 0xFFFFu + 1;
    } while (running_.count(lastNumber_) != 0);
    search = std::make_shared<Search>(lastNumber_, query, kind, stream, *io_);
    // Registered before the query is posted, because results may arrive on another thread before
    // post() returns and would find no search.
    running_[search->number] = search;
  }
  search->waiters.push_back(std::move(done));
  search->timer.expires_after(timeout_);
  search->timer.async_wait([this, weak = std::weak_ptr<Search>(search)](const auto& ec) {
    // A cancelled timer also calls its handler, with an error set; only a real expiry may end the
    // search.
    if (!ec) expire(weak);
  });
  // Called without mu_, so a result delivered meanwhile can take the lock in onResult().
  if (post(search->number, query) != 0) {
    search->timer.cancel();
    std::lock_guard<std::mutex> hold(mu_);
    running_.erase(search->number);
    return false;
  }
  return true;
}

void RecorderSearches::onResult(uint32_t number, uint32_t source, const void* data,
                                uint32_t length) {
  std::lock_guard<std::mutex> hold(mu_);
  if (closed_) return;
  const auto it = running_.find(number);
  if (it == running_.end()) return;  // over, or another console's
  Search& s = *it->second;
  // The source is bound only at the end of this method, after a result has passed its checks, so a
  // malformed one does not shut out the real provider.
  if (s.complete || (s.source != 0 && s.source != source)) return;
  if (s.kind == Kind::kCameras) {
    const std::string_view text(static_cast<const char*>(data), data == nullptr ? 0 : length);
    std::optional<std::string> list = cameraList(text);
    if (!list) return;
    s.answer.cameras = std::move(*list);
    s.complete = true;
  } else if (s.kind == Kind::kMotion) {
    const std::string_view text(static_cast<const char*>(data), data == nullptr ? 0 : length);
    std::optional<std::string> scores = motionScores(text, s.stream);
    if (!scores) return;
    s.answer.motion = std::move(*scores);
    s.complete = true;
  } else if (s.kind == Kind::kSummary) {
    RecordedStream stream;
    RecorderDisk disk;
    const std::string_view text(static_cast<const char*>(data), data == nullptr ? 0 : length);
    switch (parseSummaryText(text, stream, disk)) {
      case SummaryText::kNone:
        return;
      case SummaryText::kStream:
        // Streams beyond the limit are dropped, but the search goes on to the disk text that
        // completes it.
        if (s.answer.streams.size() < kMaxStreams) s.answer.streams.push_back(stream);
        break;
      case SummaryText::kDisk:
        s.answer.disk = disk;
        s.complete = true;
        break;
    }
  } else {
    RecorderFrame frame;
    if (!parseRecorderFrame(data, length, frame) || frame.stream != s.stream) return;
    if (frame.kind == kFrameVideo && !frame.data.empty()) {
      s.answer.found = true;
      s.answer.sequence = frame.sequence;
      s.answer.captureUs = frame.captureUs;
      s.answer.version = frame.version;
      if (frame.version == 1) s.answer.picture.assign(frame.data.data(), frame.data.size());
    } else if (frame.kind == kFrameEnd) {
      // An end without a frame before it is a whole answer as well: answered is true and found
      // stays false.
      s.complete = true;
    } else {
      return;
    }
  }
  s.source = source;
  if (s.complete) {
    s.answer.answered = true;
    // Posted rather than called: the waiters belong to the server thread, and finish() takes mu_,
    // which is held here.
    net::post(*io_, [this, weak = std::weak_ptr<Search>(it->second)] {
      const std::shared_ptr<Search> search = weak.lock();
      if (search) finish(search);
    });
  }
}

void RecorderSearches::finish(const std::shared_ptr<Search>& search) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    const auto it = running_.find(search->number);
    // The pointer is compared as well as the number, since a number can be in use again for a
    // newer search.
    if (it == running_.end() || it->second != search) return;
    running_.erase(it);
  }
  search->timer.cancel();
  // Runs with the lock released and the search out of the map, so a callback may ask again, even
  // the same question. The answer needs no lock: onResult() no longer changes a complete search.
  for (const Done& done : search->waiters) done(search->answer);
}

void RecorderSearches::expire(const std::weak_ptr<Search>& weak) {
  const std::shared_ptr<Search> search = weak.lock();
  if (!search) return;
  {
    std::lock_guard<std::mutex> hold(mu_);
    const auto it = running_.find(search->number);
    // If the answer became whole just before the time-out, finish() is already posted and delivers
    // it instead.
    if (it == running_.end() || it->second != search || search->complete) return;
    running_.erase(it);
  }
  if (hooks_.cancel) hooks_.cancel(search->number);
  // Waiters get an empty answer, without any streams collected so far, so a partial summary is
  // never taken for a whole one.
  const RecorderAnswer none;
  for (const Done& done : search->waiters) done(none);
}

// Safe to repeat, as the destructor does after an explicit call: the second time the map is empty.
// Swapping the map out lets the searches be destroyed after mu_ is released.
void RecorderSearches::close() {
  std::map<uint32_t, std::shared_ptr<Search>> gone;
  {
    std::lock_guard<std::mutex> hold(mu_);
    closed_ = true;
    gone.swap(running_);
  }
  // The searches (their timers and waiters) go here, while the io_context
  // still exists.
}

}  // namespace admin
