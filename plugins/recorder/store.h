// The recorder's storage: segment files (segment_file.h) under a root folder,
// one per stream and time slot, at <root>/<stream, 3 digits>/<UTC slot
// start as YYYYMMDD-HHMMSS>.seg, and an index of every record in the SQLite
// database <root>/index.db (WAL journal, synchronous=NORMAL):
//
//   segments(id, stream, start_us, path, bytes, first_us, last_us)
//       one row per file (ids never reused); bytes = its indexed length
//   runs(id, segment, offset, stream, end_offset, count, first_us, last_us,
//        kinds, data)
//       one row per sealed run: up to kMaxRunRecords consecutive records of
//       a file from `offset` to `end_offset`, packed in `data`
//       (frame_index.h: about two bytes a record); first_us/last_us are the
//       earliest and latest capture times in it, kinds the mask of its
//       kinds (with kRunHasKeyFrame). Only ever appended (pages stay full).
//   open_runs(segment, offset, ...the same)
//       the run of each file being written, rewritten by every commit; it
//       is sealed into runs when full, when its file is no longer written
//       to, or when the store opens again.
//
// An index of an older version (one row per record) is upgraded when the
// store opens: its rows go and the runs are indexed from the files, in one
// transaction (RecoveryReport::notes says so).
//
// The folder and the index carry one identity, written when the store is
// created: <root>/store.id (32 hex digits) and the index's store table. An
// index that is missing, damaged or of another store is never trusted: it
// is moved aside (index.db.<reason>-<time>) and the index is rebuilt from
// the files, so retention only deletes what this store indexed itself.
//
// Writes go to the file first and to the index in one transaction per batch
// (Append ... Commit), so after a crash the index lags the files and never
// runs ahead of them. Opening the store recovers: it cuts every file at its
// first invalid record, indexes valid records the index does not know yet,
// and drops index rows of records or files that are gone. After that the
// index and the files agree (CheckAgreement). A run is only ever written
// for records already in its file, and recovery checks the last record of
// each file's last run against the file (a run whose blob is damaged or
// whose last record is not whole counts as not indexed: the file is indexed
// again from its start).
//
// A write that fails because the file system is full (ENOSPC, EDQUOT) makes
// room the same way and is tried again.
//
// Retention deletes whole segments: in the order they were created (not by
// the capture times in them, which a source may get wrong) while the segment
// files' total size would exceed maxBytes, and any segment whose newest
// record is older than maxAgeUs. The index database is not counted. For
// size (and a full file system) a segment a stream is writing into goes only
// when no other is left, and the one the frame at hand goes to last of all:
// a stream that comes back to an older segment's slot keeps its newest
// frames. EnforceRetention takes `nowUs` as it is: the recorder decides what
// time that is across clock steps (retention_clock.h).
//
// A failed index write (a full disk, an I/O error) never leaves the index and
// the files apart: the transaction is rolled back and the store's state is
// read again from the index and the files, which indexes whatever the files
// hold beyond it (the files are written first). While that cannot be done
// either, appends fail and each later Append or Commit tries again.
//
// Thread safety: a Store belongs to one thread (the recorder's writer). A
// StoreReader belongs to one thread; any number of readers may run beside
// the writer, in this process or another.

#ifndef DVR_RECORDER_STORE_H_
#define DVR_RECORDER_STORE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frame_index.h"
#include "search_query.h"
#include "sqlite_db.h"

namespace dvr::rec {

struct StoreOptions {
  std::string root;
  // The identity of the store that was at `root` before (empty: none known).
  // A folder without a store, or with another one, is then refused rather
  // than recorded into: it is most likely the wrong disk, or none.
  std::string expectedId;
  int64_t segmentUs = 60'000'000;  // the time slot of a file; whole seconds
  int64_t maxBytes = 0;            // limit of the segment files' total size; 0 = none
  int64_t maxAgeUs = 0;            // age limit of the newest record of a segment; 0 = none
};

struct RecoveryReport {
  int segments = 0;            // segment files in the store after recovery
  int64_t recordsIndexed = 0;  // valid records found in the files beyond the index
  int64_t rowsDropped = 0;     // index rows whose record was gone or invalid
  int64_t bytesCut = 0;        // bytes cut from the ends of files
  int64_t bytesSkipped = 0;    // damaged bytes between valid records, left out of the index
  int filesDropped = 0;        // index entries of missing files, and files torn at creation
  int filesIgnored = 0;        // *.seg files that are not segment files
  std::string id;              // the store's identity
  // What was wrong with the index and what was done about it (for the log,
  // as errors): an index of another store, or a missing or damaged one,
  // moved aside and rebuilt from the files.
  std::vector<std::string> problems;
  // What was done that is not an error (for the log, as information): an
  // index of an older version upgraded.
  std::vector<std::string> notes;
};

std::string DescribeRecovery(const RecoveryReport& report);

// One index row.
struct IndexedRecord {
  uint32_t stream = 0;
  uint32_t kind = 0;
  uint32_t sequence = 0;
  int64_t captureUs = 0;
  int64_t segment = 0;  // segment id
  std::string path;     // of the file, relative to the root
  int64_t offset = 0;   // of the record header
  uint32_t length = 0;  // of the body
  // kKeyFrame (frame.h) for a video key frame of a version 2 frame and for
  // every audio, alarm and version 1 frame (each stands alone), else 0.
  uint8_t flags = 0;
  uint16_t codec = 0;  // frame.h Codec; 0 for a version 1 frame
};

class Store {
 public:
  // Opens (creating) the store at options.root and recovers it. Null with
  // `error` set when the folder or the index cannot be used.
  static std::unique_ptr<Store> Open(const StoreOptions& options, std::string& error,
                                     RecoveryReport* report = nullptr);
  ~Store();  // commits what is staged and closes the files
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Appends one frame (a well-formed frame of a stream, frame.h) to its
  // stream's segment and stages its index row. May delete old segments first
  // to stay within maxBytes. False with `error` set when nothing was written.
  bool Append(const void* frame, size_t length, std::string& error);
  // Makes the rows staged since the last commit visible, in one transaction.
  // False with the index's own error when that failed; the store then reads
  // its state again (see above), and IndexBehind() tells whether records in
  // the files are still missing from the index.
  bool Commit(std::string& error);
  bool IndexBehind() const { return behind_; }
  // Deletes the segments over the age limit at `nowUs` (and over the size
  // limit); returns how many went.
  int EnforceRetention(int64_t nowUs);

  int64_t DiskBytes() const { return totalBytes_; }
  int64_t SegmentsDeleted() const { return segmentsDeleted_; }
  // Of those, deleted because the file system was full.
  int64_t FullDiskDeletes() const { return fullDiskDeletes_; }

 private:
  struct OpenSegment {
    int64_t id = 0;
    int64_t slotUs = 0;
    int fd = -1;
  };
  struct SegmentState {
    int64_t slotUs = 0;
    int64_t bytes = 0;
    int64_t firstUs = 0;
    int64_t lastUs = 0;
    bool hasRecords = false;
    bool dirty = false;
    uint32_t stream = 0;
    // The run being written (kept while the file is open for writing);
    // runDirty: it holds records its row does not have yet.
    std::shared_ptr<RunEncoder> run;
    bool runDirty = false;
  };

  explicit Store(const StoreOptions& options) : options_(options) {}
  bool Prepare(std::string& error);
  bool SetIndexId(const std::string& id, std::string& error);
  bool Recover(RecoveryReport& report, std::string& error);
  // After a failed index write: roll back, forget the state, read it again.
  void Resync(const std::string& why);
  // Remembers whether the index's last error was a full file system.
  void NoteIndexError();
  bool CatchUp(std::string& error);
  // Recover, deleting the oldest indexed segments while the file system is
  // too full for the index to be written.
  bool RecoverMakingRoom(RecoveryReport& report, std::string& error);
  // Deletes the file of the oldest segment the index lists that still has
  // one; false when there is none or it cannot be deleted.
  bool UnlinkOldestIndexedFile();
  bool RecoverSegment(int64_t id, uint32_t stream, int64_t slotUs, const std::string& path,
                      int64_t bytes, RecoveryReport& report, std::string& error);
  bool Begin(std::string& error);
  // Adds a record just written (or found by recovery) at `r.offset` of
  // segment `id` to its run, writing the row of a run that is full or does
  // not continue there. False with the index's error.
  bool AddToRun(int64_t id, SegmentState& s, const RunRecord& r, std::string& error);
  // Writes the row of the run of `s`: sealed (into runs, and the encoder
  // goes) or open (into open_runs, rewritten by later commits).
  bool WriteRun(int64_t id, SegmentState& s, bool seal, std::string& error);
  bool SegmentFor(uint32_t stream, int64_t slotUs, OpenSegment*& out, std::string& error);
  bool DeleteOldest(std::string& error, uint32_t appendingStream = 0);
  bool DeleteSegment(int64_t id, std::string& error);
  void CloseFiles();

  const StoreOptions options_;
  Db db_;
  Stmt writeOpen_, writeSealed_, dropOpen_, insertSegment_, updateSegment_, findSegment_;
  bool upgrade_ = false;  // the index still has the rows of an older version
  bool inTransaction_ = false;
  std::map<uint32_t, OpenSegment> open_;       // by stream
  std::map<int64_t, SegmentState> segments_;   // by id (creation order): every segment
  bool behind_ = false;      // the files hold records the index lacks; appends wait
  bool recovering_ = false;  // inside CatchUp: a failure is not resynced again
  bool indexFull_ = false;   // an index write failed for a full file system
  std::string behindError_;  // why the last attempt to catch up failed
  int64_t totalBytes_ = 0;
  int64_t segmentsDeleted_ = 0;
  int64_t fullDiskDeletes_ = 0;
};

class StoreReader {
 public:
  // Opens the index of the store at `root` for reading. Null with `error` set
  // when there is none.
  static std::unique_ptr<StoreReader> Open(const std::string& root, std::string& error);
  ~StoreReader();

  // Calls `each` for every indexed record that `query` selects, in capture
  // time order (ties in storage order), until it returns false. Pages through
  // the index, so no read transaction stays open while `each` runs. False
  // with `error` set when the index cannot be read.
  bool Query(const SearchQuery& query, const std::function<bool(const IndexedRecord&)>& each,
             std::string& error);
  // The body (one frame) of `record`; false when its file is gone or the
  // record there is not the indexed one, whole and intact.
  bool Read(const IndexedRecord& record, std::string& body);
  // Read, and why it failed: kGone when the file or its segment's row is
  // no longer there (retention removed it), kDamaged when the segment is
  // still stored but its record fails the check (a flipped bit, a torn
  // write, a read error).
  enum class Outcome { kOk, kGone, kDamaged };
  Outcome ReadChecked(const IndexedRecord& record, std::string& body);
  // The streams that have segments.
  std::vector<uint32_t> Streams(std::string& error);
  // The newest readable record of query.stream among query.kinds (the other
  // fields are not used) and its body in `body`. False when there is none,
  // with `error` set when the index cannot be read.
  bool Newest(const SearchQuery& query, IndexedRecord& record, std::string& body,
              std::string& error);
  // The newest video key frame (flags & kKeyFrame) of `stream` captured at
  // or before `atUs`, from the index alone (bodies are not read). False when
  // there is none, with `error` set when the index cannot be read.
  bool KeyFrameAtOrBefore(uint32_t stream, int64_t atUs, IndexedRecord& record,
                          std::string& error);
  // Every stream with records, the segment files' total size, the index's
  // size and that size per stream-day of recorded time (search_query.h);
  // limitBytes and freeBytes are left as they are.
  // False with `error` set when the index cannot be read.
  bool Summary(StoreSummary& summary, std::string& error);

 private:
  explicit StoreReader(std::string root) : root_(std::move(root)) {}
  const std::string root_;
  Db db_;
  // The largest time span of one run of `stream` (bounds the runs a time
  // can fall into).
  bool RunSpan(uint32_t stream, int64_t& span, std::string& error);
  Stmt page_, pageOpen_, nextStart_, newest_, newestOpen_, keyFrames_, keyFramesOpen_, span_;
  int64_t openSegment_ = -1;
  int fd_ = -1;
};

// Compares the index with the files: every row must name a valid record of
// its file with the same frame header fields, every valid record must have
// its row, no file may hold bytes after its last valid record, and every
// segment file must be indexed. Returns the differences found (empty: they
// agree); `records` receives the number of records.
std::vector<std::string> CheckAgreement(const std::string& root, int64_t* records = nullptr);

}  // namespace dvr::rec

#endif  // DVR_RECORDER_STORE_H_
