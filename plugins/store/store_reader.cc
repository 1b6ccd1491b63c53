// StoreReader and CheckAgreement: reading the packed index (store.h).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>

#include "frame.h"
#include "segment_file.h"
#include "store.h"
#include "store_internal.h"

namespace dvr::rec {
namespace store_internal {

// Answers time range, newest record, key frame and summary lookups from a SQLite index, and checks
// that index against the segment files. The index packs records into runs: sealed ones in the
// table runs, those still being written in open_runs, so lookups read both and merge them. Rows
// are copied out of the database, decoded into records and then filtered and ordered in memory;
// record bodies come from the segment files through Read. A StoreReader keeps its prepared
// statements and its last opened file between calls, so two threads using one reader would disturb
// each other's bindings and file.
std::string IndexPath(const std::string& root) { return root + "/index.db"; }

// Goes exactly one folder deep and returns the paths in the order the file system lists them, so
// callers that need an order must sort. A folder that cannot be opened contributes nothing and
// raises no error.
std::vector<std::string> SegmentFiles(const std::string& root) {
  std::vector<std::string> files;
  DIR* top = opendir(root.c_str());
  if (top == nullptr) return files;
  while (const dirent* d = readdir(top)) {
    const std::string dir = d->d_name;
    // Stream folders have three digits, such as "012". The test also drops ".", ".." and the index
    // files.
    if (dir.size() != 3 || dir.find_first_not_of("0123456789") != std::string::npos) continue;
    DIR* sub = opendir((root + "/" + dir).c_str());
    if (sub == nullptr) continue;
    while (const dirent* f = readdir(sub)) {
      const std::string name = f->d_name;
      // Longer than four characters, so a file called just ".seg" does not count.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".seg") == 0) {
        files.push_back(dir + "/" + name);
      }
    }
    closedir(sub);
  }
  closedir(top);
  return files;
}

// A run record knows nothing of its stream, segment or path, as these are the same for the whole
// run; the caller supplies them here.
IndexedRecord IndexedRecordOf(const RunRecord& r, uint32_t stream, int64_t segment,
                              const std::string& path) {
  IndexedRecord x;
  x.stream = stream;
  x.kind = r.kind;
  x.sequence = r.sequence;
  x.captureUs = r.captureUs;
  x.segment = segment;
  x.path = path;
  x.offset = r.offset;
  x.length = r.length;
  x.flags = r.flags;
  x.codec = r.codec;
  return x;
}

bool Before(const IndexedRecord& a, const IndexedRecord& b) {
  if (a.captureUs != b.captureUs) return a.captureUs < b.captureUs;
  if (a.segment != b.segment) return a.segment < b.segment;
  // Offsets differ within a segment, so this last step puts records of one segment with equal
  // times in the order they were written.
  return a.offset < b.offset;
}

// Brings a record scanned from a file into the index's form, so that CheckAgreement can compare
// the two with ==.
RunRecord RunRecordOf(const ScannedRecord& s) {
  RunRecord r;
  r.offset = s.offset;
  r.length = s.length;
  r.kind = s.frame.kind;
  r.codec = s.codec;
  r.version = static_cast<uint8_t>(s.frame.version);
  r.flags = s.flags;
  r.sequence = s.frame.sequence;
  r.captureUs = s.frame.captureUs;
  return r;
}

}  // namespace store_internal

using namespace store_internal;

// ---------------------------------------------------------------------------
// StoreReader

namespace {

// Runs fetched per page of a query.
constexpr int64_t kRunsPerPage = 16;

// A run row as the reader fetched it.
struct RunRow {
  int64_t segment = 0, offset = 0, firstUs = 0, lastUs = 0;
  std::string data, path;
};

// Same order as the page statement's ORDER BY. It is needed again in memory because the rows of
// the two tables arrive one table after the other.
bool RowBefore(const RunRow& a, const RunRow& b) {
  if (a.firstUs != b.firstUs) return a.firstUs < b.firstUs;
  if (a.segment != b.segment) return a.segment < b.segment;
  return a.offset < b.offset;
}

// Steps `st` (columns "r.segment, r.offset, r.first_us, r.last_us, r.data,
// s.path") to the end, adding its rows to `rows`, and resets it.
bool FetchRows(const Db& db, Stmt& st, std::vector<RunRow>& rows, std::string& error) {
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    RunRow r;
    r.segment = st.Int(0);
    r.offset = st.Int(1);
    r.firstUs = st.Int(2);
    r.lastUs = st.Int(3);
    // A copy is needed: SQLite's column memory lasts only until the next step or reset, while the
    // rows are decoded after both.
    r.data = std::string(st.Blob(4));
    r.path = st.Text(5);
    rows.push_back(std::move(r));
  }
  // Reset on failure too, so that the statement can be bound again and no longer holds a read
  // open.
  st.Reset();
  if (rc != SQLITE_DONE) {
    error = db.LastError();
    return false;
  }
  return true;
}

// The records of the kinds in `kinds` of a run row.
bool DecodeRow(const RunRow& row, uint32_t stream, uint32_t kinds,
               std::vector<IndexedRecord>& out, std::string& error) {
  std::vector<RunRecord> records;
  // A run that does not decode fails the whole lookup, naming the segment, so that a gap in the
  // index is not taken for a gap in the recording.
  if (!DecodeRun(row.data, row.offset, records, error)) {
    error = "the index of segment " + std::to_string(row.segment) + " is damaged: " + error;
    return false;
  }
  for (const RunRecord& r : records) {
    // The SQL test on kinds only says that some record of the run matches; a run of video and
    // audio fetched for audio still has its video dropped here.
    if ((r.kind & kinds) != 0) out.push_back(IndexedRecordOf(r, stream, row.segment, row.path));
  }
  return true;
}

// A statement over the sealed runs (`table` runs) or the open ones.
std::string RunSql(const char* table, const std::string& rest) {
  // The column order is tied to the numbers FetchRows uses. The inner join supplies the path, so a
  // run whose segment row is gone yields no row.
  return std::string("SELECT r.segment, r.offset, r.first_us, r.last_us, r.data, s.path FROM ") +
         table + " r JOIN segments s ON s.id = r.segment " + rest;
}

}  // namespace

// Prepares the lookups once for the reader's lifetime, mostly in pairs that differ only in the
// table. The database must be opened before the first Prepare, and the chain stops at the first
// failure, whose text is left in error.
std::unique_ptr<StoreReader> StoreReader::Open(const std::string& root, std::string& error) {
  std::unique_ptr<StoreReader> reader(new StoreReader(root));
  // The lower bound on first_us (?2) only narrows the search; the test on last_us (?4) is what
  // drops runs that ended before the cursor.
  const std::string page = "WHERE r.stream = ?1 AND r.first_us >= ?2 AND r.first_us < ?3 "
                           "AND r.last_us >= ?4 AND (r.kinds & ?5) != 0 "
                           "ORDER BY r.first_us, r.segment, r.offset LIMIT ?6";
  // Sorted by the end of the run, since a run's newest record lies at last_us, however early the
  // run began.
  const std::string newest = "WHERE r.stream = ?1 AND (r.kinds & ?2) != 0 "
                             "ORDER BY r.last_us DESC, r.segment DESC, r.offset DESC "
                             "LIMIT ?3 OFFSET ?4";
  // A run that begins after the wanted time cannot hold a frame at or before it, hence the bound
  // on first_us.
  const std::string keys = "WHERE r.stream = ?1 AND r.first_us <= ?2 AND (r.kinds & ?3) != 0 "
                           "ORDER BY r.first_us DESC, r.segment DESC, r.offset DESC "
                           "LIMIT ?4 OFFSET ?5";
  Db& db = reader->db_;
  if (!db.Open(IndexPath(root), false, error) ||
      !reader->page_.Prepare(db, RunSql("runs", page).c_str(), error) ||
      !reader->pageOpen_.Prepare(db, RunSql("open_runs", page).c_str(), error) ||
      !reader->newest_.Prepare(db, RunSql("runs", newest).c_str(), error) ||
      !reader->newestOpen_.Prepare(db, RunSql("open_runs", newest).c_str(), error) ||
      !reader->keyFrames_.Prepare(db, RunSql("runs", keys).c_str(), error) ||
      !reader->keyFramesOpen_.Prepare(db, RunSql("open_runs", keys).c_str(), error) ||
      !reader->nextStart_.Prepare(
          db,
          "SELECT min(f) FROM (SELECT min(first_us) AS f FROM runs WHERE stream = ?1 "
          "AND first_us > ?2 AND first_us < ?3 AND (kinds & ?4) != 0 UNION ALL "
          "SELECT min(first_us) FROM open_runs WHERE stream = ?1 "
          "AND first_us > ?2 AND first_us < ?3 AND (kinds & ?4) != 0)",
          error) ||
      !reader->span_.Prepare(db,
                             "SELECT max(m) FROM (SELECT max(last_us - first_us) AS m FROM runs "
                             "WHERE stream = ?1 UNION ALL SELECT max(last_us - first_us) "
                             "FROM open_runs WHERE stream = ?1)",
                             error)) {
    return nullptr;
  }
  return reader;
}

StoreReader::~StoreReader() {
  if (fd_ >= 0) close(fd_);
}

// Gives the length of the stream's longest run, or 0 if it has none. With it a search can be
// bounded by start time: if no run is longer than 300, one that reaches 1000 began at 700 or
// later. The value holds only for the snapshot it was read in, so callers read it within their own
// transaction.
bool StoreReader::RunSpan(uint32_t stream, int64_t& span, std::string& error) {
  span_.Bind(1, stream);
  const int rc = span_.Step();
  // max() over no rows still returns one row, holding NULL.
  span = rc == SQLITE_ROW && !span_.IsNull(0) ? span_.Int(0) : 0;
  span_.Reset();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    error = db_.LastError();
    return false;
  }
  return true;
}

// Pages by time: a page is the runs that begin first from the cursor on
// (and those that began before it and reach it); its records before the
// next run's first time are complete and go out sorted, and the cursor
// moves there. Each page is a short read in one read transaction, so a run
// the writer seals meanwhile (moved from open_runs to runs) is seen in
// exactly one of the two; none is open while `each` runs.
bool StoreReader::Query(const SearchQuery& q, const std::function<bool(const IndexedRecord&)>& each,
                        std::string& error) {
  int64_t span = 0;
  // Everything before the cursor has been delivered or lies before the range; each page has to
  // move it forward or the loop would not end.
  int64_t cursor = q.fromUs;
  uint64_t delivered = 0;
  std::vector<RunRow> rows;
  std::vector<IndexedRecord> page;
  // Each table may return up to `limit` rows, so the merged list can be twice as long; callers cut
  // it after the sort.
  const auto fetch = [&](int64_t below, int64_t limit) {
    rows.clear();
    for (Stmt* st : {&page_, &pageOpen_}) {
      // The start bound is the cursor less the longest run, held at 0: cursor 1000 and span 300
      // give 700, cursor 100 and span 300 give 0.
      st->Bind(1, q.stream).Bind(2, cursor - std::min(span, cursor)).Bind(3, below);
      st->Bind(4, cursor).Bind(5, q.kinds).Bind(6, limit);
      if (!FetchRows(db_, *st, rows, error)) return false;
    }
    std::sort(rows.begin(), rows.end(), RowBefore);
    return true;
  };
  for (;;) {
    // The exclusive end of what this page can deliver in full. It stays at the end of the range
    // when no further run is waiting.
    int64_t horizon = q.toUs;
    {
      ReadTransaction snapshot(db_);
      // The longest run as of this page's snapshot (open runs grow).
      if (!RunSpan(q.stream, span, error)) return false;
      // One run more than a page holds, to learn where the next one begins.
      if (!fetch(q.toUs, kRunsPerPage + 1)) return false;
      if (rows.empty()) return true;
      if (static_cast<int64_t>(rows.size()) > kRunsPerPage) {
        // The rows are sorted by start, so no run left out has a record before this time.
        horizon = rows[kRunsPerPage].firstUs;  // where the run after the page begins
        rows.resize(kRunsPerPage);
      }
      // Without this branch the cursor would stay where it is and the same page would be fetched
      // for ever. Say 20 runs cover time 100 and the next begins at 250: all 20 are fetched, the
      // page delivers 100 to 249, and the cursor moves to 250.
      if (horizon <= cursor) {
        // More runs reach the cursor than a page holds: all of them, up to
        // where the next run begins.
        if (!fetch(cursor + 1, -1)) return false;
        // Looks strictly after the cursor, so the new horizon is beyond it; if no run begins
        // before the end of the range, the page is the last one.
        nextStart_.Bind(1, q.stream).Bind(2, cursor).Bind(3, q.toUs).Bind(4, q.kinds);
        const int rc = nextStart_.Step();
        horizon = rc == SQLITE_ROW && !nextStart_.IsNull(0) ? nextStart_.Int(0) : q.toUs;
        nextStart_.Reset();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
          error = db_.LastError();
          return false;
        }
      }
    }
    page.clear();
    for (const RunRow& row : rows) {
      if (!DecodeRow(row, q.stream, q.kinds, page, error)) return false;
    }
    std::vector<IndexedRecord> chosen;
    for (IndexedRecord& r : page) {
      // Records before the cursor went out with an earlier page or precede the range. Those from
      // the horizon on are dropped here but not lost: their run reaches the next cursor and is
      // fetched and decoded again.
      if (r.captureUs >= cursor && r.captureUs < horizon) chosen.push_back(std::move(r));
    }
    std::sort(chosen.begin(), chosen.end(), Before);
    for (const IndexedRecord& r : chosen) {
      // A limit of 0 means no limit. Reaching the limit, like a false from `each`, is a normal end
      // and returns true.
      if (q.limit != 0 && delivered >= q.limit) return true;
      ++delivered;
      if (!each(r)) return true;
    }
    if (horizon >= q.toUs) return true;
    cursor = horizon;
  }
}

// Fetches a record's bytes and accepts them only if their own header names the record the index
// row describes. Records of one segment read in succession share one open file.
bool StoreReader::Read(const IndexedRecord& r, std::string& body) {
  // By segment id: retention may remove a file and a new one take its name.
  if (r.segment != openSegment_) {
    if (fd_ >= 0) close(fd_);
    // Noted even if the open fails: further records of that segment then fail at once, until
    // another segment is asked for.
    openSegment_ = r.segment;
    fd_ = open((root_ + "/" + r.path).c_str(), O_RDONLY | O_CLOEXEC);
  }
  FrameHeader h;
  // Reading a valid record is not enough, because a reused path can hold a different one at the
  // same offset; stream, kind, sequence and capture time must all agree.
  return fd_ >= 0 && ReadRecord(fd_, r.offset, r.length, body) &&
         ParseFrame(body.data(), body.size(), h) && h.stream == r.stream && h.kind == r.kind &&
         h.sequence == r.sequence && h.captureUs == r.captureUs;
}

// Tells a record removed with its file from one that is damaged. It relies on Read leaving its
// file open, so that the link count is that of the file just read.
StoreReader::Outcome StoreReader::ReadChecked(const IndexedRecord& r, std::string& body) {
  if (Read(r, body)) return Outcome::kOk;
  // A file unlinked while it was open, or whose row has gone, went to
  // retention; one still indexed holds a record that fails its check.
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0 || st.st_nlink == 0) return Outcome::kGone;
  Stmt find;
  std::string error;
  // If the index cannot be asked, the record counts as gone; damage is reported only with the
  // segment's row in hand.
  if (!find.Prepare(db_, "SELECT 1 FROM segments WHERE id = ?1", error)) return Outcome::kGone;
  find.Bind(1, r.segment);
  return find.Step() == SQLITE_ROW ? Outcome::kDamaged : Outcome::kGone;
}

// Lists streams by their segments, so one whose file has no records yet is included, whereas
// Summary leaves it out. A statement that cannot be prepared gives an empty list and sets error.
std::vector<uint32_t> StoreReader::Streams(std::string& error) {
  std::vector<uint32_t> streams;
  Stmt list;
  if (!list.Prepare(db_, "SELECT DISTINCT stream FROM segments ORDER BY stream", error)) {
    return streams;
  }
  while (list.Step() == SQLITE_ROW) streams.push_back(static_cast<uint32_t>(list.Int(0)));
  return streams;
}

bool StoreReader::Newest(const SearchQuery& q, IndexedRecord& record, std::string& body,
                         std::string& error) {
  // A few candidates: the newest may have gone to retention since the query.
  constexpr size_t kCandidates = 8;
  constexpr int64_t kRows = 4;
  // Only the query's stream and kinds count in this search; its time range and limit are not
  // looked at.
  std::vector<IndexedRecord> candidates;
  std::vector<RunRow> rows;
  // One snapshot for the open and the sealed runs (see Query).
  std::optional<ReadTransaction> snapshot(std::in_place, db_);
  // The open runs (a few) all at once, the sealed ones newest first.
  newestOpen_.Bind(1, q.stream).Bind(2, q.kinds).Bind(3, -1).Bind(4, 0);
  // These rows stay in `rows` and are decoded together with the first page of sealed ones.
  if (!FetchRows(db_, newestOpen_, rows, error)) return false;
  for (int64_t offset = 0;; offset += kRows) {
    newest_.Bind(1, q.stream).Bind(2, q.kinds).Bind(3, kRows).Bind(4, offset);
    const size_t before = rows.size();
    if (!FetchRows(db_, newest_, rows, error)) return false;
    const int64_t fetched = static_cast<int64_t>(rows.size() - before);
    // The page is ordered by falling end time, so its last row bounds the end of each sealed run
    // not yet fetched.
    const int64_t lastUs = fetched > 0 ? rows.back().lastUs : 0;
    for (const RunRow& row : rows) {
      if (!DecodeRow(row, q.stream, q.kinds, candidates, error)) return false;
    }
    rows.clear();
    std::sort(candidates.begin(), candidates.end(),
              [](const IndexedRecord& a, const IndexedRecord& b) { return Before(b, a); });
    // Newest first, so the cut drops the oldest. Later pages can still push out what remains.
    if (candidates.size() > kCandidates) candidates.resize(kCandidates);
    // Runs further on end before the candidates: none of theirs is newer.
    if (fetched < kRows ||
        (candidates.size() == kCandidates && lastUs < candidates.back().captureUs)) {
      // With the eighth candidate at 900 and the page's last run ending at 850, no later run can
      // improve the list. At equal times the search goes on, since a tie is settled by segment and
      // offset.
      break;
    }
  }
  // Ended early because a read transaction held during file reads would keep SQLite from recycling
  // its write-ahead log.
  snapshot.reset();  // the files are read outside it
  for (const IndexedRecord& r : candidates) {
    if (Read(r, body)) {
      record = r;
      return true;
    }
  }
  // Nothing readable was found; no message is set for this, unlike the failures above.
  return false;
}

// Walks the runs from the latest start backwards and keeps the best key frame seen. The first hit
// need not be the answer, because runs can overlap and an earlier start may hold a later key
// frame. False means either none found or a failure, which sets error.
bool StoreReader::KeyFrameAtOrBefore(uint32_t stream, int64_t atUs, IndexedRecord& record,
                                     std::string& error) {
  // One snapshot for the open and the sealed runs (see Query).
  ReadTransaction snapshot(db_);
  int64_t span = 0;
  if (!RunSpan(stream, span, error)) return false;
  constexpr int64_t kRows = 8;
  bool found = false;
  std::vector<RunRow> rows;
  std::vector<IndexedRecord> records;
  keyFramesOpen_.Bind(1, stream).Bind(2, atUs).Bind(3, kRunHasKeyFrame).Bind(4, -1).Bind(5, 0);
  if (!FetchRows(db_, keyFramesOpen_, rows, error)) return false;
  for (int64_t offset = 0;; offset += kRows) {
    keyFrames_.Bind(1, stream).Bind(2, atUs).Bind(3, kRunHasKeyFrame).Bind(4, kRows);
    keyFrames_.Bind(5, offset);
    const size_t before = rows.size();
    if (!FetchRows(db_, keyFrames_, rows, error)) return false;
    const int64_t fetched = static_cast<int64_t>(rows.size() - before);
    // The earliest start on this page. With a longest run of 60 and a key frame found at 1000, a
    // start of 930 ends the search: runs further on began no later and so end by 990.
    const int64_t firstUs = fetched > 0 ? rows.back().firstUs : 0;
    records.clear();
    for (const RunRow& row : rows) {
      if (!DecodeRow(row, stream, kVideo, records, error)) return false;
    }
    rows.clear();
    for (const IndexedRecord& r : records) {
      // The run's key frame mark does not say when the frame was taken, so its time is checked
      // here; of equal times the one stored last wins.
      if ((r.flags & kKeyFrame) != 0 && r.captureUs <= atUs && (!found || Before(record, r))) {
        record = r;
        found = true;
      }
    }
    // Runs further on began more than the longest run before the found one.
    if (fetched < kRows || (found && firstUs < record.captureUs - span)) return found;
  }
}

// Fills in what the index and its files can tell: the streams, the byte counts and the index's
// daily growth. Limits, free space and held times are left as the caller had them.
bool StoreReader::Summary(StoreSummary& summary, std::string& error) {
  summary.streams.clear();
  summary.bytes = 0;
  Stmt list;
  if (!list.Prepare(db_,
                    "SELECT stream, bytes, first_us, last_us FROM segments "
                    "ORDER BY stream, first_us",
                    error)) {
    return false;
  }
  StreamSummary* s = nullptr;
  int rc;
  while ((rc = list.Step()) == SQLITE_ROW) {
    const uint32_t stream = static_cast<uint32_t>(list.Int(0));
    const int64_t bytes = list.Int(1);
    // Added before the skip below, so the store's total includes files without records, which no
    // stream's own total does.
    summary.bytes += bytes;
    if (list.IsNull(2)) continue;  // a file without records yet
    const int64_t first = list.Int(2), last = list.Int(3);
    // The rows are ordered by stream, so a change of number starts a new entry. The pointer is
    // renewed after each push_back, which may move the vector.
    if (s == nullptr || s->stream != stream) {
      summary.streams.push_back(StreamSummary{});
      s = &summary.streams.back();
      s->stream = stream;
      s->firstUs = first;
      s->lastUs = last;
    }
    s->firstUs = std::min(s->firstUs, first);
    s->lastUs = std::max(s->lastUs, last);
    s->bytes += bytes;
    ++s->segments;
  }
  if (rc != SQLITE_DONE) {
    error = db_.LastError();
    return false;
  }
  // The recorded time: the union of the stream's runs (a run spans no pause
  // of more than kSummaryGapUs), joined where the next starts within that.
  Stmt sealed, open;
  if (!sealed.Prepare(db_,
                      "SELECT first_us, last_us FROM runs WHERE stream = ?1 ORDER BY first_us",
                      error) ||
      !open.Prepare(db_,
                    "SELECT first_us, last_us FROM open_runs WHERE stream = ?1 ORDER BY first_us",
                    error)) {
    return false;
  }
  for (StreamSummary& stream : summary.streams) {
    std::vector<std::pair<int64_t, int64_t>> writing;  // a few: one per file written to
    // The open runs are read before the sealed ones: a run sealed in between then appears in both
    // lists, where the union counts it once. The other way round it could be missed.
    open.Bind(1, stream.stream);
    while ((rc = open.Step()) == SQLITE_ROW) writing.emplace_back(open.Int(0), open.Int(1));
    open.Reset();
    if (rc != SQLITE_DONE) {
      error = db_.LastError();
      return false;
    }
    int64_t runFirst = 0, runLast = 0;
    bool inRun = false;
    // Runs must arrive in order of their start. Runs 0 to 100 and 90 to 200 form one stretch of
    // 200, not 210; a start more than kSummaryGapUs after the stretch's end closes it and opens a
    // new one.
    const auto add = [&](int64_t first, int64_t last) {
      if (inRun && first - runLast <= kSummaryGapUs) {
        // A run inside the stretch may end earlier than the one before it, so the end must not
        // move back.
        runLast = std::max(runLast, last);
        return;
      }
      if (inRun) stream.storedUs += runLast - runFirst;
      inRun = true;
      runFirst = first;
      runLast = last;
    };
    size_t next = 0;
    sealed.Bind(1, stream.stream);
    while ((rc = sealed.Step()) == SQLITE_ROW) {
      const int64_t first = sealed.Int(0);
      // Merges two sorted lists: open runs that begin before this sealed one go first, to keep the
      // order `add` needs.
      for (; next < writing.size() && writing[next].first < first; ++next) {
        add(writing[next].first, writing[next].second);
      }
      add(first, sealed.Int(1));
    }
    sealed.Reset();
    if (rc != SQLITE_DONE) {
      error = db_.LastError();
      return false;
    }
    for (; next < writing.size(); ++next) add(writing[next].first, writing[next].second);
    // The last stretch has no successor to close it.
    if (inRun) stream.storedUs += runLast - runFirst;
  }
  summary.indexBytes = 0;
  // The write-ahead log counts as index space too; a file that is not there adds nothing.
  for (const char* file : {"/index.db", "/index.db-wal"}) {
    struct stat st;
    if (stat((root_ + file).c_str(), &st) == 0) summary.indexBytes += st.st_size;
  }
  int64_t recordedUs = 0;
  for (const StreamSummary& s : summary.streams) recordedUs += s.storedUs;
  // Scaled to a day of 86,400,000,000 µs: 1,000,000 index bytes for half a day recorded give
  // 2,000,000. Recorded time is summed over the streams, so this is the cost of one stream's day.
  // The product is taken in double because about 107 MB of index would already overflow 64 bits.
  summary.indexBytesPerDay =
      recordedUs > 0 ? static_cast<int64_t>(static_cast<double>(summary.indexBytes) *
                                            86'400'000'000.0 / static_cast<double>(recordedUs))
                     : 0;
  return true;
}

// ---------------------------------------------------------------------------
// CheckAgreement

std::vector<std::string> CheckAgreement(const std::string& root, int64_t* records) {
  // Collects every disagreement instead of stopping at the first; an empty list means that index
  // and files agree. If the index cannot be opened or queried, its error is the only entry and
  // *records is not written.
  std::vector<std::string> problems;
  std::string error;
  Db db;
  if (!db.Open(IndexPath(root), false, error)) return {error};
  Stmt segs, rows;
  if (!segs.Prepare(db, "SELECT id, stream, path, bytes FROM segments ORDER BY id", error) ||
      !rows.Prepare(db,
                    "SELECT offset, data, stream, end_offset, count, first_us, last_us, kinds "
                    "FROM runs WHERE segment = ?1 UNION ALL "
                    "SELECT offset, data, stream, end_offset, count, first_us, last_us, kinds "
                    "FROM open_runs WHERE segment = ?1 ORDER BY offset",
                    error)) {
    return {error};
  }
  int64_t count = 0;
  std::set<std::string> indexed;
  while (segs.Step() == SQLITE_ROW) {
    const int64_t id = segs.Int(0);
    const uint32_t stream = static_cast<uint32_t>(segs.Int(1));
    const std::string path = segs.Text(2);
    const int64_t bytes = segs.Int(3);
    indexed.insert(path);
    const int fd = open((root + "/" + path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      problems.push_back(path + ": indexed but missing");
      continue;
    }
    std::vector<ScannedRecord> found;
    // Scans from behind the file header and returns where the valid records end, which both size
    // checks below build on.
    const int64_t end = ScanSegment(fd, stream, static_cast<int64_t>(kSegmentHeaderSize),
                                    [&](const ScannedRecord& r) { found.push_back(r); });
    struct stat st;
    fstat(fd, &st);
    close(fd);
    if (end != st.st_size) {
      problems.push_back(path + ": " + std::to_string(st.st_size - end) +
                         " bytes after the last valid record");
    }
    if (bytes != end) {
      problems.push_back(path + ": index says " + std::to_string(bytes) + " bytes, valid part " +
                         std::to_string(end));
    }
    // Counts on across all runs of the segment. As the runs come by offset, their records in
    // sequence should be those of the file, one for one.
    size_t i = 0;
    rows.Bind(1, id);
    std::vector<RunRecord> run;
    while (rows.Step() == SQLITE_ROW) {
      const std::string at = path + ": run at offset " + std::to_string(rows.Int(0));
      std::string why;
      if (!DecodeRun(rows.Blob(1), rows.Int(0), run, why)) {
        problems.push_back(at + ": " + why);
        // The undecoded records do not advance i, so the records of later runs are reported as
        // well.
        continue;
      }
      // Takes it that a run that decodes has at least one record.
      int64_t first = run[0].captureUs, last = first, kinds = 0;
      for (const RunRecord& r : run) {
        first = std::min(first, r.captureUs);
        last = std::max(last, r.captureUs);
        // Rebuilds the kinds column: the kind bits of all records, plus the key frame mark if a
        // video record carries the key frame flag.
        kinds |= r.kind | (r.kind == kVideo && (r.flags & kKeyFrame) != 0 ? kRunHasKeyFrame : 0u);
      }
      // The end offset is that of the last record plus its header and body: offset 500 and length
      // 200 end at 700 plus kRecordHeaderSize.
      if (rows.Int(2) != stream || rows.Int(4) != static_cast<int64_t>(run.size()) ||
          rows.Int(3) != run.back().offset + static_cast<int64_t>(kRecordHeaderSize) +
                             run.back().length ||
          rows.Int(5) != first || rows.Int(6) != last || rows.Int(7) != kinds) {
        problems.push_back(at + ": its columns do not match its records");
      }
      for (const RunRecord& r : run) {
        // The index may list more records than the file holds, so the bound is tested before the
        // element is used.
        const bool same = i < found.size() && RunRecordOf(found[i]) == r;
        if (!same) {
          problems.push_back(path + ": index record at offset " + std::to_string(r.offset) +
                             " does not match the file");
        }
        ++i;
      }
    }
    rows.Reset();
    if (i != found.size()) {
      problems.push_back(path + ": " + std::to_string(found.size()) + " records in the file, " +
                         std::to_string(i) + " in the index");
    }
    // Counts what the scan found in the files, not what the index claims.
    count += static_cast<int64_t>(found.size());
  }
  // The other direction: files on disk that no segment row names.
  for (const std::string& path : SegmentFiles(root)) {
    if (indexed.count(path) == 0) problems.push_back(path + ": not indexed");
  }
  if (records != nullptr) *records = count;
  return problems;
}

// Rebuilds a stream's records from the files alone, without opening the index. There are no
// segment ids to be had this way, so each record carries segment 0.
std::vector<IndexedRecord> RecordsInFiles(const std::string& root, uint32_t stream) {
  std::vector<IndexedRecord> records;
  char dir[16];
  snprintf(dir, sizeof dir, "%03u/", stream);
  std::vector<std::string> files = SegmentFiles(root);
  // Folder listings have no fixed order, and the order of the files decides how equal capture
  // times are placed below.
  std::sort(files.begin(), files.end());
  for (const std::string& path : files) {
    // The prefix is three digits and a slash, four characters in all for streams up to 999: stream
    // 7 matches "007/".
    if (path.compare(0, 4, dir) != 0) continue;
    const int fd = open((root + "/" + path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile (retention)
    ScanSegment(fd, stream, static_cast<int64_t>(kSegmentHeaderSize), [&](const ScannedRecord& r) {
      records.push_back(IndexedRecordOf(RunRecordOf(r), stream, 0, path));
    });
    close(fd);
  }
  // Stable, so that records of equal time keep the order of file name and then offset.
  std::stable_sort(records.begin(), records.end(),
                   [](const IndexedRecord& a, const IndexedRecord& b) {
                     return a.captureUs < b.captureUs;
                   });
  return records;
}

}  // namespace dvr::rec
