// The console's recordings: the recorded runs of a stream for a timeline,
// the MP4 of a range, and short-lived links that let a <video> element (which
// sends no login of its own) fetch one range.
//
//   GET  /api/recordings/{n}?from=&to=              runs and gaps (JSON)
//   GET  /api/recordings/{n}/export.mp4?from=&to=[&fragmented=1][&download=1]
//                                                   the MP4; a viewer or a ticket
//   POST /api/recordings/{n}/links?from=&to=[&fragmented=1]
//                                                   a link to the MP4 with a
//                                                   ticket; a viewer
//
// And the latest picture of a stream whose newest video a camera recorded as
// H.264 or H.265 (latest_pictures.h), for GET /api/recorder/streams/{n}/
// latest.jpg: made on a thread of its own, kept per stream by its key frame.
//
// And a stream's alarms (alarm_list.h):
//
//   GET  /api/alarms/{n}?from=&to=                  episodes and instants (JSON)
//   GET  /api/alarms/{n}/thumb.jpg?at=              the key frame nearest `at`
//
// Times are µs since 1970 UTC; to defaults to now, from to an hour before
// to. The store is read directly (StoreReader beside the recorder, in this
// process) at the recorder's recorder.root, never on the server's thread:
// listings run on a thread of their own, exports on two; requests beyond
// kQueued waiting get 503 with Retry-After. An export answers from the
// cache (export_cache.h) and streams the file from there; Range,
// If-None-Match and If-Range are honoured against its entity tag, which
// names the stream, the range, the layout and the index rows of the range
// (and of the five minutes before it, where its key frame may be).
//
// A ticket is 32 random bytes (hex) kept in memory with its stream, range
// and layout; it is valid for those only and for `linkSeconds` plus the
// range's length from its creation. Neither the token nor a ticket is ever
// logged.
//
// Thread safety: start() and stop() from the thread that starts and stops
// the server; the request calls from the server's thread; `done` is called
// on the server's thread (through its io_context), or never once stop() ran.

#ifndef DVR_SAMPLES_ADMIN_RECORDINGS_API_H_
#define DVR_SAMPLES_ADMIN_RECORDINGS_API_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "export_cache.h"
#include "latest_pictures.h"
#include "request_route.h"

namespace admin {

// An answer: a whole response in `head`, or its header and a file's bytes.
struct RecordingAnswer {
  boost::beast::http::response<boost::beast::http::string_body> head;
  struct OpenFile {
    int fd = -1;
    ExportCache::Held held;  // keeps the cached file while it is sent
    ~OpenFile();
  };
  std::shared_ptr<OpenFile> file;  // null: the body is in `head`
  uint64_t offset = 0;             // the file's bytes offset..offset+length-1
  uint64_t length = 0;
};

// Runs jobs on `threads` threads; at most `queued` wait.
class WorkQueue {
 public:
  WorkQueue(size_t threads, size_t queued);
  ~WorkQueue();
  // False when `queued` jobs wait already (or stopped).
  bool post(std::function<void()> job);
  // Drops the waiting jobs and joins the threads.
  void stop();

 private:
  void run();
  const size_t queued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

class Recordings {
 public:
  static constexpr int64_t kMaxListUs = 48LL * 3600 * 1'000'000;   // listing window
  static constexpr int64_t kMaxExportUs = 3LL * 3600 * 1'000'000;  // export range
  static constexpr int64_t kGapUs = 1'000'000;  // longer pauses are gaps
  static constexpr int64_t kMaxAlarmsUs = 7LL * 24 * 3600 * 1'000'000;  // alarm window
  static constexpr int64_t kAlarmsDefaultUs = 24LL * 3600 * 1'000'000;
  // Alarms are read this far either side of the window, for the `on` of an
  // episode that began before it and the `off` of one that ends after it.
  static constexpr int64_t kAlarmMarginUs = 6LL * 3600 * 1'000'000;
  static constexpr size_t kMaxAlarmsListed = 1000;
  static constexpr size_t kMaxAlarmsRead = 20000;
  static constexpr size_t kExporters = 2;
  static constexpr size_t kQueued = 8;

  struct Options {
    std::string storeRoot;    // recorder.root
    std::string cacheFolder;  // the exports
    uint64_t cacheBytes = 0;
    std::chrono::seconds linkLife{600};
  };
  using Done = std::function<void(RecordingAnswer)>;

  Recordings(Options options, boost::asio::io_context& io);
  ~Recordings();
  // Opens the cache and starts the threads; the error text, empty when done.
  std::string start();
  // Cancels the exports, joins the threads and removes the cache.
  void stop();

  void list(const Request& req, uint32_t stream, Done done);
  // `viaTicket`: the request carries no login but a ticket= (checked here).
  void exportMp4(const Request& req, uint32_t stream, bool viaTicket, Done done);
  void link(const Request& req, uint32_t stream, Done done);
  // The JPEG of the newest key frame of `stream` at or before `atUs` (the
  // newest video frame the recorder reported) with X-Capture-Us and
  // X-Frame-Sequence of that key frame, or a JSON error.
  void latestPicture(uint32_t stream, int64_t atUs, Done done);
  // The alarms of `stream` in the window (JSON list, X-Alarms-Cut: 1 when
  // some were left out); 404 when the store holds nothing of the stream.
  void alarms(const Request& req, uint32_t stream, Done done);
  // The JPEG of the key frame of `stream` nearest the request's at= (an
  // alarm's thumbnail), with X-Capture-Us and X-Frame-Sequence.
  void alarmPicture(const Request& req, uint32_t stream, Done done);

 private:
  struct Ticket {
    uint32_t stream = 0;
    int64_t fromUs = 0, toUs = 0;
    bool fragmented = false;
    std::chrono::steady_clock::time_point expires;
  };
  struct ExportJob;
  // The newest key frame at or before `atUs`, or the nearest one, on the
  // picture thread.
  void picture(uint32_t stream, int64_t atUs, bool nearest, Done done);
  // Runs on an export thread.
  void runExport(const std::shared_ptr<ExportJob>& job);
  void deliver(Done done, RecordingAnswer answer);

  const Options options_;
  boost::asio::io_context& io_;
  ExportCache cache_;
  WorkQueue lister_{1, kQueued};
  WorkQueue exporters_{kExporters, kQueued};
  std::atomic<bool> cancel_{false};
  LatestPictures pictures_{options_.storeRoot, &cancel_};  // the picture thread's
  WorkQueue picturer_{1, kQueued};
  std::map<std::string, Ticket> tickets_;  // server thread
};

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_RECORDINGS_API_H_
