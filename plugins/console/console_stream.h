// One connection's byte stream for the console's sessions: plain TCP, or TLS
// over it, chosen when the connection is accepted. Both are Beast streams
// with the TCP stream's time-outs (expires_after covers the handshake,
// reads, writes and the closing alert); the session's code is the same for
// both.
//
// The reads and writes of the HTTP layer above reach the two streams through
// one handler type and one buffer type (IoHandler, a vector of buffers), so
// each stream's operations are compiled once, in console_stream.cc, instead
// of once per kind of read or write the sessions make: with TLS that took the
// server's compile from seconds to minutes, most of all under sanitizers.
//
// Thread safety: like the Beast streams: one thread (the server's).

#ifndef DVR_SAMPLES_ADMIN_CONSOLE_STREAM_H_
#define DVR_SAMPLES_ADMIN_CONSOLE_STREAM_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace admin {

// A read's or write's completion handler behind one type: move-only, called
// once with the error and the bytes moved. It has no executor of its own, so
// the streams complete it through theirs: the server's one thread.
class IoHandler {
 public:
  template <class Handler, class = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, IoHandler>>>
  explicit IoHandler(Handler&& handler)
      : call_(std::make_unique<Holder<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}
  IoHandler(IoHandler&&) noexcept = default;
  IoHandler& operator=(IoHandler&&) noexcept = default;

  void operator()(boost::system::error_code ec, std::size_t bytes) {
    auto call = std::move(call_);
    call->invoke(ec, bytes);
  }

 private:
  struct Call {
    virtual ~Call() = default;
    virtual void invoke(boost::system::error_code ec, std::size_t bytes) = 0;
  };
  template <class Handler>
  struct Holder final : Call {
    explicit Holder(Handler&& h) : handler(std::move(h)) {}
    explicit Holder(const Handler& h) : handler(h) {}
    void invoke(boost::system::error_code ec, std::size_t bytes) override { std::move(handler)(ec, bytes); }
    Handler handler;
  };
  std::unique_ptr<Call> call_;
};

class ConsoleStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  // Plain TCP, or TLS with `context` (not null).
  ConsoleStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* context) {
    if (context != nullptr) {
      tls_.emplace(boost::beast::tcp_stream(std::move(socket)), *context);
    } else {
      plain_.emplace(std::move(socket));
    }
  }

  bool tls() const { return tls_.has_value(); }
  boost::beast::tcp_stream& tcp() { return tls_ ? tls_->next_layer() : *plain_; }
  boost::asio::ip::tcp::socket& socket() { return tcp().socket(); }
  executor_type get_executor() { return tcp().get_executor(); }
  template <class Duration>
  void expires_after(Duration d) {
    tcp().expires_after(d);
  }
  void close() { tcp().close(); }

  // The TLS handshake (a plain stream is ready at once).
  template <class Handler>
  void handshake(Handler&& handler) {
    if (tls_) return tls_->async_handshake(boost::asio::ssl::stream_base::server, std::forward<Handler>(handler));
    std::forward<Handler>(handler)(boost::system::error_code{});
  }
  // TLS: sends the closing alert and waits for the peer's (the plain stream
  // has nothing to say).
  template <class Handler>
  void shutdown(Handler&& handler) {
    if (tls_) return tls_->async_shutdown(std::forward<Handler>(handler));
    std::forward<Handler>(handler)(boost::system::error_code{});
  }

  // AsyncReadStream and AsyncWriteStream.
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    std::vector<boost::asio::mutable_buffer> list;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      list.emplace_back(*it);
    }
    readSome(std::move(list), IoHandler(std::forward<Handler>(handler)));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    std::vector<boost::asio::const_buffer> list;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      list.emplace_back(*it);
    }
    writeSome(std::move(list), IoHandler(std::forward<Handler>(handler)));
  }

  // An error that ends the connection without an answer: the TLS layer
  // failed (a bad record, a peer gone without its closing alert), so
  // nothing more can be sent on it.
  static bool tlsFailure(const boost::system::error_code& ec) {
    return ec == boost::asio::ssl::error::stream_truncated ||
           ec.category() == boost::asio::error::get_ssl_category();
  }

 private:
  void readSome(std::vector<boost::asio::mutable_buffer> buffers, IoHandler handler);
  void writeSome(std::vector<boost::asio::const_buffer> buffers, IoHandler handler);

  std::optional<boost::beast::tcp_stream> plain_;
  std::optional<Tls> tls_;
};

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_CONSOLE_STREAM_H_
