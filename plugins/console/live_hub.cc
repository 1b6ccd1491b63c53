/*
 * Turns the media frames pushed in by cameras into muxed live segments and queues them for each
 * viewer's socket. push(), join(), leave() and cameraLinks() only record work under the hub's
 * mutex and wake one live thread. That thread's loop, run(), takes the work in batches, and it
 * alone changes the per-stream state until stop() has joined it. Frames pass from push() through
 * handle() and the muxer to deliver(), which calls sendSegment() on the stream's viewers. Each
 * viewer has its own lock and bounded segment queue, emptied by take(), so a slow connection loses
 * segments without holding up the others.
 */
#include "live_hub.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "frame.h"
#include "live_mux.h"

namespace admin {

using namespace dvr::rec;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// Bounds the wait in run(), so checkStalls() still gets its turn when no frame arrives to wake the
// thread.
constexpr auto kIdleWake = std::chrono::milliseconds(250);

std::string stateText(const char* state, const std::string& text) {
  return json{{"type", "state"}, {"state", state}, {"text", text}}.dump();
}

// A key carries the stream number in its low 16 bits, and anything above them marks the
// sub-stream: 0x10003 is the sub-stream of stream 3, plain 3 its main stream.
uint32_t streamOf(uint32_t key) { return key & 0xFFFFu; }
bool subOf(uint32_t key) { return key > 0xFFFFu; }

// For key 0x10003 and the error "timeout" the text reads "the live sub-stream of the camera of
// stream 3 is offline: timeout"; an empty error leaves out the colon too.
std::string goneText(uint32_t key, const std::string& error) {
  return stateText("gone", std::string(subOf(key) ? "the live sub-stream of " : "") + "the camera of stream " +
                               std::to_string(streamOf(key)) + " is offline" +
                               (error.empty() ? std::string() : ": " + error));
}

}  // namespace

// ---- LiveViewer

void LiveViewer::take(std::deque<Message>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Message& m : queue_) out.push_back(std::move(m));
  queue_.clear();
  isSegment_.clear();
  bytes_ = 0;
  // Re-arms the wake-up: the senders call wake_ only when woken_ was false, so a batch of messages
  // costs one call until it is taken.
  woken_ = false;
}

size_t LiveViewer::queuedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

uint64_t LiveViewer::skippedFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // missed_ holds the losses not yet announced to the viewer; sendSegment() moves them into
  // skippedTotal_ when it queues the notice, so the sum counts none twice.
  return skippedTotal_ + missed_;
}

// Under the lock; `wake` asks for the socket's wake-up, made by the caller
// after unlocking.
void LiveViewer::queue(Message m, bool segment) {
  // The size is read before the move, which takes the bytes out of m.
  bytes_ += m.bytes->size();
  queue_.push_back(std::move(m));
  isSegment_.push_back(segment);
}

// Runs under the caller's lock. Text and init messages stay in their order, because the player
// still needs them; queue_ and isSegment_ are rebuilt together, as an index must mean the same
// message in both.
void LiveViewer::dropSegments() {
  std::deque<Message> kept;
  std::deque<bool> keptKinds;
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (isSegment_[i]) {
      bytes_ -= queue_[i].bytes->size();
      ++missed_;
    } else {
      kept.push_back(std::move(queue_[i]));
      keptKinds.push_back(false);
    }
  }
  queue_ = std::move(kept);
  isSegment_ = std::move(keptKinds);
}

void LiveViewer::sendText(std::string text) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue({true, std::make_shared<const std::string>(std::move(text))}, false);
    wake = !std::exchange(woken_, true);
  }
  // Called without the lock, so the callback may itself call take() without a deadlock.
  if (wake) wake_();
}

void LiveViewer::sendInit(std::string text, std::shared_ptr<const std::string> segment) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The description and its init segment are queued under one lock, so no other message can come
    // between them. Both count as non-segments and so survive dropSegments().
    queue({true, std::make_shared<const std::string>(std::move(text))}, false);
    queue({false, std::move(segment)}, false);
    // The new muxer's first segment is a key frame.
    waitKey_ = true;
    wake = !std::exchange(woken_, true);
  }
  if (wake) wake_();
}

// Called by the hub for frames that never reached the muxer. Nothing is queued here; the count
// goes out with the notice before the next video key segment.
void LiveViewer::lose(uint64_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  missed_ += frames;
  waitKey_ = true;
}

void LiveViewer::sendSegment(std::shared_ptr<const std::string> segment, bool video, bool key) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a video key segment ends the wait, so audio is held back and counted as missed too.
    const bool resumes = video && key;
    if (waitKey_ && !resumes) {
      ++missed_;
      return;
    }
    // The 2 leaves room for the skip notice and the segment itself. With a byte limit of 1000, 900
    // queued and 200 arriving, 1100 is too much, so the waiting segments go. A video key segment
    // that now fits is queued at once; anything else is counted, and the viewer waits for the next
    // key.
    if (bytes_ + segment->size() > limits_.viewerBytes || queue_.size() + 2 > limits_.viewerMessages) {
      // Too slow: what waits is dropped, and segments resume at a key frame.
      dropSegments();
      if (!resumes || bytes_ + segment->size() > limits_.viewerBytes) {
        ++missed_;
        waitKey_ = true;
        return;
      }
    }
    waitKey_ = false;
    // The notice goes in ahead of the segment, so the viewer learns of the gap before the picture
    // jumps. It also covers segments dropped a few lines above.
    if (missed_ > 0) {
      const std::string text = json{{"type", "skip"},
                                    {"frames", missed_},
                                    {"text", std::to_string(missed_) +
                                                 " frames left out: the connection is too slow; "
                                                 "going on at the next key frame"}}
                                   .dump();
      skippedTotal_ += missed_;
      missed_ = 0;
      queue({true, std::make_shared<const std::string>(text)}, false);
    }
    queue({false, std::move(segment)}, true);
    wake = !std::exchange(woken_, true);
  }
  if (wake) wake_();
}

// ---- LiveHub

struct LiveHub::Stream {
  // What the camera's connection said.
  uint16_t videoCodec = 0;
  // Remembered because frames may come without parameters; startMuxer() hands them to a muxer
  // created in the middle of a connection.
  std::string videoParams, aacConfig;
  uint32_t rate = 0;
  uint8_t channels = 0;
  // The frames since the newest key frame (none while invalid).
  std::vector<std::shared_ptr<const std::string>> kept;
  size_t keptBytes = 0;
  bool keptValid = false;
  // While watched: the muxer, its init and its segments since the newest
  // key frame.
  std::unique_ptr<LiveMuxer> muxer;
  std::string initText;
  std::shared_ptr<const std::string> initSegment;
  // Pieces share their bytes with the viewers' queues, so caching a segment does not copy its
  // data.
  std::vector<LivePiece> cache;
  size_t cacheBytes = 0;
  bool cacheValid = false;
  std::vector<std::shared_ptr<LiveViewer>> viewers;
  // Starts at creation, so a stream first made by a joining viewer gets the full stall time before
  // it is reported.
  Clock::time_point lastFrame = Clock::now();
  // Also set whenever gone is set; handle() relies on this to clear both in one branch.
  bool stalled = false;
  bool gone = false;       // the camera's connection is down (cameraLinks)
  std::string goneError;   // why, as the camera plugin said (masked)
};

LiveHub::LiveHub(LiveLimits limits) : limits_(limits) {}

LiveHub::~LiveHub() { stop(); }

void LiveHub::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return;
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

// The flag changes under the lock so the waiting thread can't miss it. The join happens without
// the lock, since run() needs the mutex to finish, and streams_ is cleared only afterwards because
// the live thread uses it unlocked.
void LiveHub::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  streams_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  inputs_.clear();
  joining_.clear();
  leaving_.clear();
}

void LiveHub::push(const void* data, size_t length) {
  FrameHeader h;
  if (data == nullptr || length < kFrameHeaderSize + kMediaHeaderSize || length > kMaxFrameSize) return;
  // Copied out rather than cast, as the caller's buffer need not be aligned for the header.
  memcpy(&h, data, sizeof h);
  if (h.magic != kFrameMagic || h.version != kMediaFrameVersion || h.stream == 0 || h.stream > kMaxStream) return;
  MediaHeader m;
  memcpy(&m, static_cast<const char*>(data) + kFrameHeaderSize, sizeof m);
  const uint32_t k = key(h.stream, (m.flags & kSubStream) != 0);
  // The copy is made before the lock; the live thread parses it.
  auto frame = std::make_shared<const std::string>(static_cast<const char*>(data), length);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    // Noted before the limits are checked, so a stream counts as known even if this frame is
    // dropped.
    known_.insert(k);
    Input& in = inputs_[k];
    // A full input refuses the new frame and keeps the waiting ones. The loss is counted per
    // stream for the live thread and in total for dropped().
    if (in.frames.size() >= limits_.inputFrames || in.bytes + length > limits_.inputBytes) {
      ++in.lost;
      ++dropped_;
      return;
    }
    in.bytes += length;
    in.frames.push_back(std::move(frame));
  }
  wake_.notify_one();
}

bool LiveHub::known(uint32_t stream, bool sub) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return known_.count(key(stream, sub)) != 0;
}

// A newer answer replaces one not yet applied. `asked` is the time of the question, not of the
// answer, so that frames arriving in between can overrule it.
void LiveHub::cameraLinks(std::vector<CameraLink> links, Clock::time_point asked) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    links_ = std::move(links);
    linksAsked_ = asked;
    linksNew_ = true;
  }
  wake_.notify_one();
}

// Live thread: a stream whose camera connection is down and that has sent
// nothing since the camera plugin was asked is gone; frames bring it back
// (handle()).
void LiveHub::applyLinks() {
  std::vector<CameraLink> links;
  Clock::time_point asked;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!linksNew_) return;
    linksNew_ = false;
    links = std::move(links_);
    links_.clear();
    asked = linksAsked_;
  }
  for (const CameraLink& l : links) {
    const auto it = streams_.find(key(l.stream, l.sub));
    if (it == streams_.end() || l.connected) continue;
    Stream& s = *it->second;
    // Asked at 10 s with the last frame at 9 s, the stream is gone; with a frame at 10.5 s the
    // answer is outdated and ignored. A repeated answer with the same error is not sent again.
    if (s.lastFrame >= asked || (s.gone && s.goneError == l.error)) continue;
    s.gone = true;
    s.stalled = true;  // no "stalled" on top
    s.goneError = l.error;
    const std::string text = goneText(it->first, l.error);
    for (const auto& v : s.viewers) v->sendText(text);
  }
}

uint64_t LiveHub::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

size_t LiveHub::viewers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return viewers_;
}

// Returns null when the hub is not running or the viewer limit is reached. The viewer is counted
// here, not on the live thread, so simultaneous joins can't exceed the limit. `stream` is used as
// a key into streams_, so it can name a sub-stream.
std::shared_ptr<LiveViewer> LiveHub::join(uint32_t stream, std::function<void()> wake) {
  std::shared_ptr<LiveViewer> v;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || viewers_ >= limits_.maxViewers) return nullptr;
    ++viewers_;
    v = std::make_shared<LiveViewer>(stream, limits_, std::move(wake));
    joining_.push_back(v);
  }
  wake_.notify_one();
  return v;
}

// To be called once for each viewer got from join(), since every call with a viewer lowers the
// count.
void LiveHub::leave(const std::shared_ptr<LiveViewer>& viewer) {
  if (!viewer) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --viewers_;
    leaving_.push_back(viewer);
  }
  wake_.notify_one();
}

void LiveHub::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    wake_.wait_for(lock, kIdleWake, [&] {
      if (!running_ || !joining_.empty() || !leaving_.empty() || linksNew_) return true;
      for (const auto& [n, in] : inputs_) {
        // Losses can stand alone: a single frame larger than the input's byte limit is refused
        // while the queue is empty.
        if (!in.frames.empty() || in.lost > 0) return true;
      }
      return false;
    });
    if (!running_) break;
    std::vector<std::pair<uint32_t, Input>> taken;
    for (auto& [n, in] : inputs_) {
      if (in.frames.empty() && in.lost == 0) continue;
      taken.emplace_back(n, std::move(in));
      in = Input{};
    }
    auto joining = std::move(joining_);
    auto leaving = std::move(leaving_);
    joining_.clear();
    leaving_.clear();
    // Parsing, muxing and sending run unlocked, so push() does not wait for them.
    lock.unlock();

    for (const auto& v : leaving) {
      auto it = streams_.find(v->stream());
      if (it == streams_.end()) continue;
      Stream& s = *it->second;
      s.viewers.erase(std::remove(s.viewers.begin(), s.viewers.end(), v), s.viewers.end());
      // The kept frames and codec parameters stay, so startMuxer() can give the next viewer a
      // picture without waiting for a key frame.
      if (s.viewers.empty()) {
        // Nobody watches: no muxing.
        s.muxer.reset();
        s.initText.clear();
        s.initSegment.reset();
        s.cache.clear();
        s.cacheBytes = 0;
      }
    }
    for (auto& [n, in] : taken) {
      auto& slot = streams_[n];
      if (!slot) slot = std::make_unique<Stream>();
      Stream& s = *slot;
      if (in.lost > 0) {
        // Frames are missing: what was kept no longer decodes.
        s.kept.clear();
        s.keptBytes = 0;
        s.keptValid = false;
        s.cache.clear();
        s.cacheBytes = 0;
        s.cacheValid = false;
        for (const auto& v : s.viewers) v->lose(in.lost);
      }
      for (const auto& f : in.frames) handle(n, s, f);
    }
    // Joiners come after this round's frames: they get those from the cache or a new muxer, and
    // later ones from deliver(), so no segment reaches them twice.
    for (const auto& v : joining) {
      auto& slot = streams_[v->stream()];
      if (!slot) slot = std::make_unique<Stream>();
      Stream& s = *slot;
      // Must precede startMuxer(), whose output reaches the viewer through this list. If a muxer
      // runs but has no init yet, deliver() sends it later.
      s.viewers.push_back(v);
      if (!s.muxer) {
        startMuxer(v->stream(), s);
      } else if (s.initSegment) {
        v->sendInit(s.initText, s.initSegment);
        if (s.cacheValid) {
          for (const LivePiece& p : s.cache) v->sendSegment(p.bytes, p.video, p.key);
        }
      }
      // After the last picture, which the viewer keeps showing.
      if (s.gone) {
        v->sendText(goneText(v->stream(), s.goneError));
      } else if (s.stalled) {
        // Needed here because checkStalls() passes over a stream already marked stalled. A limit
        // of 5000 reads "5 s".
        v->sendText(stateText("stalled", "no frame from the camera of stream " + std::to_string(streamOf(v->stream())) +
                                             " for " + std::to_string(limits_.stall.count() / 1000) + " s"));
      }
    }
    // Before checkStalls(), so a stream found gone in this round is not also reported as stalled.
    applyLinks();
    checkStalls();
    lock.lock();
  }
}

void LiveHub::handle(uint32_t n, Stream& s, const std::shared_ptr<const std::string>& frame) {
  MediaFrame f;
  // The frame must parse as a whole and match the key it was queued under; otherwise it doesn't
  // even count as a sign of life.
  if (!ParseMediaFrame(frame->data(), frame->size(), f) || f.frame.stream != streamOf(n) ||
      ((f.media.flags & kSubStream) != 0) != subOf(n)) {
    return;
  }
  s.lastFrame = Clock::now();
  if (s.stalled) {
    s.stalled = false;
    s.gone = false;
    s.goneError.clear();
    for (const auto& v : s.viewers) v->sendText(stateText("live", "the camera delivers again"));
  }
  const MediaHeader& m = f.media;
  const bool video = CodecKind(m.codec) == kVideo;
  if (video) {
    // A new connection or codec makes the old parameters worthless; until new ones come, no key
    // frame can start a kept run.
    if ((m.flags & kFirstOfConnection) != 0 || m.codec != s.videoCodec) s.videoParams.clear();
    s.videoCodec = m.codec;
    if (!f.params.empty()) s.videoParams = std::string(f.params);
  } else if (m.codec == kCodecAac) {
    if ((m.flags & kFirstOfConnection) != 0) s.aacConfig.clear();
    if (!f.params.empty()) {
      s.aacConfig = std::string(f.params);
      s.rate = m.rate;
      s.channels = m.channels;
    }
  }
  // The frames since the newest key frame with known parameters.
  if (video && (m.flags & kKeyFrame) != 0 && !s.videoParams.empty()) {
    s.kept.clear();
    s.keptBytes = 0;
    s.keptValid = true;
  }
  if (s.keptValid) {
    s.kept.push_back(frame);
    s.keptBytes += frame->size();
    // The run is dropped whole, since its later frames don't decode without its key frame. With a
    // limit of 1000, 900 kept and 200 added, nothing is kept until the next usable key frame.
    if (s.keptBytes > limits_.keptBytes) {
      s.kept.clear();
      s.keptBytes = 0;
      s.keptValid = false;
    }
  }
  if (s.muxer) {
    std::vector<LivePiece> pieces;
    s.muxer->add(f, pieces);
    deliver(n, s, pieces);
  }
}

// Replays the kept frames into a new muxer, so the viewer starts from the newest key frame at
// once. Without such a run the muxer only has the assumed parameters and waits for handle() to
// feed it.
void LiveHub::startMuxer(uint32_t n, Stream& s) {
  s.muxer = std::make_unique<LiveMuxer>();
  s.initText.clear();
  s.initSegment.reset();
  s.cache.clear();
  s.cacheBytes = 0;
  s.cacheValid = false;
  s.muxer->assume(s.videoCodec, s.videoParams, s.aacConfig, s.rate, s.channels);
  if (!s.keptValid || s.kept.empty()) return;
  std::vector<LivePiece> pieces;
  for (const auto& frame : s.kept) {
    MediaFrame f;
    if (ParseMediaFrame(frame->data(), frame->size(), f)) s.muxer->add(f, pieces);
  }
  deliver(n, s, pieces);
}

void LiveHub::deliver(uint32_t n, Stream& s, const std::vector<LivePiece>& pieces) {
  for (const LivePiece& p : pieces) {
    if (p.kind == LivePiece::kInit) {
      const LiveInit& i = p.init;
      s.initText = json{{"type", "init"},   {"codec", i.codec},   {"mime", i.mime},       {"width", i.width},
                        {"height", i.height}, {"audio", i.audio}, {"epochUs", i.epochUs}, {"stream", streamOf(n)},
                        {"sub", subOf(n)}}
                       .dump();
      s.initSegment = p.bytes;
      // Cached segments belong to the previous init and can't be played with the new one.
      s.cache.clear();
      s.cacheBytes = 0;
      s.cacheValid = true;
      for (const auto& v : s.viewers) v->sendInit(s.initText, s.initSegment);
      continue;
    }
    if (p.video && p.key) {
      s.cache.clear();
      s.cacheBytes = 0;
      s.cacheValid = true;
    }
    if (s.cacheValid) {
      s.cache.push_back(p);
      s.cacheBytes += p.bytes->size();
      // Present viewers still get every piece from here; only someone joining now has to wait for
      // a key frame after the init.
      if (s.cacheBytes > limits_.keptBytes) {
        s.cache.clear();
        s.cacheBytes = 0;
        s.cacheValid = false;
      }
    }
    for (const auto& v : s.viewers) v->sendSegment(p.bytes, p.video, p.key);
  }
}

// Looks at watched streams only and reports a silence once, as stalled stays set until handle()
// sees a frame. The seconds are cut, not rounded: 5.9 s reads "5 s".
void LiveHub::checkStalls() {
  const auto now = Clock::now();
  for (auto& [n, slot] : streams_) {
    Stream& s = *slot;
    if (s.stalled || s.viewers.empty() || now - s.lastFrame < limits_.stall) continue;
    s.stalled = true;
    const std::string text = stateText(
        "stalled", "no frame from the camera of stream " + std::to_string(streamOf(n)) + " for " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - s.lastFrame).count()) +
                       " s");
    for (const auto& v : s.viewers) v->sendText(text);
  }
}

}  // namespace admin
