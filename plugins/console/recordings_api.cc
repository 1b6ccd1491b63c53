/*
 * Answers requests for recordings: listings, alarms, pictures, links and MP4 exports. A request is
 * checked on the calling thread and, except for links, becomes a job on one of three bounded
 * queues; the job's answer returns through deliver, which posts it to the io_context, while a bad
 * request or a full queue is answered at once by the caller. Links leave tickets that exportMp4
 * later compares with the request, and exports with the same entity tag share one built file
 * through the cache. start must succeed before exports are asked for, and stop joins the workers
 * before closing the cache.
 */
#include "recordings_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "admin_settings.h"
#include "alarm_list.h"
#include "frame.h"
#include "mp4_export.h"
#include "recording_request.h"
#include "recording_runs.h"
#include "store.h"

namespace admin {

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

constexpr int64_t kHourUs = 3600LL * 1'000'000;
constexpr int64_t kKeyFrameLookbackUs = 300'000'000;  // as far as the export looks
constexpr auto kCacheFresh = std::chrono::minutes(10);
constexpr size_t kMaxTickets = 1024;
constexpr char kRetryAfter[] = "5";
// A listing names at most this many alarms, each text cut to this length.
constexpr size_t kMaxListedAlarms = 1000;
constexpr size_t kMaxAlarmText = 256;

// Wall-clock time, since windows are compared with stored capture times. The lifetime of tickets
// runs on the steady clock instead.
int64_t nowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

RecordingAnswer jsonAnswer(http::status status, const json& body) {
  RecordingAnswer a;
  a.head.result(status);
  a.head.set(http::field::content_type, "application/json");
  // With the default handler dump throws on invalid UTF-8, and camera texts can hold such bytes;
  // replace writes U+FFFD for them.
  a.head.body() = body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return a;
}

RecordingAnswer errorAnswer(http::status status, const std::string& message) {
  return jsonAnswer(status, json{{"code", static_cast<int>(status)}, {"message", message}});
}

RecordingAnswer busyAnswer(const char* what) {
  RecordingAnswer a = errorAnswer(http::status::service_unavailable,
                                  std::string("too many ") + what + " waiting; try again shortly");
  a.head.set(http::field::retry_after, kRetryAfter);
  return a;
}

std::string nothingRecorded(uint32_t stream, const TimeWindow& w) {
  return "nothing recorded in stream " + std::to_string(stream) + " from " + utcText(w.fromUs, false) +
         " to " + utcText(w.toUs, false);
}

// The text of a stored alarm frame (a version 1 frame: the header, then the
// camera's text), cut to kMaxAlarmText bytes at a character boundary and
// without surrounding white space; empty when its record cannot be read.
std::string alarmText(dvr::rec::StoreReader& reader, const dvr::rec::IndexedRecord& r,
                      size_t maxText = kMaxAlarmText) {
  std::string body;
  dvr::rec::FrameHeader header;
  // The order matters: header is filled by ParseFrame before its version is read, and the size
  // check keeps dataLen, which comes from the record itself, from reaching beyond body.
  if (!reader.Read(r, body) || !dvr::rec::ParseFrame(body.data(), body.size(), header) ||
      header.version != dvr::rec::kFrameVersion || body.size() < dvr::rec::kFrameHeaderSize + header.dataLen) {
    return {};
  }
  std::string_view text(body.data() + dvr::rec::kFrameHeaderSize, header.dataLen);
  const char* space = " \t\r\n";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  if (text.size() > maxText) {
    // Steps back over UTF-8 continuation bytes so that no character is split. If a three-byte
    // character fills bytes 255 to 257 and maxText is 256, the cut moves to 255. The ellipsis
    // comes on top, so the result can be three bytes longer than maxText.
    size_t cut = maxText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "\u2026";
  }
  return std::string(text);
}

// 64-bit FNV-1a.
struct Digest {
  // The state carries over from one add to the next, so both the values and the order in which
  // they are added decide the digest.
  uint64_t h = 14695981039346656037ull;
  void add(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
  // Hashes the bytes of v as they lie in memory. Pass single fields: a struct would bring in its
  // padding, whose bytes are unspecified, and equal rows could then give different digests.
  template <typename T>
  void add(T v) { add(&v, sizeof v); }
};

}  // namespace

// A failed open leaves a negative fd, which must not be closed. Releasing held along with the
// descriptor lets the cache remove the file again.
RecordingAnswer::OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

// ---- WorkQueue ----

WorkQueue::WorkQueue(size_t threads, size_t queued) : queued_(queued) {
  // The body runs after all members are constructed, so a worker may use the mutex, the condition
  // variable and the deque at once.
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkQueue::~WorkQueue() { stop(); }

// Does not wait for room. On false the job has not run and will not, so the caller has to give the
// answer itself.
bool WorkQueue::post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || jobs_.size() >= queued_) return false;
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return true;
}

void WorkQueue::stop() {
  // Jobs still waiting are taken out under the lock but destroyed only on return, with the mutex
  // free and the workers joined, because destroying them releases the callbacks they captured.
  // Those callbacks are not called.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    // The destructor calls stop again after Recordings::stop has done so; joinable is false by
    // then, and a second join would throw.
    if (t.joinable()) t.join();
  }
}

void WorkQueue::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Stopping wins over queued work: a worker ends the job it is running and takes no further
      // one.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so other workers and post can go on meanwhile. An exception leaving
    // the job would leave the thread function and terminate the process, so jobs must report
    // failures as answers.
    job();
  }
}

// ---- Recordings ----

struct Recordings::ExportJob {
  uint32_t stream = 0;
  TimeWindow window;
  bool fragmented = false;
  bool download = false;
  std::string ifNoneMatch, ifRange, range;
  Done done;
};

// options is moved from in the first initializer, so the cache reads options_ instead; that member
// therefore has to be declared before cache_. The folder is not opened until start.
Recordings::Recordings(Options options, boost::asio::io_context& io)
    : options_(std::move(options)),
      io_(io),
      cache_(options_.cacheFolder, options_.cacheBytes,
             std::chrono::duration_cast<std::chrono::seconds>(kCacheFresh)) {}

Recordings::~Recordings() { stop(); }

// Returns empty text on success, otherwise the reason the cache folder could not be opened.
std::string Recordings::start() {
  std::string error;
  if (!cache_.open(error)) return error;
  return {};
}

// cancel_ is set first so that running scans and an export under way can end early and the joins
// do not wait for the full work. The cache closes last, when no worker can claim or finish a file
// any more. The destructor calls this too, so it has to bear being run twice.
void Recordings::stop() {
  cancel_.store(true);
  lister_.stop();
  exporters_.stop();
  picturer_.stop();
  cache_.close();
}

void Recordings::deliver(Done done, RecordingAnswer answer) {
  // `done` holds the session: it moves into the handler, so the session
  // is only ever released on the server's thread (or at stop, after it).
  boost::asio::post(io_, [done = std::move(done), answer = std::move(answer)]() mutable {
    // Taking done into a local releases what it holds when this call returns, and not whenever the
    // handler object itself is destroyed.
    Done last = std::move(done);
    last(std::move(answer));
  });
}

void Recordings::list(const Request& req, uint32_t stream, Done done) {
  std::string error;
  const auto window = requestedWindow(req.target(), nowUs(), kHourUs, kMaxListUs, error);
  if (!window) return done(errorAnswer(http::status::bad_request, error));
  const std::string root = options_.storeRoot;
  // The job captures a copy of done and is mutable so that it can move that copy into deliver. The
  // original stays usable for the busy answer when the queue refuses the job.
  auto job = [this, root, stream, w = *window, done]() mutable {
    std::string error;
    std::vector<dvr::rec::RecordedRun> runs;
    // No store yet (nothing recorded so far) lists no runs.
    std::unique_ptr<dvr::rec::StoreReader> reader = dvr::rec::StoreReader::Open(root, error);
    if (reader && !dvr::rec::ListRuns(*reader, stream, w.fromUs, w.toUs, kGapUs + 1, runs, error)) {
      return deliver(std::move(done), errorAnswer(http::status::internal_server_error,
                                                  "the recordings index cannot be read: " + error));
    }
    // The stream's alarms in the window, oldest first.
    json alarms = json::array();
    bool alarmsCut = false;
    if (reader) {
      dvr::rec::SearchQuery q;
      q.stream = stream;
      q.fromUs = w.fromUs;
      q.toUs = w.toUs;
      q.kinds = dvr::rec::kAlarm;
      const bool read = dvr::rec::QueryInWindows(*reader, q, [&](const dvr::rec::IndexedRecord& r) {
        // The check comes before the push, so only a record after the thousandth sets the flag; a
        // window with exactly 1000 alarms is not reported as cut.
        if (alarms.size() == kMaxListedAlarms) {
          alarmsCut = true;
          return false;
        }
        alarms.push_back({{"at", r.captureUs}, {"text", alarmText(*reader, r)}});
        // Lets stop break off a long scan at the next record. Relaxed order is enough because the
        // flag publishes no other data.
        return !cancel_.load(std::memory_order_relaxed);
      }, error);
      if (!read) {
        return deliver(std::move(done), errorAnswer(http::status::internal_server_error,
                                                    "the recordings index cannot be read: " + error));
      }
    }
    json list = json::array(), gaps = json::array();
    // The end of the time accounted for so far. In a window from 0 to 100 s with runs 10-40 and
    // 60-100, the gaps are 0-10 and 40-60, given that each is longer than kGapUs. This relies on
    // the runs being in time order.
    int64_t covered = w.fromUs;
    auto gapTo = [&](int64_t until) {
      if (until - covered > kGapUs) gaps.push_back({{"from", covered}, {"to", until}});
    };
    for (const dvr::rec::RecordedRun& r : runs) {
      gapTo(r.fromUs);
      list.push_back({{"from", r.fromUs}, {"to", r.toUs}, {"codec", r.codec}, {"bytes", r.bytes},
                      {"frames", r.frames}});
      covered = r.toUs;
    }
    // Adds the stretch after the last run, or the whole window when there are no runs.
    gapTo(w.toUs);
    deliver(std::move(done), jsonAnswer(http::status::ok, json{{"stream", stream},
                                                    {"from", w.fromUs},
                                                    {"to", w.toUs},
                                                    {"runs", std::move(list)},
                                                    {"gaps", std::move(gaps)},
                                                    {"alarms", std::move(alarms)},
                                                    {"alarmsCut", alarmsCut}}));
  };
  if (!lister_.post(std::move(job))) done(busyAnswer("listings"));
}

void Recordings::alarms(const Request& req, uint32_t stream, Done done) {
  std::string error;
  const auto window = requestedWindow(req.target(), nowUs(), kAlarmsDefaultUs, kMaxAlarmsUs, error);
  if (!window) return done(errorAnswer(http::status::bad_request, error));
  const std::string root = options_.storeRoot;
  auto job = [this, root, stream, w = *window, done]() mutable {
    std::string error;
    std::unique_ptr<dvr::rec::StoreReader> reader = dvr::rec::StoreReader::Open(root, error);
    const std::vector<uint32_t> streams = reader ? reader->Streams(error) : std::vector<uint32_t>{};
    // error may also hold the reason the store did not open. Without a reader that is not an index
    // failure, and the request goes on to the 404 below.
    if (!error.empty() && reader) {
      return deliver(std::move(done), errorAnswer(http::status::internal_server_error,
                                                  "the recordings index cannot be read: " + error));
    }
    // This also protects the dereference of reader further down: without a reader, streams is
    // empty and the job ends here.
    if (std::find(streams.begin(), streams.end(), stream) == streams.end()) {
      return deliver(std::move(done), errorAnswer(http::status::not_found,
                                                  "nothing is stored of stream " + std::to_string(stream)));
    }
    std::vector<StoredAlarm> stored;
    bool readCut = false;
    dvr::rec::SearchQuery q;
    q.stream = stream;
    // The scan reaches kAlarmMarginUs beyond both ends, so that pairAlarms, which gets the asked
    // window separately, also sees alarms just outside it. The limits at 0 and INT64_MAX keep the
    // start from going negative and the end from overflowing.
    q.fromUs = std::max<int64_t>(0, w.fromUs - kAlarmMarginUs);
    q.toUs = w.toUs > INT64_MAX - kAlarmMarginUs ? INT64_MAX : w.toUs + kAlarmMarginUs;
    q.kinds = dvr::rec::kAlarm;
    const bool read = dvr::rec::QueryInWindows(*reader, q, [&](const dvr::rec::IndexedRecord& r) {
      if (stored.size() == kMaxAlarmsRead) {
        readCut = true;
        return false;
      }
      stored.push_back({r.captureUs, alarmText(*reader, r, 4096)});
      return !cancel_.load(std::memory_order_relaxed);
    }, error);
    if (!read) {
      return deliver(std::move(done), errorAnswer(http::status::internal_server_error,
                                                  "the recordings index cannot be read: " + error));
    }
    // Two limits can shorten the list: kMaxAlarmsRead on the stored records, those in the margins
    // included, and kMaxAlarmsListed on what is written out. One header reports either.
    bool cut = false;
    RecordingAnswer a;
    a.head.result(http::status::ok);
    a.head.set(http::field::content_type, "application/json");
    a.head.body() = alarmListJson(pairAlarms(stored, w.fromUs, w.toUs), stream, kMaxAlarmsListed, cut);
    // Too many alarms around the window, or in it: ask a shorter one.
    if (cut || readCut) a.head.set("X-Alarms-Cut", "1");
    deliver(std::move(done), std::move(a));
  };
  if (!lister_.post(std::move(job))) done(busyAnswer("listings"));
}

void Recordings::alarmPicture(const Request& req, uint32_t stream, Done done) {
  // A missing at is passed on as empty text, so it meets the same check as a malformed one.
  const auto at = wholeNumber(queryParam(req.target(), "at").value_or(""));
  if (!at || *at <= 0) {
    return done(errorAnswer(http::status::bad_request, "at= must be a time in µs since 1970 UTC"));
  }
  picture(stream, *at, true, std::move(done));
}

void Recordings::latestPicture(uint32_t stream, int64_t atUs, Done done) {
  picture(stream, atUs, false, std::move(done));
}

void Recordings::picture(uint32_t stream, int64_t atUs, bool nearest, Done done) {
  auto job = [this, stream, atUs, nearest, done]() mutable {
    const LatestPictures::Answer p = nearest ? pictures_.nearest(stream, atUs) : pictures_.picture(stream, atUs);
    // The status is already an HTTP code and is sent as it is. The picture is dereferenced only
    // after a 200.
    if (p.status != 200) {
      return deliver(std::move(done), errorAnswer(static_cast<http::status>(p.status), p.message));
    }
    RecordingAnswer a;
    a.head.result(http::status::ok);
    a.head.set(http::field::content_type, "image/jpeg");
    a.head.set("X-Capture-Us", std::to_string(p.captureUs));
    a.head.set("X-Frame-Sequence", std::to_string(p.sequence));
    a.head.body() = *p.jpeg;
    deliver(std::move(done), std::move(a));
  };
  if (!picturer_.post(std::move(job))) done(busyAnswer("pictures"));
}

// Works entirely on the caller's thread. exportMp4 looks tickets up before it posts its job, and
// tickets_ is used without a lock, so both methods have to be called on the same thread.
void Recordings::link(const Request& req, uint32_t stream, Done done) {
  std::string error;
  const auto window = requestedWindow(req.target(), nowUs(), kHourUs, kMaxExportUs, error);
  if (!window) return done(errorAnswer(http::status::bad_request, error));
  const auto now = std::chrono::steady_clock::now();
  // Expired tickets go first, so that a live one is given up only when kMaxTickets live ones
  // remain. erase returns the next position, which keeps the iterator valid.
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    it = it->second.expires <= now ? tickets_.erase(it) : std::next(it);
  }
  if (tickets_.size() >= kMaxTickets) {
    // The one that would expire first makes room.
    tickets_.erase(std::min_element(tickets_.begin(), tickets_.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    }));
  }
  std::string id;
  try {
    // randomHex throws when it fails; the request then gets a 500 and no ticket is stored.
    id = randomHex(32);
  } catch (const std::runtime_error& e) {
    return done(errorAnswer(http::status::internal_server_error, e.what()));
  }
  Ticket t;
  t.stream = stream;
  t.fromUs = window->fromUs;
  t.toUs = window->toUs;
  t.fragmented = queryFlag(req.target(), "fragmented");
  // The life grows with the window: a link to two hours of video lasts linkLife plus two hours.
  const auto life = options_.linkLife + std::chrono::microseconds(window->toUs - window->fromUs);
  t.expires = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(life);
  tickets_[id] = t;
  // The URL carries the resolved times even when the request left them to the defaults. Otherwise
  // the window would move with the clock and no longer equal the ticket's, which exportMp4
  // compares exactly.
  const std::string url = "/api/recordings/" + std::to_string(stream) +
                          "/export.mp4?from=" + std::to_string(t.fromUs) +
                          "&to=" + std::to_string(t.toUs) + (t.fragmented ? "&fragmented=1" : "") +
                          "&ticket=" + id;
  // A wall-clock time for the client to show. Expiry itself is decided by the steady clock, so
  // setting the system time does not lengthen or shorten a link.
  const int64_t expiresMs =
      nowUs() / 1000 + std::chrono::duration_cast<std::chrono::milliseconds>(life).count();
  done(jsonAnswer(http::status::ok, json{{"url", url},
                                         {"stream", stream},
                                         {"from", t.fromUs},
                                         {"to", t.toUs},
                                         {"expiresMs", expiresMs}}));
}

void Recordings::exportMp4(const Request& req, uint32_t stream, bool viaTicket, Done done) {
  std::string error;
  const auto window = requestedWindow(req.target(), nowUs(), kHourUs, kMaxExportUs, error);
  if (!window) return done(errorAnswer(http::status::bad_request, error));
  const bool fragmented = queryFlag(req.target(), "fragmented");
  if (viaTicket) {
    const std::string id(queryParam(req.target(), "ticket").value_or(""));
    const auto it = tickets_.find(id);
    // link sweeps old tickets only when a new one is made, so expiry has to be checked here as
    // well. A valid ticket stays in place after use, which lets a player send several range
    // requests with one link.
    if (it == tickets_.end() || it->second.expires <= std::chrono::steady_clock::now()) {
      if (it != tickets_.end()) tickets_.erase(it);
      return done(errorAnswer(http::status::forbidden, "the link has expired or is unknown"));
    }
    const Ticket& t = it->second;
    // Every field must match: moving from by one microsecond in the URL gives a 403, so a ticket
    // opens only the export it was made for.
    if (t.stream != stream || t.fromUs != window->fromUs || t.toUs != window->toUs ||
        t.fragmented != fragmented) {
      return done(errorAnswer(http::status::forbidden, "the link is for another range"));
    }
  }
  // Shared, because the job can outlive runExport: when another request is building the same file,
  // the waiter kept by the cache still needs it.
  auto job = std::make_shared<ExportJob>();
  job->stream = stream;
  job->window = *window;
  job->fragmented = fragmented;
  job->download = queryFlag(req.target(), "download");
  // The headers are copied because the job runs later, when req may be gone.
  job->ifNoneMatch = std::string(req[http::field::if_none_match]);
  job->ifRange = std::string(req[http::field::if_range]);
  job->range = std::string(req[http::field::range]);
  job->done = std::move(done);
  // done was moved into the job, so a refusal has to be answered through job->done.
  if (!exporters_.post([this, job] { runExport(job); })) job->done(busyAnswer("exports"));
}

namespace {

// The answer with the file of `held` for `job`'s conditions and range.
RecordingAnswer fileAnswer(const std::string& etag, const ExportCache::Held& held, uint32_t stream,
                           const TimeWindow& w, bool download, const std::string& ifRange,
                           const std::string& range) {
  auto file = std::make_shared<RecordingAnswer::OpenFile>();
  // The hold travels with the answer, so the cache does not remove the file for space while it is
  // being sent.
  file->held = held;
  file->fd = ::open(held->path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // fd already belongs to file, so when fstat fails the descriptor is closed as file goes out of
  // scope.
  if (file->fd < 0 || fstat(file->fd, &st) != 0) {
    return errorAnswer(http::status::internal_server_error, "the exported file cannot be read");
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // A Range counts when If-Range, if any, names this file (strongly).
  ByteRange part;
  // The comparison is exact, so a date or a weak W/ tag in If-Range drops the range. part then
  // keeps its default of kWhole and the full file is sent with a 200.
  if (!range.empty() && (ifRange.empty() || ifRange == etag)) part = requestedRange(range, size);
  RecordingAnswer a;
  a.head.set(http::field::etag, etag);
  a.head.set(http::field::accept_ranges, "bytes");
  if (part.kind == ByteRange::kUnsatisfiable) {
    // The assignment replaces the whole head, so the fields set above are lost and are set again
    // below. No file is attached; the body is the JSON error.
    a = errorAnswer(http::status::range_not_satisfiable,
                    "the range is outside the file of " + std::to_string(size) + " bytes");
    a.head.set(http::field::etag, etag);
    a.head.set(http::field::accept_ranges, "bytes");
    a.head.set(http::field::content_range, "bytes */" + std::to_string(size));
    return a;
  }
  a.head.set(http::field::content_type, "video/mp4");
  const std::string name = "stream" + std::to_string(stream) + "-" + utcText(w.fromUs, true) + ".mp4";
  a.head.set(http::field::content_disposition,
             std::string(download ? "attachment" : "inline") + "; filename=\"" + name + "\"");
  // The start of the file itself, which can differ from the asked start used in the file name.
  a.head.set("X-Export-Start-Us", std::to_string(held->info.startUs));
  // What the file lacks of the asked range, for a client to tell its user.
  if (!held->info.omittedAudio.empty()) {
    a.head.set("X-Export-Omitted-Audio", held->info.omittedAudio);
    a.head.set("X-Export-Omitted-Audio-Reason", held->info.omittedAudioReason);
  }
  if (held->info.damagedLeftOut > 0) {
    a.head.set("X-Export-Damaged-Frames-Left-Out", std::to_string(held->info.damagedLeftOut));
  }
  if (held->info.changedAtUs != 0) {
    a.head.set("X-Export-Ends-At-Codec-Change-Us", std::to_string(held->info.changedAtUs));
  }
  a.file = file;
  if (part.kind == ByteRange::kPart) {
    a.head.result(http::status::partial_content);
    a.head.set(http::field::content_range, "bytes " + std::to_string(part.first) + "-" +
                                               std::to_string(part.last) + "/" + std::to_string(size));
    a.offset = part.first;
    // Both ends are included, so bytes 0-9 make a length of 10.
    a.length = part.last - part.first + 1;
  } else {
    a.head.result(http::status::ok);
    a.offset = 0;
    a.length = size;
  }
  return a;
}

}  // namespace

// Runs on an exporter thread: reads the index, derives the tag, answers 404 or 304 if it can, and
// only then claims the file. When this request is the one that builds, its own answer also comes
// from waiter, which finish calls.
void Recordings::runExport(const std::shared_ptr<ExportJob>& job) {
  const TimeWindow& w = job->window;
  std::string error;
  std::unique_ptr<dvr::rec::StoreReader> reader = dvr::rec::StoreReader::Open(options_.storeRoot, error);
  if (!reader) {
    return deliver(std::move(job->done), errorAnswer(http::status::not_found, nothingRecorded(job->stream, w)));
  }
  // The entity tag: the request and the index rows the file is made from.
  Digest d;
  // Window and layout are hashed along with the rows because the same rows can make different
  // files. A recording added to the window later changes the tag, so a new request gets a new
  // build instead of the outdated file.
  d.add(job->stream);
  d.add(w.fromUs);
  d.add(w.toUs);
  d.add(static_cast<uint8_t>(job->fragmented));
  uint64_t inRange = 0;
  dvr::rec::SearchQuery q;
  q.stream = job->stream;
  // The export may begin at a key frame up to five minutes before the window, so a change in those
  // rows has to change the tag as well.
  q.fromUs = std::max<int64_t>(0, w.fromUs - kKeyFrameLookbackUs);
  q.toUs = w.toUs;
  q.kinds = dvr::rec::kVideo | dvr::rec::kAudio;
  const bool read = dvr::rec::QueryInWindows(*reader, q, [&](const dvr::rec::IndexedRecord& r) {
    d.add(r.segment);
    d.add(r.offset);
    d.add(r.length);
    d.add(r.captureUs);
    d.add(r.kind);
    // Rows from the look-back feed the digest but are not counted. If they were, a window with
    // only earlier frames would pass the check for nothing recorded.
    if (r.captureUs >= w.fromUs) ++inRange;
    return !cancel_.load(std::memory_order_relaxed);
  }, error);
  if (!read) {
    return deliver(std::move(job->done), errorAnswer(http::status::internal_server_error,
                                          "the recordings index cannot be read: " + error));
  }
  if (inRange == 0) {
    return deliver(std::move(job->done), errorAnswer(http::status::not_found, nothingRecorded(job->stream, w)));
  }
  // Two quotes, sixteen hex digits and the terminator take 19 bytes.
  char tag[24];
  snprintf(tag, sizeof tag, "\"%016llx\"", static_cast<unsigned long long>(d.h));
  const std::string etag = tag;
  // Checked before the claim, so a client whose copy is current costs an index scan and no build.
  if (!job->ifNoneMatch.empty() && etagListed(job->ifNoneMatch, etag)) {
    RecordingAnswer a;
    a.head.result(http::status::not_modified);
    a.head.set(http::field::etag, etag);
    a.head.set(http::field::content_type, "video/mp4");
    return deliver(std::move(job->done), std::move(a));
  }
  // Every claimant of the tag gets the build's outcome.
  auto waiter = [this, job, etag](const ExportCache::Outcome& o) {
    using dvr::rec::ExportStatus;
    // Called by finish on the thread that built the file. Each waiter has its own job, so requests
    // sharing one file still get their own range, disposition and If-Range check.
    switch (o.status) {
      case ExportStatus::kOk:
        return deliver(std::move(job->done), fileAnswer(etag, o.file, job->stream, job->window, job->download,
                                             job->ifRange, job->range));
      case ExportStatus::kNothingRecorded:
        return deliver(std::move(job->done),
                       errorAnswer(http::status::not_found, nothingRecorded(job->stream, job->window)));
      case ExportStatus::kCancelled:
        return deliver(std::move(job->done), errorAnswer(http::status::service_unavailable, "the console is stopping"));
      case ExportStatus::kFailed: {
        json body{{"code", static_cast<int>(http::status::internal_server_error)},
                  {"message", "export failed: " + o.error}};
        // Nothing left but damaged frames: how many.
        if (o.info.damagedLeftOut > 0) body["damagedFramesLeftOut"] = o.info.damagedLeftOut;
        return deliver(std::move(job->done), jsonAnswer(http::status::internal_server_error, body));
      }
    }
  };
  ExportCache::Held held;
  switch (cache_.claim(etag, held, waiter)) {
    case ExportCache::Claim::kReady:
      return deliver(std::move(job->done), fileAnswer(etag, held, job->stream, w, job->download, job->ifRange, job->range));
    case ExportCache::Claim::kWaiting:
      // The cache keeps waiter, and with it the job, until the building thread calls finish. This
      // worker is free for another export meanwhile.
      return;
    case ExportCache::Claim::kBuild:
      break;
  }
  dvr::rec::ExportRequest request;
  request.stream = job->stream;
  request.fromUs = w.fromUs;
  request.toUs = w.toUs;
  request.layout = job->fragmented ? dvr::rec::Mp4Layout::kFragmented : dvr::rec::Mp4Layout::kProgressive;
  dvr::rec::ExportInfo info;
  // Text left by the store calls above must not reach the waiters as the reason of the export.
  error.clear();
  const dvr::rec::ExportStatus status =
      dvr::rec::ExportMp4(*reader, request, cache_.pathFor(etag), info, error, &cancel_);
  // Has to be called for every outcome, failure and cancellation included: it runs the waiters,
  // this request's own among them, and a tag left open would keep later claims waiting.
  cache_.finish(etag, status, info, error);
}

}  // namespace admin
