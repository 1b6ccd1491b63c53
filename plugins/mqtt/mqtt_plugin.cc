// mqtt.so (plugin id 0x37): a bridge from the core to an MQTT broker. It
// publishes the recorder's availability (retained, with the broker's last
// will for a core that dies), its state as retained JSON (the core's
// version and modules, each camera, the recorder's disk use), alarms and
// memory notices as QoS 1 events, the discovery documents of a
// home-automation hub, and takes commands on <prefix>/cmd. The topics and
// documents are in README.md.
//
// Threads: the dispatcher only puts what it delivers into a bounded inbox
// (the payload is kept by reference, O(1)); the plugin's worker thread does
// everything else: it drives libmosquitto on its own poll loop (connect,
// read, write, keep-alive), turns the inbox into messages, keeps events in a
// bounded queue until the broker acknowledged them (so a broker that goes
// away and comes back loses none within the bound), asks the camera plugin
// and the recorder for their state now and then, and answers commands.

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge_messages.h"
#include "dvrcore/plugin.hpp"
#include "frame.h"
#include "plugin_settings.h"

namespace dvr::mqtt {
namespace {

using namespace lm::core;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPluginId = 0x37;
constexpr int kKeepAliveS = 30;
constexpr auto kBackoffMin = std::chrono::seconds(1);
constexpr auto kBackoffMax = std::chrono::seconds(30);
constexpr auto kConnectLimit = std::chrono::seconds(15);
constexpr auto kDropLogPeriod = std::chrono::seconds(60);
constexpr size_t kMaxInFlight = 64;  // events handed to libmosquitto at a time

int64_t WallUs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::string Seconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// What the dispatcher hands to the worker: an event whose payload the
// plugin keeps until the worker gave it back.
struct InboxItem {
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t source = 0;
  const void* data = nullptr;
  uint32_t length = 0;
};

// An event waiting for the broker's acknowledgement.
struct Pending {
  std::string topic, payload;
  int mid = -1;  // -1: not handed to the client (yet, or again after a loss)
};

class MqttBridge : public dvrcore::Plugin {
 public:
  int32_t onLoad(PluginInfo& info) override {
    info.moduleAddress = dvrcore::PluginAddress(kPluginId);
    settings_ = ReadBridgeSettings(plugins::Settings::Load(), machineId());
    for (const std::string& p : settings_.problems) log(dvrcore::LogWarning, "mqtt: " + p);
    if (!settings_.error.empty()) {
      log(dvrcore::LogError, "mqtt: " + settings_.error + "; the bridge stays off");
      return 0;
    }
    if (!settings_.enabled) {
      log(dvrcore::LogInfo, "mqtt: no broker set (mqtt.url); the bridge stays off");
      return 0;
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      log(dvrcore::LogError, "mqtt: no eventfd; the bridge stays off");
      return 0;
    }
    info.alarmSubscription = receives;
    info.provideWorker = 1;
    return 0;
  }

  void onClose() override { Wake(); }

  void onUnload() override {
    ReleaseInbox();
    if (wake_ >= 0) close(wake_);
  }

  bool onEvent(const EventParms& e) override {
    if (wake_ < 0 || e.data == nullptr || e.dataLen == 0) return false;
    const uint32_t type = e.type & ~TypeModifier;
    const bool result = (e.flags & StoredFlag) != 0;
    if (result ? !SameModule(e.target, address()) || (e.flags & TextFlag) == 0
               : !((type == AlarmType && (e.flags & LiveFlag) != 0) ||
                   (type == ConfigType && e.source == CoreAddress))) {
      return false;
    }
    {
      std::lock_guard<std::mutex> hold(inboxMu_);
      if (inboxClosed_) return false;
      if (inbox_.size() >= settings_.queue + kInboxSlack) {
        inboxDropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      inbox_.push_back({type, e.flags, e.source, e.data, e.dataLen});
    }
    Wake();
    return true;
  }

  void runWorker() override {
    if (!waitForOpen(std::chrono::hours(24 * 365))) {
      ReleaseInbox();
      return;
    }
    mosquitto_lib_init();
    log(dvrcore::LogInfo, "mqtt: bridge to " + BrokerText() + " under " + settings_.prefix +
                              (settings_.user.empty() ? "" : " as user " + settings_.user));
    Loop();
    Stop();
    ReleaseInbox();
    mosquitto_lib_cleanup();
    log(dvrcore::LogInfo,
        "mqtt: " + std::to_string(published_) + " events published, " +
            std::to_string(dropped_ + inboxDropped_.load(std::memory_order_relaxed)) +
            " dropped, " + std::to_string(pending_.size()) + " not sent at the stop");
  }

 private:
  static constexpr size_t kInboxSlack = 64;  // room for state beside a full queue

  struct Motion {
    std::set<int64_t> open;         // starts of episodes without their off
    Clock::time_point holdUntil{};  // an instant alarm shows until then
  };

  // ---- Worker thread ---------------------------------------------------------

  void Loop() {
    while (!closing()) {
      Clock::time_point now = Clock::now();
      if (mosq_ == nullptr && now >= nextAttempt_) Connect();
      pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
      int n = 1;
      if (mosq_ != nullptr && mosquitto_socket(mosq_) >= 0) {
        fds[1] = {mosquitto_socket(mosq_),
                  static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
        n = 2;
      }
      Clock::time_point due = now + std::chrono::seconds(1);
      if (mosq_ == nullptr) due = std::min(due, nextAttempt_);
      if (connected_) due = std::min(due, nextPoll_);
      for (const auto& [stream, m] : motion_) {
        if (m.holdUntil > now) due = std::min(due, m.holdUntil);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
      poll(fds, n, static_cast<int>(std::clamp<int64_t>(wait, 0, 1000)));
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        (void)!read(wake_, &count, sizeof count);
      }
      if (n == 2 && mosq_ != nullptr) {
        int rc = MOSQ_ERR_SUCCESS;
        if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(mosq_, 1);
        if (rc == MOSQ_ERR_SUCCESS && (fds[1].revents & POLLOUT))
          rc = mosquitto_loop_write(mosq_, 1);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
        if (rc != MOSQ_ERR_SUCCESS && lossReason_.empty() && refusedRc_ < 0) {
          lossReason_ =
              rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : mosquitto_strerror(rc);
        }
      }
      AfterNetwork();
      now = Clock::now();
      if (connecting_ && now - connectStart_ > kConnectLimit) {
        if (lossReason_.empty()) lossReason_ = "no answer within " + Seconds(kConnectLimit);
        AfterNetwork();
      }
      DrainInbox();
      EndMotionHolds(now);
      if (connected_ && now >= nextPoll_) {
        AskForState();
        nextPoll_ = now + std::chrono::seconds(settings_.pollS);
      }
      if (connected_) Flush();
      LogDrops(now);
    }
  }

  void Connect() {
    // One client per prefix: the prefix with '/' and other characters a
    // broker might refuse made '_'.
    std::string clientId = settings_.prefix;
    for (char& c : clientId) {
      if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
    }
    mosq_ = mosquitto_new(clientId.c_str(), true, this);
    if (mosq_ == nullptr) return Retry("no memory for a client");
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    const std::string availability = settings_.prefix + "/availability";
    mosquitto_will_set(mosq_, availability.c_str(), 7, "offline", 1, true);
    if (!settings_.user.empty()) {
      mosquitto_username_pw_set(mosq_, settings_.user.c_str(),
                                settings_.password.empty() ? nullptr : settings_.password.c_str());
    }
    if (settings_.broker.tls) {
      const int rc =
          settings_.caFile.empty()
              ? mosquitto_tls_set(mosq_, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr)
              : mosquitto_tls_set(mosq_, settings_.caFile.c_str(), nullptr, nullptr, nullptr,
                                  nullptr);
      if (rc != MOSQ_ERR_SUCCESS) {
        return Retry(std::string("TLS set-up failed: ") + mosquitto_strerror(rc) +
                     (settings_.caFile.empty() ? "" : " (mqtt.ca_file " + settings_.caFile + ")"));
      }
    }
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
      auto* b = static_cast<MqttBridge*>(self);
      if (rc == 0) {
        b->connackOk_ = true;
      } else {
        b->refusedRc_ = rc;
      }
    });
    mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
      auto* b = static_cast<MqttBridge*>(self);
      if (b->lossReason_.empty()) {
        b->lossReason_ =
            rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : mosquitto_strerror(rc);
      }
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
      static_cast<MqttBridge*>(self)->acked_.push_back(mid);
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* b = static_cast<MqttBridge*>(self);
      if (m->topic == nullptr || b->commands_.size() >= 64) return;
      if (b->settings_.prefix + "/cmd" != m->topic) return;
      b->commands_.emplace_back(static_cast<const char*>(m->payload),
                                m->payload == nullptr ? 0 : static_cast<size_t>(m->payloadlen));
    });
    errno = 0;
    const int rc = mosquitto_connect_async(mosq_, settings_.broker.host.c_str(),
                                           settings_.broker.port, kKeepAliveS);
    if (rc != MOSQ_ERR_SUCCESS) {
      return Retry(rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : mosquitto_strerror(rc));
    }
    connecting_ = true;
    connectStart_ = Clock::now();
  }

  // Reacts to what the callbacks saw.
  void AfterNetwork() {
    if (!acked_.empty()) {
      for (const int mid : acked_) {
        const auto it = inFlight_.find(mid);
        if (it == inFlight_.end()) continue;
        pending_.erase(it->second);
        inFlight_.erase(it);
        ++published_;
      }
      acked_.clear();
    }
    if (refusedRc_ >= 0) {
      const int rc = refusedRc_;
      Drop();
      return Retry(std::string("the broker refused the connection: ") +
                       mosquitto_connack_string(rc) +
                       (rc == 4 || rc == 5 ? " (check mqtt.user and the password)" : ""),
                   dvrcore::LogError);
    }
    if (connackOk_) {
      connackOk_ = false;
      connecting_ = false;
      connected_ = true;
      OnConnected();
    }
    if (!lossReason_.empty() && !stopping_) {
      const std::string why = lossReason_;
      const bool was = connected_;
      Drop();
      Retry((was ? "connection lost: " : "cannot connect: ") + why);
    }
    if (connected_) HandleCommands();
  }

  void OnConnected() {
    backoff_ = kBackoffMin;
    log(dvrcore::LogInfo,
        "mqtt: connected to " + BrokerText() +
            (pending_.empty() ? "" : ", " + std::to_string(pending_.size()) + " events waiting"));
    const std::string cmd = settings_.prefix + "/cmd";
    mosquitto_subscribe(mosq_, nullptr, cmd.c_str(), 1);
    Publish(settings_.prefix + "/availability", "online", true);
    for (const auto& [topic, payload] : retained_) dirty_.insert(topic);
    nextPoll_ = Clock::now();
  }

  // Forgets the client; events handed to it go out again on the next one.
  void Drop() {
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    connected_ = connecting_ = connackOk_ = false;
    refusedRc_ = -1;
    lossReason_.clear();
    commands_.clear();
    acked_.clear();
    for (auto& [mid, it] : inFlight_) it->mid = -1;
    inFlight_.clear();
  }

  void Retry(const std::string& why, int32_t level = dvrcore::LogWarning) {
    Drop();
    nextAttempt_ = Clock::now() + backoff_;
    log(level, "mqtt: " + BrokerText() + ": " + why + "; trying again in " + Seconds(backoff_));
    backoff_ = std::min<Clock::duration>(backoff_ * 2, kBackoffMax);
  }

  void Publish(const std::string& topic, const std::string& payload, bool retain,
               int* mid = nullptr) {
    if (mosq_ == nullptr) return;
    const int rc = mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), 1, retain);
    if (rc != MOSQ_ERR_SUCCESS && lossReason_.empty()) {
      lossReason_ = rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : mosquitto_strerror(rc);
    }
  }

  void Flush() {
    for (auto it = dirty_.begin(); it != dirty_.end() && lossReason_.empty();) {
      Publish(*it, retained_[*it], true);
      it = dirty_.erase(it);
    }
    for (auto it = pending_.begin(); it != pending_.end() && inFlight_.size() < kMaxInFlight;
         ++it) {
      if (it->mid != -1) continue;
      int mid = -1;
      Publish(it->topic, it->payload, false, &mid);
      if (!lossReason_.empty()) break;
      it->mid = mid;
      inFlight_[mid] = it;
    }
    if (!lossReason_.empty()) AfterNetwork();
  }

  // Clean stop: "offline" (the will is for a core that dies), acknowledged
  // within 2 s, then a disconnect.
  void Stop() {
    if (!connected_) return Drop();
    int mid = -1;
    Publish(settings_.prefix + "/availability", "offline", true, &mid);
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(2);
    bool acked = false;
    while (!acked && lossReason_.empty() && Clock::now() < limit && mosq_ != nullptr) {
      pollfd fd{mosquitto_socket(mosq_),
                static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
      if (fd.fd < 0) break;
      poll(&fd, 1, 100);
      if (fd.revents & (POLLIN | POLLERR | POLLHUP)) mosquitto_loop_read(mosq_, 1);
      if (fd.revents & POLLOUT) mosquitto_loop_write(mosq_, 1);
      acked = std::find(acked_.begin(), acked_.end(), mid) != acked_.end();
    }
    stopping_ = true;  // the disconnect is no loss to report
    mosquitto_disconnect(mosq_);
    if (mosquitto_want_write(mosq_)) mosquitto_loop_write(mosq_, 1);
    AfterNetwork();  // the last acknowledgements
    Drop();
  }

  void Event(const std::string& topic, std::string payload) {
    if (pending_.size() >= settings_.queue) {
      // The oldest waiting event goes; it may be in flight already.
      Pending& oldest = pending_.front();
      if (oldest.mid != -1) inFlight_.erase(oldest.mid);
      pending_.pop_front();
      ++dropped_;
      ++droppedSinceLog_;
      LogDrops(Clock::now());
    }
    pending_.push_back({topic, std::move(payload), -1});
  }

  // At most one line a period: the first drop at once, later ones counted.
  void LogDrops(Clock::time_point now) {
    const uint64_t atInbox = inboxDropped_.exchange(0, std::memory_order_relaxed);
    dropped_ += atInbox;
    droppedSinceLog_ += atInbox;
    if (droppedSinceLog_ == 0 || (dropLogged_ && now - lastDropLog_ < kDropLogPeriod)) return;
    log(dvrcore::LogWarning, "mqtt: " + std::to_string(droppedSinceLog_) +
                                 " events dropped, the oldest first: more than mqtt.queue=" +
                                 std::to_string(settings_.queue) + " waited for the broker");
    droppedSinceLog_ = 0;
    lastDropLog_ = now;
    dropLogged_ = true;
  }

  void SetRetained(const std::string& topic, std::string payload) {
    auto [it, added] = retained_.try_emplace(topic, payload);
    if (!added && it->second == payload) return;
    it->second = std::move(payload);
    dirty_.insert(topic);
  }

  void DrainInbox() {
    std::deque<InboxItem> items;
    {
      std::lock_guard<std::mutex> hold(inboxMu_);
      items.swap(inbox_);
    }
    for (const InboxItem& item : items) {
      Handle(item);
      decref(item.data);
    }
  }

  void ReleaseInbox() {
    std::deque<InboxItem> items;
    {
      std::lock_guard<std::mutex> hold(inboxMu_);
      inboxClosed_ = true;
      items.swap(inbox_);
    }
    for (const InboxItem& item : items) decref(item.data);
  }

  void Handle(const InboxItem& item) {
    const std::string_view text(static_cast<const char*>(item.data), item.length);
    if ((item.flags & StoredFlag) != 0) return HandleResult(text);
    if (item.type == ConfigType) {
      if (std::optional<CoreStatus> s = ParseCoreStatus(text)) {
        status_ = std::move(*s);
        SetRetained(settings_.prefix + "/core", CoreJson(*status_));
      }
      return;
    }
    // A live alarm: the core's memory notice, or a camera's or detector's.
    if (item.source == CoreAddress) {
      if (const std::optional<bool> throttling = MemoryNoticeThrottling(text)) {
        Event(settings_.prefix + "/event/memory", MemoryJson(*throttling, WallUs()));
      }
      return;
    }
    const std::optional<Alarm> alarm = ParseAlarm(item.data, item.length);
    if (!alarm) {
      if (badAlarms_++ == 0) {
        log(dvrcore::LogWarning,
            "mqtt: an alarm of plugin " + std::to_string(PluginIdOf(item.source)) +
                " is not an alarm frame with an <Alarm> element; such alarms are not sent");
      }
      return;
    }
    OnAlarm(*alarm, PluginIdOf(item.source));
  }

  void OnAlarm(const Alarm& a, uint32_t sourceId) {
    Event(settings_.prefix + "/event/alarm", AlarmJson(a, sourceId, settings_.consoleUrl));
    KnowCamera(a.stream, "");
    if (a.kind != "motion") return;
    Motion& m = motion_[a.stream];
    if (!a.start) {
      m.holdUntil = Clock::now() + std::chrono::seconds(settings_.motionHoldS);
    } else if (a.state == "off") {
      m.open.erase(*a.start);
    } else if (m.open.size() < 64) {
      m.open.insert(*a.start);
    }
    SetMotion(a.stream, m);
  }

  void SetMotion(uint32_t stream, const Motion& m) {
    const bool on = !m.open.empty() || m.holdUntil > Clock::now();
    SetRetained(settings_.prefix + "/camera/" + std::to_string(stream) + "/motion",
                on ? "ON" : "OFF");
  }

  void EndMotionHolds(Clock::time_point now) {
    for (auto& [stream, m] : motion_) {
      if (m.holdUntil != Clock::time_point() && m.holdUntil <= now) {
        m.holdUntil = Clock::time_point();
        SetMotion(stream, m);
      }
    }
  }

  // A camera seen first: its discovery documents.
  void KnowCamera(uint32_t stream, const std::string& name) {
    auto [it, added] = cameraNames_.try_emplace(stream, name);
    if (!added && (name.empty() || it->second == name)) return;
    if (!name.empty()) it->second = name;
    if (settings_.discoveryPrefix.empty()) return;
    const std::string shown = it->second.empty() ? "camera " + std::to_string(stream) : it->second;
    for (Retained& r :
         CameraDiscovery(settings_.discoveryPrefix, settings_.prefix, stream, shown)) {
      SetRetained(r.topic, std::move(r.payload));
    }
    if (motion_.count(stream) == 0) SetMotion(stream, motion_[stream]);
  }

  void AskForState() {
    for (const char* query : {"cameras", "summary"}) {
      searchNumber_ = searchNumber_ % 0xFFFFu + 1;
      search(VideoType, address() | searchNumber_, query);
    }
  }

  void HandleResult(std::string_view text) {
    if (const auto cameras = CameraStates(text)) {
      for (const auto& [stream, json] : *cameras) {
        SetRetained(settings_.prefix + "/camera/" + std::to_string(stream), json);
        const size_t at = json.find("\"name\":\"");
        std::string name;
        if (at != std::string::npos) {
          const size_t end = json.find('"', at + 8);
          if (end != std::string::npos) name = json.substr(at + 8, end - at - 8);
        }
        KnowCamera(stream, name);
      }
      return;
    }
    const auto line = SummaryLine(text);
    if (!line) return;
    if (line->count("stream") != 0) {
      if (summaryStreams_.size() < rec::kMaxStream) summaryStreams_.push_back(*line);
      return;
    }
    SetRetained(settings_.prefix + "/recorder", RecorderJson(*line, summaryStreams_));
    summaryStreams_.clear();
    if (!recorderKnown_ && !settings_.discoveryPrefix.empty()) {
      recorderKnown_ = true;
      for (Retained& r : RecorderDiscovery(settings_.discoveryPrefix, settings_.prefix)) {
        SetRetained(r.topic, std::move(r.payload));
      }
    }
  }

  void HandleCommands() {
    std::vector<std::string> commands;
    commands.swap(commands_);
    for (const std::string& payload : commands) {
      std::string error;
      const Command c = ParseCommand(payload, status_ ? &*status_ : nullptr, error);
      std::string done;
      if (error.empty() && c.what == Command::kLogLevel) {
        const std::string delta = DeltaDocument(c.moduleId, c.level);
        if (postEvent(ConfigType, LiveFlag | XmlFlag, delta.data(),
                      static_cast<uint32_t>(delta.size())) != 0) {
          error = "the core refused the change";
        } else {
          done = "log level of " + c.moduleName + " set to " + std::to_string(c.level);
        }
      } else if (error.empty() && c.what == Command::kMark) {
        const std::string xml = MarkAlarmXml(c.stream, c.note);
        const int64_t now = WallUs();
        const std::string frame =
            rec::MakeFrame(rec::kAlarm, c.stream, markSeq_, now, xml.data(), xml.size());
        if (postEvent(AlarmType, LiveFlag, frame.data(), static_cast<uint32_t>(frame.size())) !=
            0) {
          error = "the core refused the alarm";
        } else {
          // The core delivers it back like any alarm: it is published then.
          ++markSeq_;
          done = "event marked on stream " + std::to_string(c.stream) + " at " + IsoUtc(now);
        }
      }
      if (!error.empty()) {
        log(dvrcore::LogWarning, "mqtt: command refused: " + error);
      } else {
        log(dvrcore::LogInfo, "mqtt: command: " + done);
      }
      Publish(settings_.prefix + "/cmd/reply",
              ReplyJson(c, error.empty(), error.empty() ? done : error), false);
    }
  }

  std::string BrokerText() const {
    return std::string(settings_.broker.tls ? "mqtts://" : "mqtt://") +
           (settings_.broker.host.find(':') != std::string::npos ? "[" + settings_.broker.host + "]"
                                                                 : settings_.broker.host) +
           ":" + std::to_string(settings_.broker.port);
  }

  void Wake() {
    if (wake_ < 0) return;
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  // Constant after onLoad.
  BridgeSettings settings_;
  int wake_ = -1;  // eventfd: the inbox, a close

  // Guarded by inboxMu_: the dispatcher's hand-over.
  std::mutex inboxMu_;
  std::deque<InboxItem> inbox_;
  bool inboxClosed_ = false;
  // Events the dispatcher could not hand over; read by the worker (relaxed:
  // a count only).
  std::atomic<uint64_t> inboxDropped_{0};

  // Worker thread only (libmosquitto's callbacks run inside its loop calls,
  // on this thread too).
  mosquitto* mosq_ = nullptr;
  bool connecting_ = false, connected_ = false, connackOk_ = false, stopping_ = false;
  int refusedRc_ = -1;
  std::string lossReason_;
  Clock::time_point connectStart_, nextAttempt_, nextPoll_;
  Clock::duration backoff_ = kBackoffMin;
  std::vector<int> acked_;
  std::vector<std::string> commands_;
  std::list<Pending> pending_;
  std::unordered_map<int, std::list<Pending>::iterator> inFlight_;
  std::map<std::string, std::string> retained_;
  std::set<std::string> dirty_;
  std::optional<CoreStatus> status_;
  std::map<uint32_t, std::string> cameraNames_;
  std::map<uint32_t, Motion> motion_;
  std::vector<std::map<std::string, int64_t>> summaryStreams_;
  bool recorderKnown_ = false;
  uint32_t searchNumber_ = 0;
  uint32_t markSeq_ = 0;
  uint64_t published_ = 0, dropped_ = 0, droppedSinceLog_ = 0, badAlarms_ = 0;
  Clock::time_point lastDropLog_;
  bool dropLogged_ = false;
};

}  // namespace
}  // namespace dvr::mqtt

DVRCORE_PLUGIN(dvr::mqtt::MqttBridge)
