// playback.so (plugin id 0x33): plays back the last seconds of a stream
// through a search once the core has run for a while, checks every result
// (well-formed frame of the stream, data checksum, capture times in order)
// and logs one line, for example
//
//   stream 1: 125 frames from 12:00:01 to 12:00:06 played back, 0 damaged
//
// Only results from the recorder (plugin id 0x32) count; the search ends with
// the recorder's end marker (frame.h, kind 0).
//
// Settings (plugins.conf): playback.stream (1), playback.delay_ms (time
// after the core's first status document before the search, 6000),
// playback.span_ms (length of the range, 5000), playback.lag_ms (how long
// before the search the range ends, 500), playback.kinds ("video"),
// playback.cancel_after (cancel the search after that many results; 0 =
// never), playback.timeout_ms (30000), playback.verbose (1 = also log the
// query and a CRC-32 over every result's bytes in order).

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "crc32.h"
#include "dvrcore/plugin.hpp"
#include "frame.h"
#include "search_query.h"
#include "plugin_settings.h"

namespace {

using namespace dvr::rec;
using dvr::plugins::Settings;

constexpr uint32_t kSearchNumber = 1;
constexpr uint32_t kRecorderId = 0x32;

int64_t NowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::string ClockTime(int64_t us) {
  const time_t s = static_cast<time_t>(us / 1'000'000);
  struct tm t;
  localtime_r(&s, &t);
  char text[16];
  snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

class Playback : public dvrcore::Plugin {
 public:
  int32_t onLoad(lm::core::PluginInfo& info) override {
    const Settings s = Settings::Load();
    std::string why;
    stream_ = static_cast<uint32_t>(s.Number("playback.stream", 1, 1, kMaxStream));
    delay_ = std::chrono::milliseconds(s.Number("playback.delay_ms", 6000, 0, 86'400'000));
    span_ = s.Number("playback.span_ms", 5000, 1, int64_t{1} << 40) * 1000;
    lag_ = s.Number("playback.lag_ms", 500, 0, 86'400'000) * 1000;
    cancelAfter_ = static_cast<uint64_t>(s.Number("playback.cancel_after", 0, 0, 1 << 30));
    timeout_ = std::chrono::milliseconds(s.Number("playback.timeout_ms", 30000, 1, 86'400'000));
    verbose_ = s.Number("playback.verbose", 0, 0, 1) != 0;
    const std::string kinds = s.Text("playback.kinds", "video");
    SearchQuery probe;
    if (ParseSearchQuery("stream=1 kinds=" + kinds, kVideo, probe, why)) {
      kinds_ = probe.kinds;
    } else {
      s.Reject("playback.kinds", "is not a list of kinds (" + why + "); using video");
    }
    for (const std::string& p : s.Problems("playback.")) log(dvrcore::LogWarning, p);
    info.moduleAddress = dvrcore::PluginAddress(0x33);
    info.provideWorker = 1;
    return 0;
  }

  void onClose() override {
    std::lock_guard<std::mutex> hold(mu_);
    changed_.notify_all();
  }

  bool onEvent(const lm::core::EventParms& e) override {
    const uint32_t type = e.type & ~lm::core::TypeModifier;
    if (type == lm::core::ConfigType && e.source == lm::core::CoreAddress) {
      std::lock_guard<std::mutex> hold(mu_);
      pluginsOpen_ = true;
      changed_.notify_all();
      return false;
    }
    if ((e.flags & lm::core::StoredFlag) == 0 || e.target != replyTo() ||
        lm::core::PluginIdOf(e.source) != kRecorderId) {
      return false;
    }
    FrameHeader h;
    const bool whole = FrameIntact(e.data, e.dataLen, &h);
    std::lock_guard<std::mutex> hold(mu_);
    if (whole && h.kind == kEndOfResults) {
      endSeen_ = true;
      endCount_ = h.sequence;
      changed_.notify_all();
      return false;
    }
    ++results_;
    digest_ = Crc32(e.data, e.dataLen, digest_);
    if (!whole || h.stream != stream_ || (h.kind & kinds_) == 0) {
      ++damaged_;
    } else {
      if (results_ - damaged_ == 1) firstUs_ = h.captureUs;
      if (h.captureUs < lastUs_) ++outOfOrder_;
      lastUs_ = h.captureUs;
    }
    if (cancelAfter_ != 0 && results_ == cancelAfter_) {
      cancel(replyTo());
      cancelled_ = true;
      changed_.notify_all();
    }
    return false;
  }

  void runWorker() override {
    {
      std::unique_lock<std::mutex> hold(mu_);
      changed_.wait(hold, [this] { return pluginsOpen_ || closing(); });
    }
    if (closing() || waitForClose(delay_)) return;
    SearchQuery q;
    q.stream = stream_;
    q.toUs = NowUs() - lag_;
    q.fromUs = q.toUs - span_;
    q.kinds = kinds_;
    const std::string text = FormatSearchQuery(q);
    if (verbose_) log(dvrcore::LogInfo, "playback query: " + text);
    search(lm::core::VideoType, replyTo(), text);
    std::unique_lock<std::mutex> hold(mu_);
    const bool done = changed_.wait_for(hold, timeout_, [this] {
      return endSeen_ || cancelled_ || closing();
    });
    if (closing()) return;
    const uint64_t good = results_ - damaged_;
    std::string line = "stream " + std::to_string(stream_) + ": " + std::to_string(results_) +
                       " frames from " + ClockTime(good > 0 ? firstUs_ : q.fromUs) + " to " +
                       ClockTime(good > 0 ? lastUs_ : q.toUs) + " played back, " +
                       std::to_string(damaged_) + " damaged";
    if (outOfOrder_ != 0) line += ", " + std::to_string(outOfOrder_) + " out of order";
    if (cancelled_) line += " (cancelled after " + std::to_string(cancelAfter_) + ")";
    if (!done) line += " (no end of results within the time-out)";
    log(done && damaged_ == 0 && outOfOrder_ == 0 ? dvrcore::LogInfo : dvrcore::LogWarning, line);
    if (verbose_ && endSeen_) {
      char digest[16];
      snprintf(digest, sizeof digest, "%08x", digest_);
      log(dvrcore::LogInfo, "playback digest: results=" + std::to_string(results_) +
                                " sent=" + std::to_string(endCount_) + " crc=" + digest);
    }
  }

 private:
  uint32_t replyTo() const { return address() | kSearchNumber; }

  // Constant after onLoad.
  uint32_t stream_ = 1, kinds_ = kVideo;
  std::chrono::milliseconds delay_{6000}, timeout_{30000};
  int64_t span_ = 5'000'000, lag_ = 500'000;
  uint64_t cancelAfter_ = 0;
  bool verbose_ = false;

  std::mutex mu_;
  std::condition_variable changed_;
  bool pluginsOpen_ = false;  // guarded by mu_: the core's first status document came
  bool endSeen_ = false;      // guarded by mu_, as everything below
  bool cancelled_ = false;
  uint64_t results_ = 0, damaged_ = 0, outOfOrder_ = 0, endCount_ = 0;
  int64_t firstUs_ = 0, lastUs_ = 0;
  uint32_t digest_ = 0;
};

}  // namespace

DVRCORE_PLUGIN(Playback)
