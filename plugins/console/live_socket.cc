/*
 * Runs one live viewer's WebSocket on a connection handed over to it: start() does the upgrade and
 * joins the hub, then three chains of handlers run side by side. The hub's wake-up leads to
 * pump(), which sends queued messages one at a time; read() drains and limits what the client
 * sends; watch() looks for a stalled client. closeWith() ends with a close frame, abort() without
 * one, and both lead to end(). Pending handlers own the object, so it leaves the hub once the last
 * of them is gone.
 */
#include "live_socket.h"

#include <sys/ioctl.h>

#include <chrono>
#include <deque>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "console_stream.h"
#include "live_hub.h"

namespace admin {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// The teardown Beast's WebSocket asks of the stream under it when the
// connection ends: the socket is shut down and closed (a TLS peer sees the
// WebSocket's close frame before).
void teardown(beast::role_type, ConsoleStream& stream, beast::error_code& ec) {
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
  stream.close();
}

// Found by argument-dependent lookup: Beast calls it to drop the socket when one of its WebSocket
// timeouts runs out.
void beast_close_socket(ConsoleStream& stream) {
  beast::error_code ignored;
  stream.socket().close(ignored);
}

// The handler is posted, since an asynchronous operation must not call it from inside the call
// that starts it; `mutable` lets a handler with state run. It gets success whatever the shutdown
// gave.
template <class Handler>
void async_teardown(beast::role_type, ConsoleStream& stream, Handler&& handler) {
  beast::error_code ignored;
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  stream.close();
  net::post(stream.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(beast::error_code{}); });
}

namespace {

constexpr auto kStuckWrite = std::chrono::seconds(10);
constexpr auto kWatch = std::chrono::seconds(1);
// Beast's handshake timeout, which bounds both the upgrade and the wait for the client's close
// frame.
constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr size_t kMaxClientMessage = 1024;
constexpr int kMessagesPerSecond = 5;
// The kernel's send buffer of a live socket: a client that stops reading
// holds at most this there, and its writes stop moving soon.
constexpr int kSendBuffer = 32 * 1024;

// Held by its pending handlers alone: the hub gets a weak pointer, and a handler that starts no
// further operation gives up its share.
class LiveSocket : public std::enable_shared_from_this<LiveSocket> {
 public:
  LiveSocket(std::shared_ptr<void> owner, ConsoleStream& stream, LiveHub& hub, uint32_t n,
             std::function<void()> ended)
      : owner_(std::move(owner)), ws_(stream), hub_(hub), n_(n), ended_(std::move(ended)),
        watch_(stream.get_executor()) {}

  // The body runs before the members go, so ended_() is called while owner_ still holds the
  // stream.
  ~LiveSocket() {
    hub_.leave(viewer_);
    if (ended_) ended_();
  }

  void start(const Request& req) {
    // The TCP layer's own deadline would cut a long-lived socket; from here Beast's timeouts and
    // watch() bound it.
    ws_.next_layer().tcp().expires_never();
    beast::error_code ignored;
    ws_.next_layer().socket().set_option(net::socket_base::send_buffer_size(kSendBuffer), ignored);
    // No idle timeout and no keep-alive pings: a client may stay silent for as long as it takes
    // what it is sent.
    websocket::stream_base::timeout t{kCloseWait, websocket::stream_base::none(), false};
    ws_.set_option(t);
    ws_.read_message_max(kMaxClientMessage);
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(beast::http::field::cache_control, "no-store");
    }));
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->end();
      self->open_ = true;
      // A shared pointer here would let the hub's callback keep the socket alive, and the
      // destructor that leaves the hub would not run.
      std::weak_ptr<LiveSocket> weak = self;
      auto executor = self->ws_.get_executor();
      self->viewer_ = self->hub_.join(self->n_, [weak, executor] {
        // Posted, so that pump() never runs inside the hub's own call, nor before viewer_ is set
        // if the callback comes during join().
        net::post(executor, [weak] {
          if (auto s = weak.lock()) s->pump();
        });
      });
      if (!self->viewer_) return self->closeWith(websocket::close_code::try_again_later, "too many live viewers");
      self->read();
      self->watch();
    });
  }

 private:
  // The text is thrown away, but a read must stay pending: Beast handles pings and the client's
  // close frame only while reading.
  void read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == websocket::error::message_too_big) {
        return self->closeWith(websocket::close_code::too_big, "a message over 1 KiB");
      }
      if (ec) return self->end();
      if (!self->ws_.got_text()) return self->closeWith(websocket::close_code::policy_error, "no binary messages");
      const auto now = Clock::now();
      // A window opens with the first message more than 1 s after the last window's start.
      // Messages at 0, 0.2, 0.4, 0.6 and 0.8 s pass and a sixth at 0.9 s closes; at 1.1 s it would
      // have counted as the first of a new window.
      if (now - self->windowStart_ > std::chrono::seconds(1)) {
        self->windowStart_ = now;
        self->windowCount_ = 0;
      }
      if (++self->windowCount_ > kMessagesPerSecond) {
        return self->closeWith(websocket::close_code::policy_error, "too many messages");
      }
      // Beast appends to the buffer, so without this it would grow with each message.
      self->in_.consume(self->in_.size());
      self->read();
    });
  }

  // Progress: a write done, or fewer bytes waiting in the kernel's send
  // buffer than at the last look. Bytes owed (a write under way, or bytes
  // in that buffer) and no progress for kStuckWrite: the client reads
  // nothing.
  void watch() {
    watch_.expires_after(kWatch);
    watch_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->ended()) return;
      const auto now = Clock::now();
      int unsent = 0;
      const bool known = ioctl(self->ws_.next_layer().socket().native_handle(), TIOCOUTQ, &unsent) == 0;
      const bool owed = self->writing_ || unsent > 0;
      // With 30000 bytes waiting at the last look and 28000 now, the client is reading, even if
      // one long write is still under way. A failed ioctl or nothing owed also restarts the clock,
      // so an idle stream does not age towards the limit.
      if (!known || !owed || self->writesDone_ != self->writesSeen_ || unsent < self->unsent_) {
        self->progress_ = now;
      } else if (now - self->progress_ > kStuckWrite) {
        return self->abort();
      }
      self->writesSeen_ = self->writesDone_;
      self->unsent_ = unsent;
      self->watch();
    });
  }

  bool ended() const { return done_; }

  // Beast allows one write at a time. A wake-up during a write returns here and is not lost, as
  // the write's handler calls pump() again.
  void pump() {
    if (writing_ || closing_ || done_ || !viewer_) return;
    // Takes more only when the last batch is sent, so a slow client's backlog stays with the
    // viewer.
    if (out_.empty()) viewer_->take(out_);
    if (out_.empty()) return;
    writing_ = true;
    ws_.text(out_.front().text);
    // net::buffer only points at the bytes, so the message is popped in the handler and not here.
    ws_.async_write(net::buffer(*out_.front().bytes), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      ++self->writesDone_;
      if (ec) return self->end();
      // The close handler calls end() in this case.
      if (self->closing_) return;
      self->out_.pop_front();
      self->pump();
    });
  }

  void closeWith(websocket::close_code code, const char* reason) {
    if (closing_ || done_) return;
    closing_ = true;
    // Beast sends the close frame once a write under way is done.
    ws_.async_close(websocket::close_reason(code, reason),
                    [self = shared_from_this()](beast::error_code) { self->end(); });
  }

  // A close frame would have to queue behind the bytes the client does not read, so none is sent.
  void abort() {
    beast::error_code ignored;
    ws_.next_layer().socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close();
    end();
  }

  // May be reached from several handlers; the first call does the work. Cancelling the timer and
  // closing the socket make the pending handlers finish and let go of the object.
  void end() {
    if (done_) return;
    done_ = true;
    watch_.cancel();
    out_.clear();
    if (!open_) return;
    beast::error_code ignored;
    ws_.next_layer().socket().close(ignored);
  }

  // Declared first and so destroyed last: ws_ refers to the stream until its own destruction.
  std::shared_ptr<void> owner_;  // keeps the stream
  websocket::stream<ConsoleStream&, false> ws_;  // no permessage-deflate: less to compile
  LiveHub& hub_;
  const uint32_t n_;
  std::function<void()> ended_;
  net::steady_timer watch_;
  std::shared_ptr<LiveViewer> viewer_;
  std::deque<LiveViewer::Message> out_;
  beast::flat_buffer in_;
  bool open_ = false, writing_ = false, closing_ = false, done_ = false;
  Clock::time_point progress_ = Clock::now();  // the last progress seen
  uint64_t writesDone_ = 0, writesSeen_ = 0;
  int unsent_ = 0;  // bytes in the kernel's send buffer at the last look
  Clock::time_point windowStart_{};
  int windowCount_ = 0;
};

}  // namespace

bool isWebSocketUpgrade(const Request& req) { return websocket::is_upgrade(req); }

void startLiveSocket(std::shared_ptr<void> owner, ConsoleStream& stream, const Request& req, LiveHub& hub,
                     uint32_t streamNumber, std::function<void()> ended) {
  // The pending accept holds the only lasting reference after this statement.
  std::make_shared<LiveSocket>(std::move(owner), stream, hub, streamNumber, std::move(ended))->start(req);
}

}  // namespace admin
