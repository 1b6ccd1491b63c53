// recorder.so (plugin id 0x32): records live video, audio and alarm frames
// (frame.h) into the store (store.h) and answers searches from it.
//
// OnEvent (dispatcher) only keeps the payload and queues it; the writer
// thread appends each batch to the segment files, commits its index rows in
// one transaction and then gives the payloads back. The queue
// (write_queue.h) is bounded per stream: when the store is slower than a
// stream, that stream's oldest waiting GOPs are dropped (their payloads
// given back at once) and the dispatcher never waits for the disk.
//
// A frame stamped more than max_future_s ahead of the recorder's clock, or
// before 2000, is stored under its arrival time instead (restamped). Age
// retention goes by a clock that survives steps (retention_clock.h).
//
// Nothing is lost silently: per stream, frames dropped for a slow store,
// frames the store could not write (an error, a full disk it could not make
// room on) and restamped frames are counted, logged at Warning (Error for
// the store's errors) when they start and at most once a minute after that,
// listed in the closing log line and in each stream's summary text.
//
// Searches (search_query.h): the results are the stored frames in capture
// time order, each posted as a stored event of its kind, one in flight at a
// time; a search that was not cancelled ends with an end marker (a frame of
// kind 0 whose sequence is the number of results sent). `latest` answers
// the newest stored frame of the stream (or none) and the end marker;
// `summary` answers texts, one per stream and a last one for the store,
// without an end marker. A search first
// waits (at most 2 s) until everything received before it is committed, so
// it sees every frame that reached the recorder before the request.
//
// Settings (plugins.conf): recorder.root (folder, "recordings"),
// recorder.segment_s (time slot of a segment file, 60), recorder.reserve_mb
// (free space the recordings leave on the store's file system, MiB; default
// 5 % of it, at least 2 GiB, at most half of it; 0 = none),
// recorder.reserve_bytes (the same in bytes, wins), recorder.max_mb
// (segment files' total size limit in MiB, 0 = none, the default),
// recorder.max_bytes (the same in bytes, wins over max_mb),
// recorder.max_age_s (0 = none), recorder.<stream>.max_age_days (that
// stream's age limit, wins over max_age_s),
// recorder.batch_ms (longest wait for a batch to fill, 100),
// recorder.queue_mb (frames waiting for the writer, per stream, MiB, 4),
// recorder.queue_bytes (the same in bytes, wins over queue_mb),
// recorder.max_future_s (how far ahead of the recorder's clock a frame's
// stamp may be, 60).

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dvrcore/plugin.hpp"
#include "frame.h"
#include "retention_clock.h"
#include "search_query.h"
#include "plugin_settings.h"
#include "store.h"
#include "write_queue.h"

namespace {

using namespace dvr::rec;
using dvr::plugins::Settings;

constexpr size_t kBatchLimit = 512;

int64_t NowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

int64_t MonotonicUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// Problems of one stream are logged when they start, then at most this often.
constexpr int64_t kWarnEveryUs = 60'000'000;

std::string Megabytes(int64_t bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// The size of the file system that holds (or will hold) the folder `root`;
// -1 when neither it nor its parent can be asked.
int64_t StoreFileSystemBytes(const std::string& root) {
  const int64_t bytes = FileSystemBytesAt(root);
  if (bytes >= 0) return bytes;
  const size_t slash = root.find_last_of('/');
  return FileSystemBytesAt(slash == std::string::npos ? "."
                           : slash == 0               ? "/"
                                                      : root.substr(0, slash));
}

// The free space the recordings leave by default: 5 % of the file system,
// at least 2 GiB (room for the index, the log and the console's exports),
// but never more than half of a small file system.
int64_t DefaultReserve(int64_t fileSystemBytes) {
  if (fileSystemBytes <= 0) return int64_t{2} << 30;
  return std::min(std::max(fileSystemBytes / 20, int64_t{2} << 30), fileSystemBytes / 2);
}

// The stores this recorder has recorded into, one "<id> <root>" a line, in
// the working folder: a store folder that later holds no store, or another
// one, is then refused (the wrong disk, or none, is mounted) instead of
// being recorded into.
constexpr char kRememberedStores[] = "recorder.stores";

std::string RememberedStore(const std::string& root) {
  std::ifstream in(kRememberedStores);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos && line.substr(space + 1) == root) return line.substr(0, space);
  }
  return "";
}

void RememberStore(const std::string& root, const std::string& id) {
  std::string kept;
  {
    std::ifstream in(kRememberedStores);
    std::string line;
    while (std::getline(in, line)) {
      const size_t space = line.find(' ');
      if (space != std::string::npos && line.substr(space + 1) != root) kept += line + "\n";
    }
  }
  const std::string tmp = std::string(kRememberedStores) + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << kept << id << ' ' << root << '\n';
  }
  std::rename(tmp.c_str(), kRememberedStores);
}

class Recorder : public dvrcore::Plugin {
 public:
  int32_t onLoad(lm::core::PluginInfo& info) override {
    const Settings s = Settings::Load();
    options_.root = s.Text("recorder.root", "recordings");
    options_.segmentUs = s.Number("recorder.segment_s", 60, 1, 86400) * 1'000'000;
    options_.maxBytes = s.Number("recorder.max_mb", 0, 0, int64_t{1} << 30) << 20;
    options_.maxBytes = s.Number("recorder.max_bytes", options_.maxBytes, 0, INT64_MAX);
    const int64_t defaultReserve = DefaultReserve(StoreFileSystemBytes(options_.root));
    if (s.Has("recorder.reserve_mb") || s.Has("recorder.reserve_bytes")) {
      options_.reserveBytes =
          s.Number("recorder.reserve_mb", defaultReserve >> 20, 0, int64_t{1} << 30) << 20;
      options_.reserveBytes =
          s.Number("recorder.reserve_bytes", options_.reserveBytes, 0, INT64_MAX);
    } else {
      options_.reserveBytes = defaultReserve;
    }
    options_.maxAgeUs = s.Number("recorder.max_age_s", 0, 0, int64_t{1} << 31) * 1'000'000;
    // recorder.<stream>.max_age_days: one stream's age limit.
    for (const std::string& name : s.Names("recorder.")) {
      constexpr std::string_view kSuffix = ".max_age_days";
      const std::string_view key(name);
      if (key.size() <= 9 + kSuffix.size() || key.substr(key.size() - kSuffix.size()) != kSuffix) {
        continue;
      }
      const std::string_view stream = key.substr(9, key.size() - 9 - kSuffix.size());
      uint32_t number = 0;
      const auto [end, ec] = std::from_chars(stream.data(), stream.data() + stream.size(), number);
      if (ec != std::errc() || end != stream.data() + stream.size() || number < 1 || number > 999) {
        s.Reject(name, "does not name a stream from 1 to 999; ignored");
        continue;
      }
      options_.streamMaxAgeUs[number] = s.Number(name, 0, 0, 36500) * 86'400'000'000;
    }
    batchWindow_ = std::chrono::milliseconds(s.Number("recorder.batch_ms", 100, 1, 10000));
    queueBytes_ = s.Number("recorder.queue_mb", 4, 1, 1024) << 20;
    queueBytes_ = s.Number("recorder.queue_bytes", queueBytes_, 1, int64_t{1} << 40);
    maxFutureUs_ = s.Number("recorder.max_future_s", 60, 1, 10 * 365 * 86400) * 1'000'000;
    queue_ = std::make_unique<WriteQueue>(queueBytes_);
    for (const std::string& p : s.Problems("recorder.")) log(dvrcore::LogWarning, p);
    const std::string retired = dvr::plugins::RetiredFileWarning("recorder.conf", "recorder., testcam. or playback.");
    if (!retired.empty()) log(dvrcore::LogWarning, retired);
    info.moduleAddress = dvrcore::PluginAddress(0x32);
    const uint32_t both = lm::core::receives | lm::core::provides;
    info.videoSubscription = both;
    info.audioSubscription = both;
    info.alarmSubscription = both;
    return 0;
  }

  int32_t onOpen() override {
    std::string error;
    RecoveryReport report;
    options_.expectedId = RememberedStore(options_.root);
    store_ = Store::Open(options_, error, &report);
    if (!store_) {
      log(dvrcore::LogError, "store " + options_.root + " unusable, nothing is recorded: " + error +
                                 (options_.expectedId.empty()
                                      ? std::string()
                                      : std::string(" (to start a new store there, delete ") +
                                            kRememberedStores + ")"));
      return 1;
    }
    for (const std::string& problem : report.problems) {
      log(dvrcore::LogError, "store " + options_.root + ": " + problem);
    }
    for (const std::string& warning : report.warnings) {
      log(dvrcore::LogWarning, "store " + options_.root + ": " + warning);
    }
    if (report.id != options_.expectedId) RememberStore(options_.root, report.id);
    log(dvrcore::LogInfo, "store " + options_.root + " opened: " + DescribeRecovery(report) +
                              ", " + Megabytes(store_->DiskBytes()) + " on disk; " +
                              DescribeLimits());
    {
      std::lock_guard<std::mutex> hold(mu_);
      accepting_ = true;
    }
    writer_ = std::thread(&Recorder::WriterLoop, this);
    return 0;
  }

  void onClose() override {
    {
      std::lock_guard<std::mutex> hold(mu_);
      accepting_ = false;
      stopping_ = true;
    }
    queued_.notify_all();
    committedCv_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (store_) {
      std::string streams;
      {
        std::lock_guard<std::mutex> hold(mu_);
        for (const StreamSummary& c : CountsLocked()) {
          if (c.dropped + c.notWritten + c.restamped == 0) continue;
          streams += "; stream " + std::to_string(c.stream) + ": " +
                     std::to_string(c.dropped) + " dropped for a slow store, " +
                     std::to_string(c.notWritten) + " not written, " +
                     std::to_string(c.restamped) + " restamped";
        }
      }
      log(dvrcore::LogInfo, "recorded " + std::to_string(written_) + " frames (" +
                                Megabytes(writtenBytes_) + "), " +
                                std::to_string(failed_) + " not stored, " +
                                std::to_string(store_->SegmentsDeleted()) +
                                " segments removed by retention (" +
                                std::to_string(store_->FullDiskDeletes()) +
                                " for a full disk), " +
                                Megabytes(store_->DiskBytes()) + " on disk" + streams);
      store_.reset();
    }
  }

  bool onEvent(const lm::core::EventParms& e) override {
    const uint32_t type = e.type & ~lm::core::TypeModifier;
    if ((type != lm::core::VideoType && type != lm::core::AudioType &&
         type != lm::core::AlarmType) ||
        (e.flags & lm::core::StoredFlag) != 0 || e.data == nullptr) {
      return false;
    }
    FrameHeader h;
    std::string why;
    if (!ParseFrame(e.data, e.dataLen, h, &why) || h.kind != type) {
      // Events without the frame magic (the core's memory notices, other
      // modules' alarms) are not for the recorder; a damaged frame is worth
      // one warning.
      uint32_t magic = 0;
      if (e.dataLen >= sizeof magic) memcpy(&magic, e.data, sizeof magic);
      if (magic == kFrameMagic && rejected_.fetch_add(1, std::memory_order_relaxed) == 0) {
        char source[16];
        snprintf(source, sizeof source, "%x", lm::core::PluginIdOf(e.source));
        log(dvrcore::LogWarning, std::string("live ") + lm::core::TypeName(type) +
                                     " frame of plugin " + source + " not recorded (" +
                                     (why.empty() ? "kind does not match the event type" : why) +
                                     "); further ones are not logged");
      }
      return false;
    }
    // A camera's live sub-stream (a smaller copy for watching) is never
    // recorded: the main stream of the same number is.
    if (h.version == kMediaFrameVersion) {
      MediaHeader m;
      memcpy(&m, static_cast<const char*>(e.data) + kFrameHeaderSize, sizeof m);
      if ((m.flags & kSubStream) != 0) return false;
    }
    QueuedFrame frame;
    frame.data = e.data;
    frame.length = e.dataLen;
    frame.stream = h.stream;
    frame.kind = h.kind;
    MediaFrame media;
    if (h.kind == kVideo && h.version == kMediaFrameVersion &&
        ParseMediaFrame(e.data, e.dataLen, media)) {
      frame.key = (media.media.flags & kKeyFrame) != 0;
    }
    // A stamp before 2000, or too far ahead of a clock that is set, is not
    // believed: the frame is stored under its arrival time.
    const int64_t now = NowUs();
    if (h.captureUs < kYear2000Us ||
        (now >= kYear2000Us && h.captureUs > now + maxFutureUs_)) {
      frame.restampUs = now;
    }
    std::vector<QueuedFrame> dropped;
    std::string warning;
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (!accepting_) return false;
      const int64_t mono = MonotonicUs();
      Warned& warned = warned_[h.stream];
      if (frame.restampUs != 0) {
        const uint64_t n = ++restamped_[h.stream];
        if (warned.restamp == 0 || mono - warned.restamp >= kWarnEveryUs) {
          warned.restamp = mono;
          warning = "stream " + std::to_string(h.stream) + ": a frame stamped " +
                    (h.captureUs < kYear2000Us
                         ? std::string("before 2000")
                         : DescribeSpan(h.captureUs - now) + " ahead of the recorder's clock") +
                    " is stored under its arrival time (" + std::to_string(n) +
                    " restamped so far)";
        }
      }
      const bool wasEmpty = queue_->Empty();
      queue_->Push(frame, dropped);
      ++received_;
      if (!dropped.empty()) {
        settled_ += dropped.size();
        const DropCount& d = queue_->Drops().at(h.stream);
        if (warned.drop == 0 || mono - warned.drop >= kWarnEveryUs) {
          warned.drop = mono;
          if (!warning.empty()) warning += "; ";
          warning += "stream " + std::to_string(h.stream) +
                     ": the store is slower than the stream, its oldest waiting frames are "
                     "dropped a GOP at a time (" +
                     std::to_string(d.frames) + " frames, " + Megabytes(static_cast<int64_t>(d.bytes)) +
                     " so far; recorder.queue_mb is " + Megabytes(queueBytes_) + " per stream)";
        }
        committedCv_.notify_all();
      }
      // The writer sleeps for the first frame of a batch, then for the batch
      // to fill or its window to pass: it is woken for those two moments
      // only, not for every frame (a wake-up per frame cost more than writing
      // the frame).
      if (wasEmpty || queue_->Size() >= kBatchLimit) queued_.notify_one();
    }
    bool kept = true;
    for (const QueuedFrame& d : dropped) {
      if (d.data == e.data) {
        kept = false;  // never queued: the core keeps its reference
      } else {
        decref(d.data);
      }
    }
    if (!warning.empty()) log(dvrcore::LogWarning, warning);
    return kept;
  }

  void onSearch(const lm::core::EventParms& request) override {
    const uint32_t type = request.type & ~lm::core::TypeModifier;
    SearchQuery query;
    std::string why;
    if (request.data == nullptr ||
        !ParseSearchQuery(std::string_view(static_cast<const char*>(request.data), request.dataLen),
                          type, query, why)) {
      return;  // not a recorder query
    }
    const uint32_t number = request.target & 0xFFFFu;
    {
      std::unique_lock<std::mutex> hold(mu_);
      if (!accepting_) return;
      const uint64_t target = received_;
      committedCv_.wait_for(hold, std::chrono::seconds(2),
                            [&] { return settled_ >= target || stopping_; });
    }
    std::string error;
    std::unique_ptr<StoreReader> reader = StoreReader::Open(options_.root, error);
    if (!reader) {
      log(dvrcore::LogError, "search " + std::to_string(number) + ": " + error);
      return;
    }
    // Texts for a summary, frames otherwise; the end marker's (and the
    // summary's) type is the request's, or video for another type.
    const uint32_t answerType = (type == lm::core::VideoType || type == lm::core::AudioType ||
                                 type == lm::core::AlarmType)
                                    ? type
                                    : lm::core::VideoType;
    if (query.form == QueryForm::kSummary) {
      return AnswerSummary(request, *reader, answerType, number);
    }
    uint64_t sent = 0, unreadable = 0;
    bool stopped = false;
    std::string body;
    bool ok = true;
    if (query.form == QueryForm::kLatest) {
      IndexedRecord newest;
      if (reader->Newest(query, newest, body, error)) {
        stopped = postResult(request, newest.kind, 0, body.data(),
                             static_cast<uint32_t>(body.size())) != 0;
        sent = stopped ? 0 : 1;
      }
      ok = error.empty();
    } else {
      ok = reader->Query(query, [&](const IndexedRecord& r) {
        if (!reader->Read(r, body)) {
          ++unreadable;  // removed by retention meanwhile, or damaged on disk
          return true;
        }
        if (postResult(request, r.kind, 0, body.data(), static_cast<uint32_t>(body.size())) != 0) {
          stopped = true;
          return false;
        }
        ++sent;
        return true;
      }, error);
    }
    if (!stopped) {
      const std::string end = MakeFrame(kEndOfResults, query.stream, static_cast<uint32_t>(sent),
                                        NowUs(), nullptr, 0);
      stopped =
          postResult(request, answerType, 0, end.data(), static_cast<uint32_t>(end.size())) != 0;
    }
    // A console asks for the newest frame now and then: Debug, not Info.
    const int32_t level = !ok                                  ? dvrcore::LogError
                          : query.form == QueryForm::kLatest ? dvrcore::LogDebug
                                                               : dvrcore::LogInfo;
    log(level, "search " + std::to_string(number) + " (" + FormatSearchQuery(query) +
                   "): sent " + std::to_string(sent) + " results" +
                   (unreadable != 0 ? ", " + std::to_string(unreadable) + " unreadable"
                                    : std::string()) +
                   (stopped ? ", stopped by a cancel" : "") +
                   (ok ? "" : ", index error: " + error));
  }

 private:
  // How much the store may hold, for the opening log line.
  std::string DescribeLimits() const {
    std::string text;
    if (options_.reserveBytes > 0) {
      text = "keeps " + Megabytes(options_.reserveBytes) + " free on its file system";
      const int64_t limit = store_->SizeLimit();
      if (limit > 0) text += " (room for " + Megabytes(limit) + " of recordings now)";
    }
    if (options_.maxBytes > 0) {
      text += std::string(text.empty() ? "" : ", ") + "at most " + Megabytes(options_.maxBytes);
    }
    if (text.empty()) text = "no size limit: fills its file system";
    if (options_.maxAgeUs > 0) text += ", age limit " + DescribeSpan(options_.maxAgeUs);
    for (const auto& [stream, age] : options_.streamMaxAgeUs) {
      if (age > 0) text += ", stream " + std::to_string(stream) + ": " + DescribeSpan(age);
    }
    return text;
  }

  bool AgeLimited() const {
    if (options_.maxAgeUs > 0) return true;
    for (const auto& [stream, age] : options_.streamMaxAgeUs) {
      if (age > 0) return true;
    }
    return false;
  }

  int64_t LongestAgeLimit() const {
    int64_t longest = options_.maxAgeUs;
    for (const auto& [stream, age] : options_.streamMaxAgeUs) longest = std::max(longest, age);
    return longest;
  }

  void AnswerSummary(const lm::core::EventParms& request, StoreReader& reader, uint32_t type,
                     uint32_t number) {
    StoreSummary summary;
    std::string error;
    if (!reader.Summary(summary, error)) {
      log(dvrcore::LogError, "search " + std::to_string(number) + " (summary): " + error);
      return;
    }
    const int64_t free = FreeBytesAt(options_.root);
    {
      // This run's counts beside what the store holds; a stream with counts
      // but no records gets a text too, so nothing lost goes unseen.
      std::lock_guard<std::mutex> hold(mu_);
      std::map<uint32_t, StreamSummary> merged;
      for (const StreamSummary& s : summary.streams) merged[s.stream] = s;
      for (const StreamSummary& c : CountsLocked()) {
        StreamSummary& s = merged[c.stream];
        s.stream = c.stream;
        s.dropped = c.dropped;
        s.notWritten = c.notWritten;
        s.restamped = c.restamped;
      }
      summary.streams.clear();
      for (const auto& [stream, s] : merged) summary.streams.push_back(s);
    }
    summary.freeBytes = free;
    summary.reserveBytes = options_.reserveBytes;
    // The room the segment files have now: the size limit, or what the
    // reserve leaves, whichever is smaller (0: none).
    summary.limitBytes = options_.maxBytes;
    if (options_.reserveBytes > 0 && free >= 0) {
      const int64_t room = std::max<int64_t>(summary.bytes + free - options_.reserveBytes, 1);
      summary.limitBytes = summary.limitBytes > 0 ? std::min(summary.limitBytes, room) : room;
    }
    EstimateHeld(summary, [this](uint32_t stream) {
      const auto own = options_.streamMaxAgeUs.find(stream);
      return own != options_.streamMaxAgeUs.end() && own->second > 0 ? own->second
                                                                      : options_.maxAgeUs;
    });
    for (const std::string& line : FormatSummary(summary)) {
      if (postResult(request, type, lm::core::TextFlag, line.data(),
                     static_cast<uint32_t>(line.size())) != 0) {
        break;  // cancelled
      }
    }
  }

  // Every stream with a count, by stream number. Holds mu_.
  std::vector<StreamSummary> CountsLocked() const {
    std::map<uint32_t, StreamSummary> all;
    for (const auto& [stream, d] : queue_->Drops()) all[stream].dropped = static_cast<int64_t>(d.frames);
    for (const auto& [stream, n] : notWritten_) all[stream].notWritten = static_cast<int64_t>(n);
    for (const auto& [stream, n] : restamped_) all[stream].restamped = static_cast<int64_t>(n);
    std::vector<StreamSummary> out;
    for (auto& [stream, s] : all) {
      s.stream = stream;
      out.push_back(s);
    }
    return out;
  }

  void WriterLoop() {
    std::vector<QueuedFrame> batch;
    std::map<uint32_t, uint64_t> failedNow;
    std::map<uint32_t, std::string> whyNow;
    std::string restamped;
    RetentionClock retentionClock(LongestAgeLimit());
    auto lastRetention = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    bool behindLogged = false;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(mu_);
        const auto ready = [this] { return stopping_ || !queue_->Empty(); };
        if (AgeLimited() || options_.reserveBytes > 0) {
          // Age retention, and the free space the reserve keeps (others
          // write on that file system too), are seen to while no frames
          // come as well.
          queued_.wait_for(hold, std::chrono::seconds(1), ready);
        } else {
          queued_.wait(hold, ready);
        }
        if (queue_->Empty() && stopping_) return;  // everything is written
        batch.clear();
        if (!queue_->Empty()) {
          // Let the batch fill for a moment: one transaction for all of it.
          queued_.wait_for(hold, batchWindow_,
                           [this] { return stopping_ || queue_->Size() >= kBatchLimit; });
          queue_->Pop(kBatchLimit, batch);
        }
      }
      std::string error;
      failedNow.clear();
      whyNow.clear();
      for (const QueuedFrame& item : batch) {
        const void* data = item.data;
        if (item.restampUs != 0) {
          // The payload is shared: a copy carries the arrival time (the
          // checksum covers the data only).
          restamped.assign(static_cast<const char*>(item.data), item.length);
          memcpy(&restamped[offsetof(FrameHeader, captureUs)], &item.restampUs,
                 sizeof item.restampUs);
          data = restamped.data();
        }
        if (store_->Append(data, item.length, error)) {
          ++written_;
          writtenBytes_ += item.length;
        } else {
          ++failed_;
          ++failedNow[item.stream];
          whyNow[item.stream] = error;
        }
      }
      if (!batch.empty() && !store_->Commit(error)) {
        // The store read its state again from the index and the files: a
        // batch whose rows were lost is indexed from the files, unless the
        // index cannot be written at all for now.
        if (!store_->IndexBehind()) {
          log(dvrcore::LogWarning, error + "; the index was rebuilt from the files, nothing lost");
        } else if (!behindLogged) {
          log(dvrcore::LogError, error + "; recorded frames wait in the files until the index "
                                         "can be written again");
        }
      }
      if (behindLogged && !store_->IndexBehind()) {
        log(dvrcore::LogInfo, "the index caught up with the files");
      }
      behindLogged = store_->IndexBehind();
      for (const QueuedFrame& item : batch) decref(item.data);
      std::vector<std::string> problems;
      {
        std::lock_guard<std::mutex> hold(mu_);
        settled_ += batch.size();
        const int64_t mono = MonotonicUs();
        for (const auto& [stream, n] : failedNow) {
          const uint64_t total = notWritten_[stream] += n;
          Warned& warned = warned_[stream];
          if (warned.notWritten == 0 || mono - warned.notWritten >= kWarnEveryUs) {
            warned.notWritten = mono;
            problems.push_back("stream " + std::to_string(stream) + ": frames not written: " +
                               whyNow[stream] + " (" + std::to_string(total) + " so far)");
          }
        }
      }
      committedCv_.notify_all();
      for (const std::string& p : problems) log(dvrcore::LogError, p);
      // Files the store set aside, an index it rebuilt.
      for (const std::string& w : store_->TakeWarnings()) {
        log(dvrcore::LogWarning, "store " + options_.root + ": " + w);
      }
      const auto now = std::chrono::steady_clock::now();
      if ((AgeLimited() || options_.reserveBytes > 0) &&
          now - lastRetention >= std::chrono::seconds(1)) {
        lastRetention = now;
        bool aged = false;
        if (AgeLimited()) {
          const RetentionTime t = retentionClock.Pass(NowUs(), MonotonicUs());
          if (!t.warning.empty()) log(dvrcore::LogWarning, "age retention: " + t.warning);
          if (t.run) {
            store_->EnforceRetention(t.nowUs);
            aged = true;
          }
        }
        if (!aged) store_->EnforceSizeLimit();
      }
    }
  }

  // Constant after onLoad.
  StoreOptions options_;
  std::chrono::milliseconds batchWindow_{100};
  int64_t queueBytes_ = 4 << 20;
  int64_t maxFutureUs_ = 60'000'000;

  // Set in onOpen before the writer starts, reset in onClose after it ended;
  // used by the writer thread in between.
  std::unique_ptr<Store> store_;
  std::thread writer_;
  uint64_t written_ = 0, writtenBytes_ = 0, failed_ = 0;  // writer thread

  std::mutex mu_;
  std::condition_variable queued_;       // queue_ grew, or stopping_
  std::condition_variable committedCv_;  // settled_ grew, or stopping_
  std::unique_ptr<WriteQueue> queue_;    // made in onLoad; guarded by mu_
  bool accepting_ = false;               // guarded by mu_
  bool stopping_ = false;                // guarded by mu_
  uint64_t received_ = 0;                // guarded by mu_: frames queued so far
  uint64_t settled_ = 0;  // guarded by mu_: of those, dropped, or written and indexed (or failed)
  // Guarded by mu_: per stream, frames the store refused and frames stored
  // under their arrival time, and when each problem was last logged
  // (monotonic µs; 0: never).
  struct Warned {
    int64_t drop = 0, notWritten = 0, restamp = 0;
  };
  std::map<uint32_t, uint64_t> notWritten_, restamped_;
  std::map<uint32_t, Warned> warned_;

  std::atomic<uint64_t> rejected_{0};  // counter only (relaxed)
};

}  // namespace

DVRCORE_PROVIDER_PLUGIN(Recorder)
