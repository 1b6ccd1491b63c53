#include "console_server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "admin_page.h"
#include "camera_list.h"
#include "console_stream.h"
#include "live_hub.h"
#include "live_socket.h"
#include "metrics_text.h"
#include "recording_request.h"
#include "request_route.h"
#include "dvrcore/plugin_api.h"

namespace admin {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

constexpr size_t kHeaderLimit = 8 * 1024;
constexpr size_t kBodyLimit = 4 * 1024;
constexpr size_t kStreamBacklog = 200;     // lines a new log stream starts with
constexpr size_t kStreamBatch = 256;       // lines per write
constexpr int kStreamSendBuffer = 64 * 1024;
constexpr auto kLevelWait = std::chrono::seconds(5);
constexpr auto kHeartbeat = std::chrono::seconds(15);
// How often the camera plugin's state is asked while live viewers watch,
// so that a camera that went offline shows as such on their tiles.
constexpr auto kCameraPoll = std::chrono::seconds(1);
constexpr int32_t kInfo = 25, kWarning = 50, kError = 75;

constexpr std::string_view kJson = "application/json";
constexpr auto kBusyWrite = std::chrono::seconds(2);  // a refusal, TLS handshake included
constexpr auto kCloseWait = std::chrono::seconds(2);  // the TLS closing alerts
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr size_t kFileChunk = 64 * 1024;  // bytes of a file per write
constexpr char kExportCache[] = "admin.exports";

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string errorBody(http::status status, const std::string& message) {
  return dump(json{{"code", static_cast<int>(status)}, {"message", message}});
}

std::string deltaDocument(int64_t id, int32_t level) {
  return "<?xml?><Nvrx><Modules Delta=\"1\"><Module ID=\"-2147483648\"><Plugin ID=\"" +
         std::to_string(id) + "\" LogLevel=\"" + std::to_string(level) +
         "\"/></Module></Modules></Nvrx>";
}

}  // namespace

// One connection: requests and answers, or a log stream once it asked for one.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ConsoleServer& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket), server.tlsContext()), waitTimer_(server.io()) {}
  ~Session() {
    if (countedStream_) server_.streamClosed();
    if (counted_) server_.connectionEnded();
  }

  // TLS: the handshake first, within the idle time.
  void start() {
    stream_.expires_after(std::chrono::seconds(server_.settings().idleSeconds));
    stream_.handshake([self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      self->secured_ = self->stream_.tls();
      self->readRequest();
    });
  }

  // Log stream: writes what came since the last write.
  void pump() {
    if (!streaming_ || writing_) return;
    // A stream opened with a session ends with it (logout, expiry, user removed).
    if (!streamSession_.empty() && !server_.access().sessionAdmits(streamSession_, Need::kAdmin)) return close();
    const LogTail::Batch b = server_.state().tail.read(cursor_, kStreamBatch);
    cursor_ = b.next;
    out_.clear();
    if (b.lost > 0) {
      lostTotal_ += b.lost;
      out_ += "event: lost\ndata: " +
              dump(json{{"lost", b.lost}, {"total", lostTotal_}}) + "\n";
    }
    const StatusView* view = server_.view();
    for (const LogLine& l : b.lines) {
      const uint32_t id = lm::core::PluginIdOf(l.source);
      const std::string tag = view != nullptr ? view->tagOf(id) : StatusView().tagOf(id);
      out_ += "id: " + std::to_string(l.seq) + "\nevent: log\ndata: " +
              dump(json{{"seq", l.seq}, {"time", l.timeMs}, {"level", l.level}, {"tag", tag},
                        {"text", l.text}}) +
              "\n";
    }
    if (!out_.empty()) writeStream();
  }

  void heartbeat() {
    if (!streaming_ || writing_) return;
    if (!streamSession_.empty() && !server_.access().sessionAdmits(streamSession_, Need::kAdmin)) return close();
    out_ = ": keep-alive\n\n";
    writeStream();
  }

  bool waiting() const { return waiting_; }
  bool streaming() const { return streaming_; }

  // A change that waits for the core's next status document.
  void checkLevel() {
    if (!waiting_) return;
    const StatusView* view = server_.view();
    if (view == nullptr || server_.viewSeq() <= afterSeq_) return;
    const ModuleView* m = view->module(waitId_);
    if (m == nullptr || m->logLevel != requested_) return;
    finishWait(http::status::ok, json{{"id", waitId_}, {"requested", requested_},
                                      {"level", m->logLevel}, {"changed", true}});
  }

 private:
  void readRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(std::chrono::seconds(server_.settings().idleSeconds));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset ||
        ConsoleStream::tlsFailure(ec)) {
      return close();
    }
    keepAlive_ = !ec && parser_->get().keep_alive();
    if (ec == http::error::header_limit) {
      return replyError(http::status::request_header_fields_too_large, "request header too large");
    }
    if (ec == http::error::body_limit) {
      return replyError(http::status::payload_too_large, "request body too large");
    }
    if (ec) return replyError(http::status::bad_request, "malformed request: " + ec.message());
    handle(parser_->get());
  }

  void handle(const Request& req) {
    const std::string& address = server_.settings().address;
    const Route route = routeOf(req, address.empty() || isLoopback(address));
    if (route.close) keepAlive_ = false;
    if (route.action == Action::kRefuse) {
      response_ = {};
      if (route.allow != nullptr) response_.set(http::field::allow, route.allow);
      return replyError(route.status, route.message, false);
    }
    // A link's ticket stands in for a login where the route allows it; the
    // recordings check it.
    const bool viaTicket = route.ticketOk && queryParam(req.target(), "ticket").has_value();
    const bool publicMetrics = route.action == Action::kMetrics && server_.settings().metricsPublic;
    if (!viaTicket && !publicMetrics) {
      if (auto refusal = server_.access().admit(req, route.need)) return sendAccess(std::move(*refusal));
    }
    switch (route.action) {
      case Action::kLogin: {
        beast::error_code ec;
        const auto peer = stream_.socket().remote_endpoint(ec);
        return server_.access().login(req, ec ? std::string("?") : peer.address().to_string(),
                                      [self = shared_from_this()](AccessAnswer a) {
                                        self->sendAccess(std::move(a));
                                      });
      }
      case Action::kWhoAmI:
        return sendAccess(server_.access().whoAmI(req));
      case Action::kLogout:
        return sendAccess(server_.access().logout(req));
      case Action::kPage:
        for (const PageFile& f : kPageFiles) {
          if (route.file == f.name) return reply(http::status::ok, f.body, f.type);
        }
        return replyError(http::status::not_found, "no such resource");
      case Action::kStatus:
        return status();
      case Action::kEvents:
        return events();
      case Action::kLog:
        if (req[http::field::authorization].empty()) {
          streamSession_ = std::string(cookieValue(req[http::field::cookie], kSessionCookie));
        }
        return startStream(req["Last-Event-ID"]);
      case Action::kRecorder:
        return recorderSummary();
      case Action::kLatestFrame:
        return latestFrame(route.stream);
      case Action::kCameras:
        return cameras();
      case Action::kSetLevel:
        return changeLevel(req, route.module);
      case Action::kRecordings:
        return server_.recordings().list(req, route.stream, answerRecordings());
      case Action::kRecordingExport:
        return server_.recordings().exportMp4(req, route.stream, viaTicket, answerRecordings());
      case Action::kRecordingLink:
        return server_.recordings().link(req, route.stream, answerRecordings());
      case Action::kLive:
        return liveView(req, route.stream);
      case Action::kLiveList:
        return liveList();
      case Action::kAlarms:
        return server_.recordings().alarms(req, route.stream, answerRecordings());
      case Action::kAlarmPicture:
        return server_.recordings().alarmPicture(req, route.stream, answerRecordings());
      case Action::kMotion:
        return motionScores(route.stream);
      case Action::kMetrics:
        return metrics();
      case Action::kRefuse:
        break;
    }
  }

  // GET /api/live/{n}: the checks, as HTTP answers, then the WebSocket
  // (live_socket.h) takes the connection over.
  void liveView(const Request& req, uint32_t n) {
    // A browser sends its cookies on a WebSocket to another site too: the
    // Origin must name the console; only a bearer client may send none.
    const std::string_view origin = req[http::field::origin];
    if (origin.empty() && req[http::field::authorization].empty()) {
      return replyError(http::status::forbidden, "a live stream asked for with a session cookie needs an Origin");
    }
    if (!origin.empty()) {
      if (const std::string why = crossSiteProblem(req, server_.tls()); !why.empty()) {
        return replyError(http::status::forbidden, why);
      }
    }
    if (!isWebSocketUpgrade(req)) {
      return replyError(http::status::bad_request, "a live stream is a WebSocket: ask with Upgrade: websocket");
    }
    if (!server_.live().known(n)) return replyError(http::status::not_found, "no live stream " + std::to_string(n));
    // ?sub=1: the camera's live sub-stream where it has one (its init says
    // "sub":true), else the main stream.
    const bool sub = queryFlag(req.target(), "sub") && server_.live().known(n, true);
    if (server_.live().viewers() >= server_.settings().maxLiveViewers) {
      response_ = {};
      response_.set(http::field::retry_after, "5");
      return replyError(http::status::service_unavailable, "too many live viewers", false);
    }
    // Live viewers have a limit of their own, beside the connections'.
    counted_ = false;
    server_.connectionEnded();
    startLiveSocket(shared_from_this(), stream_, req, server_.live(), LiveHub::key(n, sub), nullptr);
  }

  // GET /api/live: the cameras as a viewer's grid needs them
  // (camera_list.h, viewerCameras): the camera plugin's list and the
  // recorder's streams (for the recording mark), asked at once.
  void liveList() {
    struct Both {
      std::string cameras;
      std::vector<std::pair<uint32_t, int64_t>> recorded;
      int left = 2;
    };
    auto both = std::make_shared<Both>();
    const auto done = [self = shared_from_this(), both] {
      if (--both->left > 0) return;
      const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      self->reply(http::status::ok, viewerCameras(both->cameras, both->recorded, now) + "\n", kJson);
    };
    const bool cameras = server_.recorder().askCameras([both, done](const RecorderAnswer& a) {
      if (a.answered) both->cameras = a.cameras;
      done();
    });
    if (!cameras) return replyError(http::status::service_unavailable, "no search of the cameras could be started");
    const bool summary = server_.recorder().askSummary([both, done](const RecorderAnswer& a) {
      for (const RecordedStream& s : a.streams) both->recorded.emplace_back(s.stream, s.lastUs);
      done();
    });
    if (!summary) --both->left;  // the cameras alone, without recording marks
  }

  // An answer of the users and sessions, headers and all.
  void sendAccess(AccessAnswer a) {
    response_ = {};
    for (const auto& [name, value] : a.headers) response_.insert(name, value);
    reply(a.status, std::move(a.body), kJson, false);
  }

  void status() {
    const StatusView* view = server_.view();
    if (view == nullptr) {
      return replyError(http::status::service_unavailable, "no module status published yet");
    }
    Runtime r;
    r.throttlingActive = server_.state().throttlingActive.load(std::memory_order_relaxed);
    r.memoryInUse = residentBytes();
    json j = toJson(*view, r);
    j["statusNumber"] = server_.viewSeq();
    reply(http::status::ok, dump(j), kJson);
  }

  void events() {
    const uint32_t now = server_.secondsRunning();
    const EventRates::Snapshot s = server_.state().rates.snapshot(now);
    json types = json::object();
    json totals = json::object();
    for (size_t t = 0; t < EventRates::kTypes; ++t) {
      types[EventRates::typeName(t)] = s.perSecond[t];
      totals[EventRates::typeName(t)] = s.totals[t];
    }
    reply(http::status::ok,
          dump(json{{"seconds", EventRates::kSeconds}, {"first", s.first}, {"now", now},
                    {"perSecond", std::move(types)}, {"totals", std::move(totals)}}),
          kJson);
  }

  void recorderSummary() {
    const bool asked = server_.recorder().askSummary(
        [self = shared_from_this()](const RecorderAnswer& a) { self->replySummary(a); });
    if (!asked) replyError(http::status::service_unavailable, "no search of the recorder could be started");
  }

  void replySummary(const RecorderAnswer& a) {
    if (!a.answered) return reply(http::status::ok, dump(json{{"recorder", false}}), kJson);
    json streams = json::array();
    for (const RecordedStream& s : a.streams) {
      streams.push_back({{"stream", s.stream},
                         {"firstMs", s.firstUs / 1000},
                         {"lastMs", s.lastUs / 1000},
                         {"storedSeconds", static_cast<double>(s.storedUs) / 1e6},
                         {"heldDays", s.heldUs >= 0 ? json(static_cast<double>(s.heldUs) / 86'400e6)
                                                    : json(nullptr)},
                         {"bytes", s.bytes},
                         {"segments", s.segments},
                         {"dropped", s.dropped},
                         {"notWritten", s.notWritten},
                         {"restamped", s.restamped}});
    }
    const RecorderDisk& d = a.disk;
    json disk{{"bytes", d.bytes},
              {"indexBytes", d.indexBytes},
              {"limitBytes", d.limitBytes > 0 ? json(d.limitBytes) : json(nullptr)},
              {"freeBytes", d.freeBytes >= 0 ? json(d.freeBytes) : json(nullptr)},
              {"reserveBytes", d.reserveBytes > 0 ? json(d.reserveBytes) : json(nullptr)}};
    reply(http::status::ok,
          dump(json{{"recorder", true}, {"streams", std::move(streams)}, {"disk", std::move(disk)}}),
          kJson);
  }

  // The camera plugin's list, checked and with passwords masked
  // (camera_list.h); [] when no camera plugin answered in time.
  void cameras() {
    const bool asked = server_.recorder().askCameras([self = shared_from_this()](const RecorderAnswer& a) {
      self->reply(http::status::ok, a.answered ? a.cameras + "\n" : std::string("[]\n"), kJson);
    });
    if (!asked) replyError(http::status::service_unavailable, "no search of the cameras could be started");
  }

  // The motion plugin's scores of a stream (alarm_list.h), passed on; 404
  // when no motion plugin answered in time.
  void motionScores(uint32_t stream) {
    const bool asked = server_.recorder().askMotion(stream, [self = shared_from_this(), stream](const RecorderAnswer& a) {
      if (!a.answered) {
        return self->replyError(http::status::not_found,
                                "no motion detection for stream " + std::to_string(stream));
      }
      self->reply(http::status::ok, a.motion + "\n", kJson);
    });
    if (!asked) replyError(http::status::service_unavailable, "no search of the motion scores could be started");
  }

  // GET /metrics: the core's delivery times asked for, the recorder's
  // summary and the cameras searched for at once; the answer when all three
  // are in (or timed out).
  void metrics() {
    struct Scrape {
      int pending = 3;
      RecorderAnswer recorder, cameras;
    };
    auto scrape = std::make_shared<Scrape>();
    auto one = [self = shared_from_this(), scrape] {
      if (--scrape->pending == 0) self->replyMetrics(scrape->recorder, scrape->cameras);
    };
    server_.askDeliveryTimes(one);
    if (!server_.recorder().askSummary([scrape, one](const RecorderAnswer& a) {
          scrape->recorder = a;
          one();
        })) {
      one();
    }
    if (!server_.recorder().askCameras([scrape, one](const RecorderAnswer& a) {
          scrape->cameras = a;
          one();
        })) {
      one();
    }
  }

  void replyMetrics(const RecorderAnswer& recorder, const RecorderAnswer& cameras) {
    const EventRates::Snapshot events = server_.state().rates.snapshot(server_.secondsRunning());
    const std::string deliveryTimes = server_.state().deliveryTimes().second;
    MetricsInput in;
    in.events = &events;
    in.status = server_.view();
    in.runtime.throttlingActive = server_.state().throttlingActive.load(std::memory_order_relaxed);
    in.runtime.memoryInUse = residentBytes();
    in.deliveryTimes = deliveryTimes;
    in.searched = true;
    in.recorderAnswered = recorder.answered;
    in.streams = &recorder.streams;
    in.disk = recorder.disk;
    in.camerasAnswered = cameras.answered;
    in.cameras = cameras.cameras;
    reply(http::status::ok, metricsText(in), kMetricsContentType);
  }

  void latestFrame(uint32_t stream) {
    const bool asked = server_.recorder().askLatest(
        stream, [self = shared_from_this(), stream](const RecorderAnswer& a) {
          self->replyFrame(stream, a);
        });
    if (!asked) replyError(http::status::service_unavailable, "no search of the recorder could be started");
  }

  void replyFrame(uint32_t stream, const RecorderAnswer& a) {
    if (!a.answered) {
      return replyError(http::status::gateway_timeout, "no answer from the recorder in time");
    }
    if (!a.found) {
      return replyError(http::status::not_found,
                        "no stored video frame of stream " + std::to_string(stream));
    }
    // A camera's H.264 or H.265: the picture of its newest key frame, from
    // the store on the recordings' picture thread.
    if (a.version != 1) {
      return server_.recordings().latestPicture(stream, a.captureUs, answerRecordings());
    }
    response_ = {};
    response_.set("X-Capture-Us", std::to_string(a.captureUs));
    response_.set("X-Frame-Sequence", std::to_string(a.sequence));
    reply(http::status::ok, a.picture, "image/jpeg", false);
  }

  void changeLevel(const Request& req, std::string_view idText) {
    const std::optional<int64_t> id = wholeNumber(idText);
    const StatusView* view = server_.view();
    const ModuleView* module = (id && view != nullptr) ? view->module(*id) : nullptr;
    if (module == nullptr) {
      return replyError(http::status::not_found, "no running module with id " + std::string(idText));
    }
    std::string error;
    const std::optional<int32_t> level = requestedLevel(req.body(), error);
    if (!level) return replyError(http::status::bad_request, error);
    if (module->logLevel == *level) {
      return reply(http::status::ok,
                   dump(json{{"id", *id}, {"requested", *level}, {"level", module->logLevel},
                             {"changed", false}}),
                   kJson);
    }
    afterSeq_ = server_.state().statusSeq();
    if (server_.hooks().postDelta(deltaDocument(*id, *level)) != 0) {
      return replyError(http::status::service_unavailable, "the core refused the change");
    }
    server_.hooks().log(kInfo, "log level of module " + std::to_string(*id) + " set to " +
                                   std::to_string(*level) + " from the console");
    waiting_ = true;
    waitId_ = *id;
    requested_ = *level;
    server_.addWaiter(shared_from_this());
    waitTimer_.expires_after(kLevelWait);
    waitTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->waiting_) return;
      const StatusView* v = self->server_.view();
      const ModuleView* m = v != nullptr ? v->module(self->waitId_) : nullptr;
      json body{{"code", 504},
                {"message", "the core published no status with the new level in time"},
                {"id", self->waitId_}, {"requested", self->requested_},
                {"level", m != nullptr ? json(m->logLevel) : json(nullptr)}};
      self->finishWait(http::status::gateway_timeout, body);
    });
    checkLevel();
  }

  void finishWait(http::status status, const json& body) {
    waiting_ = false;
    waitTimer_.cancel();
    reply(status, dump(body), kJson);
  }

  // A reconnecting client names the last line it got.
  void startStream(std::string_view lastEventId) {
    keepAlive_ = false;
    if (!server_.streamOpened()) {
      response_ = {};
      response_.set(http::field::retry_after, "10");
      return replyError(http::status::service_unavailable,
                        "too many open log streams (console.max_log_streams is " +
                            std::to_string(server_.settings().maxLogStreams) + ")",
                        false);
    }
    streaming_ = true;
    countedStream_ = true;
    beast::error_code ignored;
    stream_.socket().set_option(net::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
    const LogTail& tail = server_.state().tail;
    const uint64_t next = tail.next();
    const uint64_t backlog = std::min<uint64_t>(kStreamBacklog, tail.capacity());
    cursor_ = next > backlog ? next - backlog : 0;
    if (const auto last = wholeNumber(lastEventId); last && *last >= 0 && static_cast<uint64_t>(*last) < next) {
      cursor_ = static_cast<uint64_t>(*last) + 1;
    }
    server_.addStream(shared_from_this());
    out_ =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"
        ": log stream\n\n";
    writeStream();
    watchPeer();
  }

  // A stream's client sends nothing after its request: the socket turning
  // readable means it closed (or sent what no stream needs), and the stream
  // ends at once rather than at its next write.
  void watchPeer() {
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  if (!ec && self->streaming_) {
                                    char discard[512];
                                    beast::error_code rc;
                                    self->stream_.socket().non_blocking(true, rc);
                                    const size_t n =
                                        self->stream_.socket().receive(net::buffer(discard), 0, rc);
                                    if ((n > 0 && !rc) || rc == net::error::would_block) {
                                      return self->watchPeer();
                                    }
                                  }
                                  self->close();
                                });
  }

  void writeStream() {
    writing_ = true;
    stream_.expires_after(std::chrono::seconds(server_.settings().idleSeconds));
    net::async_write(stream_, net::buffer(out_),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->writing_ = false;
                       if (ec) return self->close();
                       self->pump();
                     });
  }

  // Where the recordings' answers go (on the server thread).
  Recordings::Done answerRecordings() {
    return [self = shared_from_this()](RecordingAnswer a) { self->deliver(std::move(a)); };
  }

  void deliver(RecordingAnswer a) {
    if (!a.file) {
      const std::string type(a.head[http::field::content_type]);
      const http::status status = a.head.result();
      std::string body = std::move(a.head.body());
      response_ = std::move(a.head);
      return reply(status, std::move(body), type, false);
    }
    // A file: the header, then the bytes in chunks, each write waiting for
    // the client without holding the thread.
    file_ = std::move(a.file);
    fileOffset_ = a.offset;
    fileLeft_ = a.length;
    fileHead_ = http::response<http::empty_body>(std::move(a.head.base()));
    fileHead_.version(11);
    fileHead_.set(http::field::cache_control, "no-store");
    fileHead_.set("X-Content-Type-Options", "nosniff");
    fileHead_.keep_alive(keepAlive_);
    fileHead_.content_length(fileLeft_);
    fileWriter_.emplace(fileHead_);
    stream_.expires_after(std::chrono::seconds(server_.settings().idleSeconds));
    http::async_write_header(stream_, *fileWriter_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->endFile(false);
      self->sendChunk();
    });
  }

  void sendChunk() {
    if (fileLeft_ == 0) return endFile(true);
    chunk_.resize(static_cast<size_t>(std::min<uint64_t>(kFileChunk, fileLeft_)));
    const ssize_t n = pread(file_->fd, chunk_.data(), chunk_.size(), static_cast<off_t>(fileOffset_));
    // The file is shorter than its header said: the answer cannot be whole.
    if (n <= 0) return endFile(false);
    chunk_.resize(static_cast<size_t>(n));
    stream_.expires_after(std::chrono::seconds(server_.settings().idleSeconds));
    net::async_write(stream_, net::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, size_t sent) {
      if (ec) return self->endFile(false);
      self->fileOffset_ += sent;
      self->fileLeft_ -= sent;
      self->sendChunk();
    });
  }

  void endFile(bool whole) {
    file_.reset();
    fileWriter_.reset();
    chunk_ = {};
    if (!whole || !keepAlive_) return close();
    readRequest();
  }

  void replyError(http::status status, const std::string& message, bool fresh = true) {
    if (fresh) response_ = {};
    reply(status, errorBody(status, message), kJson, false);
  }

  void reply(http::status status, std::string body, std::string_view type, bool fresh = true) {
    if (fresh) response_ = {};
    response_.version(11);
    response_.result(status);
    response_.set(http::field::content_type, type);
    response_.set(http::field::cache_control, "no-store");
    response_.set("X-Content-Type-Options", "nosniff");
    if (type.substr(0, 9) == "text/html") {
      response_.set("Content-Security-Policy",
                    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                    "connect-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; "
                    "frame-ancestors 'none'");
    }
    response_.keep_alive(keepAlive_);
    response_.body() = std::move(body);
    response_.prepare_payload();
    stream_.expires_after(std::chrono::seconds(server_.settings().idleSeconds));
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec || !self->keepAlive_) return self->close();
                        self->readRequest();
                      });
  }

  void close() {
    if (closing_) return;
    closing_ = true;
    streaming_ = false;
    if (countedStream_) {
      countedStream_ = false;
      server_.streamClosed();
    }
    waiting_ = false;
    waitTimer_.cancel();
    // TLS says goodbye with its closing alert, unless a write is still
    // under way (a log stream whose client went) or the handshake failed.
    if (secured_ && !writing_) {
      stream_.expires_after(kCloseWait);
      return stream_.shutdown([self = shared_from_this()](beast::error_code) { self->closeSocket(); });
    }
    closeSocket();
  }

  void closeSocket() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  ConsoleServer& server_;
  ConsoleStream stream_;
  bool secured_ = false;  // the TLS handshake is done
  bool counted_ = true;   // counted among the server's connections
  bool closing_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  bool keepAlive_ = false;

  // Log stream.
  bool streaming_ = false;
  bool countedStream_ = false;  // counted in the server's open streams
  bool writing_ = false;
  uint64_t cursor_ = 0;
  uint64_t lostTotal_ = 0;
  std::string out_;
  std::string streamSession_;  // the session id a stream was opened with, if any

  // A recording being sent.
  std::shared_ptr<RecordingAnswer::OpenFile> file_;
  uint64_t fileOffset_ = 0;
  uint64_t fileLeft_ = 0;
  http::response<http::empty_body> fileHead_;
  std::optional<http::response_serializer<http::empty_body>> fileWriter_;
  std::string chunk_;

  // A level change waiting for the status document.
  net::steady_timer waitTimer_;
  bool waiting_ = false;
  int64_t waitId_ = 0;
  int32_t requested_ = 0;
  uint64_t afterSeq_ = 0;
};

ConsoleServer::ConsoleServer(ConsoleState& state, Settings settings, std::string token,
                             ServerHooks hooks)
    : state_(state),
      settings_(std::move(settings)),
      token_(std::move(token)),
      hooks_(std::move(hooks)),
      started_(std::chrono::steady_clock::now()),
      recorder_(RecorderSearches::Hooks{hooks_.search, hooks_.cancel, hooks_.searchAlarms},
                std::chrono::milliseconds(settings_.recorderTimeoutMs)) {
  LiveLimits limits;
  limits.maxViewers = settings_.maxLiveViewers;
  live_ = std::make_unique<LiveHub>(limits);
}

ConsoleServer::~ConsoleServer() { stop(); }

uint32_t ConsoleServer::secondsRunning() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_)
          .count());
}

std::string ConsoleServer::start() {
  io_ = std::make_unique<net::io_context>(1);
  acceptor_ = std::make_unique<tcp::acceptor>(*io_);
  beast::error_code ec;
  const auto address = net::ip::make_address(settings_.address, ec);
  if (ec) return "bad address " + settings_.address;
  const tcp::endpoint endpoint(address, settings_.port);
  acceptor_->open(endpoint.protocol(), ec);
  if (!ec) acceptor_->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_->bind(endpoint, ec);
  if (!ec) acceptor_->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.reset();
    io_.reset();
    return "cannot listen on " + settings_.address + ":" + std::to_string(settings_.port) + ": " +
           ec.message();
  }
  port_ = acceptor_->local_endpoint().port();
  Recordings::Options rec;
  rec.storeRoot = settings_.storeRoot;
  rec.cacheFolder = kExportCache;
  rec.cacheBytes = static_cast<uint64_t>(settings_.exportCacheMb) << 20;
  rec.linkLife = std::chrono::seconds(settings_.linkSeconds);
  recordings_ = std::make_unique<Recordings>(rec, *io_);
  AccessOptions access;
  access.sessionLife = std::chrono::seconds(settings_.sessionSeconds);
  access.secureCookie = tls();  // Secure cookies and https origins where the console serves HTTPS
  access_ = std::make_unique<Access>(access, token_, hooks_.log);
  access_->start(*io_);
  if (const std::string error = recordings_->start(); !error.empty()) {
    // The rest of the console goes on; exports fail.
    hooks_.log(kWarning, "console: no cache for exports: " + error);
  }
  heartbeat_ = std::make_unique<net::steady_timer>(*io_);
  cameraPoll_ = std::make_unique<net::steady_timer>(*io_);
  acceptTimer_ = std::make_unique<net::steady_timer>(*io_);
  recorder_.attach(*io_);
  live_->start();
  accept();
  heartbeat();
  pollCameras();
  running_.store(true, std::memory_order_release);
  thread_ = std::thread([this] {
    for (;;) {
      try {
        io_->run();
        return;
      } catch (const std::exception& e) {
        hooks_.log(kError, std::string("console: ") + e.what());
      }
    }
  });
  return {};
}

void ConsoleServer::stop() {
  if (!thread_.joinable()) return;
  running_.store(false, std::memory_order_release);
  // The live thread posts to the server's: it ends first.
  live_->stop();
  io_->stop();
  thread_.join();
  // The recordings' threads post to the stopped io_context: their answers
  // go with it.
  recordings_->stop();
  access_->stop();
  // Pending handlers and searches own the sessions: destroying them closes
  // the sessions while the members they report to still exist.
  recorder_.close();
  streams_.clear();
  waiters_.clear();
  deliveryWaits_.clear();
  heartbeat_.reset();
  cameraPoll_.reset();
  acceptTimer_.reset();
  acceptor_.reset();
  io_.reset();
  recordings_.reset();
  access_.reset();
}

void ConsoleServer::notify() {
  if (!running_.load(std::memory_order_acquire)) return;
  if (newsPending_.exchange(true, std::memory_order_acq_rel)) return;
  net::post(*io_, [this] {
    newsPending_.store(false, std::memory_order_release);
    onNews();
  });
}

void ConsoleServer::accept() {
  acceptor_->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (outOfResources(ec)) {
      // Accepting again at once would fail again at once: wait for
      // connections to end, and say so once per episode.
      if (!acceptPaused_) {
        acceptPaused_ = true;
        hooks_.log(kWarning, "console: cannot accept connections (" + ec.message() +
                                 "); trying again every " +
                                 std::to_string(kAcceptPause.count()) + " ms");
      }
      acceptTimer_->expires_after(kAcceptPause);
      acceptTimer_->async_wait([this](beast::error_code wait) {
        if (!wait) accept();
      });
      return;
    }
    if (!ec) {
      if (acceptPaused_) {
        acceptPaused_ = false;
        hooks_.log(kInfo, "console: accepting connections again");
      }
      if (connections_ >= settings_.maxConnections) {
        refuseBusy(std::move(socket));
      } else {
        ++connections_;
        std::make_shared<Session>(*this, std::move(socket))->start();
      }
    }
    accept();
  });
}

bool ConsoleServer::outOfResources(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory ||
         ec == beast::error_code(ENFILE, beast::system_category());
}

void ConsoleServer::refuseBusy(tcp::socket socket) {
  struct Busy {
    Busy(tcp::socket s, net::ssl::context* tls) : stream(std::move(s), tls) {}
    ConsoleStream stream;
    http::response<http::string_body> response;
  };
  auto busy = std::make_shared<Busy>(std::move(socket), tlsContext());
  http::response<http::string_body>& res = busy->response;
  res.version(11);
  res.result(http::status::service_unavailable);
  res.set(http::field::content_type, kJson);
  res.set(http::field::cache_control, "no-store");
  res.set(http::field::retry_after, "1");
  res.keep_alive(false);
  res.body() = errorBody(http::status::service_unavailable, "too many open connections");
  res.prepare_payload();
  // Over TLS the answer follows the handshake; the whole refusal has
  // kBusyWrite.
  busy->stream.expires_after(kBusyWrite);
  busy->stream.handshake([busy](beast::error_code ec) {
    if (ec) return busy->stream.close();
    http::async_write(busy->stream, busy->response, [busy](beast::error_code written, size_t) {
      const auto done = [busy](beast::error_code) {
        beast::error_code ignored;
        busy->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      };
      if (!written && busy->stream.tls()) return busy->stream.shutdown(done);
      done({});
    });
  });
}

bool ConsoleServer::streamOpened() {
  if (openStreams_ >= settings_.maxLogStreams) return false;
  ++openStreams_;
  return true;
}

const StatusView* ConsoleServer::view() {
  auto [seq, xml] = state_.status();
  if (seq != viewSeq_) {
    viewSeq_ = seq;
    try {
      view_ = StatusView::parse(xml);
    } catch (const std::exception& e) {
      view_.reset();
      hooks_.log(kWarning, std::string("console: unreadable module status document: ") + e.what());
    }
  }
  return view_ ? &*view_ : nullptr;
}

struct ConsoleServer::DeliveryWait {
  explicit DeliveryWait(net::io_context& io) : timer(io) {}
  uint64_t afterSeq = 0;
  std::function<void()> done;  // empty once called
  net::steady_timer timer;
};

void ConsoleServer::askDeliveryTimes(std::function<void()> done) {
  const uint64_t afterSeq = state_.deliveryTimes().first;
  // One request in flight serves every scrape that comes before its answer.
  const bool inFlight = !deliveryWaits_.empty() && afterSeq == requestedAtSeq_;
  if (!inFlight) {
    if (hooks_.postDelta(kDeliveryTimesRequest) != 0) return done();
    requestedAtSeq_ = afterSeq;
  }
  auto w = std::make_shared<DeliveryWait>(*io_);
  w->afterSeq = afterSeq;
  w->done = std::move(done);
  deliveryWaits_.push_back(w);
  w->timer.expires_after(std::chrono::milliseconds(settings_.recorderTimeoutMs));
  w->timer.async_wait([this, w](beast::error_code ec) {
    if (!ec) endDeliveryWait(w);
  });
}

void ConsoleServer::endDeliveryWait(const std::shared_ptr<DeliveryWait>& w) {
  deliveryWaits_.remove(w);
  w->timer.cancel();
  if (auto done = std::move(w->done)) {
    w->done = nullptr;
    done();
  }
}

void ConsoleServer::onNews() {
  if (!deliveryWaits_.empty()) {
    const uint64_t seq = state_.deliveryTimes().first;
    const auto waits = deliveryWaits_;
    for (const auto& w : waits) {
      if (seq > w->afterSeq) endDeliveryWait(w);
    }
  }
  view();
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    auto s = it->lock();
    if (s) s->checkLevel();
    if (s && s->waiting()) {
      ++it;
    } else {
      it = waiters_.erase(it);
    }
  }
  pumpStreams(&Session::pump);
}

void ConsoleServer::pumpStreams(void (Session::*step)()) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    if ((*it)->streaming()) ((**it).*step)();
    it = (*it)->streaming() ? std::next(it) : streams_.erase(it);
  }
}

void ConsoleServer::pollCameras() {
  cameraPoll_->expires_after(kCameraPoll);
  cameraPoll_->async_wait([this](beast::error_code ec) {
    if (ec) return;
    // Only while somebody watches: one small search a second.
    if (live_->viewers() > 0 && !cameraPollRunning_) {
      const auto asked = std::chrono::steady_clock::now();
      cameraPollRunning_ = recorder_.askCameras([this, asked](const RecorderAnswer& a) {
        cameraPollRunning_ = false;
        if (a.answered) live_->cameraLinks(cameraLinks(a.cameras), asked);
      });
    }
    pollCameras();
  });
}

void ConsoleServer::heartbeat() {
  heartbeat_->expires_after(kHeartbeat);
  heartbeat_->async_wait([this](beast::error_code ec) {
    if (ec) return;
    pumpStreams(&Session::heartbeat);
    heartbeat();
  });
}

}  // namespace admin
