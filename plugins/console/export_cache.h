// The MP4 exports the console serves, as files in a folder of its own, by
// entity tag (which names the stream, the range, the layout and the state of
// the store there, so a changed recording gets a new file).
//
// One export per tag at a time: the first worker to claim a tag builds the
// file, and whoever claims it meanwhile waits for that build. A file is kept
// while it was used within `fresh`; beyond that, and while the files'
// total passes `maxBytes`, the least recently used files that nobody holds go
// (a file bigger than the bound alone is still served, and goes once
// released). The folder is emptied when the cache opens (leftovers of a
// crash) and removed when it closes.
//
// Thread safety: every member may be called from any thread; waiters are
// called on the thread that finishes the build, without the lock held.

#ifndef DVR_SAMPLES_ADMIN_EXPORT_CACHE_H_
#define DVR_SAMPLES_ADMIN_EXPORT_CACHE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mp4_export.h"

namespace admin {

class ExportCache {
 public:
  struct File {
    std::string etag;  // quoted
    std::string path;
    uint64_t bytes = 0;
    dvr::rec::ExportInfo info;
  };
  // A held file: not removed for the bound or for age while held.
  using Held = std::shared_ptr<const File>;
  struct Outcome {
    dvr::rec::ExportStatus status = dvr::rec::ExportStatus::kFailed;
    Held file;  // kOk
    std::string error;
    dvr::rec::ExportInfo info;  // what the export said, whatever its status
  };
  using Waiter = std::function<void(const Outcome&)>;

  ExportCache(std::string folder, uint64_t maxBytes, std::chrono::seconds fresh);
  ~ExportCache();
  ExportCache(const ExportCache&) = delete;
  ExportCache& operator=(const ExportCache&) = delete;

  // Creates the folder (emptying it); false with `error` set when it cannot.
  bool open(std::string& error);
  // Removes the files and the folder.
  void close();

  enum class Claim { kReady, kWaiting, kBuild };
  // kReady: the file is there, in `held`. Otherwise `waiter` is called once
  // the build ends; kBuild: the caller builds the file at pathFor(etag) and
  // calls finish().
  Claim claim(const std::string& etag, Held& held, Waiter waiter);
  std::string pathFor(const std::string& etag) const;
  // Ends the build of `etag`: keeps the file on kOk (removes it otherwise)
  // and calls the waiters with the outcome.
  void finish(const std::string& etag, dvr::rec::ExportStatus status, const dvr::rec::ExportInfo& info,
              const std::string& error);

  uint64_t bytes() const;  // of the files kept

 private:
  struct Entry {
    std::shared_ptr<File> file;  // set once built
    std::vector<Waiter> waiters;
    std::chrono::steady_clock::time_point used;
  };
  // Removes stale and surplus files nobody holds (lock held).
  void prune(std::chrono::steady_clock::time_point now);

  const std::string folder_;
  const uint64_t maxBytes_;
  const std::chrono::seconds fresh_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // by tag
  uint64_t bytes_ = 0;
  bool open_ = false;
};

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_EXPORT_CACHE_H_
