// The console's searches of the recorder's stored data: a summary of every
// stream, or the newest video frame of one stream; and of the camera
// plugin's state (camera_list.h), asked the same way. The server thread starts
// a search through the core (the core fans it out to every provider on
// threads of their own); the results come back to the plugin's OnEvent on
// the dispatcher, which hands each one to onResult(): it copies what the
// answer needs and returns at once, so the payload goes back to the core
// (and the provider may send its next result) as soon as the delivery ends;
// a camera list (at most 1 MiB) is checked and copied there.
// Once the answer is whole, or when the time-out passes first (then the
// search is cancelled), the callbacks run on the server thread.
//
// Only results of the first provider that sends a well-formed answer (of
// the recorder, or of the cameras) count; other providers' results are
// ignored. Requests for a search
// that is already running wait for that one's answer; at most kMaxSearches
// different searches run at a time.
//
// Thread safety: attach(), ask() and the callbacks on the server thread;
// onResult() on any thread (the dispatcher); close() once the server thread
// has ended, before the io_context goes.

#ifndef DVR_SAMPLES_ADMIN_RECORDER_SEARCHES_H_
#define DVR_SAMPLES_ADMIN_RECORDER_SEARCHES_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "recorder_results.h"

namespace admin {

struct RecorderAnswer {
  bool answered = false;  // false: no answer within the time-out
  // Summary.
  std::vector<RecordedStream> streams;
  RecorderDisk disk;
  // Latest: whether a frame was found, and that frame's fields and data
  // (the JPEG of a version 1 frame; a version 2 frame's data is not kept).
  bool found = false;
  uint16_t version = 0;
  uint32_t sequence = 0;
  int64_t captureUs = 0;
  std::string picture;
  // Cameras: the list as JSON (camera_list.h).
  std::string cameras;
  // Motion: the motion plugin's scores of the stream as JSON (alarm_list.h).
  std::string motion;
};

class RecorderSearches {
 public:
  static constexpr size_t kMaxSearches = 8;
  static constexpr size_t kMaxStreams = 999;

  struct Hooks {
    // Posts the search request `query` answering to search `number` (1..65535
    // in the low 16 bits of the reply address); the post result (0 started).
    std::function<int32_t(uint32_t number, const std::string& query)> search;
    // Cancels search `number`.
    std::function<void(uint32_t number)> cancel;
    // As `search`, of the alarm type (the motion plugin's scores).
    std::function<int32_t(uint32_t number, const std::string& query)> searchAlarms;
  };
  using Done = std::function<void(const RecorderAnswer&)>;

  RecorderSearches(Hooks hooks, std::chrono::milliseconds timeout);
  ~RecorderSearches();
  RecorderSearches(const RecorderSearches&) = delete;
  RecorderSearches& operator=(const RecorderSearches&) = delete;

  void attach(boost::asio::io_context& io);
  // Asks for the summary, or the newest video frame of `stream` (1..999).
  // False when too many searches run or the core refused the request; `done`
  // is not called then.
  bool askSummary(Done done);
  bool askLatest(uint32_t stream, Done done);
  // Asks for the state of the cameras.
  bool askCameras(Done done);
  // Asks the motion plugin for the scores of `stream` (1..999).
  bool askMotion(uint32_t stream, Done done);
  // A stored result addressed to search `number` from module `source`.
  void onResult(uint32_t number, uint32_t source, const void* data, uint32_t length);
  // No callbacks from now on; forgets every running search.
  void close();

 private:
  struct Search;
  enum class Kind { kSummary, kLatest, kCameras, kMotion };

  bool ask(Kind kind, uint32_t stream, Done done);
  void finish(const std::shared_ptr<Search>& search);
  void expire(const std::weak_ptr<Search>& search);

  // Constant after construction (io_ after attach()).
  const Hooks hooks_;
  const std::chrono::milliseconds timeout_;
  boost::asio::io_context* io_ = nullptr;

  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Search>> running_;  // guarded by mu_, by number
  bool closed_ = false;                                  // guarded by mu_
  uint32_t lastNumber_ = 0;  // server thread only
};

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_RECORDER_SEARCHES_H_
