/*
 * Starts the sessions' type-erased reads and writes on whichever stream the constructor filled,
 * TLS or plain TCP.
 */
#include "console_stream.h"

namespace admin {

void ConsoleStream::readSome(std::vector<boost::asio::mutable_buffer> buffers, IoHandler handler) {
  if (tls_) return tls_->async_read_some(buffers, std::move(handler));
  plain_->async_read_some(buffers, std::move(handler));
}

void ConsoleStream::writeSome(std::vector<boost::asio::const_buffer> buffers, IoHandler handler) {
  if (tls_) return tls_->async_write_some(buffers, std::move(handler));
  // Reached only without TLS: under TLS plain_ is empty and must not be dereferenced.
  plain_->async_write_some(buffers, std::move(handler));
}

}  // namespace admin
