// One connection's byte stream for the console's sessions: plain TCP, or TLS
// over it, chosen when the connection is accepted. Both are Beast streams
// with the TCP stream's time-outs (expires_after covers the handshake,
// reads, writes and the closing alert); the session's code is the same for
// both.
//
// Thread safety: like the Beast streams: one thread (the server's).

#ifndef DVR_SAMPLES_ADMIN_CONSOLE_STREAM_H_
#define DVR_SAMPLES_ADMIN_CONSOLE_STREAM_H_

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace admin {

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
    if (tls_) return tls_->async_read_some(buffers, std::forward<Handler>(handler));
    plain_->async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Handler>(handler));
    plain_->async_write_some(buffers, std::forward<Handler>(handler));
  }

  // An error that ends the connection without an answer: the TLS layer
  // failed (a bad record, a peer gone without its closing alert), so
  // nothing more can be sent on it.
  static bool tlsFailure(const boost::system::error_code& ec) {
    return ec == boost::asio::ssl::error::stream_truncated ||
           ec.category() == boost::asio::error::get_ssl_category();
  }

 private:
  std::optional<boost::beast::tcp_stream> plain_;
  std::optional<Tls> tls_;
};

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_CONSOLE_STREAM_H_
