// The console's HTTP server: the page, the JSON API and the live log stream,
// on a thread of its own with one io_context.
//
//   GET  /                              the page
//   GET  /api/status                    the latest module status as JSON
//   GET  /api/events                    events per type per second, last 60 s
//   GET  /api/log                       server-sent events: log lines as they come
//   PUT  /api/modules/{id}/loglevel     {"level": 0..100, -1 or a level name};
//                                       an admin's
//   GET  /api/recorder                  the recorder's streams and disk use, from
//                                       a summary search; {"recorder": false}
//                                       when no recorder answered in time
//   GET  /api/cameras                   the camera plugin's cameras (state, codec,
//                                       size, rates, last error) from a search;
//                                       [] when no camera plugin answered in time
//   GET  /api/recordings/{n}, GET /api/recordings/{n}/export.mp4, POST
//        /api/recordings/{n}/links
//                                       runs of a stream, the MP4 of a range,
//                                       links for a <video> (recordings_api.h)
//   GET  /api/alarms/{n}, GET /api/alarms/{n}/thumb.jpg
//                                       a stream's alarms paired into episodes
//                                       (alarm_list.h), an alarm's thumbnail
//   GET  /api/motion/{n}                the motion plugin's scores of stream n
//                                       from a search of the alarm type; 404
//                                       when none answered in time
//   GET  /api/live/{n}                  a WebSocket: stream n live as fragmented
//                                       MP4 (live_hub.h, live_socket.h); ?sub=1
//                                       its live sub-stream if any; a viewer's
//   GET  /api/live                      the cameras as a viewer's live grid
//                                       needs them (camera_list.h); a viewer's
//   GET  /metrics                       the text Prometheus scrapes (metrics_text.h);
//                                       an admin's, or anyone's with
//                                       console.metrics_public=1
//   GET  /api/recorder/streams/{n}/latest.jpg
//                                       the newest stored video frame of stream
//                                       n (1..999), from a search: the JPEG, or
//                                       for a camera's H.264 or H.265 its newest
//                                       key frame decoded (latest_pictures.h);
//                                       404 when there is none, 504 when no
//                                       answer came in time; a viewer's
// Who may call what: a login (POST /api/session, a session cookie) with a
// role, or the token in "Authorization: Bearer <token>" (console_access.h;
// request_route.h decides which role a request needs).
//
// Errors are JSON objects {"code": <status>, "message": "..."}. Request
// headers are limited to 8 KiB, bodies to 4 KiB, open connections and idle
// time by the settings. Log streams have a limit of their own below the
// connection limit, so requests always find room: a stream asked for beyond
// it gets 503 (with Retry-After) and the open ones keep going. A client that
// stops reading its log stream loses the oldest lines (told with a "lost"
// event) and is closed once a write has waited the idle time; one that
// closes its end is forgotten at once. When the process runs out of file
// descriptors the server stops accepting for 100 ms at a time (one Warning
// per episode) instead of retrying in a loop. Nothing from a request names
// a file.
//
// With a TLS context (useTls()) every connection is TLS (console_stream.h):
// the handshake has the idle time, a connection beyond the limit gets its
// 503 after the handshake (within 2 s), and a session that ends sends the
// closing alert (waiting at most 2 s for the peer's).
//
// Thread safety: start() and stop() from one thread (the plugin's open and
// close); notify() from any thread while started.

#ifndef DVR_SAMPLES_ADMIN_CONSOLE_SERVER_H_
#define DVR_SAMPLES_ADMIN_CONSOLE_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "admin_settings.h"
#include "console_access.h"
#include "console_state.h"
#include "recorder_searches.h"
#include "recordings_api.h"
#include "status_view.h"

namespace boost::asio::ssl {
class context;
}

namespace admin {

class LiveHub;
class Session;

struct ServerHooks {
  // Posts a module delta document to the core; the post result (0 accepted).
  std::function<int32_t(const std::string& xml)> postDelta;
  // A log record of the plugin.
  std::function<void(int32_t level, const std::string& text)> log;
  // Searches of the stored data (RecorderSearches::Hooks).
  std::function<int32_t(uint32_t number, const std::string& query)> search;
  std::function<void(uint32_t number)> cancel;
  std::function<int32_t(uint32_t number, const std::string& query)> searchAlarms;
};

class ConsoleServer {
 public:
  ConsoleServer(ConsoleState& state, Settings settings, std::string token, ServerHooks hooks);
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // Serves HTTPS with `context` (before start()).
  void useTls(std::shared_ptr<boost::asio::ssl::context> context) { tls_ = std::move(context); }
  // Whether the server serves HTTPS (e.g. for cookies' Secure attribute).
  bool tls() const { return tls_ != nullptr; }
  // Listens and starts the thread; the error text, empty when listening.
  std::string start();
  // The port listened on (after start()).
  uint16_t port() const { return port_; }
  // Closes every connection and joins the thread.
  void stop();
  // New log lines or a new status document: wakes the server thread.
  void notify();
  // The cameras' live frames and their viewers; push() from the dispatcher.
  LiveHub& live() { return *live_; }
  // The console's searches; onResult() from any thread.
  RecorderSearches& recorder() { return recorder_; }
  // The recordings (server thread; while started).
  Recordings& recordings() { return *recordings_; }
  // Users, sessions and the token (server thread; while started).
  Access& access() { return *access_; }

  // ---- For sessions (server thread) ----
  ConsoleState& state() { return state_; }
  const Settings& settings() const { return settings_; }
  const std::string& token() const { return token_; }
  const ServerHooks& hooks() const { return hooks_; }
  boost::asio::io_context& io() { return *io_; }
  boost::asio::ssl::context* tlsContext() const { return tls_.get(); }
  // The parsed latest status document, or null (none yet, or unreadable).
  const StatusView* view();
  uint64_t viewSeq() const { return viewSeq_; }
  // The server keeps log streams open until they close.
  void addStream(const std::shared_ptr<Session>& s) { streams_.push_back(s); }
  // Counts a log stream in; false (nothing counted) at the streams' limit.
  bool streamOpened();
  void streamClosed() { --openStreams_; }
  void addWaiter(const std::shared_ptr<Session>& s) { waiters_.push_back(s); }
  void connectionEnded() { --connections_; }
  // Asks the core for its delivery times (unless a request is under way)
  // and calls `done` once newer ones came, or after
  // console.recorder_timeout_ms, or at once when the core refused the request.
  void askDeliveryTimes(std::function<void()> done);
  uint32_t secondsRunning() const;

 private:
  void accept();
  static bool outOfResources(const boost::system::error_code& ec);
  // Answers 503 on a connection above the limit and closes it.
  void refuseBusy(boost::asio::ip::tcp::socket socket);
  void onNews();
  void heartbeat();
  // Asks the camera plugin's state while live viewers watch and tells the
  // live hub which connections are down.
  void pollCameras();
  struct DeliveryWait;
  void endDeliveryWait(const std::shared_ptr<DeliveryWait>& w);
  // Runs `step` on every open log stream and forgets the closed ones.
  void pumpStreams(void (Session::*step)());

  // Constant after construction.
  ConsoleState& state_;
  const Settings settings_;
  const std::string token_;
  const ServerHooks hooks_;
  const std::chrono::steady_clock::time_point started_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // null: plain HTTP
  RecorderSearches recorder_;

  std::unique_ptr<LiveHub> live_;  // from construction
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<Recordings> recordings_;  // from start() to stop()
  std::unique_ptr<Access> access_;          // from start() to stop()
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<boost::asio::steady_timer> heartbeat_;
  std::unique_ptr<boost::asio::steady_timer> cameraPoll_;
  std::unique_ptr<boost::asio::steady_timer> acceptTimer_;  // the pause after EMFILE
  std::thread thread_;
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};      // notify() posts only while set
  std::atomic<bool> newsPending_{false};  // one wake-up in flight at a time

  // Server thread only.
  size_t connections_ = 0;
  bool cameraPollRunning_ = false;  // a poll of the camera state waits for its answer
  size_t openStreams_ = 0;     // log streams among the connections
  bool acceptPaused_ = false;  // out of descriptors: the Warning is out
  std::list<std::shared_ptr<Session>> streams_;
  std::list<std::weak_ptr<Session>> waiters_;
  std::list<std::shared_ptr<DeliveryWait>> deliveryWaits_;
  uint64_t requestedAtSeq_ = 0;  // the delivery times' number when last asked for
  uint64_t viewSeq_ = 0;
  std::optional<StatusView> view_;
};

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_CONSOLE_SERVER_H_
