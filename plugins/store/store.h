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
//       A record more than kSummaryGapUs outside a run's capture times
//       starts a new run, so a run spans no pause of the recording.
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
// the files, so retention only deletes what this store indexed itself. An
// index found damaged later (SQLite reports it corrupt at open or to any
// statement of the writer) is moved aside and rebuilt the same way, keeping
// the store's identity, and recording goes on.
//
// A segment file the store cannot read as what its name says (its header
// does not check) is never truncated or written over: it is moved aside as
// <name>.damaged-<time> (kept, and named in a warning), the records of it
// that check are copied into a new file of its slot, and that file is
// indexed in its place. A file that is in the way of a new segment without
// being indexed is moved aside as <name>.unindexed-<time> the same way.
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
// files' total size would exceed the size limit, and any segment whose newest
// record is older than its stream's age limit. The size limit is maxBytes,
// or the room that leaves reserveBytes free on the file system, whichever
// is smaller: the room is the segment files' size plus the free space less
// the reserve, measured when the store opens, at each EnforceRetention and
// after every few MiB appended (what others write there, the index and the
// console's exports included, is taken from the room at the next
// measurement). The index database is not counted in maxBytes. For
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
// The index's connections (sqlite_db.h) keep the index of the write-ahead
// log in memory, not in index.db-shm on the store's disk: a disk fault fails
// a statement (counted as frames not written) instead of killing the
// process. While the store (or a reader) has the index open, only its own
// process can open it: RecordsInFiles reads what the files hold meanwhile.
//
// Thread safety: a Store belongs to one thread (the recorder's writer). A
// StoreReader belongs to one thread; any number of readers may run beside
// the writer in its process.

#ifndef DVR_STORE_STORE_H_
#define DVR_STORE_STORE_H_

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
  // Per stream, an age limit that wins over maxAgeUs (0: none for that stream).
  std::map<uint32_t, int64_t> streamMaxAgeUs;
  // Free space the segment files leave on the store's file system; 0 = none.
  // With maxBytes too, the smaller room counts.
  int64_t reserveBytes = 0;
  // The free bytes of the store's file system (-1: unknown, and the reserve
  // is not applied until it is known); empty: statvfs of the root.
  std::function<int64_t()> freeBytes;
};

// The free bytes of the file system of `path` for an unprivileged writer
// (-1: unknown), and its size (-1: unknown).
int64_t FreeBytesAt(const std::string& path);
int64_t FileSystemBytesAt(const std::string& path);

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
  // Files kept aside (for the log, as warnings): segment files whose header
  // is damaged, and what of them was recovered.
  std::vector<std::string> warnings;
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
  // Measures the free space again and deletes the segments over the size
  // limit (no age limit); returns how many went.
  int EnforceSizeLimit();
  // The size limit in force now (0: none).
  int64_t SizeLimit() const;

  // What the store did since the last call that the log should say as
  // warnings: segment files moved aside, a damaged index rebuilt.
  std::vector<std::string> TakeWarnings() { return std::move(warnings_); }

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
  // Remembers whether the index's last error was a full file system or a
  // damaged database.
  void NoteIndexError();
  // Opens the index (a new one when there is none) and gives it the
  // store's identity.
  bool OpenIndex(std::string& error);
  // After SQLite found the index damaged: it is moved aside and a new one
  // opened, to be filled from the files by Recover. `report` says so.
  bool RebuildIndex(RecoveryReport& report, std::string& error);
  // The file of a segment whose header does not check (at `path`, of
  // `stream` and `slotUs` by its name): it is kept aside and a new file at
  // `path` holds its valid records. False when that could not be done (the
  // file is then where it was, or only aside); a warning says what was done.
  bool SalvageSegment(uint32_t stream, int64_t slotUs, const std::string& path);
  // <path>.<reason>-<time>, a name no file has yet.
  std::string AsideName(const std::string& path, const char* reason) const;
  // Moves a file that is in the way aside as <path>.<reason>-<time>;
  // returns the new name relative to the root, empty when that failed
  // (`error` set).
  std::string MoveSegmentAside(const std::string& path, const char* reason, std::string& error);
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
  // Measures the room the reserve leaves (roomBytes_).
  void MeasureRoom();
  // Deletes oldest segments while the files exceed the size limit.
  int TrimToSizeLimit(std::string& error);
  bool DeleteSegment(int64_t id, std::string& error);
  void CloseFiles();
  // Rolls back an open transaction and forgets the open files and segments
  // (recovery builds them again from the index and the files).
  void ForgetUncommitted();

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
  bool indexCorrupt_ = false;   // SQLite found the index damaged: it is rebuilt
  std::string corruptError_;    // what SQLite said then
  std::string id_;              // the store's identity
  std::vector<std::string> warnings_;
  std::string behindError_;  // why the last attempt to catch up failed
  int64_t totalBytes_ = 0;
  // The segment files may take this much with the reserve kept free (-1:
  // not known, no reserve); bytes appended since it was measured.
  int64_t roomBytes_ = -1;
  int64_t sinceMeasured_ = 0;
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

// The valid records in the segment files of `stream` at `root`, without the
// index (which another process may have open), in capture time order (ties
// in file name and storage order); `segment` is 0. A file being written may
// end in a record not whole yet: it is left out.
std::vector<IndexedRecord> RecordsInFiles(const std::string& root, uint32_t stream);

}  // namespace dvr::rec

#endif  // DVR_STORE_STORE_H_
