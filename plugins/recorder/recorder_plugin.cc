// recorder.so (plugin id 0x32): records live video, audio and alarm frames
// (frame.h) into the store (store.h) and answers searches from it.
//
// OnEvent (dispatcher) only keeps the payload and queues it; the writer
// thread appends each batch to the segment files, commits its index rows in
// one transaction and then gives the payloads back. The core's payload
// reference counts are the queue: a recorder that falls behind holds more
// blocks, and the core's memory throttling slows the sources.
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
// recorder.segment_s (time slot of a segment file, 60), recorder.max_mb
// (segment files' total size limit in MiB, 1024; 0 = none), recorder.max_bytes
// (the same in bytes, wins over max_mb), recorder.max_age_s (0 = none),
// recorder.batch_ms (longest wait for a batch to fill, 100).

#include <sys/statvfs.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dvrcore/plugin.hpp"
#include "frame.h"
#include "search_query.h"
#include "plugin_settings.h"
#include "store.h"

namespace {

using namespace dvr::rec;
using dvr::plugins::Settings;

constexpr size_t kBatchLimit = 512;

int64_t NowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::string Megabytes(int64_t bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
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
    options_.maxBytes = s.Number("recorder.max_mb", 1024, 0, int64_t{1} << 30) << 20;
    options_.maxBytes = s.Number("recorder.max_bytes", options_.maxBytes, 0, INT64_MAX);
    options_.maxAgeUs = s.Number("recorder.max_age_s", 0, 0, int64_t{1} << 31) * 1'000'000;
    batchWindow_ = std::chrono::milliseconds(s.Number("recorder.batch_ms", 100, 1, 10000));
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
    if (report.id != options_.expectedId) RememberStore(options_.root, report.id);
    log(dvrcore::LogInfo, "store " + options_.root + " opened: " + DescribeRecovery(report) +
                              ", " + Megabytes(store_->DiskBytes()) + " on disk");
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
      log(dvrcore::LogInfo, "recorded " + std::to_string(written_) + " frames (" +
                                Megabytes(writtenBytes_) + "), " +
                                std::to_string(failed_) + " not stored, " +
                                std::to_string(store_->SegmentsDeleted()) +
                                " segments removed by retention (" +
                                std::to_string(store_->FullDiskDeletes()) +
                                " for a full disk), " +
                                Megabytes(store_->DiskBytes()) + " on disk");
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
    std::lock_guard<std::mutex> hold(mu_);
    if (!accepting_) return false;
    queue_.push_back({e.data, e.dataLen});
    ++received_;
    queued_.notify_one();
    return true;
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
                            [&] { return committed_ >= target || stopping_; });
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
  void AnswerSummary(const lm::core::EventParms& request, StoreReader& reader, uint32_t type,
                     uint32_t number) {
    StoreSummary summary;
    std::string error;
    if (!reader.Summary(summary, error)) {
      log(dvrcore::LogError, "search " + std::to_string(number) + " (summary): " + error);
      return;
    }
    summary.limitBytes = options_.maxBytes;
    struct statvfs fs;
    if (statvfs(options_.root.c_str(), &fs) == 0) {
      summary.freeBytes = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
    }
    for (const std::string& line : FormatSummary(summary)) {
      if (postResult(request, type, lm::core::TextFlag, line.data(),
                     static_cast<uint32_t>(line.size())) != 0) {
        break;  // cancelled
      }
    }
  }

  struct Item {
    const void* data;
    uint32_t length;
  };

  void WriterLoop() {
    std::vector<Item> batch;
    auto lastRetention = std::chrono::steady_clock::now();
    bool behindLogged = false;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(mu_);
        const auto ready = [this] { return stopping_ || !queue_.empty(); };
        if (options_.maxAgeUs > 0) {
          // Age retention runs while no frames come as well.
          queued_.wait_for(hold, std::chrono::seconds(1), ready);
        } else {
          queued_.wait(hold, ready);
        }
        if (queue_.empty() && stopping_) return;  // everything is written
        batch.clear();
        if (!queue_.empty()) {
          // Let the batch fill for a moment: one transaction for all of it.
          queued_.wait_for(hold, batchWindow_,
                           [this] { return stopping_ || queue_.size() >= kBatchLimit; });
          const size_t n = std::min(queue_.size(), kBatchLimit);
          batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
          queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        }
      }
      std::string error;
      for (const Item& item : batch) {
        if (store_->Append(item.data, item.length, error)) {
          ++written_;
          writtenBytes_ += item.length;
        } else if (failed_++ % 1000 == 0) {
          log(dvrcore::LogError, "frame not stored: " + error + " (" + std::to_string(failed_) +
                                     " so far)");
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
      for (const Item& item : batch) decref(item.data);
      {
        std::lock_guard<std::mutex> hold(mu_);
        committed_ += batch.size();
      }
      committedCv_.notify_all();
      const auto now = std::chrono::steady_clock::now();
      if (options_.maxAgeUs > 0 && now - lastRetention >= std::chrono::seconds(1)) {
        lastRetention = now;
        store_->EnforceRetention(NowUs());
      }
    }
  }

  // Constant after onLoad.
  StoreOptions options_;
  std::chrono::milliseconds batchWindow_{100};

  // Set in onOpen before the writer starts, reset in onClose after it ended;
  // used by the writer thread in between.
  std::unique_ptr<Store> store_;
  std::thread writer_;
  uint64_t written_ = 0, writtenBytes_ = 0, failed_ = 0;  // writer thread

  std::mutex mu_;
  std::condition_variable queued_;       // queue_ grew, or stopping_
  std::condition_variable committedCv_;  // committed_ grew, or stopping_
  std::deque<Item> queue_;               // guarded by mu_
  bool accepting_ = false;               // guarded by mu_
  bool stopping_ = false;                // guarded by mu_
  uint64_t received_ = 0;                // guarded by mu_: frames queued so far
  uint64_t committed_ = 0;               // guarded by mu_: of those, written and indexed

  std::atomic<uint64_t> rejected_{0};  // counter only (relaxed)
};

}  // namespace

DVRCORE_PROVIDER_PLUGIN(Recorder)
