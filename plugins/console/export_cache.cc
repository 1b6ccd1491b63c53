/*
 * Shares built export files between concurrent requests through a map of entries guarded by one
 * mutex. claim() either hands out a finished file, queues the waiter on a running build, or
 * creates an entry without a file, which marks the build as the caller's. The builder writes to
 * pathFor() without the lock and then calls finish(), which attaches the file or drops the entry
 * and reports to the queued waiters. Reference counts on the files tell prune() which ones are
 * still in use.
 */
#include "export_cache.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace admin {

namespace {

// Removes the regular files directly in `folder` (nothing below it).
void removeFiles(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st;
    // lstat looks at a symbolic link itself, so links are left alone, as are subfolders.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
  }
  closedir(d);
}

}  // namespace

ExportCache::ExportCache(std::string folder, uint64_t maxBytes, std::chrono::seconds fresh)
    : folder_(std::move(folder)), maxBytes_(maxBytes), fresh_(fresh) {}

ExportCache::~ExportCache() { close(); }

bool ExportCache::open(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + folder_ + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  // EEXIST also covers a plain file or a link of that name; both must be refused before
  // removeFiles() empties the path.
  if (lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = folder_ + " is not a folder";
    return false;
  }
  removeFiles(folder_);
  open_ = true;
  return true;
}

void ExportCache::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Makes a second call harmless, such as the destructor after an explicit close(), and leaves the
  // folder of a cache that never opened untouched.
  if (!open_) return;
  open_ = false;
  // Files still being sent stay readable through their open descriptors.
  entries_.clear();
  bytes_ = 0;
  removeFiles(folder_);
  // rmdir removes only an empty folder, so anything removeFiles() skipped keeps it in place.
  rmdir(folder_.c_str());
}

std::string ExportCache::pathFor(const std::string& etag) const {
  std::string name;
  // The tag "full" with its quotes becomes full.mp4 in the folder.
  for (char c : etag) {
    if (c != '"') name += c;
  }
  return folder_ + "/" + name + ".mp4";
}

ExportCache::Claim ExportCache::claim(const std::string& etag, Held& held, Waiter waiter) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Pruning comes before the lookup, so an unheld file of this very tag that has gone stale is
  // removed here and the caller is told to build it again.
  prune(now);
  auto it = entries_.find(etag);
  if (it != entries_.end() && it->second.file) {
    it->second.used = now;
    held = it->second.file;
    return Claim::kReady;
  }
  if (it != entries_.end()) {
    it->second.waiters.push_back(std::move(waiter));
    return Claim::kWaiting;
  }
  Entry& e = entries_[etag];
  e.used = now;
  e.waiters.push_back(std::move(waiter));
  return Claim::kBuild;
}

void ExportCache::finish(const std::string& etag, dvr::rec::ExportStatus status,
                         const dvr::rec::ExportInfo& info, const std::string& error) {
  Outcome outcome;
  outcome.status = status;
  outcome.error = error;
  outcome.info = info;
  std::vector<Waiter> waiters;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(etag);
    if (it == entries_.end()) return;  // closed meanwhile
    waiters.swap(it->second.waiters);
    const std::string path = pathFor(etag);
    struct stat st;
    if (status == dvr::rec::ExportStatus::kOk && open_ && stat(path.c_str(), &st) == 0) {
      auto file = std::make_shared<File>();
      file->etag = etag;
      file->path = path;
      file->bytes = static_cast<uint64_t>(st.st_size);
      file->info = info;
      it->second.file = file;
      it->second.used = std::chrono::steady_clock::now();
      bytes_ += file->bytes;
      outcome.file = file;
      // The local pointer and the outcome still hold the new file, so its count is above 1 and
      // this pass cannot remove it, even when it alone exceeds the bound.
      prune(it->second.used);
    } else {
      if (status == dvr::rec::ExportStatus::kOk) {
        outcome.status = dvr::rec::ExportStatus::kFailed;
        outcome.error = "the exported file is gone";
      }
      unlink(path.c_str());
      entries_.erase(it);
    }
  }
  // Waiters run after the lock is released, so one of them may call back into the cache without
  // deadlock.
  for (const Waiter& w : waiters) w(outcome);
}

uint64_t ExportCache::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

void ExportCache::prune(std::chrono::steady_clock::time_point now) {
  // A count of 1 means only the map holds the file. New holds come from claim() and finish() under
  // the lock, so the count cannot rise during pruning. Entries still being built have no file and
  // are kept with their waiters.
  auto removable = [](const Entry& e) { return e.file && e.file.use_count() == 1; };
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (removable(it->second) && now - it->second.used > fresh_) {
      bytes_ -= it->second.file->bytes;
      unlink(it->second.file->path.c_str());
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // With a bound of 100 and unheld files of 60, 50 and 30 bytes, oldest first, removing the first
  // brings 140 down to 80 and the loop ends.
  while (bytes_ > maxBytes_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (removable(it->second) && (oldest == entries_.end() || it->second.used < oldest->second.used)) {
        oldest = it;
      }
    }
    // What remains is held by someone, so the total may stay over the bound until a later prune.
    if (oldest == entries_.end()) break;
    bytes_ -= oldest->second.file->bytes;
    unlink(oldest->second.file->path.c_str());
    entries_.erase(oldest);
  }
}

}  // namespace admin
