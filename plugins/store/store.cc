#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "frame.h"
#include "segment_file.h"
#include "store_internal.h"

namespace dvr::rec {
namespace {

using namespace store_internal;



const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS segments("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT, stream INTEGER NOT NULL, start_us INTEGER NOT NULL,"
    "  path TEXT NOT NULL UNIQUE, bytes INTEGER NOT NULL, first_us INTEGER, last_us INTEGER,"
    "  UNIQUE(stream, start_us));"
    "CREATE TABLE IF NOT EXISTS runs("
    "  id INTEGER PRIMARY KEY, segment INTEGER NOT NULL, offset INTEGER NOT NULL,"
    "  stream INTEGER NOT NULL, end_offset INTEGER NOT NULL, count INTEGER NOT NULL,"
    "  first_us INTEGER NOT NULL, last_us INTEGER NOT NULL, kinds INTEGER NOT NULL,"
    "  data BLOB NOT NULL, UNIQUE(segment, offset));"
    "CREATE INDEX IF NOT EXISTS runs_by_first ON runs(stream, first_us, last_us);"
    "CREATE INDEX IF NOT EXISTS runs_by_last ON runs(stream, last_us);"
    "CREATE TABLE IF NOT EXISTS open_runs("
    "  segment INTEGER NOT NULL, offset INTEGER NOT NULL,"
    "  stream INTEGER NOT NULL, end_offset INTEGER NOT NULL, count INTEGER NOT NULL,"
    "  first_us INTEGER NOT NULL, last_us INTEGER NOT NULL, kinds INTEGER NOT NULL,"
    "  data BLOB NOT NULL, PRIMARY KEY(segment, offset));"
    "CREATE TABLE IF NOT EXISTS store(id TEXT NOT NULL);";

// Segments deleted to make room for one write on a full file system before
// the store gives up.
constexpr int kFullDiskAttempts = 16;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// No size limit.
constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

std::string IdPath(const std::string& root) { return root + "/store.id"; }

bool ValidId(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The identity in <root>/store.id; empty when there is none (or not one).
std::string ReadIdFile(const std::string& root) {
  char text[64] = {};
  const int fd = open(IdPath(root).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  std::string id(text, n > 0 ? static_cast<size_t>(n) : 0);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return ValidId(id) ? id : "";
}

bool NewId(std::string& id, std::string& error) {
  uint8_t bytes[16];
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
  if (fd >= 0) close(fd);
  if (!ok) {
    error = Errno("cannot read /dev/urandom");
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  id.clear();
  for (uint8_t b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return true;
}

// Writes <root>/store.id whole or not at all.
bool WriteIdFile(const std::string& root, const std::string& id, std::string& error) {
  const std::string tmp = IdPath(root) + ".new";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::string line = id + "\n";
  const bool ok = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                  fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!ok || rename(tmp.c_str(), IdPath(root).c_str()) != 0) {
    error = Errno("cannot write " + IdPath(root));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// What an existing index says of its store.
struct IndexIdentity {
  enum { kMissing, kUnreadable, kDamaged, kNoId, kId } state = kMissing;
  std::string id;
  std::string error;
};

IndexIdentity ReadIndexIdentity(const std::string& root) {
  IndexIdentity r;
  struct stat st;
  if (stat(IndexPath(root).c_str(), &st) != 0) return r;
  Db db;
  if (!db.Open(IndexPath(root), false, r.error)) {
    r.state = IndexIdentity::kUnreadable;
    return r;
  }
  const auto damaged = [&] {
    const int code = sqlite3_errcode(db.get()) & 0xFF;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
  };
  Stmt tables;
  if (!tables.Prepare(db, "SELECT name FROM sqlite_master WHERE type = 'table'", r.error)) {
    r.state = damaged() ? IndexIdentity::kDamaged : IndexIdentity::kUnreadable;
    return r;
  }
  bool hasStore = false;
  int rc;
  while ((rc = tables.Step()) == SQLITE_ROW) hasStore = hasStore || tables.Text(0) == "store";
  if (rc != SQLITE_DONE) {
    r.error = db.LastError();
    r.state = damaged() ? IndexIdentity::kDamaged : IndexIdentity::kUnreadable;
    return r;
  }
  r.state = IndexIdentity::kNoId;
  if (!hasStore) return r;
  Stmt id;
  if (!id.Prepare(db, "SELECT id FROM store LIMIT 1", r.error)) {
    r.state = damaged() ? IndexIdentity::kDamaged : IndexIdentity::kUnreadable;
    return r;
  }
  if (id.Step() == SQLITE_ROW && ValidId(id.Text(0))) {
    r.state = IndexIdentity::kId;
    r.id = id.Text(0);
  }
  return r;
}

// When the file system is too full for the index to open (it needs room for
// its log files), the oldest segment file the index lists, read without its
// log (a store closed cleanly has none), goes. Only an index of the folder's
// own store is used for this. False when nothing could be deleted.
bool DeleteOldestForRoom(const std::string& root, const std::string& id) {
  struct statvfs fs;
  if (id.empty() || statvfs(root.c_str(), &fs) != 0 ||
      static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize > (1u << 20)) {
    return false;  // not full: the index is unreadable for another reason
  }
  std::string uri = "file:";
  for (char c : IndexPath(root)) {
    if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-", c) != nullptr) {
      uri += c;
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      uri += hex;
    }
  }
  uri += "?immutable=1";
  sqlite3* db = nullptr;
  bool deleted = false;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    bool ours = false;
    if (sqlite3_prepare_v2(db, "SELECT id FROM store", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(q, 0);
      ours = text != nullptr && id == reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(q);
    q = nullptr;
    if (ours &&
        sqlite3_prepare_v2(db, "SELECT path FROM segments ORDER BY id", -1, &q, nullptr) ==
            SQLITE_OK) {
      while (!deleted && sqlite3_step(q) == SQLITE_ROW) {
        const unsigned char* path = sqlite3_column_text(q, 0);
        if (path == nullptr) continue;
        deleted = unlink((root + "/" + reinterpret_cast<const char*>(path)).c_str()) == 0;
      }
    }
    sqlite3_finalize(q);
  }
  sqlite3_close_v2(db);
  return deleted;
}

// Moves the index (with its log files) out of the way as
// index.db.<reason>-<seconds since 1970>; returns the new name.
std::string MoveIndexAside(const std::string& root, const std::string& reason) {
  const std::string name = "index.db." + reason + "-" + std::to_string(time(nullptr));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    rename((IndexPath(root) + suffix).c_str(), (root + "/" + name + suffix).c_str());
  }
  return name;
}

// <stream>/<YYYYMMDD-HHMMSS>.seg of a slot.
std::string SegmentPath(uint32_t stream, int64_t slotUs) {
  const time_t seconds = static_cast<time_t>(slotUs / 1'000'000);
  struct tm t;
  gmtime_r(&seconds, &t);
  char name[64];
  snprintf(name, sizeof name, "%03u/%04d%02d%02d-%02d%02d%02d.seg", stream, t.tm_year + 1900,
           t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return name;
}

// The stream and slot a segment's name stands for; false when `path` is not
// the name of a segment.
bool ParseSegmentPath(const std::string& path, uint32_t& stream, int64_t& slotUs) {
  unsigned s = 0;
  struct tm t = {};
  int used = 0;
  if (sscanf(path.c_str(), "%3u/%4d%2d%2d-%2d%2d%2d.seg%n", &s, &t.tm_year, &t.tm_mon, &t.tm_mday,
             &t.tm_hour, &t.tm_min, &t.tm_sec, &used) != 7 ||
      static_cast<size_t>(used) != path.size()) {
    return false;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  const time_t seconds = timegm(&t);
  if (seconds < 0) return false;
  stream = s;
  slotUs = static_cast<int64_t>(seconds) * 1'000'000;
  return SegmentPath(stream, slotUs) == path;
}

bool MakeDir(const std::string& path, std::string& error) {
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  error = Errno("cannot create " + path);
  return false;
}

bool WriteAll(int fd, const struct iovec* parts, int count, size_t total) {
  struct iovec v[2];
  std::memcpy(v, parts, sizeof(struct iovec) * static_cast<size_t>(count));
  int first = 0;
  while (total > 0) {
    const ssize_t n = writev(fd, v + first, count - first);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t done = static_cast<size_t>(n);
    total -= done;
    while (first < count && done >= v[first].iov_len) done -= v[first++].iov_len;
    if (first < count) {
      v[first].iov_base = static_cast<uint8_t*>(v[first].iov_base) + done;
      v[first].iov_len -= done;
    }
  }
  return true;
}


}  // namespace

int64_t FreeBytesAt(const std::string& path) {
  struct statvfs fs;
  if (statvfs(path.c_str(), &fs) != 0) return -1;
  return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

int64_t FileSystemBytesAt(const std::string& path) {
  struct statvfs fs;
  if (statvfs(path.c_str(), &fs) != 0) return -1;
  return static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize);
}

std::string DescribeRecovery(const RecoveryReport& r) {
  return std::to_string(r.segments) + " segments; " + std::to_string(r.recordsIndexed) +
         " records indexed from the files, " + std::to_string(r.rowsDropped) +
         " index rows dropped, " + std::to_string(r.bytesCut) + " bytes cut, " +
         std::to_string(r.filesDropped) + " files dropped, " + std::to_string(r.filesIgnored) +
         " files ignored" +
         (r.bytesSkipped != 0 ? ", " + std::to_string(r.bytesSkipped) + " damaged bytes skipped"
                              : std::string()) +
         [&] {
           std::string notes;
           for (const std::string& n : r.notes) notes += "; " + n;
           return notes;
         }();
}

// ---------------------------------------------------------------------------
// Store

std::unique_ptr<Store> Store::Open(const StoreOptions& options, std::string& error,
                                   RecoveryReport* report) {
  if (options.segmentUs < 1'000'000 || options.segmentUs % 1'000'000 != 0) {
    error = "the segment time slot must be a whole number of seconds";
    return nullptr;
  }
  RecoveryReport local;
  RecoveryReport& r = report != nullptr ? *report : local;
  std::string id = ReadIdFile(options.root);
  if (!options.expectedId.empty() && id != options.expectedId) {
    // Not the store that was recorded here: most likely the wrong disk, or
    // none mounted. Nothing is created or deleted.
    error = id.empty() ? "there is no store at " + options.root + " (expected store " +
                             options.expectedId + "): is the right disk mounted?"
                       : "the store at " + options.root + " is store " + id +
                             ", not the store " + options.expectedId +
                             " recorded here before: is the right disk mounted?";
    return nullptr;
  }
  if (!MakeDir(options.root, error)) return nullptr;
  IndexIdentity index = ReadIndexIdentity(options.root);
  int roomDeletes = 0;
  while (index.state == IndexIdentity::kUnreadable && roomDeletes < kFullDiskAttempts &&
         DeleteOldestForRoom(options.root, id)) {
    ++roomDeletes;
    index = ReadIndexIdentity(options.root);
  }
  if (roomDeletes > 0) {
    r.problems.push_back("the file system was full: " + std::to_string(roomDeletes) +
                         " of the oldest segments went so that the index could open");
  }
  if (index.state == IndexIdentity::kUnreadable) {
    error = "the index cannot be read: " + index.error;
    return nullptr;
  }
  const auto rebuild = [&](const std::string& reason, const std::string& why) {
    r.problems.push_back(why + ": it was moved to " + MoveIndexAside(options.root, reason) +
                         " and the index is rebuilt from the files");
  };
  if (index.state == IndexIdentity::kDamaged) {
    rebuild("damaged", "the index is damaged (" + index.error + ")");
  } else if (index.state == IndexIdentity::kId && index.id != id) {
    rebuild("foreign", "the index belongs to store " + index.id + ", not to " +
                           (id.empty() ? "this folder, which has no store identity"
                                       : "this folder's store " + id));
  } else if (index.state == IndexIdentity::kMissing && !id.empty()) {
    r.problems.push_back("the index of store " + id +
                         " was missing: it is rebuilt from the files");
  }
  // A new store, or one of a version without an identity, gets one.
  if (id.empty() && (!NewId(id, error) || !WriteIdFile(options.root, id, error))) return nullptr;
  r.id = id;
  std::unique_ptr<Store> store(new Store(options));
  store->id_ = id;
  if (!store->OpenIndex(error)) {
    // Damage SQLite finds only now (in a page the identity did not need).
    store->NoteIndexError();
    if (!store->indexCorrupt_ || !store->RebuildIndex(r, error)) return nullptr;
  }
  const bool upgrade = store->upgrade_;
  if (!store->RecoverMakingRoom(r, error)) return nullptr;
  r.warnings = store->TakeWarnings();
  store->MeasureRoom();
  if (upgrade) {
    r.notes.push_back("the index of an older version (a row per record) was upgraded to packed "
                      "runs, indexed from the files");
  }
  return store;
}

Store::~Store() {
  std::string error;
  Commit(error);
  CloseFiles();
}

void Store::CloseFiles() {
  for (auto& [stream, seg] : open_) close(seg.fd);
  open_.clear();
}

void Store::ForgetUncommitted() {
  std::string ignored;
  if (inTransaction_) db_.Exec("ROLLBACK", ignored);
  inTransaction_ = false;
  CloseFiles();
  segments_.clear();
  totalBytes_ = 0;
}

bool Store::Prepare(std::string& error) {
  if (!db_.Open(IndexPath(options_.root), true, error)) return false;
  std::string mode;
  Stmt wal;
  if (!wal.Prepare(db_, "PRAGMA journal_mode=WAL", error)) return false;
  if (wal.Step() == SQLITE_ROW) mode = wal.Text(0);
  if (mode != "wal") {
    error = "the index cannot use a write-ahead log (journal mode " + mode + ")";
    return false;
  }
  {
    Stmt old;
    if (!old.Prepare(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'records'",
                     error)) {
      return false;
    }
    upgrade_ = old.Step() == SQLITE_ROW;
  }
  return db_.Exec("PRAGMA synchronous=NORMAL", error) && db_.Exec(kSchema, error) &&
         writeOpen_.Prepare(db_,
                            "INSERT INTO open_runs(segment, offset, stream, end_offset, count, "
                            "first_us, last_us, kinds, data) "
                            "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
                            "ON CONFLICT(segment, offset) DO UPDATE SET "
                            "stream = excluded.stream, end_offset = excluded.end_offset, "
                            "count = excluded.count, first_us = excluded.first_us, "
                            "last_us = excluded.last_us, kinds = excluded.kinds, "
                            "data = excluded.data",
                            error) &&
         writeSealed_.Prepare(db_,
                              "INSERT INTO runs(segment, offset, stream, end_offset, count, "
                              "first_us, last_us, kinds, data) "
                              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                              error) &&
         dropOpen_.Prepare(db_, "DELETE FROM open_runs WHERE segment = ?1 AND offset = ?2", error) &&
         insertSegment_.Prepare(
             db_, "INSERT INTO segments(stream, start_us, path, bytes) VALUES(?1, ?2, ?3, ?4)",
             error) &&
         updateSegment_.Prepare(db_,
                                "UPDATE segments SET bytes = ?2, first_us = ?3, last_us = ?4 "
                                "WHERE id = ?1",
                                error) &&
         findSegment_.Prepare(db_, "SELECT id FROM segments WHERE stream = ?1 AND start_us = ?2",
                              error);
}

bool Store::OpenIndex(std::string& error) {
  return Prepare(error) && SetIndexId(id_, error);
}

bool Store::RebuildIndex(RecoveryReport& report, std::string& error) {
  ForgetUncommitted();
  for (Stmt* st : {&writeOpen_, &writeSealed_, &dropOpen_, &insertSegment_, &updateSegment_,
                   &findSegment_}) {
    st->Finalize();
  }
  db_.Close();
  report.problems.push_back("the index is damaged (" + corruptError_ + "): it was moved to " +
                            MoveIndexAside(options_.root, "damaged") +
                            " and the index is rebuilt from the files");
  indexCorrupt_ = false;
  corruptError_.clear();
  // What an older version's rows held is in the files as well.
  upgrade_ = false;
  return OpenIndex(error);
}

bool Store::SetIndexId(const std::string& id, std::string& error) {
  Stmt current;
  if (!current.Prepare(db_, "SELECT id FROM store", error)) return false;
  if (current.Step() == SQLITE_ROW && current.Text(0) == id) return true;
  current.Reset();
  Stmt set;
  if (!db_.Exec("DELETE FROM store", error) ||
      !set.Prepare(db_, "INSERT INTO store(id) VALUES(?1)", error)) {
    return false;
  }
  set.Bind(1, id);
  if (!set.Run()) {
    error = db_.LastError();
    return false;
  }
  return true;
}

bool Store::Begin(std::string& error) {
  if (inTransaction_) return true;
  if (!db_.Exec("BEGIN IMMEDIATE", error)) return false;
  inTransaction_ = true;
  return true;
}

bool Store::Commit(std::string& error) {
  if (behind_ && !recovering_) return CatchUp(error);
  if (!inTransaction_) return true;
  // The runs of files still written to stay open; the others are sealed.
  std::set<int64_t> writing;
  for (const auto& [stream, seg] : open_) writing.insert(seg.id);
  for (auto& [id, s] : segments_) {
    const bool seal = writing.count(id) == 0;
    if (s.run && (s.runDirty || seal) && !WriteRun(id, s, seal, error)) {
      error = "index update failed: " + error;
      NoteIndexError();
      Resync(error);
      return false;
    }
    if (!s.dirty) continue;
    updateSegment_.Bind(1, id).Bind(2, s.bytes);
    if (s.hasRecords) updateSegment_.Bind(3, s.firstUs).Bind(4, s.lastUs);  // else NULL
    const bool updated = updateSegment_.Run();
    updateSegment_.Reset();
    if (!updated) {
      error = "index update failed: " + db_.LastError();
      NoteIndexError();
      Resync(error);
      return false;
    }
  }
  if (!db_.Exec("COMMIT", error)) {
    error = "index commit failed: " + error;
    NoteIndexError();
    Resync(error);
    return false;
  }
  inTransaction_ = false;
  // Only now is the index what segments_ says.
  for (auto& [id, s] : segments_) s.dirty = false;
  return true;
}

bool Store::WriteRun(int64_t id, SegmentState& s, bool seal, std::string& error) {
  const RunEncoder& run = *s.run;
  Stmt& write = seal ? writeSealed_ : writeOpen_;
  write.Bind(1, id).Bind(2, run.StartOffset()).Bind(3, s.stream).Bind(4, run.EndOffset());
  write.Bind(5, run.Count()).Bind(6, run.FirstUs()).Bind(7, run.LastUs());
  write.Bind(8, run.Kinds()).BindBlob(9, run.Blob());
  bool ok = write.Run();
  write.Reset();
  if (ok && seal) {
    dropOpen_.Bind(1, id).Bind(2, run.StartOffset());
    ok = dropOpen_.Run();
    dropOpen_.Reset();
  }
  if (!ok) {
    error = db_.LastError();
    return false;
  }
  s.runDirty = false;
  if (seal) s.run.reset();
  return true;
}

bool Store::AddToRun(int64_t id, SegmentState& s, const RunRecord& r, std::string& error) {
  // A record more than kSummaryGapUs before or after the run's capture times
  // (an outage, a clock step) starts a new run: a run then never spans a
  // pause, and the recorded time of a stream is the union of its runs.
  const bool apart = s.run && (r.captureUs > s.run->LastUs() + kSummaryGapUs ||
                               r.captureUs < s.run->FirstUs() - kSummaryGapUs);
  if (s.run && (s.run->EndOffset() != r.offset || s.run->Full() || apart) &&
      !WriteRun(id, s, true, error)) {
    return false;
  }
  if (!s.run) s.run = std::make_shared<RunEncoder>(r.offset);
  if (!s.run->Add(r)) {
    error = "a record the index cannot hold";  // Append and ScanSegment let none through
    return false;
  }
  s.runDirty = true;
  s.dirty = true;
  // A full run is sealed now; the next record starts a new one.
  return !s.run->Full() || WriteRun(id, s, true, error);
}

bool Store::UnlinkOldestIndexedFile() {
  Stmt list;
  std::string ignored;
  if (!list.Prepare(db_, "SELECT path FROM segments ORDER BY id", ignored)) return false;
  // Rows of files already gone (deleted in a transaction that was rolled
  // back) are passed over.
  while (list.Step() == SQLITE_ROW) {
    if (unlink((options_.root + "/" + list.Text(0)).c_str()) == 0) return true;
    if (errno != ENOENT) return false;
  }
  return false;
}

void Store::NoteIndexError() {
  if (db_.get() == nullptr) return;
  const int code = sqlite3_errcode(db_.get()) & 0xFF;
  if (code == SQLITE_FULL) indexFull_ = true;
  if ((code == SQLITE_CORRUPT || code == SQLITE_NOTADB) && !indexCorrupt_) {
    indexCorrupt_ = true;
    corruptError_ = db_.LastError();
  }
}

void Store::Resync(const std::string& why) {
  std::string ignored;
  if (inTransaction_) db_.Exec("ROLLBACK", ignored);
  inTransaction_ = false;
  behind_ = true;
  behindError_ = why;
  // A failure while catching up is left to CatchUp's caller.
  if (!recovering_) CatchUp(ignored);
}

bool Store::CatchUp(std::string& error) {
  // The index is as the last good commit left it; the files hold at least as
  // much. Recovery makes the two agree again (and rebuilds segments_).
  CloseFiles();
  segments_.clear();
  totalBytes_ = 0;
  RecoveryReport report;
  std::string why;
  const bool recovered = RecoverMakingRoom(report, why);
  // An index rebuilt meanwhile is said as a warning: nothing is lost.
  for (std::string& p : report.problems) warnings_.push_back(std::move(p));
  if (!recovered) {
    behind_ = true;
    behindError_ = why;
    error = "the index is behind the files and cannot catch up: " + why;
    return false;
  }
  behind_ = false;
  behindError_.clear();
  return true;
}

bool Store::RecoverMakingRoom(RecoveryReport& report, std::string& error) {
  bool rebuilt = false;
  for (int attempt = 1;; ++attempt) {
    // An index SQLite found damaged (now or by an earlier statement) is not
    // trusted: a new one is filled from the files. One whose opening failed
    // before is opened again.
    if ((indexCorrupt_ || db_.get() == nullptr) && !rebuilt) {
      rebuilt = true;
      if (indexCorrupt_ ? !RebuildIndex(report, error) : !OpenIndex(error)) return false;
    }
    recovering_ = true;
    indexFull_ = false;
    const bool recovered = Recover(report, error);
    NoteIndexError();
    const bool full = indexFull_;
    recovering_ = false;
    if (recovered) return true;
    // Nothing of a recovery that did not finish is committed.
    ForgetUncommitted();
    if (indexCorrupt_ && !rebuilt) continue;
    if (!full || attempt > kFullDiskAttempts) return false;
    // The file system is too full for the index to be written: the oldest
    // segment file the index lists goes (its rows go with the next
    // recovery), and the write-ahead log gives back what it can.
    if (!UnlinkOldestIndexedFile()) return false;
    std::string ignored;
    db_.Exec("PRAGMA wal_checkpoint(TRUNCATE)", ignored);
    ++segmentsDeleted_;
    ++fullDiskDeletes_;
    std::vector<std::string> problems = std::move(report.problems);
    report = RecoveryReport{};
    report.problems = std::move(problems);
  }
}

bool Store::Recover(RecoveryReport& report, std::string& error) {
  if (!Begin(error)) return false;
  // An index of an older version: its rows go, and the files are indexed
  // afresh below (in this transaction, so a failure keeps the old index).
  if (upgrade_ && !db_.Exec("DROP TABLE IF EXISTS records", error)) return false;
  // Runs left open by the last run of the store are sealed: their files are
  // checked below, and appends start new runs.
  if (!db_.Exec("INSERT INTO runs(segment, offset, stream, end_offset, count, first_us, last_us, "
                "kinds, data) SELECT segment, offset, stream, end_offset, count, first_us, "
                "last_us, kinds, data FROM open_runs ORDER BY segment, offset;"
                "DELETE FROM open_runs;",
                error)) {
    return false;
  }
  struct Row {
    int64_t id, slot, bytes;
    uint32_t stream;
    std::string path;
  };
  std::vector<Row> rows;
  {
    Stmt list;
    if (!list.Prepare(db_, "SELECT id, stream, start_us, path, bytes FROM segments", error)) {
      return false;
    }
    int rc;
    while ((rc = list.Step()) == SQLITE_ROW) {
      rows.push_back({list.Int(0), list.Int(2), list.Int(4), static_cast<uint32_t>(list.Int(1)),
                      list.Text(3)});
    }
    if (rc != SQLITE_DONE) {
      error = db_.LastError();
      return false;
    }
  }
  std::set<std::string> known;
  for (const Row& r : rows) {
    if (!RecoverSegment(r.id, r.stream, r.slot, r.path, r.bytes, report, error)) return false;
    known.insert(r.path);
  }
  for (const std::string& path : SegmentFiles(options_.root)) {
    if (known.count(path) != 0) continue;
    const std::string full = options_.root + "/" + path;
    const int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    uint8_t head[kSegmentHeaderSize];
    SegmentHeader h;
    const ssize_t n = pread(fd, head, sizeof head, 0);
    close(fd);
    if (n >= 0 && n < static_cast<ssize_t>(sizeof head)) {
      unlink(full.c_str());  // torn while it was being created: it holds no record
      ++report.filesDropped;
      continue;
    }
    if (n == static_cast<ssize_t>(sizeof head) && !DecodeSegmentHeader(head, sizeof head, h) &&
        ParseSegmentPath(path, h.stream, h.slotUs)) {
      // Named as a segment, but its header is damaged: kept aside, and what
      // of it checks is indexed from a new file of its slot.
      findSegment_.Bind(1, h.stream).Bind(2, h.slotUs);
      const bool taken = findSegment_.Step() == SQLITE_ROW;
      findSegment_.Reset();
      if (taken || !SalvageSegment(h.stream, h.slotUs, path)) {
        ++report.filesIgnored;
        continue;
      }
    } else if (n < 0 || !DecodeSegmentHeader(head, sizeof head, h) ||
               SegmentPath(h.stream, h.slotUs) != path) {
      ++report.filesIgnored;
      continue;
    }
    findSegment_.Bind(1, h.stream).Bind(2, h.slotUs);
    const bool taken = findSegment_.Step() == SQLITE_ROW;
    findSegment_.Reset();
    if (taken) {
      ++report.filesIgnored;
      continue;
    }
    insertSegment_.Bind(1, h.stream).Bind(2, h.slotUs).Bind(3, path).Bind(4, 0);
    if (!insertSegment_.Run()) {
      error = db_.LastError();
      return false;
    }
    insertSegment_.Reset();
    if (!RecoverSegment(sqlite3_last_insert_rowid(db_.get()), h.stream, h.slotUs, path, 0, report,
                        error)) {
      return false;
    }
  }
  report.segments = static_cast<int>(segments_.size());
  if (!Commit(error)) return false;
  upgrade_ = false;
  return true;
}

bool Store::RecoverSegment(int64_t id, uint32_t stream, int64_t slotUs, const std::string& path,
                           int64_t bytes, RecoveryReport& report, std::string& error) {
  // Drops the runs from `fromOffset` on, counting their records.
  auto dropRuns = [&](int64_t fromOffset, bool counted = true) {
    Stmt count, drop;
    if (!count.Prepare(db_, "SELECT total(count) FROM runs WHERE segment = ?1 AND offset >= ?2",
                       error) ||
        !drop.Prepare(db_, "DELETE FROM runs WHERE segment = ?1 AND offset >= ?2", error)) {
      return false;
    }
    count.Bind(1, id).Bind(2, fromOffset);
    const int rc = count.Step();
    if (rc == SQLITE_ROW && counted) report.rowsDropped += count.Int(0);
    if (rc != SQLITE_ROW) {
      error = db_.LastError();
      return false;
    }
    drop.Bind(1, id).Bind(2, fromOffset);
    if (!drop.Run()) {
      error = db_.LastError();
      return false;
    }
    return true;
  };
  const std::string full = options_.root + "/" + path;
  int fd = open(full.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    // There but not usable (permissions, I/O): nothing is dropped.
    error = Errno("cannot open " + full);
    return false;
  }
  uint8_t head[kSegmentHeaderSize];
  SegmentHeader h;
  const auto headerChecks = [&] {
    return pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
           DecodeSegmentHeader(head, sizeof head, h) && h.stream == stream && h.slotUs == slotUs;
  };
  if (fd >= 0 && !headerChecks()) {
    // There, but not readable as this segment (a damaged header): it is
    // kept aside, what of it checks goes to a new file of the slot, and that
    // file is indexed afresh under the segment's row.
    close(fd);
    fd = -1;
    if (!dropRuns(0, false)) return false;
    if (SalvageSegment(stream, slotUs, path)) {
      fd = open(full.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0 && !headerChecks()) {
        close(fd);
        fd = -1;
      }
    }
  }
  if (fd < 0) {
    // Gone (or left where it was, not indexed): its rows go.
    Stmt drop;
    if (!dropRuns(0) || !drop.Prepare(db_, "DELETE FROM segments WHERE id = ?1", error)) {
      return false;
    }
    drop.Bind(1, id);
    if (!drop.Run()) {
      error = db_.LastError();
      return false;
    }
    ++report.filesDropped;
    return true;
  }
  struct stat st;
  fstat(fd, &st);
  // Where the indexed records end, checked against the file: the last run
  // must decode and its last record be whole, intact and the indexed one,
  // or the segment is indexed afresh.
  int64_t resumeAt = static_cast<int64_t>(kSegmentHeaderSize);
  {
    Stmt last;
    if (!last.Prepare(db_,
                      "SELECT offset, data, end_offset, count FROM runs WHERE segment = ?1 "
                      "ORDER BY offset DESC LIMIT 1",
                      error)) {
      close(fd);
      return false;
    }
    last.Bind(1, id);
    std::vector<RunRecord> records;
    std::string why;
    const int rc = last.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      error = db_.LastError();
      close(fd);
      return false;
    }
    if (rc == SQLITE_ROW &&
        DecodeRun(last.Blob(1), last.Int(0), records, why) &&
        static_cast<int64_t>(records.size()) == last.Int(3) &&
        records.back().offset + static_cast<int64_t>(kRecordHeaderSize) +
                records.back().length == last.Int(2)) {
      const RunRecord& r = records.back();
      std::string body;
      FrameHeader fh;
      if (r.offset + static_cast<int64_t>(kRecordHeaderSize + r.length) <= st.st_size &&
          ReadRecord(fd, r.offset, r.length, body) && ParseFrame(body.data(), body.size(), fh) &&
          fh.kind == r.kind && fh.sequence == r.sequence && fh.captureUs == r.captureUs) {
        resumeAt = last.Int(2);
      }
    }
  }
  (void)bytes;
  if (!dropRuns(resumeAt)) {
    close(fd);
    return false;
  }
  SegmentState s;
  s.slotUs = slotUs;
  s.stream = stream;
  bool ok = true;
  std::string indexError;
  const int64_t end = ScanSegment(fd, stream, resumeAt, [&](const ScannedRecord& r) {
    ok = ok && AddToRun(id, s, RunRecordOf(r), indexError);
    ++report.recordsIndexed;
  }, &report.bytesSkipped);
  // The last run is written now and not kept: appends start a new one.
  if (ok && s.run) ok = WriteRun(id, s, true, indexError);
  s.run.reset();
  if (!ok || end < 0) {
    error = ok ? Errno("cannot read " + full) : indexError;
    close(fd);
    return false;
  }
  if (end < st.st_size) {
    if (ftruncate(fd, static_cast<off_t>(end)) != 0) {
      error = Errno("cannot cut " + full);
      close(fd);
      return false;
    }
    report.bytesCut += st.st_size - end;
  }
  close(fd);
  s.bytes = end;
  s.dirty = true;
  s.runDirty = false;
  {
    Stmt range;
    if (!range.Prepare(db_, "SELECT min(first_us), max(last_us) FROM runs WHERE segment = ?1",
                       error)) {
      return false;
    }
    range.Bind(1, id);
    if (range.Step() != SQLITE_ROW) {
      error = db_.LastError();
      return false;
    }
    if (!range.IsNull(0)) {
      s.hasRecords = true;
      s.firstUs = range.Int(0);
      s.lastUs = range.Int(1);
    }
  }
  segments_[id] = s;
  totalBytes_ += end;
  return true;
}

std::string Store::AsideName(const std::string& path, const char* reason) const {
  const std::string base = path + "." + reason + "-" + std::to_string(time(nullptr));
  std::string aside = base;
  struct stat st;
  for (int n = 2; lstat((options_.root + "/" + aside).c_str(), &st) == 0; ++n) {
    aside = base + "-" + std::to_string(n);
  }
  return aside;
}

std::string Store::MoveSegmentAside(const std::string& path, const char* reason,
                                    std::string& error) {
  const std::string aside = AsideName(path, reason);
  if (rename((options_.root + "/" + path).c_str(), (options_.root + "/" + aside).c_str()) != 0) {
    error = Errno("cannot move " + options_.root + "/" + path + " aside");
    return "";
  }
  return aside;
}

bool Store::SalvageSegment(uint32_t stream, int64_t slotUs, const std::string& path) {
  // What of the file checks goes to a new file first; then the file is kept
  // under another name (a second link where the file system has them, so
  // that a crash at any moment leaves it whole under one of its names) and
  // the new file takes its place.
  const std::string full = options_.root + "/" + path;
  const std::string tmp = full + ".salvage";
  const int in = open(full.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = in < 0 ? -1 : open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  SegmentHeader h;
  h.stream = stream;
  h.slotUs = slotUs;
  const std::string head = EncodeSegmentHeader(h);
  const struct iovec v[1] = {{const_cast<char*>(head.data()), head.size()}};
  bool written = out >= 0 && WriteAll(out, v, 1, head.size());
  int failure = written ? 0 : errno;
  int64_t copied = 0;
  if (written) {
    std::string body;
    ScanSegment(in, stream, static_cast<int64_t>(kSegmentHeaderSize), [&](const ScannedRecord& r) {
      if (!written) return;
      if (!ReadRecord(in, r.offset, r.length, body)) {
        written = false;
        failure = EIO;
        return;
      }
      uint8_t rh[kRecordHeaderSize];
      EncodeRecordHeader(body.data(), r.length, rh);
      const struct iovec parts[2] = {{rh, sizeof rh}, {body.data(), body.size()}};
      written = WriteAll(out, parts, 2, sizeof rh + body.size());
      if (written) {
        ++copied;
      } else {
        failure = errno;
      }
    });
  }
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0 && written) {
    written = false;
    failure = errno;
  }
  std::string why;
  if (!written) {
    errno = failure;
    why = Errno("its records could not be copied");
  } else {
    const std::string aside = AsideName(path, "damaged");
    const std::string asideFull = options_.root + "/" + aside;
    if (link(full.c_str(), asideFull.c_str()) != 0 && rename(full.c_str(), asideFull.c_str()) != 0) {
      why = Errno("it cannot be kept under another name");
    } else if (rename(tmp.c_str(), full.c_str()) != 0) {
      warnings_.push_back("segment file " + path + " has a damaged header: it was moved to " +
                          aside + " and kept, but " + Errno("the records recovered from it " +
                                                            std::string("cannot take its place")));
      unlink(tmp.c_str());
      return false;
    } else {
      warnings_.push_back("segment file " + path + " has a damaged header: it was moved to " +
                          aside + " and kept; the " + std::to_string(copied) +
                          " records of it that check were copied into a new " + path);
      return true;
    }
  }
  unlink(tmp.c_str());
  warnings_.push_back("segment file " + path + " has a damaged header and " + why +
                      ": it is left as it is, out of the store");
  return false;
}

bool Store::SegmentFor(uint32_t stream, int64_t slotUs, OpenSegment*& out, std::string& error) {
  auto it = open_.find(stream);
  if (it != open_.end() && it->second.slotUs == slotUs && segments_.count(it->second.id) != 0) {
    out = &it->second;
    return true;
  }
  if (it != open_.end()) {
    close(it->second.fd);
    open_.erase(it);
  }
  const std::string path = SegmentPath(stream, slotUs);
  const std::string full = options_.root + "/" + path;
  findSegment_.Bind(1, stream).Bind(2, slotUs);
  const bool exists = findSegment_.Step() == SQLITE_ROW;
  int64_t id = exists ? findSegment_.Int(0) : 0;
  findSegment_.Reset();
  if (!MakeDir(options_.root + "/" + path.substr(0, 3), error)) return false;
  int fd = open(full.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | (exists ? O_CREAT : O_CREAT | O_EXCL),
                0644);
  if (fd < 0 && !exists && errno == EEXIST) {
    // A file the index does not know is in the way of the new segment. One
    // torn while it was being created holds no record and goes; any other
    // is kept aside, never truncated.
    struct stat st;
    if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size < static_cast<off_t>(kSegmentHeaderSize)) {
      unlink(full.c_str());
    } else {
      const std::string aside = MoveSegmentAside(path, "unindexed", error);
      if (aside.empty()) return false;
      warnings_.push_back("segment file " + path + " was not in the index: it was moved to " +
                          aside + " and kept; the slot starts a new file");
    }
    fd = open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    error = Errno("cannot open " + full);
    return false;
  }
  if (!exists) {
    // A new file: its header, then its row (in the batch's transaction).
    SegmentHeader h;
    h.stream = stream;
    h.slotUs = slotUs;
    const std::string head = EncodeSegmentHeader(h);
    const struct iovec v[1] = {{const_cast<char*>(head.data()), head.size()}};
    if (!WriteAll(fd, v, 1, head.size())) {
      error = Errno("cannot write " + full);
      close(fd);
      unlink(full.c_str());
      return false;
    }
    insertSegment_.Bind(1, stream).Bind(2, slotUs).Bind(3, path).Bind(4, head.size());
    if (!insertSegment_.Run()) {
      error = db_.LastError();
      insertSegment_.Reset();
      close(fd);
      return false;
    }
    insertSegment_.Reset();
    id = sqlite3_last_insert_rowid(db_.get());
    SegmentState s;
    s.slotUs = slotUs;
    s.stream = stream;
    s.bytes = static_cast<int64_t>(head.size());
    s.dirty = true;
    segments_[id] = s;
    totalBytes_ += s.bytes;
  }
  OpenSegment& seg = open_[stream];
  seg.id = id;
  seg.slotUs = slotUs;
  seg.fd = fd;
  out = &seg;
  return true;
}

bool Store::Append(const void* frame, size_t length, std::string& error) {
  FrameHeader h;
  if (!ParseFrame(frame, length, h, &error)) return false;
  if (h.kind == kEndOfResults || length > kMaxFrameSize || h.captureUs < 0 ||
      h.captureUs >= kMaxCaptureUs) {
    error = "not a storable frame";
    return false;
  }
  const int64_t recordBytes = static_cast<int64_t>(kRecordHeaderSize + length);
  if (behind_ && !CatchUp(error)) return false;
  if (!Begin(error)) return false;
  if (options_.reserveBytes > 0) {
    // The free space is measured again after every few MiB: the store's own
    // writes are counted exactly in between, others' at the next measurement.
    const int64_t every =
        std::min<int64_t>(16 << 20, std::max<int64_t>(options_.reserveBytes / 8, 64 << 10));
    if (sinceMeasured_ >= every) MeasureRoom();
    sinceMeasured_ += recordBytes;
  }
  if (const int64_t limit = SizeLimit(); limit > 0) {
    // Room first: the oldest segments go until the record fits (a new
    // segment's header counted too).
    const int64_t need = recordBytes + static_cast<int64_t>(kSegmentHeaderSize);
    while (totalBytes_ + need > limit && !segments_.empty()) {
      if (!DeleteOldest(error, h.stream)) return false;
    }
  }
  const int64_t slotUs = h.captureUs - h.captureUs % options_.segmentUs;
  uint8_t head[kRecordHeaderSize];
  EncodeRecordHeader(frame, static_cast<uint32_t>(length), head);
  const struct iovec v[2] = {{head, sizeof head}, {const_cast<void*>(frame), length}};
  OpenSegment* seg = nullptr;
  // A full file system makes room the way the size limit does: the oldest
  // segment goes and the write is tried again.
  for (int attempt = 1;; ++attempt) {
    seg = nullptr;
    bool written = SegmentFor(h.stream, slotUs, seg, error);
    if (written) {
      written = WriteAll(seg->fd, v, 2, sizeof head + length);
      if (!written) {
        const int writeErrno = errno;
        error = Errno("cannot append to segment " + std::to_string(seg->id));
        // Nothing half-written stays behind the last whole record; should
        // that fail too, the state is read again from the files.
        if (ftruncate(seg->fd, static_cast<off_t>(segments_[seg->id].bytes)) != 0) {
          Resync(error);
          return false;
        }
        errno = writeErrno;
      }
    }
    if (written) break;
    const bool full = errno == ENOSPC || errno == EDQUOT;
    if (!full || attempt > kFullDiskAttempts || segments_.empty()) return false;
    ++fullDiskDeletes_;
    if (!DeleteOldest(error, h.stream)) return false;
  }
  SegmentState& state = segments_[seg->id];
  ScannedRecord scanned;
  scanned.offset = state.bytes;
  scanned.length = static_cast<uint32_t>(length);
  scanned.frame = h;
  IndexFlagsOf(frame, length, h, scanned.codec, scanned.flags);
  std::string indexError;
  if (!AddToRun(seg->id, state, RunRecordOf(scanned), indexError)) {
    // The record is in the file: reading the state again indexes it, or
    // leaves the store behind until that can be done.
    error = "index write failed: " + indexError;
    NoteIndexError();
    Resync(error);
    return !behind_;
  }
  if (!state.hasRecords || h.captureUs < state.firstUs) state.firstUs = h.captureUs;
  if (!state.hasRecords || h.captureUs > state.lastUs) state.lastUs = h.captureUs;
  state.hasRecords = true;
  state.bytes += recordBytes;
  state.dirty = true;
  totalBytes_ += recordBytes;
  return true;
}

int Store::EnforceRetention(int64_t nowUs) {
  std::string error;
  int deleted = 0;
  if (behind_ && !CatchUp(error)) return 0;
  if (!Begin(error)) return 0;
  std::vector<int64_t> old;
  for (const auto& [id, s] : segments_) {
    const auto own = options_.streamMaxAgeUs.find(s.stream);
    const int64_t maxAgeUs =
        own != options_.streamMaxAgeUs.end() && own->second > 0 ? own->second : options_.maxAgeUs;
    const int64_t newest = s.hasRecords ? s.lastUs : s.slotUs;
    if (maxAgeUs > 0 && newest < nowUs - maxAgeUs) old.push_back(id);
  }
  for (int64_t id : old) {
    if (!DeleteSegment(id, error)) break;
    ++deleted;
  }
  MeasureRoom();
  deleted += TrimToSizeLimit(error);
  if (!Commit(error)) return 0;
  return deleted;
}

int Store::EnforceSizeLimit() {
  std::string error;
  if (behind_ && !CatchUp(error)) return 0;
  if (!Begin(error)) return 0;
  MeasureRoom();
  const int deleted = TrimToSizeLimit(error);
  if (!Commit(error)) return 0;
  return deleted;
}

int Store::TrimToSizeLimit(std::string& error) {
  int deleted = 0;
  const int64_t limit = SizeLimit();
  while (limit > 0 && totalBytes_ > limit && !segments_.empty()) {
    if (!DeleteOldest(error)) break;
    ++deleted;
  }
  return deleted;
}

void Store::MeasureRoom() {
  sinceMeasured_ = 0;
  if (options_.reserveBytes <= 0) return;
  const int64_t free = options_.freeBytes ? options_.freeBytes() : FreeBytesAt(options_.root);
  // Unknown: no reserve until it is known. A file system short of the reserve
  // leaves the segments no room: every one but those being written goes.
  roomBytes_ = free < 0 ? -1 : std::max<int64_t>(totalBytes_ + free - options_.reserveBytes, 1);
}

int64_t Store::SizeLimit() const {
  int64_t limit = options_.maxBytes > 0 ? options_.maxBytes : kNoLimit;
  if (options_.reserveBytes > 0 && roomBytes_ > 0) limit = std::min(limit, roomBytes_);
  return limit == kNoLimit ? 0 : limit;
}

bool Store::DeleteOldest(std::string& error, uint32_t appendingStream) {
  // The oldest segment no stream is writing into; else the oldest a stream
  // other than `appendingStream` is writing into; the segment being
  // appended to only when it is the last one (the limit is then smaller
  // than one time slot of the stream). A segment a stream reopened (its
  // frames came back to an older slot) is thus never deleted for the sake
  // of frames it is taking.
  const auto writtenBy = [this](int64_t id) -> uint32_t {
    for (const auto& [stream, seg] : open_) {
      if (seg.id == id) return stream;
    }
    return 0;
  };
  int64_t victim = -1;
  for (const auto& [id, s] : segments_) {
    if (writtenBy(id) == 0) {
      victim = id;
      break;
    }
  }
  for (auto it = segments_.begin(); victim < 0 && it != segments_.end(); ++it) {
    if (writtenBy(it->first) != appendingStream) victim = it->first;
  }
  if (victim < 0) victim = segments_.begin()->first;
  return DeleteSegment(victim, error);
}

bool Store::DeleteSegment(int64_t id, std::string& error) {
  Stmt find, dropRecords, dropSegment;
  if (!find.Prepare(db_, "SELECT path, stream FROM segments WHERE id = ?1", error) ||
      !dropRecords.Prepare(db_,
                           "DELETE FROM runs WHERE segment = ?1",
                           error) ||
      !dropSegment.Prepare(db_, "DELETE FROM segments WHERE id = ?1", error)) {
    return false;
  }
  find.Bind(1, id);
  if (find.Step() != SQLITE_ROW) {
    error = "segment " + std::to_string(id) + " is not indexed";
    return false;
  }
  const std::string path = find.Text(0);
  const uint32_t stream = static_cast<uint32_t>(find.Int(1));
  Stmt dropOpen;
  if (!dropOpen.Prepare(db_, "DELETE FROM open_runs WHERE segment = ?1", error)) return false;
  dropRecords.Bind(1, id);
  dropOpen.Bind(1, id);
  dropSegment.Bind(1, id);
  if (!dropRecords.Run() || !dropOpen.Run() || !dropSegment.Run()) {
    error = db_.LastError();
    return false;
  }
  auto it = open_.find(stream);
  if (it != open_.end() && it->second.id == id) {
    close(it->second.fd);
    open_.erase(it);
  }
  // The row goes with this batch's commit; should the process die before it,
  // recovery drops the row of the missing file.
  unlink((options_.root + "/" + path).c_str());
  totalBytes_ -= segments_[id].bytes;
  segments_.erase(id);
  ++segmentsDeleted_;
  return true;
}

}  // namespace dvr::rec
